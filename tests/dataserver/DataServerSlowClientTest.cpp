// The data server with several clients against clients that are slow in their
// own ways, through the real daemon on a fixture unit: a client that never reads
// its answers holds up no other client and is let go once its answers have made
// no progress for the write stall; and a block whose answering takes longer than
// the part silence (clock writes through slow `date` and `hwclock` stubs) keeps
// the part frame its receive ended in, whose rest is already waiting.
//
// The program runs in a System V queue namespace of its own (FixtureUnit).

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/ChannelKeys.h"
#include "tests/support/Constants.h"
#include "tests/support/Files.h"
#include "tests/support/FixtureUnit.h"
#include "tests/support/Frames.h"
#include "tests/support/TcpClient.h"
#include "tests/support/Text.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSensors = 13;  // what make_unit.py lists
const char kNoProgress[] = "took no answer for 5 s";

std::string CountRequest(int tid) { return Req(tid, 3, 0x8000, 1); }
std::string CountAnswer(int tid) { return Answer(tid, 3, W(kSensors)); }

// A client with a tiny receive window that never reads: sends what its socket
// takes of `request` repeated, until it has taken nothing for `quiet`.
int FloodWithoutReading(int port, const std::string& request, Millis quiet) {
  const int fd = ConnectWithTinyWindow(port);
  if (fd < 0) return fd;
  std::string block;
  while (block.size() < 4096) block += request;
  size_t sent = 0;  // of the endless stream of requests: a part taken goes on where it ended
  Clock::time_point lastTaken = Clock::now();
  while (Clock::now() - lastTaken < quiet) {
    const size_t at = sent % request.size();
    const ssize_t n = send(fd, block.data() + at, block.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      lastTaken = Clock::now();
    } else {
      usleep(10000);
    }
  }
  return fd;
}

class DataServerSlowClientTest : public FixtureUnitTest {
protected:
  void ServedWhileAPartWaits(const char* keys);
};
// Seconds by design: the host build only.
class LongDataServerSlowClientTest : public FixtureUnitTest {
protected:
  void ServedDespiteANonReadingClient(const char* keys) {
    FixtureUnit& u = UseOwn(NewUnit("", "0"), [&](FixtureUnit& x) { AddChannelKeys(x, keys); });
    TcpClient poller;
    ASSERT_TRUE(poller.Connect(u.port(), kDeadline));
    ASSERT_TRUE(poller.Send(CountRequest(1)));
    ASSERT_EQ(Hex(CountAnswer(1)), Hex(ReadFrame(poller)));
    const int silent = FloodWithoutReading(u.port(), CountRequest(2), 300ms);
    // Its answers are kept, not written with a wait: the poller is answered at once.
    const Clock::time_point flooded = Clock::now();
    Millis slowest{0};
    int polls = 0;
    while (u.daemon().CountInLog(kNoProgress) == 0 && Clock::now() - flooded < 15s) {
      const Clock::time_point asked = Clock::now();
      ASSERT_TRUE(poller.Send(CountRequest(0x100 + polls)));
      ASSERT_EQ(Hex(CountAnswer(0x100 + polls)), Hex(ReadFrame(poller)));
      slowest = std::max(slowest, std::chrono::duration_cast<Millis>(Clock::now() - asked));
      ++polls;
      usleep(50000);
    }
    const auto letGoAfter = Clock::now() - flooded;
    RecordProperty("slowest_poll_ms", static_cast<int>(slowest.count()));
    EXPECT_LT(slowest.count(), 1000) << "a poll waited on the non-reading client";
    EXPECT_EQ(1, u.daemon().CountInLog(kNoProgress)) << u.daemon().Log();
    EXPECT_GT(letGoAfter, 4s) << "let go before the write stall";
    EXPECT_GT(polls, 20);
    close(silent);
    // Its slot is free again, and the poller still served.
    TcpClient next;
    ASSERT_TRUE(next.Connect(u.port(), kDeadline));
    ASSERT_TRUE(next.Send(CountRequest(3)));
    EXPECT_EQ(Hex(CountAnswer(3)), Hex(ReadFrame(next)));
    EXPECT_DAEMON_RUNS(u.daemon());
  }
};

// The fault: the answers of a non-reading client held the one worker in the 5 s
// write stall, and every other client waited with it. Paced, and served as bytes
// come (key "pace" 0), where a receive's answers are held until its frames are
// answered.
TEST_F(LongDataServerSlowClientTest, ANonReadingClientHoldsUpNoOneAndIsLetGo) {
  for (const char* keys : {"clients=3\n", "pace=0\nclients=3\n"}) {
    SCOPED_TRACE(keys);
    ServedDespiteANonReadingClient(keys);
  }
}

// 204 clock writes (17 bytes each) and 1430 count reads in one write: the first
// receive (20487 bytes) ends 3 bytes into count read 1419, and answering the
// writes before it takes seconds. Every answer must come, none cut short.
TEST_F(DataServerSlowClientTest, APartFrameWhoseRestWaitsOutlastsASlowBlock) {
  for (const char* keys : {"clients=2\n", "pace=0\nclients=2\n"}) {
    SCOPED_TRACE(keys);
    ServedWhileAPartWaits(keys);
  }
}

void DataServerSlowClientTest::ServedWhileAPartWaits(const char* keys) {
  FixtureUnit& u = UseOwn(NewUnit("", "0"), [&](FixtureUnit& x) {
    AddChannelKeys(x, keys);
    for (const char* name : {"date", "hwclock"}) {  // a few ms each, the clock never set
      const std::string stub = x.path(std::string("stubs/") + name);
      WriteFile(stub, "#!/bin/sh\nsleep 0.005\nexit 0\n");
      chmod(stub.c_str(), 0755);
    }
  });
  constexpr int kWrites = 204, kReads = 1430;
  std::string block;
  for (int i = 0; i < kWrites; ++i) block += Req(i, 16, 0x8002, 2, Bytes({4}) + L(1700000000 + i));
  for (int i = 0; i < kReads; ++i) block += CountRequest(kWrites + i);
  ASSERT_EQ(3468u + 1418 * 12 + 3, 20487u) << "the first receive's end";
  TcpClient c;
  ASSERT_TRUE(c.Connect(u.port(), kDeadline));
  ASSERT_TRUE(c.Send(block));
  int answered = 0;
  for (; answered < kWrites + kReads; ++answered) {
    const std::string frame = ReadFrame(c);
    if (frame.size() < 8) break;
    ASSERT_EQ(answered, (static_cast<uint8_t>(frame[0]) << 8) | static_cast<uint8_t>(frame[1]));
    if (answered >= kWrites) {
      ASSERT_EQ(Hex(CountAnswer(answered)), Hex(frame));
    }
  }
  EXPECT_EQ(kWrites + kReads, answered);
  EXPECT_EQ(0, u.daemon().CountInLog("cut short")) << u.daemon().Log();
  EXPECT_DAEMON_RUNS(u.daemon());
}

}  // namespace
}  // namespace testsupport
