// A host outside the allow list that connects again and again, through the real
// daemon in a network of the program's own: the trace log gets the refused line
// once a second and a summary with the count of the rest, and the channel goes on
// serving the hosts it admits.

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/AccessChannel.h"
#include "tests/support/Constants.h"
#include "tests/support/LogEntries.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/SourceClient.h"
#include "tests/support/Text.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// What the log tells of the refusals: the lines written, the summaries and the
// refusals they count, the whole log's entries.
struct Refusals {
  int lines = 0;
  int summaries = 0;
  long told = 0;  // lines plus the summaries' counts
  size_t entries = 0;
};

Refusals Read(const std::string& log, int port) {
  const std::regex summary("refused ([0-9]+) more connections to port " + std::to_string(port) +
                           " in the last second, the last from 10\\.0\\.0\\.1\n");
  Refusals r;
  const std::vector<std::string> messages = LogMessages(log);
  r.entries = messages.size();
  std::smatch m;
  for (const std::string& message : messages) {
    if (message == RefusedLine(kOtherNetwork, port)) {
      ++r.lines;
      ++r.told;
    } else if (std::regex_match(message, m, summary)) {
      ++r.summaries;
      r.told += std::stol(m[1]);
    }
  }
  return r;
}

class RefusedFloodTest : public PrivateNetworkTest, public ::testing::WithParamInterface<ChannelKind> {};

// The bridge waits for its one client in the accept, so its summary must come out
// of that wait; the waiting-mode gateway refuses between its passes.
TEST_P(RefusedFloodTest, OneLineASecondAndASummaryCountEveryRefusal) {
  AccessChannel ch(GetParam(), "allow=127.0.0.0/30\n");
  ASSERT_TRUE(ch.started()) << ch.Why();
  const Clock::time_point begin = Clock::now();
  long refused = 0;
  while (Clock::now() - begin < 2200ms) {
    SourceClient c(kOtherNetwork, ch.port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.ClosedByPeer()) << "connection " << refused << " was not refused";
    ++refused;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  ASSERT_GT(refused, 20) << "no flood: the limit shows nothing";

  // The last summary comes once its second is over, with no further connection.
  Refusals r;
  EXPECT_TRUE(WaitUntil([&] { return (r = Read(ch.daemon().Log(), ch.port())).told == refused; }, kDeadline))
      << r.told << " refusals told of " << refused << ":\n" << ch.daemon().Log();
  EXPECT_GE(r.lines, 1);
  EXPECT_LE(r.lines, static_cast<int>(seconds) + 2) << ch.daemon().Log();
  EXPECT_LE(r.summaries, r.lines);
  EXPECT_GE(r.summaries, 1);
  EXPECT_LT(r.entries, 60u) << "the log grows with the flood";

  SourceClient admitted(kLoopback, ch.port());
  ASSERT_TRUE(admitted.connected());
  EXPECT_TRUE(ch.Served(admitted, 1));
  EXPECT_DAEMON_RUNS(ch.daemon());
  EXPECT_NO_SANITIZER_REPORT(ch.daemon());
}

INSTANTIATE_TEST_SUITE_P(Kinds, RefusedFloodTest, ::testing::Values(ChannelKind::kBridge, ChannelKind::kGatewayMasters),
                         KindParamName);

}  // namespace
}  // namespace testsupport
