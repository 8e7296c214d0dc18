#ifndef TESTS_SUPPORT_PRIVATEQUEUES_H
#define TESTS_SUPPORT_PRIVATEQUEUES_H

// A System V queue namespace of the test program's own. A program that includes
// this header leaves the machine's queues before its first case (unshare
// CLONE_NEWIPC, which needs root); every daemon it starts inherits the namespace,
// so the data server's queue key never meets the machine's queue or another
// program's, and the program can play the main service on it.
#include <gtest/gtest.h>

#include <string>

namespace testsupport {

class PrivateQueues : public ::testing::Environment {
public:
  void SetUp() override;
  // Ends the unit the program's cases shared (SharedUnit), before the program ends.
  void TearDown() override;

  static bool Entered();
  // Why the program has no namespace of its own; "" when it has one.
  static const std::string& Refusal();
};

// Registered once per program, by whichever of its files includes this header.
inline ::testing::Environment* const kPrivateQueuesEnvironment =
    ::testing::AddGlobalTestEnvironment(new PrivateQueues);

// The fixture of the cases that need the namespace: they are skipped, with the
// reason, in a program that could not enter one.
class PrivateQueueTest : public ::testing::Test {
protected:
  void SetUp() override;
};

}  // namespace testsupport

#endif
