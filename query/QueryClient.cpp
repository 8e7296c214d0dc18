#include "QueryClient.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>

#include "QueryArgs.h"

namespace query {

namespace {

constexpr int kHistoryFunction = 0x41;  // its answer has a 2-byte count

int64_t NowMs() {
  return static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::string Word(int v) { return std::string{static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }

int WordAt(const std::string& s, size_t at) {
  return (static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]);
}

std::string Seconds(int ms) {
  char text[32];
  if (ms % 1000 == 0) {
    snprintf(text, sizeof text, "%d s", ms / 1000);
  } else {
    snprintf(text, sizeof text, "%.3g s", ms / 1000.0);
  }
  return text;
}

}  // namespace

CQueryClient::CQueryClient(const std::string& host, int port, int unit, int timeoutMs)
    : m_host(host), m_port(port), m_unit(unit), m_timeoutMs(timeoutMs) {}

CQueryClient::~CQueryClient() {
  if (m_ctx != nullptr) {
    modbus_close(m_ctx);
    modbus_free(m_ctx);
  }
}

int CQueryClient::Connect(std::string& error) {
  const std::string where = m_host + " port " + std::to_string(m_port);
  char service[16];
  snprintf(service, sizeof service, "%d", m_port);
  // libmodbus reports a name it cannot look up as a refused connection: look first.
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo* found = nullptr;
  int rc = getaddrinfo(m_host.c_str(), service, &hints, &found);
  if (rc != 0) {
    error = "cannot find the address of " + m_host + ": " + gai_strerror(rc);
    return kExitConnection;
  }
  freeaddrinfo(found);

  m_ctx = modbus_new_tcp_pi(m_host.c_str(), service);
  if (m_ctx == nullptr) {
    error = "cannot use the address " + m_host + ": " + modbus_strerror(errno);
    return kExitConnection;
  }
  modbus_set_response_timeout(m_ctx, static_cast<uint32_t>(m_timeoutMs / 1000),
                              static_cast<uint32_t>(m_timeoutMs % 1000) * 1000);
  errno = 0;
  if (modbus_connect(m_ctx) != 0) {
    int err = errno;
    if (err == ECONNREFUSED) {
      error = "connection refused by " + where + " (is the data server running on that port?)";
    } else if (err == 0 || err == EINPROGRESS || err == ETIMEDOUT || err == EAGAIN) {
      error = "no connection to " + where + " within " + Seconds(m_timeoutMs);
    } else {
      error = "cannot connect to " + where + ": " + strerror(err);
    }
    return kExitConnection;
  }
  m_socket = modbus_get_socket(m_ctx);
  return kExitOk;
}

int CQueryClient::SendAll(const std::string& bytes, std::string& error) {
  const int64_t deadline = NowMs() + m_timeoutMs;
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(m_socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      error = std::string("cannot send the request: ") + strerror(errno);
      return kExitConnection;
    }
    int64_t left = deadline - NowMs();
    if (left <= 0) {
      error = "the request could not be sent within " + Seconds(m_timeoutMs);
      return kExitTimeout;
    }
    struct pollfd p = {m_socket, POLLOUT, 0};
    poll(&p, 1, static_cast<int>(left));
  }
  return kExitOk;
}

int CQueryClient::ReadExactly(size_t n, int64_t deadlineMs, std::string& into, std::string& error) {
  char buf[4096];
  size_t want = into.size() + n;
  while (into.size() < want) {
    size_t room = want - into.size();
    ssize_t got = recv(m_socket, buf, room < sizeof buf ? room : sizeof buf, 0);
    if (got > 0) {
      into.append(buf, static_cast<size_t>(got));
      continue;
    }
    if (got == 0) {
      error = into.empty() ? "the unit closed the connection without answering"
                           : "the unit closed the connection in the middle of its answer";
      return kExitConnection;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error = std::string("the connection failed: ") + strerror(errno);
      return kExitConnection;
    }
    int64_t left = deadlineMs - NowMs();
    if (left <= 0) {
      error = into.empty() ? "no answer within " + Seconds(m_timeoutMs)
                           : "the answer did not come whole within " + Seconds(m_timeoutMs) + " (" +
                                 std::to_string(into.size()) + " bytes came)";
      return kExitTimeout;
    }
    struct pollfd p = {m_socket, POLLIN, 0};
    poll(&p, 1, static_cast<int>(left));
  }
  return kExitOk;
}

int CQueryClient::Ask(int function, const std::string& body, Answer& answer, std::string& error) {
  answer = Answer();
  m_transaction = (m_transaction + 1) & 0xFFFF;
  const int tid = m_transaction;
  std::string frame = Word(tid) + Word(0) + Word(static_cast<int>(2 + body.size())) +
                      static_cast<char>(m_unit) + static_cast<char>(function) + body;
  int rc = SendAll(frame, error);
  if (rc != kExitOk) return rc;

  const int64_t deadline = NowMs() + m_timeoutMs;
  std::string& in = answer.frame;
  rc = ReadExactly(6, deadline, in, error);
  if (rc == kExitOk) {
    int length = WordAt(in, 4);
    if (WordAt(in, 2) != 0) {
      error = "the answer is not Modbus TCP (protocol identifier " + std::to_string(WordAt(in, 2)) + ")";
      rc = kExitMalformed;
    } else if (length < 2) {
      error = "the answer's length field (" + std::to_string(length) + ") leaves no room for a function code";
      rc = kExitMalformed;
    } else {
      rc = ReadExactly(static_cast<size_t>(length), deadline, in, error);
    }
  }
  if (!in.empty() && onFrame) onFrame(in);
  if (rc != kExitOk) return rc;

  char text[160];
  const int gotTid = WordAt(in, 0);
  const int gotUnit = static_cast<uint8_t>(in[6]);
  answer.function = static_cast<uint8_t>(in[7]);
  if (gotTid != tid) {
    snprintf(text, sizeof text, "the answer belongs to another request (transaction %d, %d was asked)", gotTid, tid);
    error = text;
    return kExitMalformed;
  }
  if (gotUnit != m_unit) {
    snprintf(text, sizeof text, "the answer comes from unit %d, unit %d was asked", gotUnit, m_unit);
    error = text;
    return kExitMalformed;
  }
  if ((answer.function & 0x7F) != function) {
    snprintf(text, sizeof text, "the answer has function code 0x%02X, 0x%02X was asked", answer.function, function);
    error = text;
    return kExitMalformed;
  }
  const std::string rest = in.substr(8);
  if (answer.function & 0x80) {
    answer.error = true;
    if (rest.size() == 1) {
      answer.oneByteCode = true;
      answer.code = static_cast<uint8_t>(rest[0]);
    } else if (rest.size() == 3 && rest[0] == 2) {
      answer.code = WordAt(rest, 1);
    } else {
      error = "an error answer of " + std::to_string(rest.size()) + " bytes, neither a code byte nor a count of 2 "
              "and a 2-byte code";
      return kExitMalformed;
    }
    return kExitOk;
  }
  if (function == MODBUS_FC_WRITE_SINGLE_REGISTER) {
    // The echo of a single-register write has no count field.
    if (rest.size() != 4) {
      error = "the answer to a single-register write has " + std::to_string(rest.size()) + " bytes, not 4";
      return kExitMalformed;
    }
    answer.data = rest;
    return kExitOk;
  }
  if (function == kHistoryFunction) {
    if (rest.size() < 2 || static_cast<size_t>(WordAt(rest, 0)) != rest.size() - 2) {
      error = "the 2-byte count of the history answer does not match its length";
      return kExitMalformed;
    }
    answer.data = rest.substr(2);
    return kExitOk;
  }
  // The count byte holds the low 8 bits of the data length: the MBAP length says
  // how much data there is.
  if (rest.empty() || static_cast<uint8_t>(rest[0]) != ((rest.size() - 1) & 0xFF)) {
    error = "the answer's count byte does not match its length";
    return kExitMalformed;
  }
  answer.data = rest.substr(1);
  return kExitOk;
}

}  // namespace query
