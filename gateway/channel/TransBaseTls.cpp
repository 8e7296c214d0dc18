// The channel's TLS side: a client's handshake after the allow list admitted it,
// what its certificate's role lets it ask for, and the close of every client.

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "gateway/channel/TransBase.h"
#include "gateway/io/IoWait.h"
#include "gateway/tls/RolePolicy.h"
#include "gateway/tls/TlsContext.h"
#include "zqPub/zqLog.h"

namespace {

// "role Operator", or "no role": how the log and the status line name a role.
std::string role_words(const std::string& role) { return role.empty() ? "no role" : "role " + role; }

}  // namespace

void CTransBase::SetTls(std::shared_ptr<const CTlsContext> tls) { m_tls = std::move(tls); }

// Both arguments are references, so the caller's socket ends as -1 and its link as null, and a
// second call on the same pair does nothing. The link goes first because its shutdown still needs
// the open socket.
void CTransBase::CloseClient(int& fd, std::unique_ptr<CTlsLink>& link) {
  if (link) {
    link->Shutdown();  // close_notify, if the socket takes it now
    link.reset();
  }
  if (fd >= 0) close(fd);
  fd = -1;
}

// Needs m_tls set, since it is dereferenced unchecked. A null result is already counted and logged
// here, so the caller only has to close the client.
std::unique_ptr<CTlsLink> CTransBase::BeginTls(int fd) {
  std::unique_ptr<CTlsLink> link = CTlsLink::Begin(*m_tls, fd);
  if (!link) TlsRefused(fd, "no memory for the connection");
  return link;
}

// Runs one step and does the bookkeeping for both outcomes: a failure goes to TlsRefused, a
// finished handshake is counted and logged. A step that wants input or output returns untouched,
// for the caller to wait and call again.
CTlsLink::Step CTransBase::StepTls(int fd, CTlsLink& link) {
  const CTlsLink::Step step = link.Handshake();
  if (step == CTlsLink::Step::kFailed) TlsRefused(fd, link.Failure().c_str());
  if (step != CTlsLink::Step::kDone) return step;
  ChannelCounters::Add(m_counters.tlsDone);
  char text[INET_ADDRSTRLEN];
  PeerText(fd, text, sizeof text);
  trace_log_as(TraceKind::kEvent, "RtLog", "TLS client %s: %s %s%s\n", text, link.Subject().c_str(),
               role_words(link.Role()).c_str(), link.Resumed() ? " (resumed)" : "");
  // An unreadable role does not fail the handshake: the step stays kDone and the client is kept,
  // with this line as the explanation.
  if (!link.RoleProblem().empty()) {
    trace_log_as(TraceKind::kError, "RtLog", "TLS client %s: its role is not read (%s): no role\n", text,
                 link.RoleProblem().c_str());
  }
  return step;
}

void CTransBase::TlsLate(int fd) { TlsRefused(fd, "no handshake within 5 s"); }

// The counter takes every refusal, while the log line depends on m_tlsLog. The socket must still
// be open, as PeerText asks it for the address; closing it is left to the caller.
void CTransBase::TlsRefused(int fd, const char* why) {
  ChannelCounters::Add(m_counters.tlsRefused);
  char text[INET_ADDRSTRLEN];
  PeerText(fd, text, sizeof text);
  // A host that connects again and again gets one line and a summary a second.
  if (m_tlsLog.Note(text)) trace_log_as(TraceKind::kEvent, "RtLog", "TLS handshake with %s failed: %s\n", text, why);
}

bool CTransBase::HandshakeClient() {
  using Clock = std::chrono::steady_clock;
  m_link = BeginTls(m_socketClient);
  if (!m_link) return false;
  // The deadline is fixed once, before the loop, so a client that sends its handshake in small
  // pieces gains no extra time.
  const Clock::time_point by = Clock::now() + kHandshakeLimit;
  for (;;) {
    const CTlsLink::Step step = StepTls(m_socketClient, *m_link);
    if (step == CTlsLink::Step::kDone) return true;
    if (step == CTlsLink::Step::kFailed || !m_running) return false;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(by - Clock::now()).count();
    if (left <= 0) {
      TlsLate(m_socketClient);
      return false;
    }
    // Waiting in slices of at most kStopCheckUsec lets the loop see m_running cleared long before
    // the handshake limit would end it.
    const long wait = std::min(static_cast<long>(left), kStopCheckUsec);
    if (step == CTlsLink::Step::kWantOutput) {
      wait_writable(m_socketClient, wait);
    } else {
      wait_readable(m_socketClient, wait);
    }
  }
}

// Without TLS there is no role to judge, so everything is allowed. Otherwise a role that may write
// passes for any function, and other roles pass only for what role_may_read grants on this channel
// type.
bool CTransBase::ClientMayAsk(const ClientIo& client, int function) {
  if (client.link == nullptr || m_tls == nullptr) return true;
  const std::string& role = client.link->Role();
  if (m_tls->MayWrite(role) || role_may_read(type(), function)) return true;
  char text[INET_ADDRSTRLEN];
  PeerText(client.fd, text, sizeof text);
  if (m_roleLog.Note(text)) {
    trace_log_as(TraceKind::kEvent, "RtLog", "TLS client %s (%s, %s) may only read: function %d refused\n", text,
                 client.link->Subject().c_str(), role_words(role).c_str(), function);
  }
  return false;
}
