#ifndef TESTS_SUPPORT_PRIVATENETWORK_H
#define TESTS_SUPPORT_PRIVATENETWORK_H

// A network of the test program's own, for cases that need clients from more than
// one address. A program that includes this header leaves the machine's network
// before its first case (unshare CLONE_NEWNET, which needs root), brings its
// loopback up and gives it the extra addresses 127.0.0.2 and 10.0.0.1; every daemon
// it starts inherits that network. Nothing it sends can leave the machine.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/Constants.h"

namespace testsupport {

// The sources a case can connect from.
constexpr char kLoopback[] = "127.0.0.1";
constexpr char kSecondLoopback[] = "127.0.0.2";
constexpr char kOtherNetwork[] = "10.0.0.1";

class PrivateNetwork : public ::testing::Environment {
public:
  void SetUp() override;
  static bool Entered();
  // Why the program has no network of its own; "" when it has one.
  static const std::string& Refusal();
};

inline ::testing::Environment* const kPrivateNetworkEnvironment =
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// The fixture of the cases that need the network: skipped, with the reason, in a
// program that could not make one.
class PrivateNetworkTest : public ::testing::Test {
protected:
  void SetUp() override;
};

// A TCP connection to 127.0.0.1:port made from the local address `from`.
class SourceClient {
public:
  SourceClient(const char* from, int port);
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
