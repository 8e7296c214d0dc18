// The channel's client side: accepting a client the allow list admits, with the
// channel's socket options, the idle limit, and the client check of every cycle.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "gateway/channel/TransBase.h"
#include "gateway/io/IoWait.h"
#include "zqPub/zqLog.h"

namespace {

constexpr long kClientCheckUsec = 100000;  // pace of a serving worker's cycle
constexpr useconds_t kAcceptRetryUsec = 1000000;  // pause after a failed accept
constexpr int kKeepIdleSec = 60;
constexpr int kKeepIntervalSec = 5;
constexpr int kKeepProbes = 5;
// The keep-alive's own bound: a peer that stays silent this long is gone.
constexpr unsigned kPeerSilenceMs = (kKeepIdleSec + kKeepIntervalSec * kKeepProbes) * 1000u;

void set_keepalive(int fd) {
  // Failures are ignored: the connection works without keep-alive.
  int on = 1, idle = kKeepIdleSec, interval = kKeepIntervalSec, probes = kKeepProbes;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// Keep-alive probes only an idle connection. With data unacknowledged the kernel's
// retransmission limit would decide instead (about 15 minutes), holding the channel
// for a peer that has gone; this bound lets it go after the same 85 s. A live peer
// acknowledges within moments; only one that has taken nothing for 85 s while data
// waits for it (its window full) goes as well. Failure is ignored as above.
void set_unacknowledged_bound(int fd) {
  unsigned ms = kPeerSilenceMs;
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
}

// Every answer goes out as soon as it is written: without this, the answers after
// the first of a pipelined block wait for the client's delayed acknowledgement
// (about 40 ms). The bytes and the channel's own pauses are the same.
void set_no_delay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A look at the socket without taking anything: an orderly close reads as the end
// of data, a reset as an error; pending data or nothing yet means the peer is there.
bool peer_still_there(int fd) {
  char c;
  ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return true;
  if (n == 0) return false;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

// The connection's state. Where the state query is refused (an emulator, or a
// kernel built without it), the socket itself is looked at instead, so a client
// that left is still noticed and one that stays is never dropped.
bool is_established(int fd) {
  if (fd < 0) return false;
  struct tcp_info info;
  memset(&info, 0, sizeof info);
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) return info.tcpi_state == TCP_ESTABLISHED;
  if (errno == EBADF || errno == ENOTSOCK) return false;
  return peer_still_there(fd);
}

}  // namespace

void CTransBase::PeerText(int fd, char* text, size_t size) {
  if (size == 0) return;
  struct sockaddr_in peer;
  memset(&peer, 0, sizeof peer);
  socklen_t len = sizeof peer;
  text[0] = '\0';
  if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &len) == 0) {
    inet_ntop(AF_INET, &peer.sin_addr, text, static_cast<socklen_t>(size));
  }
}

void CTransBase::SetAllowList(CAllowList list) { m_allow = list; }

void CTransBase::SetIdleLimit(int seconds) { m_idleLimitSec = seconds > 0 ? seconds : 0; }

void CTransBase::NoteClientActivity(std::chrono::steady_clock::time_point at) { m_lastActivity = at; }

bool CTransBase::ClientIdle() const {
  return m_idleLimitSec > 0 && std::chrono::steady_clock::now() - m_lastActivity >= std::chrono::seconds(m_idleLimitSec);
}

bool CTransBase::IdleTooLong(int fd, std::chrono::steady_clock::time_point lastActivity) const {
  if (m_idleLimitSec <= 0 || fd < 0) return false;
  if (std::chrono::steady_clock::now() - lastActivity < std::chrono::seconds(m_idleLimitSec)) return false;
  char text[INET_ADDRSTRLEN];
  PeerText(fd, text, sizeof text);
  trace_log_as(TraceKind::kEvent, "RtLog", "client %s sent nothing for %d s: let go\n", text, m_idleLimitSec);
  return true;
}

long CTransBase::SummaryDueUsec() const {
  long due = -1;
  for (const CRepeatLog* log : {&m_refusedLog, &m_tlsLog, &m_roleLog}) {
    if (log->Pending() && (due < 0 || log->UsecUntilDue() < due)) due = log->UsecUntilDue();
  }
  return due;
}

void CTransBase::FlushRepeatLogs() {
  m_refusedLog.Flush();
  m_tlsLog.Flush();
  m_roleLog.Flush();
}

int CTransBase::AcceptClient(bool wait) {
  for (;;) {
    // Without waiting, the accept below runs only for a client already queued.
    if (!wait && wait_readable(m_socketServer, 0) != 1) return -1;
    // Waiting, the summary of the refusals of the second before still comes out
    // when no further client does.
    for (long due = 0; wait && (due = SummaryDueUsec()) >= 0 && wait_readable(m_socketServer, due) == 0;) {
      FlushRepeatLogs();
    }
    struct sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    socklen_t len = sizeof peer;
    int fd = accept4(m_socketServer, reinterpret_cast<struct sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      trace_log_as(TraceKind::kError, "RtLog", "ERROR: Obtain new Socket Despcritor error.\n");
      // A failure that lasts (no descriptor left: EMFILE, ENFILE, no memory) would
      // otherwise make the worker spin: the waiting client stays in the backlog and
      // every accept fails at once. A stopping channel ends without the pause.
      if (m_running && err != EINTR && err != ECONNABORTED) usleep(kAcceptRetryUsec);
      return -1;
    }
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    if (!m_allow.Admits(peer.sin_addr.s_addr)) {
      // A host that connects again and again gets one line and a summary a second.
      if (m_refusedLog.Note(text)) {
        trace_log_as(TraceKind::kEvent, "RtLog", "refused %s: not in the allow list of port %d\n", text, m_port);
        char items[CRepeatLog::kTextMax];
        snprintf(items, sizeof items, "connections to port %d", m_port);
        m_refusedLog.SetItems(items);
      }
      ChannelCounters::Add(m_counters.refused);
      close(fd);
      if (!m_running) return -1;
      continue;  // the next client of the backlog, at once
    }
    ChannelCounters::Add(m_counters.clients);
    set_keepalive(fd);
    set_unacknowledged_bound(fd);
    set_no_delay(fd);
    trace_log_as(TraceKind::kEvent, "RtLog", "OK: Server has got connect from %s.\n", text);
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return fd;
  }
}

int CTransBase::ClientConnect() {
  for (;;) {
    m_socketClient = AcceptClient(true);
    if (m_socketClient < 0) return -1;
    if (m_tls == nullptr || HandshakeClient()) break;
    CloseClient(m_socketClient, m_link);  // refused, logged: the next client at once
    if (!m_running) return -1;
  }
  NoteClient(0, m_socketClient, m_link.get());
  NoteClientActivity();
  return 0;
}

void CTransBase::NoteClient(int slot, int fd, const CTlsLink* link) {
  if (slot < 0 || slot >= ChannelCounters::kClientSlots) return;
  if (link != nullptr) {
    // Written while the slot's client word is 0: a reader pairs it with this client only.
    char role[ChannelCounters::kRoleWords * 8] = {0};
    const std::string& text = link->Role();
    memcpy(role, text.data(), std::min(text.size(), sizeof role));
    for (int w = 0; w < ChannelCounters::kRoleWords; ++w) {
      uint64_t word = 0;
      memcpy(&word, role + w * 8, 8);
      m_counters.role[slot][w].store(word, std::memory_order_relaxed);
    }
  }
  struct sockaddr_in peer;
  memset(&peer, 0, sizeof peer);
  socklen_t len = sizeof peer;
  getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &len);  // 0.0.0.0 when it has none
  const uint32_t since = static_cast<uint32_t>(time(nullptr));        // seconds since 1970 fit until 2106
  m_counters.client[slot].store(ChannelCounters::PackClient(peer.sin_addr.s_addr, since), std::memory_order_release);
}

void CTransBase::NoteClientGone(int slot) {
  if (slot < 0 || slot >= ChannelCounters::kClientSlots) return;
  m_counters.client[slot].store(0, std::memory_order_relaxed);
}

int CTransBase::CheckClientConnect() {
  FlushRepeatLogs();
  if (m_socketClient < 0) {
    ClientConnect();
  } else {
    // Paces the cycle; a second client stays queued in the backlog.
    int r = wait_readable(m_socketServer, kClientCheckUsec);
    if (r < 0) {
      int err = errno;
      trace_log_as(TraceKind::kError, "RtLog", "[CTransBase::CheckClientConnect] socketServer select result: %d %d\n",
                   r, err);
      printf("[CTransBase::CheckClientConnect] socketServer select result: %d %d\n", r, err);
      fflush(stdout);
    }
  }
  if (!is_established(m_socketClient)) {
    trace_log_as(TraceKind::kEvent, "RtLog", "socket disconnected\n");
  } else if (!IdleTooLong(m_socketClient, m_lastActivity)) {
    return 1;
  }
  CloseClient(m_socketClient, m_link);
  NoteClientGone(0);
  ClientConnect();
  return 0;
}
