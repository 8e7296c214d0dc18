// The status snapshot of the data server, on a fixture unit (scripts/make_unit.py)
// run by the real daemon: its counters exactly the requests the test made, the
// clients served at once listed, and a burst of signals while a client pipelines
// requests changing no answer byte and cutting no pause. The program runs in a
// System V queue namespace of its own.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/RegisterMap.h"
#include "tests/support/ChannelKeys.h"
#include "tests/support/Constants.h"
#include "tests/support/FixtureUnit.h"
#include "tests/support/Frames.h"
#include "tests/support/LogEntries.h"
#include "tests/support/PrivateQueues.h"
#include "tests/support/Sqlite.h"
#include "tests/support/StatusLines.h"
#include "tests/support/TcpClient.h"
#include "tests/support/Text.h"
#include "tests/support/UnitValues.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

class DataServerStatus : public FixtureUnitTest {
protected:
  std::string Line(const FixtureUnit& u, const std::string& clients, const std::string& counters) const {
    return "status: ModbusDat0 port=" + std::to_string(u.port()) + " worker=running " + clients + " " + counters;
  }
};

// A frame whose protocol identifier is 1: no answer.
std::string NotModbus(int tid) {
  std::string f = Req(tid, 3, 0x8000, 1);
  f[3] = 1;
  return f;
}

TEST_F(DataServerStatus, CountsRequestsAnswersAndErrorAnswers) {
  FixtureUnit& u = UseOwn(NewUnit("", "0"));
  ExpectLines({Line(u, "client=none", "accepted=0 refused=0 requests=0 answers=0 errors=0 bad_frames=0")},
              Snapshot(u.daemon(), 1));
  const long from = static_cast<long>(time(nullptr));
  Connect(u);
  // The sensor count, a real-time block, an unknown sensor's and a missing row's
  // error answers, a frame that is no Modbus, and the count again.
  const std::string block = Req(1, 3, 0x8000, 1) + Req(2, 4, 7 << 8, 0) + Req(3, 4, 250 << 8, 1) +
                            Req(4, 4, 9 << 8, 1) + NotModbus(5) + Req(6, 3, 0x8000, 1);
  const std::string answers = Answer(1, 3, W(13)) + Answer(2, 4, RtHeader(7, 5)) +
                              Answer(3, 0x84, W(regmap::kErrUnknownSensor)) + Answer(4, 0x84, W(regmap::kErrNoRow)) +
                              Answer(6, 3, W(13));
  ASSERT_TRUE(m_client.Send(block));
  EXPECT_EQ(Hex(answers), Hex(ReadFrames(m_client, 5)));

  const std::vector<std::string> expected = {
      Line(u, "client=127.0.0.1", "accepted=1 refused=0 requests=5 answers=5 errors=2 bad_frames=1")};
  const std::vector<std::string> got = SnapshotShowing(u.daemon(), expected);
  ExpectLines(expected, got);
  ExpectSinceWithin(got, from);
  ExpectOnlyMainTakesTheSignal(u.daemon().pid());
}

// With several clients at once (key "clients") the line lists each one served now.
TEST_F(DataServerStatus, ListsEachClientServedAtOnce) {
  FixtureUnit& u = UseOwn(NewUnit("", "0"), [](FixtureUnit& x) { AddChannelKeys(x, "clients=4\n"); });
  const long from = static_cast<long>(time(nullptr));
  TcpClient a, b, c;
  for (TcpClient* k : {&a, &b, &c}) {
    ASSERT_TRUE(k->Connect(u.port()));
    ASSERT_TRUE(k->Send(Req(1, 3, 0x8000, 1)));
    EXPECT_EQ(Hex(Answer(1, 3, W(13))), Hex(ReadFrame(*k)));
  }
  const std::string counters = "accepted=3 refused=0 requests=3 answers=3 errors=0 bad_frames=0";
  const std::vector<std::string> three = {Line(u, "clients=3/4 [127.0.0.1, 127.0.0.1, 127.0.0.1]", counters)};
  const std::vector<std::string> got = SnapshotShowing(u.daemon(), three);
  ExpectLines(three, got);
  ExpectSinceWithin(got, from);
  b.Close();
  const std::vector<std::string> two = {Line(u, "clients=2/4 [127.0.0.1, 127.0.0.1]", counters)};
  ExpectLines(two, SnapshotShowing(u.daemon(), two));
}

TEST_F(DataServerStatus, ABurstOfSignalsChangesNoAnswerByteAndCutsNoPause) {
  FixtureUnit& u = UseOwn(NewUnit("", "100"));
  Connect(u);
  std::string block, answers;
  for (int i = 0; i < 300; ++i) {
    if (i % 3 == 0) {
      block += Req(i, 3, 0x8000, 1);
      answers += Answer(i, 3, W(13));
    } else if (i % 3 == 1) {
      block += Req(i, 4, 7 << 8, 0);
      answers += Answer(i, 4, RtHeader(7, 5));
    } else {
      block += Req(i, 4, 13 << 8, 3);
      answers += Answer(i, 4, RtHeader(13, 4097) + RtValues(13, 0, 3));
    }
  }
  const size_t mark = ParseLog(u.daemon().Log()).size();
  std::atomic<int> sent{0};
  std::thread burst([&] {
    for (int i = 0; i < 50; ++i) {
      if (kill(u.daemon().pid(), SIGUSR1) == 0) ++sent;
      std::this_thread::sleep_for(2ms);
    }
  });
  ASSERT_TRUE(m_client.Send(block));
  EXPECT_EQ(Hex(answers), Hex(ReadFrames(m_client, 300)));
  burst.join();
  EXPECT_EQ(50, sent.load());

  // A read that fails three times pauses the query delay (100 ms) after each try:
  // signals all through it cut none of the pauses short.
  {
    DbLock lock(u.RealtimeDb());
    ASSERT_TRUE(lock.locked());
    std::atomic<bool> done{false};
    std::thread during([&] {
      while (!done) {
        kill(u.daemon().pid(), SIGUSR1);
        std::this_thread::sleep_for(5ms);
      }
    });
    const auto t0 = Clock::now();
    ASSERT_TRUE(m_client.Send(Req(0x51, 4, 7 << 8, 1)));
    const std::string failed = ReadFrame(m_client);
    const auto took = std::chrono::duration_cast<Millis>(Clock::now() - t0).count();
    done = true;
    during.join();
    EXPECT_EQ(Hex(Answer(0x51, 0x84, W(0xFFFF))), Hex(failed));
    EXPECT_GE(took, 300) << "the pauses after the failed tries were cut short";
  }

  ASSERT_TRUE(u.daemon().Running()) << u.daemon().Ending();
  // Signals that come before a look count as one: at least one snapshot came, each
  // line of it whole.
  const std::vector<std::string> lines = StatusLines(u.daemon(), mark);
  EXPECT_GE(lines.size(), 1u);
  for (const std::string& line : lines) {
    EXPECT_TRUE(StartsWith(line, "status: ModbusDat0 port=" + std::to_string(u.port()) + " worker=running ")) << line;
  }
  EXPECT_EQ(Hex(Answer(0x60, 3, W(13))), Ask(Req(0x60, 3, 0x8000, 1)));
  ExpectOnlyMainTakesTheSignal(u.daemon().pid());
}

}  // namespace
}  // namespace testsupport
