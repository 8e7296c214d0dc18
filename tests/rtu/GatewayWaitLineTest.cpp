// The waiting mode's serial line going away and coming back: as with the fixed
// pauses, the line is closed and opened again, what a master sends meanwhile is
// dropped and counted, and requests are served again once it is back.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/Frames.h"
#include "tests/support/IniTexts.h"
#include "tests/support/Ports.h"
#include "tests/support/Pty.h"
#include "tests/support/RtuDevice.h"
#include "tests/support/TcpClient.h"
#include "tests/support/TempDir.h"
#include "tests/support/Text.h"

namespace testsupport {
namespace {

std::string ReadRequest(int tid) { return Mbap(tid, 1, B("03 00 00 00 01")); }
std::string ReadReply(int tid) { return Mbap(tid, 1, B("03 02 11 00")); }  // register 0 holds 0x1100

TEST(GatewayWaitLineTest, LineThatGoesAndComesBackIsOpenedAgainAndServes) {
  TempDir dir;
  std::unique_ptr<Pty> pty(new Pty);
  std::unique_ptr<RtuDevice> device(new RtuDevice(pty->master()));
  // The device is a link, pointed at a new pty when the line comes back.
  const std::string link = dir / "line";
  ASSERT_EQ(0, symlink(pty->slavePath().c_str(), link.c_str())) << strerror(errno);
  const int port = FreePort();
  WriteFile(dir / "Telvor.ini", OneChannelIni("ModbusNet", port, link) + "timeout=200\nclients=2\n");
  Daemon d(dir.path());
  ASSERT_TRUE(d.WaitForLog(kStartEnd)) << d.Log();
  TcpClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_TRUE(client.Send(ReadRequest(1)));
  EXPECT_EQ(Hex(ReadReply(1)), Hex(client.Read(11, kDeadline)));

  ASSERT_EQ(0, unlink(link.c_str()));
  device.reset();
  pty.reset();  // the master closes: the daemon's side hangs up
  ASSERT_TRUE(d.WaitForLog("ERROR the serial line " + link + " has gone")) << d.Log();
  ASSERT_TRUE(client.Send(ReadRequest(2)));
  EXPECT_EQ("", Hex(client.Read(1, Millis(300)))) << "no line, no reply";

  pty.reset(new Pty);
  device.reset(new RtuDevice(pty->master()));
  ASSERT_EQ(0, symlink(pty->slavePath().c_str(), link.c_str())) << strerror(errno);
  ASSERT_TRUE(d.WaitForLog("OK: the serial line " + link + " is open again (1 requests of the client dropped",
                           kRecovery))
      << d.Log();
  ASSERT_TRUE(client.Send(ReadRequest(3)));
  EXPECT_EQ(Hex(ReadReply(3)), Hex(client.Read(11, kDeadline)));
  EXPECT_DAEMON_RUNS(d);
  EXPECT_NO_SANITIZER_REPORT(d);
}

}  // namespace
}  // namespace testsupport
