#include "tests/support/PrivateQueues.h"

#include <sched.h>

#include <cerrno>
#include <cstring>

#include "tests/support/FixtureUnit.h"

namespace testsupport {

namespace {

bool g_entered = false;
std::string g_refusal = "the program's cases have not begun";  // until SetUp

}  // namespace

void PrivateQueues::SetUp() {
  g_entered = unshare(CLONE_NEWIPC) == 0;
  g_refusal = g_entered ? "" : std::string("no System V queue namespace of the program's own (unshare CLONE_NEWIPC: ") +
                                   strerror(errno) + "; it needs root)";
}

void PrivateQueues::TearDown() { EndSharedUnit(); }

bool PrivateQueues::Entered() { return g_entered; }

const std::string& PrivateQueues::Refusal() { return g_refusal; }

void PrivateQueueTest::SetUp() {
  if (!PrivateQueues::Entered()) GTEST_SKIP() << PrivateQueues::Refusal();
}

}  // namespace testsupport
