// The data server with several clients at once (key "clients" above 1): one worker
// waits for all of them, and answers every client's frames on its own connection,
// in the order they came.
#include "gateway/dataserver/ModbusDat0.h"

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "gateway/io/WaitSet.h"
#include "zqPub/zqLog.h"

static_assert(CModbusDat0::kClientsMax < CWaitSet::kTagMax, "a client's slot is its tag");

void CModbusDat0::RunClients(uint8_t* buffer) {
  CWaitSet set;  // the clients' sockets and the listening one, kept across passes
  m_waitSet = &set;
  while (m_running) {
    if (!ClientsPass(buffer)) {
      trace_log("RtLog", "[CModbusDat0::run] select error: %d\n", errno);
      usleep(static_cast<useconds_t>(kPassWait.count()) * 1000);  // a wait that fails at once does not spin
    }
    CheckClients();
  }
  for (int i = 0; i < kClientsMax; ++i) {
    if (m_clients[i].fd >= 0) DropClient(i);
  }
  m_waitSet = nullptr;
}

// The ready clients in slot order, then the backlog: a slot freed in the pass is
// taken by a new client only after every ready one was served.
bool CModbusDat0::ClientsPass(uint8_t* buffer) {
  // A client past the limit waits in the backlog, as the second one does with one.
  m_waitSet->WatchListener(m_socketServer, ClientCount() < m_clientLimit);  // tried again next pass
  int tags[kClientsMax + 1];
  const int ready = m_waitSet->Wait(static_cast<int>(kPassWait.count()), tags, kClientsMax + 1);
  if (ready < 0) return false;
  for (int k = 0; k < ready && m_running; ++k) {
    const int i = tags[k];
    if (i == CWaitSet::kListener) {
      AcceptClients();
    } else if (i >= 0 && i < kClientsMax && m_clients[i].fd >= 0) {
      ServeClient(i, buffer);
    }
  }
  return true;
}

int CModbusDat0::ClientCount() const {
  int n = 0;
  for (const Client& c : m_clients) n += c.fd >= 0 ? 1 : 0;
  return n;
}

void CModbusDat0::AcceptClients() {
  for (int i = 0; i < m_clientLimit && m_running; ++i) {
    if (m_clients[i].fd >= 0) continue;
    const int fd = AcceptClient(false);  // allow list, options, log; -1 when none is queued
    if (fd < 0) return;
    if (!m_waitSet->Add(fd, i)) {
      trace_log("RtLog", "[CModbusDat0::run] Error! client not watched (%s): let go\n", strerror(errno));
      close(fd);
      return;
    }
    Client& c = m_clients[i];
    c.fd = fd;
    c.part = PartFrame();
    c.lastActivity = std::chrono::steady_clock::now();
    NoteClient(i, fd);
  }
}

void CModbusDat0::ServeClient(int i, uint8_t* buffer) {
  Client& c = m_clients[i];
  modbus_set_socket(m_ctx, c.fd);  // the answers go to this client
  // Its part frame back at the buffer's start; kept < 20487.
  const int kept = c.part.kept;
  if (kept > 0) memcpy(buffer, c.kept.data(), static_cast<size_t>(kept));
  if (kept > m_blockUsed) m_blockUsed = kept;
  ssize_t n = ReceiveInto(buffer, kept);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {  // closed, reset or failed: its part frame goes with it
    trace_log("RtLog", "socket disconnected\n");
    DropClient(i);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  c.lastActivity = now;
  RetryCatalogue();
  SplitReceived(buffer, static_cast<int>(n), &c.part);
  if (c.part.kept > 0) c.kept.assign(buffer, buffer + c.part.kept);
  if (c.part.kept > 0 || c.part.skip > 0) c.partDeadline = now + mbap::kPartSilence;
}

void CModbusDat0::CheckClients() {
  const auto now = std::chrono::steady_clock::now();
  for (int i = 0; i < kClientsMax; ++i) {
    Client& c = m_clients[i];
    if (c.fd < 0) continue;
    if ((c.part.kept > 0 || c.part.skip > 0) && now >= c.partDeadline) {
      LogCutShort(c.part);
      c.part = PartFrame();
    }
    if (IdleTooLong(c.fd, c.lastActivity)) DropClient(i);  // logged there
  }
}

void CModbusDat0::DropClient(int i) {
  Client& c = m_clients[i];
  if (m_waitSet != nullptr) m_waitSet->Remove(c.fd);  // out of the set before it is closed
  close(c.fd);
  c.fd = -1;
  NoteClientGone(i);
  c.part = PartFrame();
  c.kept.clear();
}
