#include "tests/support/PrivateNetwork.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/Programs.h"

namespace testsupport {

namespace {

bool g_entered = false;
std::string g_refusal = "the program's cases have not begun";  // until SetUp

}  // namespace

void PrivateNetwork::SetUp() {
  if (unshare(CLONE_NEWNET) != 0) {
    g_refusal = std::string("no network of the program's own (unshare CLONE_NEWNET: ") + strerror(errno) +
                "; it needs root)";
    return;
  }
  int status = -1;
  const std::string out = RunCommand(std::string("ip link set lo up && ip addr add ") + kSecondLoopback +
                                         "/8 dev lo && ip addr add " + kOtherNetwork + "/32 dev lo 2>&1",
                                     &status);
  g_entered = status == 0;
  g_refusal = g_entered ? "" : "the program's own network could not be given its addresses: " + out;
}

bool PrivateNetwork::Entered() { return g_entered; }

const std::string& PrivateNetwork::Refusal() { return g_refusal; }

void PrivateNetworkTest::SetUp() {
  if (!PrivateNetwork::Entered()) GTEST_SKIP() << PrivateNetwork::Refusal();
}

}  // namespace testsupport
