// How long a silent client may hold a channel: the key "idle" of every channel type
// through the real daemon, with clients from three addresses of the program's own
// network, and the reading of the new keys' values.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/AccessChannel.h"
#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/LogEntries.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/Text.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

constexpr int kPolls = 12;
constexpr Millis kPollGap{250};  // well inside the limit of 1 s

class IdleTest : public PrivateNetworkTest, public ::testing::WithParamInterface<ChannelKind> {};
class IdleOneClientTest : public IdleTest {};
class IdleSeveralTest : public IdleTest {};

// The client that fell silent is let go once the limit has passed since its last
// request, never before; the one queued behind it is taken next and served.
TEST_P(IdleOneClientTest, SilentClientIsLetGoAndTheOneQueuedBehindItServedNext) {
  AccessChannel ch(GetParam(), "idle=1\n");
  ASSERT_TRUE(ch.started()) << ch.Why();
  SourceClient silent(kLoopback, ch.port());
  ASSERT_TRUE(silent.connected());
  const auto lastSent = Clock::now();
  ASSERT_TRUE(ch.Served(silent, 1));
  SourceClient next(kSecondLoopback, ch.port());
  ASSERT_TRUE(next.connected());

  EXPECT_TRUE(silent.ClosedByPeer());
  EXPECT_GE(Clock::now() - lastSent, 1s) << "let go before the limit";
  EXPECT_TRUE(ch.Served(next, 2));
  const std::vector<std::string> log = LogMessages(ch.daemon().Log());
  bool letGo = false;
  for (size_t i = 0; i + 1 < log.size(); ++i) {
    if (log[i] != LetGoLine(kLoopback, 1)) continue;
    letGo = true;
    EXPECT_EQ(AcceptedLine(kSecondLoopback), log[i + 1]) << "the next client was not taken next";
  }
  EXPECT_TRUE(letGo) << ch.daemon().Log();
  EXPECT_EQ(0, CountOf(ch.daemon().Log(), kDisconnected)) << "a let-go client is not one that left";
  EXPECT_DAEMON_RUNS(ch.daemon());
  EXPECT_NO_SANITIZER_REPORT(ch.daemon());
}

INSTANTIATE_TEST_SUITE_P(Kinds, IdleOneClientTest,
                         ::testing::Values(ChannelKind::kBridge, ChannelKind::kGateway, ChannelKind::kGatewayWaiting,
                                           ChannelKind::kDataServer),
                         KindParamName);

// A client that asks four times a second for three seconds is never let go.
class IdlePollingTest : public IdleTest {};

TEST_P(IdlePollingTest, ClientThatKeepsPollingIsNeverLetGo) {
  AccessChannel ch(GetParam(), "idle=1\n");
  ASSERT_TRUE(ch.started()) << ch.Why();
  SourceClient c(kSecondLoopback, ch.port());
  ASSERT_TRUE(c.connected());
  for (int i = 1; i <= kPolls; ++i) {
    ASSERT_TRUE(ch.Served(c, i)) << "poll " << i;
    std::this_thread::sleep_for(kPollGap);
  }
  EXPECT_EQ(0, CountOf(ch.daemon().Log(), " s: let go\n")) << ch.daemon().Log();
  EXPECT_DAEMON_RUNS(ch.daemon());
}

INSTANTIATE_TEST_SUITE_P(Kinds, IdlePollingTest,
                         ::testing::Values(ChannelKind::kBridge, ChannelKind::kGateway, ChannelKind::kGatewayWaiting,
                                           ChannelKind::kGatewayMasters, ChannelKind::kDataServer,
                                           ChannelKind::kDataServerClients),
                         KindParamName);

// The bridge's client that only takes what the line sends is not idle: traffic
// either way keeps it. Once the line too falls silent, it is let go.
TEST_F(IdleTest, BridgeClientFedOnlyByTheLineIsNotIdle) {
  AccessChannel ch(ChannelKind::kBridge, "idle=1\n");
  ASSERT_TRUE(ch.started()) << ch.Why();
  SourceClient c(kSecondLoopback, ch.port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(ch.daemon().WaitForLog(AcceptedLine(kSecondLoopback)));
  std::string got;
  for (int i = 0; i < kPolls; ++i) {
    ch.line().Write("tick;");
    std::this_thread::sleep_for(kPollGap);
    got += c.Read(64, Millis(1));
  }
  got += c.Read(64, Millis(200));
  EXPECT_EQ(0, CountOf(ch.daemon().Log(), " s: let go\n")) << ch.daemon().Log();
  EXPECT_EQ(kPolls, CountOf(got, "tick;"));
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_TRUE(ch.daemon().WaitForLog(LetGoLine(kSecondLoopback, 1)));
}

// Several clients at once, each with its own limit: the one that polls stays, the
// one silent from the start and the one silent after a request are let go, and a
// new client is served after them.
TEST_P(IdleSeveralTest, EachClientIsLetGoOnItsOwn) {
  AccessChannel ch(GetParam(), "idle=2\n");
  ASSERT_TRUE(ch.started()) << ch.Why();
  // Each connection is taken before the next is made: the backlog holds two, and a
  // third would wait for the kernel's retry of its connection (a second) meanwhile.
  SourceClient poller(kLoopback, ch.port());
  ASSERT_TRUE(poller.connected());
  ASSERT_TRUE(ch.Served(poller, 1));
  SourceClient mute(kSecondLoopback, ch.port());
  ASSERT_TRUE(mute.connected());
  ASSERT_TRUE(ch.daemon().WaitForLog(AcceptedLine(kSecondLoopback)));
  SourceClient once(kOtherNetwork, ch.port());
  ASSERT_TRUE(once.connected());
  ASSERT_TRUE(ch.Served(once, 1000));
  for (int i = 2; i <= 2 * kPolls; ++i) {  // 6 s and more: past the limit of the other two
    ASSERT_TRUE(ch.Served(poller, i)) << "poll " << i << "\n" << ch.daemon().Log();
    std::this_thread::sleep_for(kPollGap);
  }
  EXPECT_TRUE(mute.ClosedByPeer());
  EXPECT_TRUE(once.ClosedByPeer());
  const std::string log = ch.daemon().Log();
  EXPECT_EQ(1, CountOf(log, LetGoLine(kSecondLoopback, 2))) << log;
  EXPECT_EQ(1, CountOf(log, LetGoLine(kOtherNetwork, 2))) << log;
  EXPECT_EQ(0, CountOf(log, LetGoLine(kLoopback, 2))) << log;
  SourceClient later(kSecondLoopback, ch.port());
  ASSERT_TRUE(later.connected());
  EXPECT_TRUE(ch.Served(later, 2000));
  EXPECT_TRUE(ch.Served(poller, 3000));
  EXPECT_DAEMON_RUNS(ch.daemon());
  EXPECT_NO_SANITIZER_REPORT(ch.daemon());
}

INSTANTIATE_TEST_SUITE_P(Kinds, IdleSeveralTest,
                         ::testing::Values(ChannelKind::kGatewayMasters, ChannelKind::kDataServerClients),
                         KindParamName);

// Values out of range are brought to the nearest end and a text that is no number
// gives the default, each with a line naming the key and the value used.
struct KeyRow {
  ChannelKind kind;
  const char* keys;
  std::vector<const char*> logged;  // after "[T0] "
};

TEST_F(IdleTest, OutOfRangeValuesAreLoggedWithTheValueUsed) {
  const KeyRow rows[] = {
      {ChannelKind::kBridge, "idle=0\n", {"idle=0 is not a number from 1 to 86400; 1 used\n"}},
      {ChannelKind::kBridge, "idle=86401\n", {"idle=86401 is not a number from 1 to 86400; 86400 used\n"}},
      {ChannelKind::kGateway, "idle=soon\n", {"idle=soon is not a number from 1 to 86400; 0 used\n"}},
      {ChannelKind::kGateway, "idle=0x3C\n", {}},
      {ChannelKind::kDataServer, "writes=2\nclients=0\n",
       {"writes=2 is not a number from 0 to 1; 1 used\n", "clients=0 is not a number from 1 to 32; 1 used\n"}},
      {ChannelKind::kDataServer, "clients=33\nwrites=0\n", {"clients=33 is not a number from 1 to 32; 32 used\n"}},
  };
  for (const KeyRow& row : rows) {
    SCOPED_TRACE(std::string(KindName(row.kind)) + " " + row.keys);
    AccessChannel ch(row.kind, row.keys);
    ASSERT_TRUE(ch.started()) << ch.Why();
    const std::string log = ch.daemon().Log();
    EXPECT_EQ(row.logged.size(), static_cast<size_t>(CountOf(log, " is not a number from "))) << log;
    for (const char* line : row.logged) EXPECT_TRUE(Contains(log, std::string("[T0] ") + line)) << log;
    EXPECT_DAEMON_RUNS(ch.daemon());
  }
}

}  // namespace
}  // namespace testsupport
