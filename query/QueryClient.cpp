/*
 * Opens the TCP connection through libmodbus, then sends requests and reads answers directly on
 * its socket. Connect has to succeed first, because it sets the socket that SendAll and ReadFrame
 * use. ReadFrame gets an answer in two steps under one deadline: the fixed prefix, then as many
 * bytes as the prefix declares. Sending and reading follow the same pattern: try the call, and
 * when the socket would block, check for Ctrl-C and the deadline, then poll for a short slice.
 * Failures come back as an exit status with the reason in the error text.
 */
#include "query/QueryClient.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>

#include "protocol/ByteOrder.h"
#include "protocol/Mbap.h"
#include "protocol/RegisterMap.h"
#include "query/QueryArgs.h"
#include "query/QueryInterrupt.h"

namespace query {

namespace {

int64_t NowMs() {
  // The steady clock keeps a deadline valid when the computer's date is changed during a wait.
  return static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::string Seconds(int ms) {
  char text[32];
  // Whole seconds print without a fraction: 3000 gives "3 s", 1500 gives "1.5 s" and 250 gives
  // "0.25 s".
  if (ms % 1000 == 0) {
    snprintf(text, sizeof text, "%d s", ms / 1000);
  } else {
    snprintf(text, sizeof text, "%.3g s", ms / 1000.0);
  }
  return text;
}

// libmodbus reports a name it cannot look up as a refused connection: look first.
bool LookUp(const std::string& host, const char* service, std::string& error) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), service, &hints, &found);
  if (rc != 0) {
    error = "cannot find the address of " + host + ": " + gai_strerror(rc);
    return false;
  }
  // Only the success of the lookup matters: the list is freed at once, and libmodbus resolves the
  // name again when it connects.
  freeaddrinfo(found);
  return true;
}

// What modbus_connect's errno `err` says about the connection to `where`.
std::string ConnectError(int err, const std::string& where, int timeoutMs) {
  if (err == ECONNREFUSED) return "connection refused by " + where + " (is the data server running on that port?)";
  // Connect clears errno beforehand, so 0 means that libmodbus gave up without a system error;
  // like a connect still in progress, it is reported as a time-out.
  if (err == 0 || err == EINPROGRESS || err == ETIMEDOUT || err == EAGAIN) {
    return "no connection to " + where + " within " + Seconds(timeoutMs);
  }
  return "cannot connect to " + where + ": " + strerror(err);
}

// A wait for the socket, at most 100 ms at a time, so that Ctrl-C is seen within
// that while the unit is slow to answer.
constexpr int64_t kWaitSliceMs = 100;

void WaitFor(int socket, short events, int64_t leftMs) {
  struct pollfd p = {socket, events, 0};
  // The result of poll is not needed, since the caller tries its send or recv again and checks the
  // deadline itself. Callers pass a positive rest: 2500 ms left waits at most 100, 40 ms left at
  // most 40. A negative value would make poll wait without limit.
  poll(&p, 1, static_cast<int>(leftMs < kWaitSliceMs ? leftMs : kWaitSliceMs));
}

int Stopped(std::string& error) {
  error = "interrupted";
  return kExitInterrupted;
}

}  // namespace

CQueryClient::CQueryClient(const std::string& host, int port, int unit, int timeoutMs)
    : m_host(host), m_port(port), m_unit(unit), m_timeoutMs(timeoutMs) {}

CQueryClient::~CQueryClient() {
  // The context also exists after a failed modbus_connect, so it is released here in that case
  // too.
  if (m_ctx != nullptr) {
    modbus_close(m_ctx);
    modbus_free(m_ctx);
  }
}

int CQueryClient::Connect(std::string& error) {
  char service[16];
  snprintf(service, sizeof service, "%d", m_port);
  if (!LookUp(m_host, service, error)) return kExitConnection;
  m_ctx = modbus_new_tcp_pi(m_host.c_str(), service);
  if (m_ctx == nullptr) {
    error = "cannot use the address " + m_host + ": " + modbus_strerror(errno);
    return kExitConnection;
  }
  // libmodbus takes seconds and microseconds apart: 2500 ms becomes 2 and 500000.
  modbus_set_response_timeout(m_ctx, static_cast<uint32_t>(m_timeoutMs / 1000),
                              static_cast<uint32_t>(m_timeoutMs % 1000) * 1000);
  errno = 0;
  if (modbus_connect(m_ctx) != 0) {
    error = ConnectError(errno, m_host + " port " + std::to_string(m_port), m_timeoutMs);
    return kExitConnection;
  }
  m_socket = modbus_get_socket(m_ctx);
  return kExitOk;
}

// Ask advances m_transaction before it calls this, and CheckHeader later compares the answer with
// the same number. A body of 4 bytes gives a length field of 6 and a frame of 12 bytes.
std::string CQueryClient::RequestFrame(int function, const std::string& body) const {
  // The MBAP length counts the unit identifier, the function code and the body.
  return byteorder::str16(static_cast<uint32_t>(m_transaction)) + byteorder::str16(mbap::kProtocolModbus) +
         byteorder::str16(static_cast<uint32_t>(2 + body.size())) + static_cast<char>(m_unit) +
         static_cast<char>(function) + body;
}

int CQueryClient::SendAll(const std::string& bytes, std::string& error) {
  // One deadline covers the whole request, however many pieces it is sent in.
  const int64_t deadline = NowMs() + m_timeoutMs;
  size_t sent = 0;
  while (sent < bytes.size()) {
    // Without MSG_NOSIGNAL, sending on a connection the unit has closed would raise SIGPIPE and
    // end the program; with it, send fails and the error is reported below.
    ssize_t n = send(m_socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);  // n <= what was left to send
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      error = std::string("cannot send the request: ") + strerror(errno);
      return kExitConnection;
    }
    if (Interrupted()) return Stopped(error);
    int64_t left = deadline - NowMs();
    if (left <= 0) {
      error = "the request could not be sent within " + Seconds(m_timeoutMs);
      return kExitTimeout;
    }
    WaitFor(m_socket, POLLOUT, left);
  }
  return kExitOk;
}

int CQueryClient::ReadFrame(std::string& in, std::string& error) {
  const int64_t deadline = NowMs() + m_timeoutMs;
  int rc = ReadExactly(mbap::kPrefix, deadline, in, error);
  if (rc != kExitOk) return rc;
  const int protocol = byteorder::get16(in, regmap::kProtocolAt);
  // The declared length counts what follows the prefix, from the unit identifier on. The smallest
  // usable value is therefore 2, which CheckHeader relies on when it indexes the unit and function
  // bytes.
  const int length = mbap::DeclaredLength(reinterpret_cast<const uint8_t*>(in.data()));
  if (protocol != mbap::kProtocolModbus) {
    error = "the answer is not Modbus TCP (protocol identifier " + std::to_string(protocol) + ")";
    return kExitMalformed;
  }
  if (length < 2) {
    error = "the answer's length field (" + std::to_string(length) + ") leaves no room for a function code";
    return kExitMalformed;
  }
  return ReadExactly(static_cast<size_t>(length), deadline, in, error);
}

int CQueryClient::ReadExactly(size_t n, int64_t deadlineMs, std::string& into, std::string& error) {
  char buf[4096];
  // The n bytes come on top of what `into` already holds, so the second call of ReadFrame appends
  // to the prefix. Asking recv for no more than the missing part leaves bytes behind this frame in
  // the socket.
  size_t want = into.size() + n;
  while (into.size() < want) {
    size_t room = want - into.size();
    ssize_t got = recv(m_socket, buf, room < sizeof buf ? room : sizeof buf, 0);
    if (got > 0) {
      into.append(buf, static_cast<size_t>(got));  // got <= room, so into never passes want
      continue;
    }
    if (got == 0) {
      // An empty `into` means that not one byte of the answer came; once the prefix is in, a close
      // counts as a broken answer.
      error = into.empty() ? "the unit closed the connection without answering"
                           : "the unit closed the connection in the middle of its answer";
      return kExitConnection;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error = std::string("the connection failed: ") + strerror(errno);
      return kExitConnection;
    }
    if (Interrupted()) return Stopped(error);
    int64_t left = deadlineMs - NowMs();
    if (left <= 0) {
      error = into.empty() ? "no answer within " + Seconds(m_timeoutMs)
                           : "the answer did not come whole within " + Seconds(m_timeoutMs) + " (" +
                                 std::to_string(into.size()) + " bytes came)";
      return kExitTimeout;
    }
    WaitFor(m_socket, POLLIN, left);
  }
  return kExitOk;
}

}  // namespace query
