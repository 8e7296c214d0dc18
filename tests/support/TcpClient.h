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

// A client of 127.0.0.1:port that will not read: a 1 KiB receive window and
// 536-byte segments, set before it connects, so the daemon's kernel sizes its send
// buffer small and the answers wait mostly in the daemon. The connected socket,
// owned by the caller, or -1.
int ConnectWithTinyWindow(int port);

}  // namespace testsupport

#endif
