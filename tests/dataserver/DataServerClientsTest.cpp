// The data server's key "clients": several clients served at once by the channel's
// one worker. Through the real daemon on a fixture unit (scripts/make_unit.py) with
// raw TCP clients on 127.0.0.1: three clients pipelining blocks at once (some cut
// in two sends), each answer byte for byte to its own client and the main
// service's messages in each client's order; a client that resets mid-frame leaves
// the others served; a client past the limit waits until one leaves; and the idle
// limit (key "idle") lets each silent client go on its own, with one client as with
// three.
//
// The program runs in a System V queue namespace of its own (the test plays the
// main service); `date` and `hwclock` are stubs first in the daemon's PATH.

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ChannelKeys.h"
#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/FixtureUnit.h"
#include "tests/support/Frames.h"
#include "tests/support/MainService.h"
#include "tests/support/PrivateQueues.h"
#include "tests/support/TcpClient.h"
#include "tests/support/Text.h"
#include "tests/support/UnitValues.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

constexpr int kSensors = 13;  // what make_unit.py lists
const char kLetGo[] = "sent nothing for 2 s: let go";

std::string CountRequest(int tid) { return Req(tid, 3, 0x8000, 1); }
std::string CountAnswer(int tid) { return Answer(tid, 3, W(kSensors)); }

// True when the peer closed the connection before the deadline (what came first
// is read and dropped).
bool PeerClosed(TcpClient& c, Millis deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    struct pollfd p = {c.fd(), POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char bytes[256];
    ssize_t n = recv(c.fd(), bytes, sizeof bytes, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
  }
  return false;
}

// Round `seq` of client k: a block of four requests (one of them a write that
// tells the client and the round) and the answers it must get.
struct Round {
  std::string block, answers;
};

Round MakeRound(int k, int seq) {
  static const struct {
    int sid, start, quantity;
  } kReads[] = {{1, 0, 6}, {11, 0, 32}, {5, 3, 3}};
  static const std::string kBlocks[] = {RtHeader(1, 1) + RtValues(1, 0, 6) + DetailSid1(),
                                        RtHeader(11, 2304) + RtValues(11, 0, 32),
                                        RtHeader(5, 3) + RtValues(5, 3, 6, true)};
  const int tid = (k << 12) | (seq << 2);
  const int address = 0x0100 + k;  // its message: code the address, value the round
  std::string records;
  for (int r = seq + 2; r >= seq; --r) records += HistRecord(1, r, 0, 6);
  Round out;
  out.block = CountRequest(tid) + Req(tid + 1, 4, (kReads[k].sid << 8) | kReads[k].start, kReads[k].quantity) +
              Req(tid + 2, 6, address, seq) + Req(tid + 3, 0x41, 1 << 8, 6, Window(At(seq), At(seq + 2)));
  out.answers = CountAnswer(tid) + Answer(tid + 1, 4, kBlocks[k]) + Frame(tid + 2, 6, "", W(address) + W(seq)) +
                Answer41(tid + 3, W(3) + W(8) + records);
  return out;
}

class DataServerClientsTest : public FixtureUnitTest {
protected:
  FixtureUnit& Unit(const std::string& keys) {
    return UseOwn(NewUnit("", "0"), [&](FixtureUnit& x) { AddChannelKeys(x, keys); });
  }

  // n clients connected and each answered once, so that each has been accepted.
  std::vector<std::unique_ptr<TcpClient>> Clients(FixtureUnit& u, int n) {
    std::vector<std::unique_ptr<TcpClient>> out;
    for (int k = 0; k < n; ++k) {
      out.emplace_back(new TcpClient);
      EXPECT_TRUE(out.back()->Connect(u.port(), kDeadline));
      ExpectCount(*out.back(), 0x7000 + k);
    }
    return out;
  }

  static void ExpectCount(TcpClient& c, int tid) {
    ASSERT_TRUE(c.Send(CountRequest(tid)));
    EXPECT_EQ(Hex(CountAnswer(tid)), Hex(ReadFrame(c)));
  }
};

TEST_F(DataServerClientsTest, ThreeClientsPipeliningEachGetsItsOwnAnswers) {
  FixtureUnit& u = Unit("clients=3\n");
  constexpr int kClients = 3;
  constexpr int kRounds = 30;  // 90 messages: the queue holds them all
  auto clients = Clients(u, kClients);
  // Made here: the expected times come from the time zone, which is no thread's to share.
  std::vector<std::vector<Round>> rounds(kClients);
  for (int k = 0; k < kClients; ++k) {
    for (int seq = 0; seq < kRounds; ++seq) rounds[k].push_back(MakeRound(k, seq));
  }
  std::vector<std::string> wrong(kClients);
  std::vector<std::thread> threads;
  for (int k = 0; k < kClients; ++k) {
    threads.emplace_back([&, k] {
      TcpClient& c = *clients[k];
      for (int seq = 0; seq < kRounds && wrong[k].empty(); ++seq) {
        const Round& r = rounds[k][seq];
        // Every other block in two sends, cut inside its second frame: the client's
        // part frame waits while the others are served.
        const size_t cut = seq % 2 == 1 ? 15 : r.block.size();
        bool sent = c.Send(r.block.substr(0, cut));
        if (cut < r.block.size()) {
          std::this_thread::sleep_for(20ms);
          sent = sent && c.Send(r.block.substr(cut));
        }
        const std::string got = c.Read(r.answers.size(), kDeadline);
        if (!sent || got != r.answers) {
          wrong[k] = "round " + std::to_string(seq) + ": expected " + Hex(r.answers) + "\n got " + Hex(got);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int k = 0; k < kClients; ++k) EXPECT_EQ("", wrong[k]) << "client " << k;

  std::map<int, std::vector<int>> told;  // by client: the rounds its messages tell, in queue order
  for (const QueueMessage& m : TakeMessages(kClients * kRounds)) {
    EXPECT_EQ(0x800B, m.mtype);
    told[m.code - 0x0100].push_back(m.value);
  }
  std::vector<int> all;
  for (int seq = 0; seq < kRounds; ++seq) all.push_back(seq);
  for (int k = 0; k < kClients; ++k) EXPECT_EQ(all, told[k]) << "client " << k;
  EXPECT_EQ(0, u.daemon().CountInLog("cut short"));
  EXPECT_DAEMON_RUNS(u.daemon());
}

TEST_F(DataServerClientsTest, ClientResetMidFrameLeavesTheOthersServed) {
  FixtureUnit& u = Unit("clients=3\n");
  auto clients = Clients(u, 3);
  const int gone = u.daemon().CountInLog("socket disconnected");
  // Client 0 sends half a write, while client 1 has a block in flight, then resets.
  const Round r1 = MakeRound(1, 0);
  ASSERT_TRUE(clients[1]->Send(r1.block));
  ASSERT_TRUE(clients[0]->Send(Req(0x11, 6, 0x0100, 7).substr(0, 9)));
  ASSERT_TRUE(u.daemon().WaitForLog("recv data size: 9"));
  clients[0]->Reset();
  EXPECT_EQ(Hex(r1.answers), Hex(clients[1]->Read(r1.answers.size(), kDeadline)));
  ASSERT_TRUE(WaitUntil([&] { return u.daemon().CountInLog("socket disconnected") == gone + 1; }, kDeadline));
  for (int round = 1; round < 4; ++round) {
    for (int k = 1; k < 3; ++k) {
      const Round r = MakeRound(k, round);
      ASSERT_TRUE(clients[k]->Send(r.block));
      EXPECT_EQ(Hex(r.answers), Hex(clients[k]->Read(r.answers.size(), kDeadline))) << "client " << k;
    }
  }
  // Only the two writes of every round reached the main service: none of the reset one's.
  std::vector<QueueMessage> msgs = TakeMessages(7);
  EXPECT_EQ(7u, msgs.size()) << Show(msgs);
  for (const QueueMessage& m : msgs) EXPECT_NE(0x0100, m.code);
  // Its place is free again.
  TcpClient next;
  ASSERT_TRUE(next.Connect(u.port(), kDeadline));
  ExpectCount(next, 0x99);
  EXPECT_DAEMON_RUNS(u.daemon());
}

TEST_F(DataServerClientsTest, ClientPastTheLimitWaitsUntilOneLeaves) {
  FixtureUnit& u = Unit("clients=3\n");
  auto clients = Clients(u, 3);
  TcpClient fourth;
  ASSERT_TRUE(fourth.Connect(u.port(), kDeadline));  // taken into the backlog
  ASSERT_TRUE(fourth.Send(CountRequest(0x44)));
  EXPECT_EQ("", Hex(fourth.Read(1, 500ms))) << "a fourth client is not served while three are";
  ExpectCount(*clients[0], 0x45);
  clients[1]->Close();
  EXPECT_EQ(Hex(CountAnswer(0x44)), Hex(ReadFrame(fourth)));
  ExpectCount(*clients[2], 0x46);
  ExpectCount(fourth, 0x47);
  EXPECT_DAEMON_RUNS(u.daemon());
}

// Served as its bytes come (key "pace" 0) with its one slot: a second client waits
// in the backlog until the first leaves.
TEST_F(DataServerClientsTest, UnpacedSecondClientWaitsUntilTheFirstLeaves) {
  FixtureUnit& u = Unit("pace=0\n");
  auto clients = Clients(u, 1);
  TcpClient second;
  ASSERT_TRUE(second.Connect(u.port(), kDeadline));  // taken into the backlog
  ASSERT_TRUE(second.Send(CountRequest(0x44)));
  EXPECT_EQ("", Hex(second.Read(1, 500ms))) << "a second client is not served while the first is";
  ExpectCount(*clients[0], 0x45);
  clients[0]->Close();
  EXPECT_EQ(Hex(CountAnswer(0x44)), Hex(ReadFrame(second)));
  ExpectCount(second, 0x47);
  EXPECT_DAEMON_RUNS(u.daemon());
}

// The active client stays past the limit; the silent one goes; then the active
// one, once silent, goes as well.
TEST_F(DataServerClientsTest, IdleLimitLetsEachSilentClientGo) {
  struct Case {
    const char* what;
    std::string keys;
    int clients;
  } cases[] = {{"one client", "idle=2\n", 1},
               {"one client served as its bytes come", "idle=2\npace=0\n", 1},
               {"three clients", "idle=2\nclients=3\n", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FixtureUnit& u = Unit(c.keys);
    auto clients = Clients(u, c.clients == 1 ? 1 : 2);
    TcpClient& active = *clients.back();
    const auto until = std::chrono::steady_clock::now() + 3500ms;
    for (int tid = 1; std::chrono::steady_clock::now() < until; ++tid) {
      ExpectCount(active, tid);
      std::this_thread::sleep_for(200ms);
    }
    if (c.clients > 1) {
      EXPECT_TRUE(PeerClosed(*clients[0], kDeadline)) << "the silent client was not let go";
      EXPECT_EQ(1, u.daemon().CountInLog(kLetGo));
      ExpectCount(active, 0x100);
    }
    EXPECT_TRUE(PeerClosed(active, kDeadline)) << "the client, silent now, was not let go";
    EXPECT_EQ(c.clients > 1 ? 2 : 1, u.daemon().CountInLog(kLetGo));
    TcpClient next;
    ASSERT_TRUE(next.Connect(u.port(), kDeadline));
    ExpectCount(next, 0x200);
    EXPECT_DAEMON_RUNS(u.daemon());
  }
}

}  // namespace
}  // namespace testsupport
