// The status snapshot that SIGUSR1 asks for, against the real executable: one
// "status: " line per channel in the trace log (tests/support/StatusLines.h), whose
// counters agree exactly with the traffic the test made, with the clients served
// now or none.
//
// A daemon with a data server runs only data servers, so the serial bridge and the
// gateway run in daemons of their own here (pseudo-terminals as their lines, an
// RTU device with switches on the gateway's); the data server's cases, the burst of
// signals among them, are in StatusSnapshotDataServerTest.cpp.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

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
#include "tests/support/StatusLines.h"
#include "tests/support/TcpClient.h"
#include "tests/support/TempDir.h"
#include "tests/support/Text.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------
// The serial bridge and the gateway, in one daemon.

class BridgeAndGatewayStatus : public ::testing::Test {
protected:
  void SetUp() override {
    ports_ = FreePorts(2);
    WriteFile(dir_ / "Telvor.ini", "[App]\ncount=2\n"
                                    "[T0]\ntype=SeriaNet\nip=127.0.0.1\nport=" + std::to_string(ports_[0]) +
                                        "\ndevice=" + bridgeLine_.slavePath() + "\n"
                                    "[T1]\ntype=ModbusNet\nip=127.0.0.1\nport=" + std::to_string(ports_[1]) +
                                        "\ndevice=" + gatewayLine_.slavePath() + "\n");
    daemon_.reset(new Daemon(dir_.path()));
    ASSERT_TRUE(daemon_->WaitForLog(kStartEnd)) << daemon_->Log();
  }

  void TearDown() override {
    if (!daemon_) return;
    EXPECT_DAEMON_RUNS(*daemon_);
    EXPECT_NO_SANITIZER_REPORT(*daemon_);
  }

  std::string Bridge(const std::string& client, const std::string& counters) const {
    return "status: SeriaNet port=" + std::to_string(ports_[0]) + " worker=running client=" + client + " " + counters;
  }
  std::string Gateway(const std::string& client, const std::string& counters) const {
    return "status: ModbusNet port=" + std::to_string(ports_[1]) + " worker=running client=" + client + " " +
           counters;
  }

  // The gateway's worker begins to wait for a request (its Modbus trace).
  int Waits() const { return CountOf(daemon_->Stdout(), kWaiting); }
  // Sends a request and waits until the worker has run the whole pass it began,
  // which sends any reply; returns what came back.
  std::string OnePass(TcpClient& c, const std::string& request) {
    const int before = Waits();
    EXPECT_TRUE(c.Send(request));
    EXPECT_TRUE(WaitUntil([&] { return Waits() > before; }, kDeadline)) << daemon_->Stdout();
    return c.Read(request.size() + 64, 200ms);
  }

  TempDir dir_;
  Pty bridgeLine_;
  Pty gatewayLine_;
  RtuDevice device_{gatewayLine_.master()};
  std::vector<int> ports_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(BridgeAndGatewayStatus, EachChannelCountsExactlyWhatItCarried) {
  const std::string line = "line=up line_down=0 line_up=0 lost_down=0";
  // Both workers wait in accept: the main thread answers all the same, and the
  // signal, which used to end the daemon, now only asks for the lines.
  ExpectLines({Bridge("none", "accepted=0 refused=0 to_line=0 to_client=0 " + line),
               Gateway("none", "accepted=0 refused=0 requests=0 answers=0 errors=0 crc=0 dropped=0 silent=0 " + line)},
              Snapshot(*daemon_, 2));
  ASSERT_TRUE(daemon_->Running()) << daemon_->Ending();
  const long from = static_cast<long>(time(nullptr));

  // The bridge: 10 bytes to the line, 2 back (the chunk mark is no line byte).
  TcpClient bridge;
  ASSERT_TRUE(bridge.Connect(ports_[0]));
  const std::string out = NonZeroBytes(10, 7);
  ASSERT_TRUE(bridge.Send(out));
  EXPECT_EQ(Hex(out), Hex(bridgeLine_.Read(out.size(), kDeadline)));
  bridgeLine_.Write("AB");
  EXPECT_EQ(Hex(B("41 42 00")), Hex(bridge.Read(3, kDeadline)));

  // The gateway: two answers, an exception, a CRC-broken reply, a silent device and
  // an answer that does not match its request.
  TcpClient gw;
  ASSERT_TRUE(gw.Connect(ports_[1]));
  ASSERT_TRUE(WaitUntil([&] { return Waits() >= 1; }, kDeadline)) << daemon_->Stdout();
  device_.SetRegister(0, 0x002A);
  const std::string reply = Mbap(1, 1, B("03 02 00 2A"));
  EXPECT_EQ(Hex(reply), Hex(OnePass(gw, Mbap(1, 1, Pdu(3, 0, 1)))));
  RtuDevice::Habits h;
  h.badCrc = true;
  device_.SetHabits(h);
  EXPECT_EQ("", Hex(OnePass(gw, Mbap(2, 1, Pdu(3, 0, 1)))));
  h = RtuDevice::Habits();
  h.silent = true;
  device_.SetHabits(h);
  EXPECT_EQ("", Hex(OnePass(gw, Mbap(3, 1, Pdu(3, 0, 1)))));
  h = RtuDevice::Habits();
  h.exception = 2;
  device_.SetHabits(h);
  EXPECT_EQ(Hex(Mbap(4, 1, B("83 02"))), Hex(OnePass(gw, Mbap(4, 1, Pdu(3, 0, 1)))));
  h = RtuDevice::Habits();
  h.answer = [](const std::string&) { return Rtu(1, B("04 02 00 2A")); };  // function 4 to a read of 3
  device_.SetHabits(h);
  EXPECT_EQ("", Hex(OnePass(gw, Mbap(5, 1, Pdu(3, 0, 1)))));
  device_.Normal();
  EXPECT_EQ(Hex(Mbap(6, 1, B("03 02 00 2A"))), Hex(OnePass(gw, Mbap(6, 1, Pdu(3, 0, 1)))));
  EXPECT_EQ(6u, device_.RequestCount());

  const std::vector<std::string> busy = {
      Bridge("127.0.0.1", "accepted=1 refused=0 to_line=10 to_client=2 " + line),
      Gateway("127.0.0.1", "accepted=1 refused=0 requests=6 answers=3 errors=1 crc=1 dropped=1 silent=1 " + line)};
  const std::vector<std::string> got = SnapshotShowing(*daemon_, busy);
  ExpectLines(busy, got);
  ExpectSinceWithin(got, from);

  // The bridge's client leaves: its slot is free, its counts stay.
  const int gone = daemon_->CountInLog(kDisconnected);
  bridge.Close();
  ASSERT_TRUE(WaitUntil([&] { return daemon_->CountInLog(kDisconnected) > gone; }, kDeadline));
  ExpectLines({Bridge("none", "accepted=1 refused=0 to_line=10 to_client=2 " + line), busy[1]},
              SnapshotShowing(*daemon_, {Bridge("none", "accepted=1 refused=0 to_line=10 to_client=2 " + line),
                                         busy[1]}));
  ExpectOnlyMainTakesTheSignal(daemon_->pid());
  // Every line the daemon wrote before is still there.
  EXPECT_EQ(1, daemon_->CountInLog(kStartEnd));
}

// The gateway's waiting mode serves several masters: the line lists each, and a
// device whose replies fail their CRC costs one CRC error a try, then the
// exception 0x0B, an error answer to a request the line never answered.
TEST(WaitingGatewayStatus, ListsItsMastersAndCountsEveryTry) {
  TempDir dir;
  Pty line;
  RtuDevice device(line.master());
  const int port = FreePort();
  WriteFile(dir / "Telvor.ini", GatewayIni(port, line.slavePath()) + "timeout=200\nretries=1\nclients=3\n");
  Daemon d(dir.path());
  ASSERT_TRUE(d.WaitForLog(kStartEnd)) << d.Log();
  const long from = static_cast<long>(time(nullptr));
  TcpClient a, b;
  ASSERT_TRUE(a.Connect(port));
  ASSERT_TRUE(b.Connect(port));
  device.SetRegister(0, 0x002A);
  ASSERT_TRUE(a.Send(Mbap(1, 1, Pdu(3, 0, 1))));
  EXPECT_EQ(Hex(Mbap(1, 1, B("03 02 00 2A"))), Hex(ReadFrame(a)));
  RtuDevice::Habits h;
  h.badCrc = true;
  device.SetHabits(h);
  ASSERT_TRUE(a.Send(Mbap(2, 1, Pdu(3, 0, 1))));
  EXPECT_EQ(Hex(Mbap(2, 1, B("83 0B"))), Hex(ReadFrame(a)));
  device.Normal();
  ASSERT_TRUE(b.Send(Mbap(3, 1, Pdu(3, 0, 1))));
  EXPECT_EQ(Hex(Mbap(3, 1, B("03 02 00 2A"))), Hex(ReadFrame(b)));

  const std::string head = "status: ModbusNet port=" + std::to_string(port) + " worker=running ";
  const std::string counters = "accepted=2 refused=0 requests=3 answers=3 errors=1 crc=2 dropped=0 silent=1 "
                               "line=up line_down=0 line_up=0 lost_down=0";
  const std::vector<std::string> both = {head + "clients=2/3 [127.0.0.1, 127.0.0.1] " + counters};
  const std::vector<std::string> got = SnapshotShowing(d, both);
  ExpectLines(both, got);
  ExpectSinceWithin(got, from);
  a.Close();
  const std::vector<std::string> one = {head + "clients=1/3 [127.0.0.1] " + counters};
  ExpectLines(one, SnapshotShowing(d, one));
  EXPECT_DAEMON_RUNS(d);
  EXPECT_NO_SANITIZER_REPORT(d);
}

// The bridge's line goes away (its pty closed) and comes back as another pty behind
// the same name: the line shows down, what the client sent meanwhile is counted as
// lost, then the line shows up again.
TEST(LineStatus, TheBridgeCountsItsLineGoingAndComingBack) {
  TempDir dir;
  const std::string link = dir / "line";
  std::unique_ptr<Pty> line(new Pty());
  auto pointTo = [&](const Pty& p) {
    const std::string fresh = link + ".new";
    unlink(fresh.c_str());
    ASSERT_EQ(0, symlink(p.slavePath().c_str(), fresh.c_str()));
    ASSERT_EQ(0, rename(fresh.c_str(), link.c_str()));
  };
  pointTo(*line);
  const int port = FreePort();
  WriteFile(dir / "Telvor.ini", OneChannelIni("SeriaNet", port, link));
  Daemon d(dir.path());
  ASSERT_TRUE(d.WaitForLog(kStartEnd)) << d.Log();
  TcpClient c;
  ASSERT_TRUE(c.Connect(port));
  ASSERT_TRUE(c.Send("abc"));
  EXPECT_EQ("abc", line->Read(3, kDeadline));

  const std::string head = "status: SeriaNet port=" + std::to_string(port) + " worker=running client=127.0.0.1 "
                           "accepted=1 refused=0 to_line=3 to_client=0 ";
  line.reset();  // the line goes away
  ASSERT_TRUE(d.WaitForLog("has gone")) << d.Log();
  ASSERT_TRUE(c.Send("12345"));
  const std::vector<std::string> down = {head + "line=down line_down=1 line_up=0 lost_down=5"};
  ExpectLines(down, SnapshotShowing(d, down));

  line.reset(new Pty());
  pointTo(*line);
  ASSERT_TRUE(d.WaitForLog("is open again", kRecovery + kDeadline)) << d.Log();
  const std::vector<std::string> up = {head + "line=up line_down=1 line_up=1 lost_down=5"};
  ExpectLines(up, SnapshotShowing(d, up));
  EXPECT_DAEMON_RUNS(d);
  EXPECT_NO_SANITIZER_REPORT(d);
}

}  // namespace
}  // namespace testsupport
