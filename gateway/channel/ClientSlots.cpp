#include "gateway/channel/ClientSlots.h"

#include <errno.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "gateway/channel/TransBase.h"
#include "gateway/io/IoWait.h"
#include "gateway/io/ModbusIo.h"
#include "protocol/Mbap.h"
#include "zqPub/zqLog.h"

namespace {

// Writes as much of data as the socket takes now. The bytes taken, or -1 with
// errno set when the socket failed.
long send_now(const ClientIo& client, const uint8_t* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = client.Send(data + done, length - done, MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);  // n <= length - done
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return -1;
  }
  return static_cast<long>(done);
}

}  // namespace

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
    CTransBase::CloseClient(s.fd, s.link);
    m_channel.NoteClientGone(i);
  }
}

bool CClientSlots::Pass(int timeoutMs) {
  DropLetGo();  // marked by an answer sent outside a read
  // A client past the limit waits in the backlog, as the second one does with one.
  m_waitSet.WatchListener(m_channel.m_socketServer, Count() < m_limit);  // tried again next pass
  int tags[kMax + 1];
  unsigned what[kMax + 1];
  // Bytes a TLS link decrypted already wake no wait: such a client is read now.
  const bool buffered = m_channel.Tls() && AnyBuffered();
  int ready = m_waitSet.Wait(buffered ? 0 : timeoutMs, tags, kMax + 1, what);
  if (ready < 0) return false;
  if (buffered) ready = AddBuffered(tags, what, ready);
  for (int k = 0; k < ready && m_channel.m_running; ++k) {
    const int i = tags[k];
    if (i == CWaitSet::kListener) {
      AcceptQueued();
      continue;
    }
    if (i < 0 || i >= kMax || m_slots[i].fd < 0) continue;
    if (m_slots[i].handshaking) {
      StepHandshake(i);
      continue;
    }
    // Room first: the answers a read makes then go behind fewer kept bytes.
    if ((what[k] & CWaitSet::kOutput) && Kept(i) > 0) Flush(i);
    // A client whose requests wait (kKeptSlow) shows a hang-up as output too.
    if ((what[k] & CWaitSet::kInput) && (m_slots[i].watched & CWaitSet::kInput) && !m_slots[i].letGo) {
      m_reader.ReadClient(i);
    }
    if (m_slots[i].letGo) Drop(i);  // the reader is done with its block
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
      trace_log_as(TraceKind::kError, "RtLog", "%s Error! client not watched (%s): let go\n", m_who, strerror(errno));
      close(fd);  // no link is made before the slot takes it
      return;
    }
    s.fd = fd;
    s.partOpen = false;
    s.heardAt = Clock::now();
    s.handed = 0;
    s.takenSeen = 0;
    s.takenAt = s.heardAt;
    m_reader.ForgetClient(i);
    if (m_channel.Tls()) {
      BeginHandshake(i);
    } else {
      m_channel.NoteClient(i, fd);
    }
    if (!m_acceptAll) return;
  }
}

void CClientSlots::BeginHandshake(int slot) {
  Slot& s = m_slots[slot];
  s.link = m_channel.BeginTls(s.fd);
  if (!s.link) {  // logged there
    Drop(slot);
    return;
  }
  s.handshaking = true;
  s.handshakeBy = Clock::now() + CTransBase::kHandshakeLimit;
  StepHandshake(slot);  // its first flight may be here already
}

void CClientSlots::StepHandshake(int slot) {
  Slot& s = m_slots[slot];
  const CTlsLink::Step step = m_channel.StepTls(s.fd, *s.link);  // logged and counted there
  if (step == CTlsLink::Step::kFailed) {
    Drop(slot);
    return;
  }
  if (step == CTlsLink::Step::kDone) {
    s.handshaking = false;
    s.heardAt = Clock::now();  // the idle clock runs from here
    s.takenAt = s.heardAt;
    m_channel.NoteClient(slot, s.fd, s.link.get());
    Watch(slot);
    return;
  }
  const unsigned want = step == CTlsLink::Step::kWantOutput ? CWaitSet::kOutput : CWaitSet::kInput;
  if (want != s.watched && m_waitSet.Interest(s.fd, slot, want)) s.watched = want;  // else tried again next step
}

bool CClientSlots::BufferedInput(const Slot& s) {
  return s.link && !s.handshaking && !s.letGo && (s.watched & CWaitSet::kInput) && s.link->Buffered();
}

bool CClientSlots::AnyBuffered() const {
  for (const Slot& s : m_slots) {
    if (BufferedInput(s)) return true;
  }
  return false;
}

int CClientSlots::AddBuffered(int* tags, unsigned* what, int ready) const {
  for (int i = 0; i < kMax; ++i) {
    const Slot& s = m_slots[i];
    if (!BufferedInput(s)) continue;
    int at = 0;
    while (at < ready && tags[at] < i) ++at;
    if (at < ready && tags[at] == i) {
      what[at] |= CWaitSet::kInput;
      continue;
    }
    // Each slot and the listener appear once: ready < kMax + 1, the arrays' size.
    for (int k = ready; k > at; --k) {
      tags[k] = tags[k - 1];
      what[k] = what[k - 1];
    }
    tags[at] = i;
    what[at] = CWaitSet::kInput;
    ++ready;
  }
  return ready;
}

void CClientSlots::Expire() {
  m_channel.FlushRepeatLogs();  // the summaries of refused clients, once their second is over
  const Clock::time_point now = Clock::now();
  for (int i = 0; i < kMax; ++i) {
    Slot& s = m_slots[i];
    if (s.fd < 0 || !s.partOpen || now < s.partDeadline) continue;
    // Its next bytes have come (a block that took long to answer, say): the pass reads them.
    if (IoOf(s).Buffered() || wait_readable(s.fd, 0) == 1) continue;
    s.partOpen = false;
    m_reader.PartTimedOut(i);
  }
  LetStalledGo(now);
  DropLetGo();
  for (int i = 0; i < kMax; ++i) {
    Slot& s = m_slots[i];
    if (s.handshaking) {  // bound by its own limit, not by the idle one
      if (now < s.handshakeBy) continue;
      m_channel.TlsLate(s.fd);  // logged and counted there
      Drop(i);
      continue;
    }
    if (m_channel.IdleTooLong(s.fd, s.heardAt)) Drop(i);  // logged there
  }
}

// Progress is what the client has taken: the bytes its kernel socket was handed
// less those it holds unacknowledged (SIOCOUTQ), so that a client that reads
// nothing is noticed also while the kernel still takes its answers. Where the
// system cannot tell, what the kernel took counts. A few bytes unacknowledged
// with nothing kept (a peer out of reach for a while) are left to the
// connection's own bound on unacknowledged data.
void CClientSlots::LetStalledGo(Clock::time_point now) {
  for (int i = 0; i < kMax; ++i) {
    Slot& s = m_slots[i];
    if (s.fd < 0 || s.letGo) continue;
    if (Kept(i) == 0 && s.handed == s.takenSeen) {  // all it was given is taken
      s.takenAt = now;
      continue;
    }
    int queued = 0;
    const bool known = ioctl(s.fd, SIOCOUTQ, &queued) == 0 && queued >= 0 && static_cast<uint64_t>(queued) <= s.handed;
    const size_t unacked = known ? static_cast<size_t>(queued) : 0;
    const uint64_t taken = s.handed - unacked;
    if (taken != s.takenSeen || (Kept(i) == 0 && unacked < kKeptSlow)) {
      s.takenSeen = taken;
      s.takenAt = now;
      continue;
    }
    if (now - s.takenAt < std::chrono::microseconds(kWriteStallUsec)) continue;
    char text[INET_ADDRSTRLEN];
    CTransBase::PeerText(s.fd, text, sizeof text);
    trace_log_as(TraceKind::kEvent, "RtLog", "client %s took no answer for %ld s, %zu bytes waiting: let go\n", text,
                 kWriteStallUsec / 1000000, Kept(i) + unacked);
    LetGo(i);
  }
}

int CClientSlots::Send(int slot, modbus_t* ctx, uint8_t* frame, int length) {
  if (slot < 0 || slot >= kMax || m_slots[slot].fd < 0 || m_slots[slot].letGo) {
    errno = ENOTCONN;  // no client, or one being let go: the answer is thrown away
    return -1;
  }
  Slot& s = m_slots[slot];
  const int size = telvor_complete_frame(ctx, frame, length);
  if (size < 0) return -1;  // logged there
  if (s.held && Kept(slot) + static_cast<size_t>(size) > kHeldMax) SendHeld(slot);
  if (s.letGo) {  // its socket failed at that send: logged there
    errno = EPIPE;
    return -1;
  }
  char text[INET_ADDRSTRLEN];
  long sent = 0;
  if (Kept(slot) == 0 && !s.held) {  // nothing ahead of it: as much as the socket takes now
    sent = send_now(IoOf(s), frame, static_cast<size_t>(size));
    if (sent == size) {
      s.handed += static_cast<uint64_t>(sent);
      return size;
    }
    if (sent < 0) {
      const int err = errno;
      CTransBase::PeerText(s.fd, text, sizeof text);
      trace_log_as(TraceKind::kError, "RtLog", "client %s: answer of %d bytes not sent (%s): let go\n", text, size,
                   strerror(err));
      LetGo(slot);
      errno = err;
      return -1;
    }
    s.handed += static_cast<uint64_t>(sent);
  }
  const size_t rest = static_cast<size_t>(size - sent);  // 0 <= sent < size
  if (Kept(slot) + rest > kKeptMax) {
    CTransBase::PeerText(s.fd, text, sizeof text);
    trace_log_as(TraceKind::kEvent, "RtLog", "client %s reads no answers, %zu bytes waiting: let go\n", text,
                 Kept(slot) + rest);
    LetGo(slot);
    errno = ENOBUFS;
    return -1;
  }
  // The taken front goes only when the new bytes would not fit behind it: kept
  // holds kKeptMax at most, allocated once, and is rarely moved.
  if (s.keptAt > 0 && s.kept.size() + rest > kKeptMax) {
    s.kept.erase(s.kept.begin(), s.kept.begin() + static_cast<long>(s.keptAt));
    s.keptAt = 0;
  }
  if (s.kept.capacity() < kKeptMax) s.kept.reserve(kKeptMax);
  s.kept.insert(s.kept.end(), frame + sent, frame + size);  // size <= kKeptMax by the checks above
  if (!s.held) Watch(slot);  // held answers are written when the hold ends
  return size;
}

void CClientSlots::Hold(int slot, bool on) {
  if (slot < 0 || slot >= kMax) return;
  if (!on) SendHeld(slot);
  Slot& s = m_slots[slot];
  s.held = on && s.fd >= 0 && !s.letGo;
}

void CClientSlots::SendHeld(int slot) {
  if (slot < 0 || slot >= kMax) return;
  const Slot& s = m_slots[slot];
  if (s.held && s.fd >= 0 && !s.letGo && Kept(slot) > 0) Flush(slot);
}

void CClientSlots::Flush(int slot) {
  Slot& s = m_slots[slot];
  const long sent = send_now(IoOf(s), s.kept.data() + s.keptAt, Kept(slot));
  if (sent < 0) {
    const int err = errno;
    char text[INET_ADDRSTRLEN];
    CTransBase::PeerText(s.fd, text, sizeof text);
    trace_log_as(TraceKind::kError, "RtLog", "client %s: %zu bytes of answers not sent (%s): let go\n", text,
                 Kept(slot), strerror(err));
    LetGo(slot);
    return;
  }
  s.handed += static_cast<uint64_t>(sent);
  s.keptAt += static_cast<size_t>(sent);  // sent <= Kept(slot)
  if (s.keptAt == s.kept.size()) {  // all gone: the next answers begin at the front
    s.kept.clear();
    s.keptAt = 0;
  }
  Watch(slot);
}

void CClientSlots::LetGo(int slot) {
  Slot& s = m_slots[slot];
  s.letGo = true;
  std::vector<uint8_t>().swap(s.kept);
  s.keptAt = 0;
}

void CClientSlots::Watch(int slot) {
  Slot& s = m_slots[slot];
  const size_t kept = Kept(slot);
  const unsigned want = (kept > kKeptSlow ? 0u : CWaitSet::kInput) | (kept > 0 ? CWaitSet::kOutput : 0u);
  if (want == s.watched) return;
  if (m_waitSet.Interest(s.fd, slot, want)) s.watched = want;  // else tried again at the next change
}

void CClientSlots::DropLetGo() {
  for (int i = 0; i < kMax; ++i) {
    if (m_slots[i].letGo) Drop(i);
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
  trace_log_as(TraceKind::kEvent, "RtLog", "socket disconnected\n");
  Drop(slot);
}

void CClientSlots::Drop(int slot) {
  Slot& s = m_slots[slot];
  if (s.fd < 0) return;
  m_waitSet.Remove(s.fd);  // out of the set before it is closed
  CTransBase::CloseClient(s.fd, s.link);
  s.handshaking = false;
  s.partOpen = false;
  s.letGo = false;
  s.held = false;
  std::vector<uint8_t>().swap(s.kept);  // its memory goes with the client
  s.keptAt = 0;
  s.watched = CWaitSet::kInput;
  m_channel.NoteClientGone(slot);
  m_reader.ForgetClient(slot);
}
