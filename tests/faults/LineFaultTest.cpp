// How the bridging channels live through faults of their serial lines and
// clients, against the real executable: gateway clients that vanish in the middle
// of a request, and a line that goes away and comes back, for the gateway and the
// bridge. After every fault the daemon must still run, have logged the cause,
// serve through the line again, and show no sanitizer report.
//
// The serial devices are pseudo-terminals behind a symbolic link named in
// Telvor.ini: the line goes away when the pty's master is closed, and comes back as
// a new pty that the link is turned to. On the gateway's line a libmodbus RTU slave
// answers (tests/support/RtuDevice.h).

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/ByteOrder.h"
#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/Frames.h"
#include "tests/support/IniTexts.h"
#include "tests/support/LogEntries.h"
#include "tests/support/Ports.h"
#include "tests/support/Pty.h"
#include "tests/support/RtuDevice.h"
#include "tests/support/TcpClient.h"
#include "tests/support/TempDir.h"
#include "tests/support/Text.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------
// The serial line: a pseudo-terminal behind a symbolic link.

// A read of holding registers, as sent by the client and as it reaches the line.
std::string ReadHolding(int first, int count) { return Bytes({3}) + W(first) + W(count); }
// The device's answer to it, as the client receives it.
std::string HoldingReply(int tid, int first, int count) {
  std::string regs;
  for (int i = 0; i < count; ++i) regs += W(0x1100 + first + i);
  return Mbap(tid, 1, Bytes({3, 2 * count}) + regs);
}

// A daemon with one channel of `type` ("ModbusNet" or "SeriaNet") on a fresh port,
// whose device is the link `line` in its folder, turned to a fresh pty.
class LineUnit {
public:
  explicit LineUnit(const std::string& type) : m_port(FreePort()), m_link(m_dir / "line") {
    m_gateway = type == "ModbusNet";
    ComeBack();
    WriteFile(m_dir / "Telvor.ini", OneChannelIni(type, m_port, m_link));
    m_daemon.reset(new Daemon(m_dir.path()));
  }
  ~LineUnit() {
    m_daemon.reset();
    m_device.reset();
  }

  // The line goes away: the device ends and the pty is closed.
  void GoAway() {
    m_device.reset();
    m_line.reset();
  }
  // A new pty behind the same name (a pty never gets its old path back).
  void ComeBack() {
    m_device.reset();
    m_line.reset(new Pty());
    std::string fresh = m_link + ".new";
    unlink(fresh.c_str());
    if (symlink(m_line->slavePath().c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), m_link.c_str()) != 0) {
      throw std::runtime_error("cannot point the link to " + m_line->slavePath());
    }
    if (m_gateway) m_device.reset(new RtuDevice(m_line->master()));
  }

  int port() const { return m_port; }
  const std::string& link() const { return m_link; }
  Pty& line() { return *m_line; }
  RtuDevice& device() { return *m_device; }
  Daemon& daemon() { return *m_daemon; }
  size_t Mark() const { return ParseLog(m_daemon->Log()).size(); }
  bool LoggedSince(size_t mark, const std::string& text) const {
    return testsupport::LoggedSince(m_daemon->Log(), mark, text);
  }

private:
  TempDir m_dir;
  int m_port;
  std::string m_link;
  bool m_gateway = false;
  std::unique_ptr<Pty> m_line;
  std::unique_ptr<RtuDevice> m_device;
  std::unique_ptr<Daemon> m_daemon;
};

class LineFaultTest : public ::testing::Test {
protected:
  void TearDown() override {
    if (!m_unit) return;
    EXPECT_DAEMON_RUNS(m_unit->daemon());
    EXPECT_NO_SANITIZER_REPORT(m_unit->daemon());
  }

  LineUnit& Start(const std::string& type) {
    m_unit.reset(new LineUnit(type));
    if (!m_unit->daemon().WaitForLog(kStartEnd, kDeadline)) throw std::runtime_error("no start:\n" + m_unit->daemon().Log() + m_unit->daemon().Ending());
    return *m_unit;
  }

  // A gateway request answered byte for byte, with nothing after it.
  static void ExpectGatewayServes(TcpClient& c, int tid, int first, int count) {
    ASSERT_TRUE(c.Send(Mbap(tid, 1, ReadHolding(first, count))));
    EXPECT_EQ(Hex(HoldingReply(tid, first, count)), Hex(ReadFrame(c)));
    EXPECT_EQ("", Hex(c.Read(1, 100ms))) << "bytes beyond the reply";
  }

  std::unique_ptr<LineUnit> m_unit;
};

TEST_F(LineFaultTest, GatewayClientsThatVanishMidRequestLeaveTheLineInStep) {
  LineUnit& g = Start("ModbusNet");
  const std::string request = Mbap(0x21, 1, ReadHolding(0, 2));
  struct Case {
    const char* what;
    std::function<void(TcpClient&)> leave;
    const char* logText;  // the cause, in the log
  } cases[] = {
      {"seven bytes, then closed",
       [&](TcpClient& c) {
         ASSERT_TRUE(c.Send(request.substr(0, 7)));
         c.Close();
       },
       kDisconnected},
      {"seven bytes, then reset",
       [&](TcpClient& c) {
         ASSERT_TRUE(c.Send(request.substr(0, 7)));
         c.Reset();
       },
       kDisconnected},
      {"seven bytes, then silence past the time-out for the rest",
       [&](TcpClient& c) {
         ASSERT_TRUE(c.Send(request.substr(0, 7)));
         std::this_thread::sleep_for(1s);  // the client is silent; the gateway gives up after 0.5 s
         c.Close();
       },
       "cut short"},
      // The reset may come before the gateway has read the request: then the
      // request is dropped with the connection.
      {"a whole request, reset before its reply",
       [&](TcpClient& c) {
         ASSERT_TRUE(c.Send(request));
         c.Reset();
       },
       kDisconnected},
  };
  int tid = 0x100;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    size_t mark = g.Mark();
    {
      TcpClient c;
      ASSERT_TRUE(c.Connect(g.port()));
      k.leave(c);
    }
    TcpClient next;
    ASSERT_TRUE(next.Connect(g.port()));
    ExpectGatewayServes(next, ++tid, 3, 4);
    EXPECT_TRUE(WaitUntil([&] { return g.LoggedSince(mark, k.logText); }, kDeadline)) << "the cause is not logged";
    EXPECT_EQ(0, g.device().Refused()) << "a broken request reached the line";
  }
  // Only whole requests reached the line.
  for (const std::string& r : g.device().Requests()) {
    EXPECT_TRUE(r == WithCrc(Bytes({1}) + ReadHolding(0, 2)) || r == WithCrc(Bytes({1}) + ReadHolding(3, 4))) << Hex(r);
  }
}

// The gateway's serial line goes away while a client uses it, and comes back as
// another pty behind the device's name: the gateway must say so in its log and serve
// requests through the new line.
TEST_F(LineFaultTest, GatewayLineThatGoesAwayIsUsedAgainWhenItComesBack) {
  LineUnit& g = Start("ModbusNet");
  TcpClient c;
  ASSERT_TRUE(c.Connect(g.port()));
  ExpectGatewayServes(c, 1, 0, 2);

  const size_t mark = g.Mark();
  g.GoAway();
  // Nothing can answer this one; an exception reply from the gateway is fine.
  ASSERT_TRUE(c.Send(Mbap(2, 1, ReadHolding(0, 2))));
  EXPECT_TRUE(WaitUntil([&] { return g.LoggedSince(mark, g.link()); }, Millis(3000)))
      << "the lost line is not logged:\n" << g.daemon().Log().substr(0, 4000);
  ASSERT_TRUE(g.daemon().Running()) << g.daemon().Stderr();

  g.ComeBack();
  // Requests until one is served through the new line. Every reply is either the
  // right one for the request whose identity it carries or an exception reply.
  int tid = 0x10;
  bool served = WaitUntil(
      [&] {
        ++tid;
        if (!c.Send(Mbap(tid, 1, ReadHolding(5, 3)))) return false;
        for (std::string reply; (reply = ReadFrame(c, Millis(700))).size() >= 8;) {
          const int replyTid = byteorder::get16(reply, 0);
          if (static_cast<uint8_t>(reply[7]) == 0x83) continue;
          EXPECT_EQ(Hex(HoldingReply(replyTid, 5, 3)), Hex(reply));
          return true;
        }
        return false;
      },
      kRecovery);
  EXPECT_TRUE(served) << "no request is served through the line that came back";
}

TEST_F(LineFaultTest, BridgeLineThatGoesAwayIsUsedAgainWhenItComesBack) {
  LineUnit& b = Start("SeriaNet");
  TcpClient c;
  ASSERT_TRUE(c.Connect(b.port()));
  ASSERT_TRUE(c.Send("ping-1"));
  EXPECT_TRUE(Contains(b.line().ReadUntil("ping-1", kDeadline), "ping-1"));
  b.line().Write("AB");
  EXPECT_EQ(Hex(std::string("AB") + '\0'), Hex(c.Read(3, kDeadline)));

  const size_t mark = b.Mark();
  b.GoAway();
  ASSERT_TRUE(c.Send("lost"));
  EXPECT_TRUE(WaitUntil([&] { return b.LoggedSince(mark, b.link()); }, Millis(3000)))
      << "the lost line is not logged:\n" << b.daemon().Log().substr(0, 4000);
  ASSERT_TRUE(b.daemon().Running()) << b.daemon().Stderr();

  b.ComeBack();
  bool through = WaitUntil(
      [&] { return c.Send("ping-2") && Contains(b.line().ReadUntil("ping-2", Millis(300)), "ping-2"); }, kRecovery);
  EXPECT_TRUE(through) << "client bytes never reach the line that came back";
  if (through) {
    b.line().Write("CD");
    EXPECT_EQ(Hex(std::string("CD") + '\0'), Hex(c.Read(3, kDeadline)));
  }
}

}  // namespace
}  // namespace testsupport
