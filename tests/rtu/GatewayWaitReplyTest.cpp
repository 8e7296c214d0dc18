// The waiting mode's line against a device with awkward timing: a long reply that
// pauses once the reply wait has run out is read whole (and one that never ends is
// given up by the retry rule), and an answer that comes later than the reply wait
// is never handed to another request. End to end through the real daemon between
// loopback masters and a scripted RTU device on a pseudo-terminal.

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/Frames.h"
#include "tests/support/GatewayFixture.h"
#include "tests/support/IniTexts.h"
#include "tests/support/Ports.h"
#include "tests/support/Pty.h"
#include "tests/support/RtuDevice.h"
#include "tests/support/TcpClient.h"
#include "tests/support/WaitChannelFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/Text.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Holding register i of the device holds 0x1100 + i: the answer to a read of
// `count` from `first`, as a PDU.
std::string Registers(int first, int count) {
  std::string data;
  for (int i = 0; i < count; ++i) data += W(0x1100 + first + i);
  return std::string(1, '\x03') + static_cast<char>(data.size()) + data;
}
std::string Exception0B(int tid) { return Mbap(tid, 1, B("83 0B")); }

class GatewayWaitReply : public WaitChannelFixture {};

// 9600 baud, a reply wait of 1 s: the device begins its 85-byte answer to a read of
// 40 registers at about 750 ms and pauses 375 ms after 30 bytes, across the end of
// the reply wait and well within the 0.5 s that a reply shorter than it announces
// may pause. Margins of 125 ms and more on every side.
TEST_F(GatewayWaitReply, AReplyPausingAcrossTheEndOfTheWaitIsReadWholeOrGivenUpByItsRetries) {
  Start("timeout=1000\nretries=1\n");
  const std::string whole = Rtu(1, Registers(0, 40));
  const struct {
    const char* what;
    std::string rest;   // what the device sends after the pause
    bool answered;      // the master gets the registers; else 0x0B after two tries
  } cases[] = {
      {"the rest after the pause", whole.substr(30), true},
      {"no rest: the reply stays short", "", false},
  };
  const int master = pty_.master();
  TcpClient client;
  ASSERT_TRUE(client.Connect(port_));
  int tid = 0x300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RtuDevice::Habits h;
    const std::string rest = c.rest;
    h.answer = [master, whole, rest](const std::string&) {
      std::this_thread::sleep_for(750ms);
      EXPECT_EQ(30, write(master, whole.data(), 30));
      std::this_thread::sleep_for(375ms);
      return rest;
    };
    device_.SetHabits(h);
    const size_t before = device_.RequestCount();
    ++tid;
    const std::string reply = c.answered ? Mbap(tid, 1, Registers(0, 40)) : Exception0B(tid);
    ASSERT_TRUE(client.Send(Mbap(tid, 1, Pdu(3, 0, 40))));
    EXPECT_EQ(Hex(reply), Hex(client.Read(reply.size(), kDeadline)));
    EXPECT_EQ("", Hex(client.Read(1, 100ms))) << "bytes beyond the reply";
    EXPECT_EQ(before + (c.answered ? 1 : 2), device_.RequestCount()) << "tries on the line";
  }
  device_.Normal();
  ASSERT_TRUE(client.Send(Mbap(0x3FF, 1, Pdu(3, 0, 1))));
  EXPECT_EQ(Hex(Mbap(0x3FF, 1, Registers(0, 1))), Hex(client.Read(11, kDeadline)));
}

// A reply wait of 250 ms and a device that answers after 300 ms: every request's
// first try is answered during its retry, and the answer to the retry comes while
// the line rests. Two masters poll the same size of registers at addresses of their
// own, so that an answer handed to the wrong request shows; each reply is the
// asker's registers (or, should the line's timing slip, 0x0B), never another's.
TEST_F(GatewayWaitReply, AnAnswerLaterThanTheWaitNeverGoesToTheNextRequest) {
  Start("timeout=250\nretries=1\nclients=2\n");
  RtuDevice::Habits late;
  late.lateMs = 300;
  device_.SetHabits(late);
  TcpClient masters[2];
  for (TcpClient& m : masters) ASSERT_TRUE(m.Connect(port_));
  ASSERT_TRUE(WaitUntil([&] { return daemon_->CountInLog(kAccepted) == 2; }, kDeadline)) << daemon_->Log();
  const int kRounds = 2;
  for (int round = 0; round < kRounds; ++round) {
    for (int m = 0; m < 2; ++m) ASSERT_TRUE(masters[m].Send(Mbap(0x100 * (m + 1) + round, 1, Pdu(3, 40 * m + round, 2))));
  }
  int answered = 0;
  for (int m = 0; m < 2; ++m) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("master " + std::to_string(m) + " round " + std::to_string(round));
      const int tid = 0x100 * (m + 1) + round;
      const std::string own = Mbap(tid, 1, Registers(40 * m + round, 2));
      const std::string head = masters[m].Read(9, kDeadline);  // an exception has 9 bytes
      const std::string got = head == Exception0B(tid) ? head : head + masters[m].Read(own.size() - 9, kDeadline);
      if (got == own) ++answered;
      EXPECT_TRUE(got == own || got == Exception0B(tid)) << Hex(got) << "\n" << daemon_->Log();
    }
  }
  EXPECT_GT(answered, 0) << daemon_->Log();
  EXPECT_TRUE(daemon_->WaitForLog("bytes on the line outside any answer, dropped")) << daemon_->Log();
  EXPECT_EQ(0, daemon_->CountInLog("does not match")) << daemon_->Log();
}

}  // namespace
}  // namespace testsupport
