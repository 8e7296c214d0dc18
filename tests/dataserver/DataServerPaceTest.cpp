// The data server's key "pace": 0 serves through the wait set, with one client or
// with "clients" of them, each client's bytes answered as soon as they come. Through
// the real daemon on fixture units (scripts/make_unit.py, 13 sensors) with raw TCP
// clients on 127.0.0.1: the answers and the main service's messages are those of the
// paced pass, byte for byte, request by request and in one block; a master asking
// one request at a time is answered at once, also while other clients stay silent
// or leave a frame unfinished; the answers of a block, sent together, never wait
// for a read's retry pause. The stop, the limit of clients and the idle limit
// unpaced are in the channel's own tests (DataServerInProcessTest,
// DataServerClientsTest), the receives cut anywhere in DataServerCutsTest.
//
// The program runs in a System V queue namespace of its own (the test plays the
// main service); `date` and `hwclock` are stubs first in the daemon's PATH.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ChannelKeys.h"
#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/FixtureUnit.h"
#include "tests/support/Frames.h"
#include "tests/support/MainService.h"
#include "tests/support/Sqlite.h"
#include "tests/support/TcpClient.h"
#include "tests/support/Text.h"
#include "tests/support/UnitValues.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSensors = 13;  // what make_unit.py lists
// A paced pass lasts 100 ms: one-at-a-time requests take at least this many of them.
constexpr auto kPass = 100ms;

std::string CountRequest(int tid) { return Req(tid, 3, 0x8000, 1); }
std::string CountAnswer(int tid) { return Answer(tid, 3, W(kSensors)); }

// Requests of every kind the register map answers: reads of each shape, the error
// answers of the reads, writes that reach the queue, a function it does not know.
std::vector<std::string> Requests() {
  return {
      CountRequest(0x0101),
      Req(0x0102, 3, 0, kSensors),              // the whole sensor list
      Req(0x0103, 3, 5, 3),                     // a window of it
      Req(0x0104, 4, 0x0100, 26),               // sensor 1 with its detail rows
      Req(0x0105, 4, 0x0400, 13),               // sensor 4, a real-time block and its detail
      Req(0x0106, 4, 0x0B00, 32),               // sensor 11, 32 fields
      Req(0x0107, 4, 0x0503, 3),                // sensor 5 from field 3
      Req(0x0108, 4, 0x6300, 4),                // no such sensor: its error answer
      Req(0x0109, 0x41, 0x0100, 6, Window(At(10), At(20))),
      Req(0x010A, 0x41, 0x0100, 6, Window(At(500), At(600))),  // an empty window
      Req(0x010B, 6, 0x0100, 7),                // a register write: a message
      Req(0x010C, 16, 0x8003, 3, Bytes({6, 1, 2, 3, 4, 5, 6})),
      Req(0x010D, 1, 0, 8),                     // a function it does not know
  };
}

// What a client gets for the requests sent one at a time, then in one block
// with a frame that is skipped (protocol 1) among them, and the messages they
// sent to the main service.
struct Served {
  std::vector<std::string> singles;
  std::string block;
  std::string reads;  // the reads 100 times over in one block
  std::vector<QueueMessage> messages;
};

bool IsWrite(const std::string& request) { return request[7] == 6 || request[7] == 16; }

class DataServerPaceTest : public FixtureUnitTest {
protected:
  FixtureUnit& Unit(const std::string& keys) {
    return UseOwn(NewUnit("", "0"), [&](FixtureUnit& x) { AddChannelKeys(x, keys); });
  }

  static Served Serve(FixtureUnit& u) {
    Served out;
    TcpClient c;
    EXPECT_TRUE(c.Connect(u.port(), kDeadline));
    std::string block;
    size_t answers = 0;
    for (const std::string& r : Requests()) {
      EXPECT_TRUE(c.Send(r));
      out.singles.push_back(ReadFrame(c));
      answers += out.singles.back().size();
      block += r;
      if (block.size() == r.size()) block += Mbap(0x0777, 1, B("03 80 00 00 01")).replace(2, 2, W(1));
    }
    EXPECT_TRUE(c.Send(block));
    out.block = c.Read(answers, kDeadline);
    EXPECT_EQ("", Hex(c.Read(1, 200ms))) << "bytes beyond the answers";
    out.messages = TakeMessages(4);
    // Answers of many times what one send takes: the reads 100 times over.
    std::string reads;
    size_t readAnswers = 0;
    for (size_t k = 0; k < out.singles.size(); ++k) {
      if (IsWrite(Requests()[k])) continue;
      reads += Requests()[k];
      readAnswers += out.singles[k].size();
    }
    std::string many;
    for (int k = 0; k < 100; ++k) many += reads;
    EXPECT_TRUE(c.Send(many));
    out.reads = c.Read(readAnswers * 100, kDeadline);
    return out;
  }

  static void ExpectCountOf(TcpClient& c, int tid) {
    ASSERT_TRUE(c.Send(CountRequest(tid)));
    EXPECT_EQ(Hex(CountAnswer(tid)), Hex(ReadFrame(c)));
  }

  // `count` count reads one at a time, each answered before the next goes; the
  // time they took.
  static Clock::duration OneAtATime(TcpClient& c, int count) {
    const auto begin = Clock::now();
    for (int tid = 1; tid <= count; ++tid) {
      EXPECT_TRUE(c.Send(CountRequest(tid)));
      const std::string got = ReadFrame(c);
      if (got != CountAnswer(tid)) {
        ADD_FAILURE() << "request " << tid << ": " << Hex(got);
        break;
      }
    }
    return Clock::now() - begin;
  }
};

TEST_F(DataServerPaceTest, UnpacedAnswersAreThoseOfThePacedPass) {
  const Served paced = Serve(Unit("pace=1\n"));
  std::string singles;
  for (const std::string& a : paced.singles) singles += a;
  ASSERT_EQ(Hex(singles), Hex(paced.block)) << "the paced block is answered as its requests one by one";
  ASSERT_EQ(4u, paced.messages.size()) << Show(paced.messages);
  std::string reads;
  for (size_t k = 0; k < paced.singles.size(); ++k) reads += IsWrite(Requests()[k]) ? "" : paced.singles[k];
  ASSERT_EQ(100 * reads.size(), paced.reads.size());
  for (const char* keys : {"pace=0\n", "pace=0\nclients=3\n"}) {
    SCOPED_TRACE(keys);
    FixtureUnit& u = Unit(keys);
    const Served unpaced = Serve(u);
    ASSERT_EQ(paced.singles.size(), unpaced.singles.size());
    for (size_t k = 0; k < paced.singles.size(); ++k) {
      EXPECT_EQ(Hex(paced.singles[k]), Hex(unpaced.singles[k])) << "request " << k;
    }
    EXPECT_EQ(Hex(paced.block), Hex(unpaced.block));
    EXPECT_TRUE(paced.reads == unpaced.reads) << "the reads 100 times over differ";
    EXPECT_EQ(Show(paced.messages), Show(unpaced.messages));
    EXPECT_DAEMON_RUNS(u.daemon());
  }
}

// 200 requests one at a time take less than 20 paced passes would: no pass
// waits while a request is there. With three clients, the two others stay
// silent meanwhile, one of them with a frame begun.
TEST_F(DataServerPaceTest, OneRequestAtATimeIsAnsweredAtOnce) {
  constexpr int kRequests = 200;
  for (const char* keys : {"pace=0\n", "pace=0\nclients=3\n"}) {
    SCOPED_TRACE(keys);
    FixtureUnit& u = Unit(keys);
    const bool three = std::string(keys).find("clients=3") != std::string::npos;
    TcpClient silent, begun, master;
    if (three) {
      ASSERT_TRUE(silent.Connect(u.port(), kDeadline));
      ASSERT_TRUE(begun.Connect(u.port(), kDeadline));
      ASSERT_TRUE(begun.Send(CountRequest(0x55).substr(0, 5)));
    }
    ASSERT_TRUE(master.Connect(u.port(), kDeadline));
    const auto took = OneAtATime(master, kRequests);
    EXPECT_LT(took, 20 * kPass) << kRequests << " requests took "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    if (three) {
      ASSERT_TRUE(begun.Send(CountRequest(0x55).substr(5)));  // its rest, if its part is still open
      const std::string got = ReadFrame(begun, 1s);
      EXPECT_TRUE(got.empty() || got == CountAnswer(0x55)) << Hex(got);
      ASSERT_TRUE(silent.Send(CountRequest(0x66)));
      EXPECT_EQ(Hex(CountAnswer(0x66)), Hex(ReadFrame(silent)));
    }
    EXPECT_DAEMON_RUNS(u.daemon());
  }
}

// The answers of one block go together, but never wait for a read's retry pause:
// with the real-time database locked, the answer before the locked read comes
// while that read pauses (3 s after each try), the rest once the lock goes.
TEST_F(DataServerPaceTest, AnswersBeforeARetryPauseAreNotHeldForIt) {
  FixtureUnit& u = UseOwn(NewUnit("", "3000"), [](FixtureUnit& x) { AddChannelKeys(x, "pace=0\n"); });
  TcpClient c;
  ASSERT_TRUE(c.Connect(u.port(), kDeadline));
  ExpectCountOf(c, 1);
  DbLock lock(u.RealtimeDb());
  ASSERT_TRUE(lock.locked());
  ASSERT_TRUE(c.Send(CountRequest(2) + Req(3, 4, 7 << 8, 5) + CountRequest(4)));
  // Held for the pauses, it would come after the three tries: 9 s.
  EXPECT_EQ(Hex(CountAnswer(2)), Hex(ReadFrame(c, 2500ms)));
  lock.Release();
  EXPECT_EQ(Hex(Answer(3, 4, RtHeader(7, 5)) + CountAnswer(4)), Hex(ReadFrames(c, 2)));
  EXPECT_EQ(1, u.daemon().CountInLog("fc4. Try again. Cnt:"));
  EXPECT_DAEMON_RUNS(u.daemon());
}

}  // namespace
}  // namespace testsupport
