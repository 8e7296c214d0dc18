// Several real masters at once through one waiting-mode gateway channel: a pymodbus
// RTU server with two units behind a socat pseudo-terminal pair, two pymodbus TCP
// masters and an mbpoll master polling both units interleaved. Every reply must be
// the asker's: each unit's registers hold values of their own, so an answer handed
// to the wrong master or taken from the wrong unit shows.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/IniTexts.h"
#include "tests/support/Ports.h"
#include "tests/support/Programs.h"
#include "tests/support/ShellChild.h"
#include "tests/support/TempDir.h"
#include "tests/support/Text.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {
namespace {

const char kPython[] = "/usr/bin/python3";

// Unit u's holding register i holds 1000 * u + i.
const char kServer[] = R"(import sys
from pymodbus.server import StartSerialServer
from pymodbus.transaction import ModbusRtuFramer
from pymodbus.datastore import ModbusSlaveContext, ModbusServerContext, ModbusSequentialDataBlock
units = {u: ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, [1000 * u + i for i in range(200)]), zero_mode=True)
         for u in (1, 2)}
StartSerialServer(context=ModbusServerContext(slaves=units, single=False), framer=ModbusRtuFramer,
                  port=sys.argv[1], baudrate=115200)
)";

// argv: port, first unit, rounds. Reads of both units in turn; prints "ok" when
// every answer held what its request asked for.
const char kMaster[] = R"(import sys
from pymodbus.client import ModbusTcpClient
port, first, rounds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
c = ModbusTcpClient('127.0.0.1', port=port, timeout=3)
if not c.connect():
    sys.exit('no connection')
for r in range(rounds):
    unit = first if r % 2 == 0 else 3 - first
    address, count = (r * 7) % 100, 1 + r % 20
    rr = c.read_holding_registers(address, count, slave=unit)
    want = [1000 * unit + address + i for i in range(count)]
    if rr.isError() or rr.registers != want:
        sys.exit('round %d unit %d: %s, wanted %s' % (r, unit, rr, want))
c.close()
print('ok')
)";


TEST(GatewayWaitMastersPeerTest, PymodbusAndMbpollMastersEachGetTheirOwnAnswers) {
  if (RunCommand(std::string(kPython) + " -c 'import pymodbus.server, serial' 2>/dev/null && echo yes") != "yes\n") {
    GTEST_SKIP() << "python3-pymodbus or python3-serial is missing for " << kPython;
  }
  if (RunCommand("command -v socat mbpoll >/dev/null && echo yes") != "yes\n") GTEST_SKIP() << "socat or mbpoll missing";
  TempDir dir;
  const std::string gatewayLine = dir / "gw", serverLine = dir / "srv";
  const int port = FreePort();
  WriteFile(dir / "server.py", kServer);
  WriteFile(dir / "master.py", kMaster);
  ShellChild line("socat pty,raw,echo=0,link=" + gatewayLine + " pty,raw,echo=0,link=" + serverLine);
  ASSERT_TRUE(WaitUntil([&] { return FileExists(gatewayLine) && FileExists(serverLine); }, kDeadline));
  ShellChild server(std::string(kPython) + " " + dir / "server.py " + serverLine + " >" + dir / "server.txt 2>&1");
  WriteFile(dir / "Telvor.ini",
            OneChannelIni("ModbusNet", port, gatewayLine) + "baud=115200\ntimeout=1000\nretries=1\nclients=3\n");
  Daemon daemon(dir.path());
  ASSERT_TRUE(daemon.WaitForLog(kStartEnd)) << daemon.Log();
  // The server is up once it answers.
  const std::string probe = std::string(kPython) + " " + dir / "master.py " + std::to_string(port) + " 1 1 2>&1";
  ASSERT_TRUE(WaitUntil([&] { return RunCommand(probe) == "ok\n"; }, kDeadline)) << ReadFile(dir / "server.txt");

  // Two pymodbus masters and an mbpoll master (unit 2, 5 registers from 10, 15 polls,
  // each on a connection of its own) at once.
  const std::string p = std::to_string(port);
  const std::string run = "cd " + dir.path() + " && { " + kPython + " master.py " + p + " 1 60 > a.txt 2>&1 & a=$!; " +
                          kPython + " master.py " + p + " 2 60 > b.txt 2>&1 & b=$!; for i in $(seq 15); do mbpoll -m tcp -p " +
                          p + " -a 2 -r 11 -c 5 -t 4 -o 3 -1 127.0.0.1; done > c.txt 2>&1 & m=$!; wait $a $b $m; }";
  int status = -1;
  RunCommand(run, &status);
  EXPECT_EQ("ok\n", ReadFile(dir / "a.txt"));
  EXPECT_EQ("ok\n", ReadFile(dir / "b.txt"));
  const std::string polls = ReadFile(dir / "c.txt");
  EXPECT_EQ(15, CountOf(polls, "[11]: \t2010")) << polls;
  EXPECT_EQ(CountOf(polls, "[11]: \t2010"), CountOf(polls, "[15]: \t2014")) << polls;
  EXPECT_EQ(0, CountOf(polls, "error")) << polls;
  EXPECT_EQ(0, daemon.CountInLog("does not match")) << daemon.Log();
  EXPECT_DAEMON_RUNS(daemon);
  EXPECT_NO_SANITIZER_REPORT(daemon);
}

}  // namespace
}  // namespace testsupport
