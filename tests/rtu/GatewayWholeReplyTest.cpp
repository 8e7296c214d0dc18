// The waiting mode's reply returned the moment it is whole, and the `gap` key. End
// to end through the real daemon between a loopback master and a scripted RTU
// device on a pseudo-terminal. Every time bound is a lower bound, or rests on what
// the device sees of the line, so that a slow machine cannot fail a case.

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/Frames.h"
#include "tests/support/GatewayFixture.h"
#include "tests/support/Ports.h"
#include "tests/support/RtuDevice.h"
#include "tests/support/TcpClient.h"
#include "tests/support/TempDir.h"
#include "tests/support/Text.h"
#include "tests/support/WaitChannelFixture.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

constexpr long kGapMs = 100;  // the channel's gap in the first two tests
const std::string kKeys = "timeout=1000\ngap=100000\n";

struct FunctionCase {
  const char* what;
  std::string request;  // the PDU the master sends to unit 1
  std::string answer;   // the device's PDU; the master gets it unchanged
};

// What one scripted answer saw; shared by the device's thread and the test.
struct Seen {
  std::atomic<bool> answered{false};  // the test has the answer
  std::atomic<bool> done{false};      // the device is back in its loop
  std::atomic<long long> writtenAt{0};  // just before the answer went on the line, steady ns
};

long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

class GatewayWholeReply : public WaitChannelFixture {
protected:
  void Write(const std::string& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(pty_.master(), bytes.data(), bytes.size()));
  }
  // Bytes the daemon's side of the line has not read yet.
  int Unread() const {
    int n = 0;
    return ioctl(pty_.slave(), FIONREAD, &n) == 0 ? n : -1;
  }
  // The device puts `rtu` on the line and, once the daemon has read all of it (and
  // half the gap has passed, so that the terminal has surely passed the bytes on),
  // keeps the line busy with a byte every 5 ms until the test has its answer: an
  // answer that waited for the line to be quiet for the gap would not come while
  // the bytes flow (for at most 5 s).
  void AnswerThenKeepBusy(const std::string& rtu, const std::shared_ptr<Seen>& seen) {
    RtuDevice::Habits h;
    h.answer = [this, rtu, seen](const std::string&) {
      Write(rtu);
      const auto written = Clock::now();
      WaitUntil([&] { return Clock::now() - written >= Millis(kGapMs / 2) && Unread() == 0; }, 2000ms);
      const auto end = Clock::now() + 5s;
      while (!seen->answered && Clock::now() < end) {
        Write(B("FF"));
        std::this_thread::sleep_for(5ms);
      }
      seen->done = true;
      return std::string();
    };
    device_.SetHabits(h);
  }
  // The device puts `rtu` on the line and leaves it quiet.
  void AnswerThenQuiet(const std::string& rtu, const std::shared_ptr<Seen>& seen) {
    RtuDevice::Habits h;
    h.answer = [this, rtu, seen](const std::string&) {
      seen->writtenAt = NowNs();
      Write(rtu);
      seen->done = true;
      return std::string();
    };
    device_.SetHabits(h);
  }
};

TEST_F(GatewayWholeReply, AReplyOfAnnouncedLengthIsReturnedWithoutWaitingForQuiet) {
  Start(kKeys);
  const FunctionCase cases[] = {
      {"read coils", Pdu(1, 0, 10), B("01 02 55 01")},
      {"read discrete inputs", Pdu(2, 0, 3), B("02 01 07")},
      {"read holding registers", Pdu(3, 0, 2), B("03 04 11 00 11 01")},
      {"read input registers", Pdu(4, 0, 1), B("04 02 22 00")},
      {"write single coil", Pdu(5, 0x10, 0xFF00), Pdu(5, 0x10, 0xFF00)},
      {"write single register", Pdu(6, 1, 0x2A), Pdu(6, 1, 0x2A)},
      {"write multiple coils", B("0F 00 00 00 0A 02 55 01"), B("0F 00 00 00 0A")},
      {"write multiple registers", B("10 00 00 00 02 04 00 01 00 02"), B("10 00 00 00 02")},
      {"read/write registers", B("17 00 00 00 02 00 10 00 01 02 00 07"), B("17 04 00 01 00 02")},
      {"an exception", Pdu(3, 200, 1), B("83 02")},
      {"the largest read", Pdu(3, 0, 125), B("03 FA") + std::string(250, '\x11')},
  };
  TcpClient client;
  ASSERT_TRUE(client.Connect(port_));
  int tid = 0x500;
  for (const FunctionCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto seen = std::make_shared<Seen>();
    AnswerThenKeepBusy(Rtu(1, c.answer), seen);
    const std::string reply = Mbap(++tid, 1, c.answer);
    ASSERT_TRUE(client.Send(Mbap(tid, 1, c.request)));
    const std::string got = client.Read(reply.size(), 3000ms);
    seen->answered = true;
    ASSERT_TRUE(WaitUntil([&] { return seen->done.load(); }, kDeadline));
    EXPECT_EQ(Hex(reply), Hex(got)) << daemon_->Log();
  }
  device_.Normal();
  ASSERT_TRUE(client.Send(Mbap(0x5FF, 1, Pdu(3, 0, 1))));
  EXPECT_EQ(Hex(Mbap(0x5FF, 1, B("03 02 11 00"))), Hex(client.Read(11, kDeadline)));
}

// A function whose answer announces no length, and a reply whole by length that is
// not the answer, end only once the line has been quiet for the gap.
TEST_F(GatewayWholeReply, AReplyOfNoAnnouncedLengthOrNotTheAnswerEndsAfterTheGap) {
  Start(kKeys);
  const struct {
    FunctionCase f;
    std::string reply;  // what the master gets; empty: the answer PDU
  } cases[] = {
      {{"diagnostics", B("08 00 00 12 34"), B("08 00 00 12 34")}, ""},
      {{"device identification", B("2B 0E 01 00"), B("2B 0E 01 01 00 00 00")}, ""},
      {{"a user's function", B("41 00 04"), B("41 00 04 00 01 02 03")}, ""},
      // Whole by the length of a read answer, but of another size: the 0x0B after
      // the one try.
      {{"another size", Pdu(3, 0, 2), B("03 02 11 00")}, B("83 0B")},
  };
  TcpClient client;
  ASSERT_TRUE(client.Connect(port_));
  int tid = 0x600;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.f.what);
    auto seen = std::make_shared<Seen>();
    AnswerThenQuiet(Rtu(1, c.f.answer), seen);
    const std::string reply = Mbap(++tid, 1, c.reply.empty() ? c.f.answer : c.reply);
    ASSERT_TRUE(client.Send(Mbap(tid, 1, c.f.request)));
    const std::string got = client.Read(reply.size(), kDeadline);
    const long long tookMs = (NowNs() - seen->writtenAt) / 1000000;
    EXPECT_EQ(Hex(reply), Hex(got)) << daemon_->Log();
    EXPECT_GE(tookMs, kGapMs) << "answered before the line was quiet for the gap";
    ASSERT_TRUE(WaitUntil([&] { return seen->done.load(); }, kDeadline));
  }
}

// The next request waits for the gap from the reply's last byte, also when the reply
// was returned at once: two requests sent together, the second seen on the line at
// least 50 ms after the first one's answer went on it.
TEST_F(GatewayWholeReply, TheNextRequestWaitsForTheGapAfterTheReply) {
  Start("timeout=1000\ngap=50000\n");
  auto firstAt = std::make_shared<std::atomic<long long>>(0);
  auto secondAt = std::make_shared<std::atomic<long long>>(0);
  RtuDevice::Habits h;
  const int master = pty_.master();
  h.answer = [master, firstAt, secondAt](const std::string&) {
    const std::string answer = Rtu(1, B("03 02 11 00"));
    if (*firstAt != 0) return answer;  // the second request: answered as usual
    *firstAt = NowNs();
    EXPECT_EQ(static_cast<ssize_t>(answer.size()), write(master, answer.data(), answer.size()));
    // The next request's first byte; left on the line for the device's loop.
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 3000) == 1) *secondAt = NowNs();
    return std::string();
  };
  device_.SetHabits(h);
  TcpClient client;
  ASSERT_TRUE(client.Connect(port_));
  ASSERT_TRUE(client.Send(Mbap(0x701, 1, Pdu(3, 0, 1)) + Mbap(0x702, 1, Pdu(3, 0, 1))));
  EXPECT_EQ(Hex(Mbap(0x701, 1, B("03 02 11 00")) + Mbap(0x702, 1, B("03 02 11 00"))),
            Hex(client.Read(22, kDeadline)))
      << daemon_->Log();
  ASSERT_NE(0, secondAt->load());
  EXPECT_GE((*secondAt - *firstAt) / 1000000, 50) << "the next request came before the gap";
}

// The key's bounds, as the other bounded keys: logged with the value used; read but
// not used without timeout. One daemon, a section for each value (their lines are
// missing: the keys are read all the same).
TEST(GatewayGapKeyTest, OutOfItsRangeIsLoggedWithTheValueUsedAndUnusedWithoutTimeout) {
  const struct {
    const char* keys;
    const char* logged;  // "" for none
    const char* set;     // the gap the channel takes, "" for none
  } cases[] = {
      {"timeout=500\ngap=100\n", "[T0] gap=100 is not a number from 300 to 100000; 300 used", "gap=300 us"},
      {"timeout=500\ngap=200000\n", "[T1] gap=200000 is not a number from 300 to 100000; 100000 used",
       "gap=100000 us"},
      {"timeout=500\ngap=fast\n", "[T2] gap=fast is not a number from 300 to 100000; 0 used", ""},
      {"timeout=500\ngap=0x3E8\n", "", "gap=1000 us"},
      {"gap=5000\n", "", ""},
  };
  const int count = static_cast<int>(sizeof cases / sizeof cases[0]);
  TempDir dir;
  const std::vector<int> ports = FreePorts(count);
  std::string ini = "[App]\ncount=" + std::to_string(count) + "\n";
  for (int i = 0; i < count; ++i) {
    ini += "[T" + std::to_string(i) + "]\ntype=ModbusNet\nip=127.0.0.1\nport=" + std::to_string(ports[i]) +
           "\ndevice=/dev/ttyX" + std::to_string(i) + "\n" + cases[i].keys;
  }
  WriteFile(dir / "Telvor.ini", ini);
  Daemon d(dir.path());
  ASSERT_TRUE(d.WaitForLog(kStartEnd)) << d.Log();
  const std::string log = d.Log();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    if (*c.logged) {
      EXPECT_TRUE(Contains(log, std::string("ERROR CAppDummy::LoadTransItem: ") + c.logged)) << log;
    }
    if (*c.set) {
      EXPECT_EQ(1, CountOf(log, std::string("CModbusTrans::SetLineGap: ") + c.set + "\n")) << log;
    }
  }
  EXPECT_EQ(3, CountOf(log, "LoadTransItem: [T")) << log;
  EXPECT_EQ(3, CountOf(log, "CModbusTrans::SetLineGap: ")) << "the default and the fixed pauses set none\n" << log;
}

}  // namespace
}  // namespace testsupport
