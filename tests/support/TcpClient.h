#ifndef TESTS_SUPPORT_TCPCLIENT_H
#define TESTS_SUPPORT_TCPCLIENT_H

// The test's end of a channel's TCP side.
#include <cstddef>
#include <string>

#include "tests/support/Constants.h"

namespace testsupport {

// A TCP client socket on loopback.
class TcpClient {
public:
  TcpClient() = default;
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;
  // Retries until the connection is made or the deadline passes.
  bool Connect(int port, Millis deadline = Millis(5000));
  void Close();
  // Closes with a reset (SO_LINGER 0) instead of an orderly shutdown.
  void Reset();
  bool Send(const std::string& bytes);
  // Reads until `count` bytes came, the peer closed, or the deadline passed.
  std::string Read(size_t count, Millis deadline);
  int fd() const { return m_fd; }

private:
  int m_fd = -1;
};

}  // namespace testsupport

#endif
