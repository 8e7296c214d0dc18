// The data server with several clients at once (key "clients" above 1): one worker
// waits for all of them, and answers every client's frames on its own connection,
// in the order they came.
#include "gateway/ModbusDat0.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "zqPub/zqLog.h"

namespace {

constexpr int kPassWaitMs = 100;  // the wait that paces every pass, as with one client
// A frame that one receive did not finish waits this long for each further part.
constexpr std::chrono::milliseconds kPartSilence(500);

}  // namespace

void CModbusDat0::RunClients(uint8_t* buffer) {
  while (m_running) {
    struct pollfd fds[kClientsMax + 1];
    int index[kClientsMax + 1];
    int n = 0;
    for (int i = 0; i < m_clientLimit; ++i) {
      if (m_clients[i].fd < 0) continue;
      fds[n] = {m_clients[i].fd, POLLIN, 0};
      index[n++] = i;
    }
    // A client past the limit waits in the backlog, as the second one does with one.
    const bool room = n < m_clientLimit && m_socketServer >= 0;
    if (room) {
      fds[n] = {m_socketServer, POLLIN, 0};
      index[n++] = -1;
    }
    int ready = poll(fds, static_cast<nfds_t>(n), kPassWaitMs);
    if (ready < 0 && errno != EINTR) {
      int err = errno;
      trace_log("RtLog", "[CModbusDat0::run] select error: %d\n", err);
      usleep(static_cast<useconds_t>(kPassWaitMs) * 1000);  // a wait that fails at once does not spin
    }
    for (int k = 0; ready > 0 && k < n && m_running; ++k) {
      if (fds[k].revents == 0) continue;
      if (index[k] < 0) {
        AcceptClients();
      } else if (m_clients[index[k]].fd >= 0) {
        ServeClient(index[k], buffer);
      }
    }
    CheckClients();
  }
  for (int i = 0; i < kClientsMax; ++i) {
    if (m_clients[i].fd >= 0) DropClient(i);
  }
}

void CModbusDat0::AcceptClients() {
  for (int i = 0; i < m_clientLimit && m_running; ++i) {
    if (m_clients[i].fd >= 0) continue;
    const int fd = AcceptClient(false);  // allow list, options, log; -1 when none is queued
    if (fd < 0) return;
    Client& c = m_clients[i];
    c.fd = fd;
    c.part = PartFrame();
    c.lastActivity = std::chrono::steady_clock::now();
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
  if (c.part.kept > 0 || c.part.skip > 0) c.partDeadline = now + kPartSilence;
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
  close(c.fd);
  c.fd = -1;
  c.part = PartFrame();
  c.kept.clear();
}
