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
#include "tests/support/SourceClient.h"

namespace testsupport {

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

}  // namespace testsupport

#endif
