#ifndef TESTS_SUPPORT_SOURCECLIENT_H
#define TESTS_SUPPORT_SOURCECLIENT_H

// A test's TCP client that connects from a chosen local address (one of the extra
// addresses of a network of the test's own: tests/support/PrivateNetwork.h).
#include <string>

#include "tests/support/Constants.h"

namespace testsupport {

// The sources a case can connect from.
constexpr char kLoopback[] = "127.0.0.1";
constexpr char kSecondLoopback[] = "127.0.0.2";
constexpr char kOtherNetwork[] = "10.0.0.1";

// A TCP connection to to:port made from the local address `from`.
class SourceClient {
public:
  SourceClient(const char* from, int port, const char* to = kLoopback);
  ~SourceClient();
  SourceClient(const SourceClient&) = delete;
  SourceClient& operator=(const SourceClient&) = delete;

  bool connected() const { return m_connected; }
  const char* from() const { return m_from; }
  bool Send(const std::string& bytes);
  // Reads until `count` bytes came, the peer closed, or the deadline passed.
  std::string Read(size_t count, Millis deadline);
  // One Modbus TCP frame, as its MBAP length gives it ("" or a part when cut short).
  std::string ReadFrame(Millis deadline = kDeadline);
  // True when the peer closed (or reset) the connection within the deadline;
  // whatever came before the end is dropped.
  bool ClosedByPeer(Millis deadline = kDeadline);
  void Close();

private:
  const char* m_from;
  int m_fd = -1;
  bool m_connected = false;
};

}  // namespace testsupport

#endif
