// telvor --check against what a start does, through the real executable, in a
// network of the program's own (127.0.0.2 and 10.0.0.1 are local there): two
// sections on one port, address texts the bind fails on, ports kept in 16 bits,
// devices that are not there, and the line as each channel type runs it; a port
// held by a running telvor or by connections in TIME-WAIT; and the gateway's
// rates and refused lines checked against the Modbus library itself.

#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/CheckSection.h"
#include "protocol/RegisterMap.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/Ports.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/Pty.h"
#include "tests/support/TcpClient.h"
#include "tests/support/TempDir.h"
#include "tests/support/Text.h"

namespace testsupport {
namespace {

class CheckSectionsTest : public PrivateNetworkTest {};

struct Result {
  int status = -3;
  std::string out;
  std::string err;
};

Result CheckFile(const std::string& ini, bool csv = true) {
  TempDir t;
  WriteFile(t / "Telvor.ini", ini);
  std::vector<std::string> args = {"--check"};
  if (csv) args.push_back("--csv");
  Daemon d(t.path(), args);
  Result r;
  r.status = d.Wait(kDeadline);
  r.out = d.Stdout();
  r.err = d.Stderr();
  EXPECT_FALSE(HasSanitizerReport(r.err)) << r.err;
  return r;
}

std::string Channel(int n, const std::string& type, const std::string& ip, int port, const std::string& more = "",
                    const std::string& device = "/dev/null") {
  return "[T" + std::to_string(n) + "]\ntype=" + type + "\n" + (ip.empty() ? "" : "ip=" + ip + "\n") +
         "port=" + std::to_string(port) + "\ndevice=" + device + "\n" + more;
}

TEST_F(CheckSectionsTest, WhatAStartWouldDoWithEachSection) {
  const int p = FreePort();
  const std::string ps = std::to_string(p);
  const std::string ends = ": the start ends with status 255";
  const std::string twoOnOne = "port " + ps + " also bound by [T0] (line 3)" + ends;
  struct Case {
    const char* name;
    std::string channels;            // after [App] count=2
    std::vector<std::string> words;  // in the CSV output
    int status;
  };
  const Case cases[] = {
      {"one port twice, every address", Channel(0, "SeriaNet", "", p) + Channel(1, "ModbusNet", "", p),
       {"T0,SeriaNet,0.0.0.0," + ps, ",yes,", "T1,ModbusNet,0.0.0.0," + ps + ",/dev/null,9600,N,8,1,,0,0,0,1,,no," +
                                                  twoOnOne + ",,,,,7," + ps + ",9600 8N1,,,2"},
       2},
      {"one address and every address", Channel(0, "SeriaNet", "127.0.0.1", p) + Channel(1, "SeriaNet", "", p),
       {twoOnOne}, 2},
      {"the same address written twice", Channel(0, "SeriaNet", "127.0.0.1", p) + Channel(1, "SeriaNet", "127.1", p),
       {twoOnOne}, 2},
      {"two addresses on one port", Channel(0, "SeriaNet", "127.0.0.1", p) + Channel(1, "SeriaNet", "127.0.0.2", p),
       {"T1,SeriaNet,127.0.0.2," + ps + ",/dev/null,9600,N,8,1,,0,,,,,yes,"}, 0},
      // The bridge binds before it opens its line; the gateway with no Modbus
      // context binds nothing.
      {"a bridge without its device still binds",
       Channel(0, "SeriaNet", "", p, "", "/dev/telvor-none") + Channel(1, "SeriaNet", "", p),
       {"no,device /dev/telvor-none does not exist,,,,,3," + ps, twoOnOne}, 2},
      {"a gateway whose address the library refuses binds nothing",
       Channel(0, "ModbusNet", "127.000.000.0001", p) + Channel(1, "SeriaNet", "", p),
       {"no,address too long for the Modbus library (at most 15 characters),", "T1,SeriaNet,0.0.0.0," + ps +
                                                                                 ",/dev/null,9600,N,8,1,,0,,,,,yes,"},
       1},
      {"a name", Channel(0, "SeriaNet", "localhost", p), {"no,address not IPv4" + ends + ",,,,,3"}, 2},
      {"no address", Channel(0, "ModbusDat0", "192.168.1.300", p), {"no,address not IPv4" + ends}, 2},
      {"an address of no interface", Channel(0, "SeriaNet", "10.0.0.2", p),
       {"no,port " + ps + " cannot be bound: Cannot assign requested address" + ends}, 2},
      {"an address of this network", Channel(0, "SeriaNet", "10.0.0.1", p), {",yes,"}, 0},
      {"port 70000", Channel(0, "SeriaNet", "", 70000),
       {"T0,SeriaNet,0.0.0.0,70000,/dev/null,9600,N,8,1,,0,,,,,yes,,,,,,3,4464,9600 8N1,port 70000 listens on 4464,,1"},
       1},
      {"port 65536", Channel(0, "ModbusDat0", "", 65536), {",yes,", ",1025,,port 65536 listens on 1025,,1"}, 1},
      {"a device that does not exist", Channel(0, "ModbusNet", "", p, "", "/dev/telvor-none"),
       {"no,device /dev/telvor-none does not exist,"}, 1},
      {"a folder as device", Channel(0, "SeriaNet", "", p, "", "/dev"), {"no,device /dev is a folder,"}, 1},
      {"a data server never opens its device", Channel(0, "ModbusDat0", "", p, "", "/dev/telvor-none"),
       {",yes,", "," + ps + ",,,,0"}, 0},
      {"parity X on a bridge", Channel(0, "SeriaNet", "", p, "parity=X\n"),
       {",yes,", ",9600 8O1,parity X runs as odd,,1"}, 1},
      {"parity X on a gateway", Channel(0, "ModbusNet", "", p, "parity=X\n"),
       {",no,\"parity X refused by the Modbus library (N, E or O): the line is not opened\",,,,,3," + ps + ",,,,1"}, 1},
      {"parity O and 7 data bits", Channel(0, "ModbusNet", "", p, "parity=O\ndatabit=7\nstopbit=2\n"),
       {",yes,", ",9600 7O2,,,0"}, 0},
      {"line settings past their range", Channel(0, "SeriaNet", "", p, "databit=9\nstopbit=0\n"),
       {",9600 8N2,databit 9 runs as 8; stopbit 0 runs as 2,,1"}, 1},
      {"baud 14400", Channel(0, "SeriaNet", "", p, "baud=14400\n"), {",9600 8N1,baud 14400 runs at 9600,,1"}, 1},
      // The library knows rates that the bridge's table does not.
      {"baud 230400 on a bridge", Channel(0, "SeriaNet", "", p, "baud=230400\n"),
       {",9600 8N1,baud 230400 runs at 9600,,1"}, 1},
      {"baud 230400 on a gateway", Channel(0, "ModbusNet", "", p, "baud=230400\n"), {",230400 8N1,,,0"}, 0},
      {"baud 0 on a gateway", Channel(0, "ModbusNet", "", p, "baud=0\n"),
       {",no,baud 0 refused by the Modbus library: the line is not opened,"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = CheckFile("[App]\ncount=2\n" + c.channels);
    EXPECT_EQ(r.status, c.status) << r.out;
    for (const std::string& word : c.words) EXPECT_TRUE(Contains(r.out, word)) << word << "\nin\n" << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// The check's status 2 against a real start of the same file: the start ends with
// status 255 exactly where the check says it would, and runs otherwise.
TEST_F(CheckSectionsTest, StartEndsWhereTheCheckSaysItWould) {
  Pty a;
  Pty b;
  const int p = FreePort();
  const std::string bridgeB = Channel(1, "SeriaNet", "", p, "", b.slavePath());
  struct Case {
    const char* name;
    std::string channels;
    int check;
  };
  const Case cases[] = {
      {"a bridge without its device, then its port", Channel(0, "SeriaNet", "", p, "", "/dev/telvor-none") + bridgeB,
       2},
      {"a gateway whose line is refused, then its port", Channel(0, "ModbusNet", "", p, "parity=X\n", a.slavePath()) +
                                                              bridgeB,
       2},
      {"a gateway without a context, then its port",
       Channel(0, "ModbusNet", "127.000.000.0001", p, "", a.slavePath()) + bridgeB, 1},
      {"a name as address", Channel(0, "ModbusNet", "localhost", p, "", a.slavePath()), 2},
      {"two addresses on one port",
       Channel(0, "SeriaNet", "127.0.0.1", p, "", a.slavePath()) +
           Channel(1, "SeriaNet", "127.0.0.2", p, "", b.slavePath()),
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ini = "[App]\ncount=2\n" + c.channels;
    const Result r = CheckFile(ini);
    EXPECT_EQ(r.status, c.check) << r.out;
    TempDir t;
    WriteFile(t / "Telvor.ini", ini);
    Daemon start(t.path());
    if (c.check == 2) {
      EXPECT_EQ(start.Wait(kDeadline), 255) << start.Ending();
    } else {
      EXPECT_TRUE(start.WaitForLog(kStartEnd)) << start.Ending();
      EXPECT_DAEMON_RUNS(start);
    }
  }
}

// The table names the section at which the start would end.
TEST_F(CheckSectionsTest, TableSaysWhereTheStartEnds) {
  const int p = FreePort();
  const Result r = CheckFile("[App]\ncount=2\n" + Channel(0, "SeriaNet", "", p) + "\n" +
                                 Channel(1, "SeriaNet", "127.0.0.1", p),
                             false);
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(Contains(r.out, "1 of 2 channel sections would run\n"
                              "a start would end with status 255 at [T1] (line 8): no channel would run\n"))
      << r.out;
}

// A running telvor holding the port is said, and alone leaves the status at 0.
TEST_F(CheckSectionsTest, PortOfARunningTelvor) {
  Pty line;
  const int p = FreePort();
  TempDir t;
  WriteFile(t / "Telvor.ini", "[App]\ncount=1\n" + Channel(0, "SeriaNet", "127.0.0.1", p, "", line.slavePath()));
  Daemon running(t.path());
  ASSERT_TRUE(running.WaitForLog(kStartEnd)) << running.Ending();
  const Result r = CheckFile("[App]\ncount=1\n" + Channel(0, "SeriaNet", "", p, "", line.slavePath()));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, ",yes,,,,,,3," + std::to_string(p) + ",9600 8N1,,port " + std::to_string(p) +
                                  " held by a running telvor (pid " + std::to_string(running.pid()) + "),0\n"))
      << r.out;
  EXPECT_DAEMON_RUNS(running);
}

// A port whose last connection the listening side closed first waits in TIME-WAIT
// (about a minute): a bind without address reuse fails, as the channel's would.
TEST_F(CheckSectionsTest, PortOfConnectionsInTimeWait) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<struct sockaddr*>(&addr), &len), 0);
  const int p = ntohs(addr.sin_port);
  {
    TcpClient client;
    ASSERT_TRUE(client.Connect(p));
    const int served = accept(listener, nullptr, nullptr);
    ASSERT_GE(served, 0);
    close(served);  // the listening side closes first: its end waits in TIME-WAIT
    close(listener);
    EXPECT_EQ(client.Read(1, Millis(2000)), "");
  }
  const Result r = CheckFile("[App]\ncount=1\n" + Channel(0, "SeriaNet", "127.0.0.1", p));
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_TRUE(Contains(r.out, "port " + std::to_string(p) +
                                  " cannot be bound: Address already in use (connections of an ended process in "
                                  "TIME-WAIT): the start ends with status 255"))
      << r.out;
}

// The rates the check says a gateway's line runs at are those the Modbus library
// sets on the terminal, known rates and unknown ones alike.
TEST(CheckLineTest, GatewayRatesAsTheModbusLibrarySetsThem) {
  const int rates[] = {110, 9600, 14400, 115200, 230400, 921600, 2000000, 4000000, -5};
  for (int baud : rates) {
    SCOPED_TRACE(baud);
    Pty pty;
    modbus_t* ctx = modbus_new_rtu(pty.slavePath().c_str(), baud, 'N', 8, 1);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(modbus_connect(ctx), 0);
    struct termios tio;
    ASSERT_EQ(tcgetattr(pty.slave(), &tio), 0);
    modbus_close(ctx);
    modbus_free(ctx);
    const speed_t set = cfgetospeed(&tio);
    const std::string said = check_line(regmap::kTypeModbusNet, baud, 'N', 8, 1).text;
    const int saidBaud = std::stoi(said);
    struct termios expected;
    ASSERT_EQ(cfsetospeed(&expected, saidBaud == 9600 ? B9600 : set), 0);
    EXPECT_EQ(set, cfgetospeed(&expected)) << said;
    EXPECT_EQ(saidBaud == 9600, set == B9600) << said;
  }
}

// The lines the check says a gateway does not open are those the Modbus library
// refuses to make a context for.
TEST(CheckLineTest, GatewayLinesTheModbusLibraryRefuses) {
  struct Line {
    int baud;
    char parity;
  };
  const Line lines[] = {{9600, 'N'}, {9600, 'E'}, {9600, 'O'}, {9600, 'n'}, {9600, 'o'},
                        {9600, 'X'}, {9600, '\0'}, {0, 'N'},  {-1, 'N'}};
  for (const Line& l : lines) {
    SCOPED_TRACE(std::to_string(l.baud) + " " + std::string(1, l.parity));
    modbus_t* ctx = modbus_new_rtu("/dev/telvor-none", l.baud, l.parity, 8, 1);
    const bool made = ctx != nullptr;
    if (ctx != nullptr) modbus_free(ctx);
    const CheckLine said = check_line(regmap::kTypeModbusNet, l.baud, l.parity, 8, 1);
    EXPECT_EQ(said.refused.empty(), made) << said.refused;
    EXPECT_EQ(said.text.empty(), !made) << said.text;
  }
}

}  // namespace
}  // namespace testsupport
