#include "gateway/channel/ClientSlots.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "gateway/channel/TransBase.h"
#include "protocol/Mbap.h"
#include "zqPub/zqLog.h"

CClientSlots::CClientSlots(CTransBase& channel, IClientReader& reader, int limit, bool acceptAll, const char* who)
    : m_channel(channel),
      m_reader(reader),
      m_limit(limit < 1 ? 1 : (limit > kMax ? kMax : limit)),
      m_acceptAll(acceptAll),
      m_who(who) {}

CClientSlots::~CClientSlots() {
  for (int i = 0; i < kMax; ++i) {
    Slot& s = m_slots[i];
    if (s.fd < 0) continue;
    m_waitSet.Remove(s.fd);
    close(s.fd);
    m_channel.NoteClientGone(i);
  }
}

bool CClientSlots::Pass(int timeoutMs) {
  // A client past the limit waits in the backlog, as the second one does with one.
  m_waitSet.WatchListener(m_channel.m_socketServer, Count() < m_limit);  // tried again next pass
  int tags[kMax + 1];
  const int ready = m_waitSet.Wait(timeoutMs, tags, kMax + 1);
  if (ready < 0) return false;
  for (int k = 0; k < ready && m_channel.m_running; ++k) {
    const int i = tags[k];
    if (i == CWaitSet::kListener) {
      AcceptQueued();
    } else if (i >= 0 && i < kMax && m_slots[i].fd >= 0) {
      m_reader.ReadClient(i);
    }
  }
  return true;
}

// The lowest free slots first: with the listening socket watched only while one
// is free below the limit, every client stays within it.
void CClientSlots::AcceptQueued() {
  for (int i = 0; i < m_limit && m_channel.m_running; ++i) {
    Slot& s = m_slots[i];
    if (s.fd >= 0) continue;
    // Allow list, options, log; -1 at once when no admitted client is queued, so
    // the other clients never wait.
    const int fd = m_channel.AcceptClient(false);
    if (fd < 0) return;
    if (!m_waitSet.Add(fd, i)) {
      trace_log("RtLog", "%s Error! client not watched (%s): let go\n", m_who, strerror(errno));
      close(fd);
      return;
    }
    s.fd = fd;
    s.partOpen = false;
    s.heardAt = Clock::now();
    m_reader.ForgetClient(i);
    m_channel.NoteClient(i, fd);
    if (!m_acceptAll) return;
  }
}

void CClientSlots::Expire() {
  m_channel.FlushRepeatLogs();  // the summaries of refused clients, once their second is over
  const Clock::time_point now = Clock::now();
  for (int i = 0; i < kMax; ++i) {
    Slot& s = m_slots[i];
    if (s.fd < 0 || !s.partOpen || now < s.partDeadline) continue;
    s.partOpen = false;
    m_reader.PartTimedOut(i);
  }
  for (int i = 0; i < kMax; ++i) {
    if (m_channel.IdleTooLong(m_slots[i].fd, m_slots[i].heardAt)) Drop(i);  // logged there
  }
}

int CClientSlots::Count() const {
  int n = 0;
  for (const Slot& s : m_slots) n += s.fd >= 0 ? 1 : 0;
  return n;
}

void CClientSlots::PartOpen(int slot, Clock::time_point from) {
  m_slots[slot].partOpen = true;
  m_slots[slot].partDeadline = from + mbap::kPartSilence;
}

void CClientSlots::Disconnected(int slot) {
  trace_log("RtLog", "socket disconnected\n");
  Drop(slot);
}

void CClientSlots::Drop(int slot) {
  Slot& s = m_slots[slot];
  if (s.fd < 0) return;
  m_waitSet.Remove(s.fd);  // out of the set before it is closed
  close(s.fd);
  s.fd = -1;
  s.partOpen = false;
  m_channel.NoteClientGone(slot);
  m_reader.ForgetClient(slot);
}
