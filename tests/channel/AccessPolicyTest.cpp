// Who may use a channel: the allow list's parser alone, and the key "allow" of every
// channel type through the real daemon, with clients from three addresses of the
// program's own network.

#include <arpa/inet.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/channel/AllowList.h"
#include "tests/support/AccessChannel.h"
#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/LogEntries.h"
#include "tests/support/Ports.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/Pty.h"
#include "tests/support/TempDir.h"
#include "tests/support/Text.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {
namespace {

uint32_t Address(const char* dotted) {
  struct in_addr a;
  a.s_addr = 0;
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

// ---- the parser alone

struct ParseCase {
  const char* text;       // the key's value; nullptr: no key
  int kept;               // entries kept
  std::vector<const char*> admitted;
  std::vector<const char*> refused;
};

TEST(AllowListTest, ListsAdmitTheirAddressesAndBlocksAndMalformedEntriesNobody) {
  const ParseCase cases[] = {
      {nullptr, 0, {"0.0.0.0", "10.0.0.1", "255.255.255.255"}, {}},
      {"192.168.1.0/24, 10.0.0.5", 2, {"192.168.1.0", "192.168.1.77", "192.168.1.255", "10.0.0.5"},
       {"192.168.2.1", "192.168.0.255", "10.0.0.6", "10.0.0.4"}},
      {" \t10.0.0.5 \t,127.0.0.0/30 ", 2, {"10.0.0.5", "127.0.0.1", "127.0.0.3"}, {"127.0.0.4", "10.0.0.50"}},
      {"10.1.2.3/8", 1, {"10.0.0.0", "10.255.255.255"}, {"11.0.0.0", "9.255.255.255"}},  // host bits set: its network
      {"0.0.0.0/0", 1, {"0.0.0.0", "8.8.8.8", "255.255.255.255"}, {}},
      {"1.2.3.4/32", 1, {"1.2.3.4"}, {"1.2.3.5", "1.2.3.3"}},
      {"128.0.0.0/1", 1, {"128.0.0.0", "255.1.1.1"}, {"127.255.255.255"}},
      {"bogus, 10.0.0.5", 1, {"10.0.0.5"}, {"10.0.0.6", "0.0.0.0"}},
      {"10.0.0.5,", 1, {"10.0.0.5"}, {"10.0.0.6"}},  // the empty last entry admits nobody
      // Only malformed entries: nobody, never everyone.
      {"", 0, {}, {"0.0.0.0", "127.0.0.1", "255.255.255.255"}},
      {" , ,", 0, {}, {"0.0.0.0", "127.0.0.1"}},
      {"1.2.3, 1.2.3.4.5, 256.1.1.1, 1.2.3.4/33, 1.2.3.4/, 1.2.3.4/-1, a.b.c.d, 1.2.3.4 x, 1.2.3.4/24/1", 0, {},
       {"1.2.3.4", "1.2.3.0", "0.0.0.0", "256.1.1.1"}},
      {"0001.2.3.4, 1..2.3, .1.2.3, 1.2.3.4., *, all, ::1, 0x0a.0.0.1, 1.2.3.4/0x8, 1.2.3.4 /8", 0, {},
       {"1.2.3.4", "10.0.0.1", "0.0.0.0", "127.0.0.1"}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? std::string("allow=") + c.text : "no key");
    const CAllowList list = CAllowList::Parse(c.text, "[T0] allow");
    EXPECT_EQ(c.text != nullptr, list.Restricted());
    EXPECT_EQ(c.kept, list.Count());
    for (const char* a : c.admitted) EXPECT_TRUE(list.Admits(Address(a))) << a;
    for (const char* a : c.refused) EXPECT_FALSE(list.Admits(Address(a))) << a;
  }
}

TEST(AllowListTest, EntriesPastTheLimitAreDropped) {
  std::string text;
  for (int i = 0; i <= CAllowList::kEntriesMax; ++i) text += "10.0." + std::to_string(i) + ".1,";
  const CAllowList list = CAllowList::Parse(text.c_str(), "[T0] allow");
  EXPECT_EQ(CAllowList::kEntriesMax, list.Count());
  EXPECT_TRUE(list.Admits(Address(("10.0." + std::to_string(CAllowList::kEntriesMax - 1) + ".1").c_str())));
  EXPECT_FALSE(list.Admits(Address(("10.0." + std::to_string(CAllowList::kEntriesMax) + ".1").c_str())));
}

// ---- every channel type through the daemon

class AllowTest : public PrivateNetworkTest, public ::testing::WithParamInterface<ChannelKind> {};

// 127.0.0.1 and 127.0.0.2 are in the list, 10.0.0.1 is not. A refused client is
// closed at once; an admitted one queued behind it is taken next, with nothing in
// between. The kinds that serve several clients go on serving the one they have
// while they refuse another (they never wait in an accept).
TEST_P(AllowTest, RefusedClientIsClosedAndTheAdmittedOneBehindItIsServedNext) {
  AccessChannel ch(GetParam(), "allow=192.168.1.0/24, 127.0.0.0/30\n");
  ASSERT_TRUE(ch.started()) << ch.Why();
  SourceClient first(kLoopback, ch.port());
  ASSERT_TRUE(first.connected());
  ASSERT_TRUE(ch.Served(first, 1));

  SourceClient refused(kOtherNetwork, ch.port());
  ASSERT_TRUE(refused.connected());  // the kernel completes the connection before the channel looks at it
  if (ServesSeveral(GetParam())) {
    EXPECT_TRUE(refused.ClosedByPeer());
    EXPECT_TRUE(ch.Served(first, 2)) << "the channel stopped serving its client after a refusal";
  }
  SourceClient second(kSecondLoopback, ch.port());
  ASSERT_TRUE(second.connected());
  if (!ServesSeveral(GetParam())) first.Close();  // the one client leaves; the two wait in the backlog
  EXPECT_TRUE(ch.Served(second, 3));
  EXPECT_TRUE(refused.ClosedByPeer());

  const std::vector<std::string> log = LogMessages(ch.daemon().Log());
  int refusals = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i] != RefusedLine(kOtherNetwork, ch.port())) continue;
    ++refusals;
    if (ServesSeveral(GetParam())) continue;  // their client's requests may be logged in between
    ASSERT_LT(i + 1, log.size());
    EXPECT_EQ(AcceptedLine(kSecondLoopback), log[i + 1]) << "the admitted client was not taken next";
  }
  EXPECT_EQ(1, refusals) << ch.daemon().Log();
  EXPECT_EQ(0, CountOf(ch.daemon().Log(), AcceptedLine(kOtherNetwork)));
  EXPECT_DAEMON_RUNS(ch.daemon());
  EXPECT_NO_SANITIZER_REPORT(ch.daemon());
}

INSTANTIATE_TEST_SUITE_P(Kinds, AllowTest,
                         ::testing::Values(ChannelKind::kBridge, ChannelKind::kGateway, ChannelKind::kGatewayWaiting,
                                           ChannelKind::kGatewayMasters, ChannelKind::kDataServer,
                                           ChannelKind::kDataServerClients),
                         KindParamName);

// One daemon, a bridge for each written form of the key; a client from each of two
// addresses tries each bridge.
struct AllowRow {
  const char* line;  // the key's whole line in the section, "" for no key
  bool second;       // 127.0.0.2 admitted
  bool other;        // 10.0.0.1 admitted
  const char* logged;  // a line the key's reading logs, "" for none
};

class AllowFormsTest : public PrivateNetworkTest {};

TEST_F(AllowFormsTest, EachWrittenFormAdmitsItsHostsAndMalformedEntriesNobody) {
  const AllowRow rows[] = {
      {"", true, true, ""},
      {"allow=127.0.0.2\n", true, false, "[T1] allow: 1 entries admitted\n"},
      {"allow= 10.0.0.0/8 ,127.0.0.2 \n", true, true, "[T2] allow: 2 entries admitted\n"},
      {"allow=10.0.0.1/32, bogus\n", false, true,
       "ERROR [T3] allow: entry \"bogus\" is no IPv4 address or CIDR block; it admits nobody\n"},
      {"allow=bogus, 300.1.1.1, 10.0.0.1/33\n", false, false, "ERROR [T4] allow: no usable entry; no host is admitted\n"},
      {"allow=\n", false, false, "ERROR [T5] allow: entry \"\" is no IPv4 address or CIDR block; it admits nobody\n"},
      {"ALLOW=0.0.0.0/0\n", true, true, "[T6] allow: 1 entries admitted\n"},  // key names without regard to case
  };
  const int n = static_cast<int>(sizeof rows / sizeof rows[0]);
  TempDir dir;
  std::vector<std::unique_ptr<Pty>> lines;
  std::vector<int> ports = FreePorts(static_cast<size_t>(n));
  std::string ini = "[App]\ncount=" + std::to_string(n) + "\n";
  for (int i = 0; i < n; ++i) {
    lines.emplace_back(new Pty());
    ini += "[T" + std::to_string(i) + "]\ntype=SeriaNet\nip=127.0.0.1\nport=" + std::to_string(ports[i]) +
           "\ndevice=" + lines[i]->slavePath() + "\n" + rows[i].line;
  }
  WriteFile(dir / "Telvor.ini", ini);
  Daemon daemon(dir.path());
  ASSERT_TRUE(daemon.WaitForLog(kStartEnd, kDeadline)) << daemon.Log() << daemon.Ending();
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(std::string("[T") + std::to_string(i) + "] " + rows[i].line);
    for (const char* from : {kSecondLoopback, kOtherNetwork}) {
      const bool admitted = from == kSecondLoopback ? rows[i].second : rows[i].other;
      SourceClient c(from, ports[i]);
      ASSERT_TRUE(c.connected());
      if (admitted) {
        ASSERT_TRUE(c.Send("hello")) << from;
        EXPECT_TRUE(Contains(lines[i]->ReadUntil("hello", kDeadline), "hello")) << from << " not served";
      } else {
        EXPECT_TRUE(c.ClosedByPeer()) << from << " not refused";
        // A second refusal within a second of the first is told by the summary.
        EXPECT_TRUE(WaitUntil([&] {
          const std::string log = daemon.Log();
          return Contains(log, RefusedLine(from, ports[i])) || Contains(log, RefusedSummary(1, from, ports[i]));
        }, kDeadline)) << from;
      }
    }
    if (rows[i].logged[0] != '\0') {
      EXPECT_TRUE(Contains(daemon.Log(), rows[i].logged)) << daemon.Log();
    }
  }
  EXPECT_DAEMON_RUNS(daemon);
  EXPECT_NO_SANITIZER_REPORT(daemon);
}

}  // namespace
}  // namespace testsupport
