// Channel loading, seen through the real daemon run in a scratch directory:
// which sections of Telvor.ini become channels and how each is configured, the
// data-server rule in both modes, the channel number on the command line, the
// fresh trace log, and the exit status of the process.
//
// The trace log shows what was loaded: "main: size=%d", one SetTcp and one
// SetSerial line per created channel (a data server logs "HistDataPath=" first
// and no SetSerial line), then what each channel's start did. In the table of
// sections the gateways name a device that does not exist, so their start binds
// the port and then fails on the line; those runs have a network of their own, so
// any port can be named. Serial bridges really run, on pseudo-terminals and ports
// of 127.0.0.1.

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/ChildSetup.h"
#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Descriptors.h"
#include "tests/support/Files.h"
#include "tests/support/HeldPort.h"
#include "tests/support/LogEntries.h"
#include "tests/support/Ports.h"
#include "tests/support/Pty.h"
#include "tests/support/TcpClient.h"
#include "tests/support/TempDir.h"
#include "tests/support/Text.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {
namespace {

std::string App(const std::string& count) { return "[App]\ncount=" + count + "\n"; }
std::string Section(int n, const std::string& body) { return "[T" + std::to_string(n) + "]\n" + body; }

// A Modbus gateway section whose device does not exist: its start binds the port
// and then fails on the line.
std::string Gateway(int port, const std::string& extra = "") {
  return "type=ModbusNet\nip=127.0.0.1\nport=" + std::to_string(port) + "\ndevice=/dev/ttyX0\n" + extra;
}
std::string DataServer(int port, const std::string& extra = "") {
  return "type=ModbusDat0\nip=127.0.0.1\nport=" + std::to_string(port) + "\ndevice=/dev/ttyX0\n" + extra;
}
// A serial bridge that really runs: it binds 127.0.0.1:port and opens the device.
std::string Bridge(int port, const std::string& device, const std::string& extra = "") {
  return "type=SeriaNet\nip=127.0.0.1\nport=" + std::to_string(port) + "\ndevice=" + device + "\n" + extra;
}

std::string Tcp(const std::string& ip, int port) {
  return "CTransBase::SetTcp: ip=" + ip + ", port=" + std::to_string(port) + "\n";
}
std::string Ser(const std::string& device, int baud, char parity, int dataBits, int stopBits) {
  return "CTransBase::SetSerial: dev=" + device + "," + std::to_string(baud) + "," + std::string(1, parity) + "," +
         std::to_string(dataBits) + "," + std::to_string(stopBits) + "\n";
}
std::string GwSer(int baud = 9600, char parity = 'N', int dataBits = 8, int stopBits = 1) {
  return Ser("/dev/ttyX0", baud, parity, dataBits, stopBits);
}
std::string Hist(const std::string& path) { return "HistDataPath=" + path + "\n"; }
std::string Listening(int port) { return "OK: Listening the Port " + std::to_string(port) + " sucessfully.\n"; }
std::string BindFailed(int port) { return "ERROR: Failed to bind Port " + std::to_string(port) + ".\n"; }

// The configuration lines of the log, in order.
std::vector<std::string> ConfigLines(const std::string& log) {
  std::vector<std::string> out;
  for (const std::string& m : LogMessages(log)) {
    if (StartsWith(m, "HistDataPath=") || StartsWith(m, "CTransBase::SetTcp:") ||
        StartsWith(m, "CTransBase::SetSerial:")) {
      out.push_back(m);
    }
  }
  return out;
}

// What the channel starts did, in order: S a serial bridge listening, G a gateway
// listening whose line did not open, D a data server listening without a catalogue
// (these units have no databases).
std::string StartSequence(const std::string& log) {
  std::string out;
  for (const std::string& m : LogMessages(log)) {
    if (StartsWith(m, "OK: Listening the Port")) out += 'S';
    bool lineFailed = StartsWith(m, "Unable to connect") || StartsWith(m, "ERROR CModbusTrans::SerConnect");
    if (lineFailed && !out.empty() && out.back() == 'S') out.back() = 'G';
    bool noCatalogue = StartsWith(m, "[CModbusDat0::start] Error: Can not load sm items!");
    if (noCatalogue && !out.empty() && out.back() == 'S') out.back() = 'D';
  }
  return out;
}

bool LogHas(const Daemon& d, const std::string& message) {
  for (const std::string& m : LogMessages(d.Log())) {
    if (m == message) return true;
  }
  return false;
}

bool LogHasErrorAbout(const Daemon& d, const std::string& word) {
  for (const std::string& m : LogMessages(d.Log())) {
    if (StartsWith(m, "ERROR") && m.find(word) != std::string::npos) return true;
  }
  return false;
}

// The channel count the daemon logged, once its line is complete; -1 when none came.
int LoggedSize(const Daemon& d) {
  static const std::string kHead = "main: size=";
  int size = -1;
  WaitUntil(
      [&] {
        for (const std::string& m : LogMessages(d.Log())) {
          if (StartsWith(m, kHead) && m.size() >= kHead.size() + 3 && m.compare(m.size() - 2, 2, "\r\n") == 0) {
            size = std::stoi(m.substr(kHead.size()));
            return true;
          }
        }
        return false;
      },
      kDeadline);
  return size;
}

// The local addresses on which something listens on TCP `port`, as dotted text.
std::vector<std::string> ListeningAddresses(int port) {
  std::vector<std::string> out;
  FILE* f = fopen("/proc/net/tcp", "r");
  if (f == nullptr) return out;
  char line[512];
  while (fgets(line, sizeof line, f) != nullptr) {
    unsigned slot, addr, lport, raddr, rport, state;
    if (sscanf(line, " %u: %8X:%4X %8X:%4X %2X", &slot, &addr, &lport, &raddr, &rport, &state) != 6) continue;
    if (static_cast<int>(lport) != port || state != 0x0A) continue;  // 0x0A: listening
    struct in_addr a;
    a.s_addr = addr;  // the file shows the address as the host reads the network-order word
    out.push_back(inet_ntoa(a));
  }
  fclose(f);
  return out;
}

// The TCP ports on which the process itself listens: its socket descriptors matched
// against the kernel's table. Unlike a connection attempt, a listener of another
// test running at the same time cannot answer for it.
std::set<int> ListeningPortsOf(pid_t pid) {
  std::set<unsigned long> inodes;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      char target[PATH_MAX];
      ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      unsigned long inode = 0;
      if (sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
    }
    closedir(d);
  }
  std::set<int> ports;
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/net/tcp").c_str(), "r");
  if (f == nullptr) return ports;
  char line[512];
  while (fgets(line, sizeof line, f) != nullptr) {
    unsigned slot, addr, lport, raddr, rport, state;
    unsigned long inode = 0;
    if (sscanf(line, " %u: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %*u %*u %lu", &slot, &addr, &lport, &raddr,
               &rport, &state, &inode) != 7) {
      continue;
    }
    if (state == 0x0A && inodes.count(inode) > 0) ports.insert(static_cast<int>(lport));  // 0x0A: listening
  }
  fclose(f);
  return ports;
}

void Replace(std::string* text, const std::string& from, const std::string& to) {
  for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size())) {
    text->replace(at, from.size(), to);
  }
}

// ---------------------------------------------------------------------------
// Which sections become channels and how each is configured. Every case is one
// run of the daemon on one Telvor.ini, in a network of its own; only gateways and
// data servers are used, so no line opens.

struct LoadCase {
  const char* name;
  std::string ini;
  std::vector<std::string> args;
  int size;
  std::vector<std::string> config;  // "{flash}" stands for the daemon's flash root
  std::string starts;               // see StartSequence
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

// Three sections: gateway, data server, gateway.
std::string MixedFile(const std::string& dataServerExtra = "") {
  return App("3") + Section(0, Gateway(2001)) + Section(1, DataServer(2002, dataServerExtra)) +
         Section(2, Gateway(2003));
}
std::string GatewayFile() {
  return App("3") + Section(0, Gateway(2001)) + Section(1, Gateway(2002)) + Section(2, Gateway(2003));
}

std::vector<LoadCase> LoadCases() {
  const std::string lo = "127.0.0.1";
  const std::string one = App("1");
  return {
      // Port: only values above 1024 make a channel; the channel keeps the low 16
      // bits and raises what is left at or below 1024 to 1025.
      {"Port1024IsSkipped", one + Section(0, Gateway(1024)), {}, 0, {}, ""},
      {"Port1025IsCreated", one + Section(0, Gateway(1025)), {}, 1, {Tcp(lo, 1025), GwSer()}, "G"},
      {"Port65536ListensOn1025", one + Section(0, Gateway(65536)), {}, 1, {Tcp(lo, 1025), GwSer()}, "G"},
      {"Port70000KeepsLow16Bits", one + Section(0, Gateway(70000)), {}, 1, {Tcp(lo, 4464), GwSer()}, "G"},
      {"PortMissingIsSkipped", one + Section(0, "type=ModbusNet\ndevice=/dev/ttyX0\n"), {}, 0, {}, ""},
      {"PortNegativeIsSkipped", one + Section(0, "type=ModbusNet\nport=-1\ndevice=/dev/ttyX0\n"), {}, 0, {}, ""},
      // Past the range of an int (and of the unit's 32-bit long) the number reads as
      // the largest int, whose low 16 bits are 65535, on every machine.
      {"PortBeyondIntSaturates",
       one + Section(0, "type=ModbusNet\nip=127.0.0.1\nport=99999999999\ndevice=/dev/ttyX0\n"), {}, 1,
       {Tcp(lo, 65535), GwSer()}, "G"},
      {"PortJustBeyondUnsigned32BitsSaturates",
       one + Section(0, "type=ModbusNet\nip=127.0.0.1\nport=4294968321\ndevice=/dev/ttyX0\n"), {}, 1,
       {Tcp(lo, 65535), GwSer()}, "G"},
      {"PortBeyondLongIsNoCrash",
       one + Section(0, "type=ModbusNet\nip=127.0.0.1\nport=99999999999999999999999\ndevice=/dev/ttyX0\n"), {}, 1,
       // The reading saturates at the largest long, whose low 16 bits are 65535.
       {Tcp(lo, 65535), GwSer()}, "G"},
      {"PortInHex", one + Section(0, "type=ModbusNet\nip=127.0.0.1\nport=0x7D1\ndevice=/dev/ttyX0\n"), {}, 1,
       {Tcp(lo, 2001), GwSer()}, "G"},
      {"PortInHexUpperX", one + Section(0, "type=ModbusNet\nip=127.0.0.1\nport=0X7d1\ndevice=/dev/ttyX0\n"), {}, 1,
       {Tcp(lo, 2001), GwSer()}, "G"},
      {"PortWithTrailingGarbageIsSkipped",
       one + Section(0, "type=ModbusNet\nip=127.0.0.1\nport=2001abc\ndevice=/dev/ttyX0\n"), {}, 0, {}, ""},

      // Device: an empty or missing device skips every type.
      {"DeviceEmptyIsSkipped", one + Section(0, "type=ModbusNet\nport=2001\ndevice=\n"), {}, 0, {}, ""},
      {"DeviceMissingIsSkipped", one + Section(0, "type=ModbusNet\nport=2001\n"), {}, 0, {}, ""},
      {"DataServerWithoutDeviceIsSkipped", one + Section(0, "type=ModbusDat0\nport=2001\n"), {}, 0, {}, ""},

      // Address: none given means all local addresses.
      {"IpMissingMeansAllAddresses", one + Section(0, "type=ModbusNet\nport=2001\ndevice=/dev/ttyX0\n"), {}, 1,
       {Tcp("0.0.0.0", 2001), GwSer()}, "G"},
      {"IpEmptyMeansAllAddresses", one + Section(0, "type=ModbusNet\nip=\nport=2001\ndevice=/dev/ttyX0\n"), {}, 1,
       {Tcp("0.0.0.0", 2001), GwSer()}, "G"},

      // Serial line settings: defaults, given values, and the parity's first character.
      {"LineSettingsGiven", one + Section(0, Gateway(2001, "baud=19200\nparity=E\ndatabit=7\nstopbit=2\n")), {}, 1,
       {Tcp(lo, 2001), GwSer(19200, 'E', 7, 2)}, "G"},
      {"ParityOddWord", one + Section(0, Gateway(2001, "parity=Odd\n")), {}, 1, {Tcp(lo, 2001), GwSer(9600, 'O')},
       "G"},
      {"ParityLowerCaseN", one + Section(0, Gateway(2001, "parity=n\n")), {}, 1, {Tcp(lo, 2001), GwSer(9600, 'n')},
       "G"},
      {"ParityLowerCaseEven", one + Section(0, Gateway(2001, "parity=even\n")), {}, 1,
       {Tcp(lo, 2001), GwSer(9600, 'e')}, "G"},
      {"LineNumbersWithGarbageGiveDefaults",
       one + Section(0, Gateway(2001, "baud=abc\ndatabit=7bits\nstopbit=2 2\n")), {}, 1, {Tcp(lo, 2001), GwSer()},
       "G"},
      {"LineNumbersInHex", one + Section(0, Gateway(2001, "baud=0x4B00\ndatabit=0x7\nstopbit=0X2\n")), {}, 1,
       {Tcp(lo, 2001), GwSer(19200, 'N', 7, 2)}, "G"},

      // Names of sections and keys ignore case; type texts do not.
      {"NamesIgnoreCase",
       "[app]\nCOUNT=1\n[t0]\nTYPE=ModbusNet\nIp=127.0.0.1\nPort=2001\nDEVICE=/dev/ttyX0\nBaud=19200\nPARITY=E\n", {},
       1, {Tcp(lo, 2001), GwSer(19200, 'E')}, "G"},
      {"TypeLowerCaseSerialBridgeIsNothing",
       one + Section(0, "type=serianet\nip=127.0.0.1\nport=2001\ndevice=/dev/ttyX0\n"), {}, 0, {}, ""},
      {"TypeLowerCaseGatewayIsNothing",
       one + Section(0, "type=modbusnet\nip=127.0.0.1\nport=2001\ndevice=/dev/ttyX0\n"), {}, 0, {}, ""},
      {"TypeUpperCaseDataServerIsNothing",
       one + Section(0, "type=MODBUSDAT0\nip=127.0.0.1\nport=2001\ndevice=/dev/ttyX0\n"), {}, 0, {}, ""},
      {"TypeUnknownIsNothing", one + Section(0, "type=Serial\nip=127.0.0.1\nport=2001\ndevice=/dev/ttyX0\n"), {}, 0,
       {}, ""},
      {"TypeMissingIsNothing", one + Section(0, "ip=127.0.0.1\nport=2001\ndevice=/dev/ttyX0\n"), {}, 0, {}, ""},

      // The count decides which sections are read.
      {"CountMissing", "[App]\n" + Section(0, Gateway(2001)), {}, 0, {}, ""},
      {"CountNegative", App("-5") + Section(0, Gateway(2001)), {}, 0, {}, ""},
      {"CountWithTrailingGarbage", App("2x") + Section(0, Gateway(2001)) + Section(1, Gateway(2002)), {}, 0, {}, ""},
      {"CountInHex", App("0x2") + Section(0, Gateway(2001)) + Section(1, Gateway(2002)), {}, 2,
       {Tcp(lo, 2001), GwSer(), Tcp(lo, 2002), GwSer()}, "GG"},
      {"SectionsBeyondCountAreIgnored", App("1") + Section(0, Gateway(2001)) + Section(1, Gateway(2002)), {}, 1,
       {Tcp(lo, 2001), GwSer()}, "G"},
      {"MissingAndInvalidSectionsAreSkipped",
       App("4") + Section(0, Gateway(2001)) + Section(1, Gateway(1000)) + Section(3, Gateway(2004)), {}, 2,
       {Tcp(lo, 2001), GwSer(), Tcp(lo, 2004), GwSer()}, "GG"},
      // Channel numbers are 16 bits: a larger count reads every number once and ends.
      {"Count65535", App("65535") + Section(0, Gateway(2001)), {}, 1, {Tcp(lo, 2001), GwSer()}, "G"},
      {"Count65536", App("65536") + Section(0, Gateway(2001)), {}, 1, {Tcp(lo, 2001), GwSer()}, "G"},
      {"CountBeyondInt", App("99999999999") + Section(0, Gateway(2001)), {}, 1, {Tcp(lo, 2001), GwSer()}, "G"},
      {"CountBeyondLong", App("99999999999999999999999") + Section(0, Gateway(2001)), {}, 1,
       {Tcp(lo, 2001), GwSer()}, "G"},

      // A data server: history path first, no serial settings.
      {"DataServerDefaultHistoryPath", one + Section(0, DataServer(2001)), {}, 1,
       {Hist("{flash}/dbData.db3"), Tcp(lo, 2001)}, "D"},
      {"DataServerHistoryPathGiven", one + Section(0, DataServer(2001, "DBDATA=/data/hist.db3\n")), {}, 1,
       {Hist("/data/hist.db3"), Tcp(lo, 2001)}, "D"},
      // All-channels filter: every data server stays, every other channel goes,
      // also when they alternate.
      {"FilterKeepsEveryDataServer",
       App("4") + Section(0, Gateway(2001)) + Section(1, DataServer(2002)) + Section(2, Gateway(2003)) +
           Section(3, DataServer(2004)),
       {}, 2,
       {Tcp(lo, 2001), GwSer(), Hist("{flash}/dbData.db3"), Tcp(lo, 2002), Tcp(lo, 2003), GwSer(),
        Hist("{flash}/dbData.db3"), Tcp(lo, 2004)},
       "DD"},

      // Single-channel mode.
      {"ArgumentRefusedBesideDataServer", MixedFile(), {"0"}, 0, {}, ""},
      {"ArgumentTwoRefusedBesideDataServer", MixedFile(), {"2"}, 0, {}, ""},
      {"ArgumentRefusedBesideInvalidDataServer", MixedFile("device=\n"), {"0"}, 0, {}, ""},
      {"ArgumentSelectsTheDataServer", MixedFile(), {"1"}, 1, {Hist("{flash}/dbData.db3"), Tcp(lo, 2002)}, "D"},
      {"ArgumentSelectsOneChannel", GatewayFile(), {"1"}, 1, {Tcp(lo, 2002), GwSer()}, "G"},
      {"ArgumentKeepsLow16Bits", GatewayFile(), {"65537"}, 1, {Tcp(lo, 2002), GwSer()}, "G"},
      // Past the range of an int the number reads as the largest int (as on the
      // unit), whose low 16 bits mean every channel.
      {"ArgumentBeyondIntMeansAll", GatewayFile(), {"99999999999"}, 3,
       {Tcp(lo, 2001), GwSer(), Tcp(lo, 2002), GwSer(), Tcp(lo, 2003), GwSer()}, "GGG"},
      {"FurtherArgumentsAreIgnored", GatewayFile(), {"2", "0"}, 1, {Tcp(lo, 2003), GwSer()}, "G"},
      {"ArgumentNotBelowCountLoadsNothing", GatewayFile(), {"5"}, 0, {}, ""},
      {"ArgumentEqualToCountLoadsNothing", GatewayFile(), {"3"}, 0, {}, ""},
      {"ArgumentOfInvalidSectionLoadsNothing", App("2") + Section(0, Gateway(2001)) + Section(1, Gateway(80)), {"1"},
       0, {}, ""},
  };
}

class ChannelLoading : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ChannelLoading, LoadsAndConfiguresChannels) {
  const LoadCase& c = GetParam();
  TempDir dir;
  WriteFile(dir / "Telvor.ini", c.ini);
  Daemon d(dir.path(), c.args, {}, EnterPrivateNetwork);

  ASSERT_EQ(LoggedSize(d), c.size) << d.Log() << d.Ending();
  if (c.size == 0) {
    EXPECT_EQ(d.Wait(kDeadline), 0);
  } else {
    ASSERT_TRUE(d.WaitForLog(kStartEnd, kDeadline)) << d.Log();
    EXPECT_TRUE(d.Running()) << "with a channel the daemon keeps running";
  }
  std::vector<std::string> expected = c.config;
  for (std::string& line : expected) Replace(&line, "{flash}", d.flashRoot());
  EXPECT_EQ(ConfigLines(d.Log()), expected);
  EXPECT_EQ(StartSequence(d.Log()), c.starts);
  EXPECT_NO_SANITIZER_REPORT(d);
}

INSTANTIATE_TEST_SUITE_P(Sections, ChannelLoading, ::testing::ValuesIn(LoadCases()),
                         [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// All-channels mode with real serial bridges: no argument, -1 and 65535.

class AllChannels : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(AllChannels, LoadsConfiguresAndStartsEveryChannelInOrder) {
  TempDir dir;
  Pty a, b;
  std::vector<int> p = FreePorts(3);
  WriteFile(dir / "Telvor.ini", App("3") + Section(0, Bridge(p[0], a.slavePath())) + Section(1, Gateway(p[1])) +
                                    Section(2, Bridge(p[2], b.slavePath(), "baud=19200\n")));
  Daemon d(dir.path(), GetParam());

  ASSERT_EQ(LoggedSize(d), 3) << d.Log();
  ASSERT_TRUE(d.WaitForLog(kStartEnd, kDeadline)) << d.Log();
  const std::string lo = "127.0.0.1";
  EXPECT_EQ(ConfigLines(d.Log()), (std::vector<std::string>{Tcp(lo, p[0]), Ser(a.slavePath(), 9600, 'N', 8, 1),
                                                            Tcp(lo, p[1]), GwSer(), Tcp(lo, p[2]),
                                                            Ser(b.slavePath(), 19200, 'N', 8, 1)}));
  EXPECT_EQ(StartSequence(d.Log()), "SGS");
  std::vector<std::string> listening;
  for (const std::string& m : LogMessages(d.Log())) {
    if (StartsWith(m, "OK: Listening")) listening.push_back(m);
  }
  EXPECT_EQ(listening, (std::vector<std::string>{Listening(p[0]), Listening(p[1]), Listening(p[2])}));

  // Both bridges serve.
  TcpClient c0, c2;
  ASSERT_TRUE(c0.Connect(p[0]));
  ASSERT_TRUE(c2.Connect(p[2]));
  EXPECT_TRUE(WaitUntil([&] { return d.CountInLog("OK: Server has got connect from 127.0.0.1.") == 2; }, kDeadline))
      << d.Log();
  EXPECT_TRUE(d.Running());
  EXPECT_NO_SANITIZER_REPORT(d);
}

INSTANTIATE_TEST_SUITE_P(Arguments, AllChannels,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"-1"},
                                           std::vector<std::string>{"65535"}),
                         [](const ::testing::TestParamInfo<std::vector<std::string>>& info) {
                           if (info.param.empty()) return std::string("NoArgument");
                           return info.param[0] == "-1" ? std::string("MinusOne") : std::string("Arg65535");
                         });

// ---------------------------------------------------------------------------
// The data-server filter with a real serial bridge beside the data server.

TEST(DataServerFilter, WorkingDataServerDropsTheSerialBridge) {
  TempDir dir;
  Pty a;
  std::vector<int> p = FreePorts(2);
  WriteFile(dir / "Telvor.ini",
            App("2") + Section(0, Bridge(p[0], a.slavePath())) + Section(1, DataServer(p[1])));
  Daemon d(dir.path(), {}, {}, EnterPrivateQueues);

  ASSERT_EQ(LoggedSize(d), 1) << d.Log() << d.Ending();
  ASSERT_TRUE(d.WaitForLog(kStartEnd, kDeadline)) << d.Log();
  EXPECT_EQ(StartSequence(d.Log()), "D") << d.Log();
  EXPECT_FALSE(DescriptorsOn(a.slavePath(), d.pid()) > 0) << "the dropped bridge opened its device";
  EXPECT_EQ(std::set<int>{p[1]}, ListeningPortsOf(d.pid())) << "only the data server listens";
  EXPECT_TRUE(d.Running());
  EXPECT_NO_SANITIZER_REPORT(d);
}

TEST(DataServerFilter, DataServerWithoutDeviceLeavesTheSerialBridge) {
  TempDir dir;
  Pty a;
  std::vector<int> p = FreePorts(2);
  WriteFile(dir / "Telvor.ini", App("2") + Section(0, Bridge(p[0], a.slavePath())) +
                                    Section(1, "type=ModbusDat0\nip=127.0.0.1\nport=" + std::to_string(p[1]) +
                                                   "\ndevice=\n"));
  Daemon d(dir.path());

  ASSERT_EQ(LoggedSize(d), 1) << d.Log();
  ASSERT_TRUE(d.WaitForLog(kStartEnd, kDeadline)) << d.Log();
  EXPECT_EQ(StartSequence(d.Log()), "S") << d.Log();
  EXPECT_EQ(d.CountInLog("HistDataPath="), 0);
  EXPECT_TRUE(LogHas(d, Listening(p[0])));
  TcpClient c;
  ASSERT_TRUE(c.Connect(p[0]));
  EXPECT_TRUE(d.WaitForLog("OK: Server has got connect from 127.0.0.1.", kDeadline)) << d.Log();
  EXPECT_TRUE(d.Running());
  EXPECT_NO_SANITIZER_REPORT(d);
}

// ---------------------------------------------------------------------------
// Line settings as they reach a real serial port. A pseudo-terminal keeps the
// speed, CSTOPB, PARODD and INPCK (it clears PARENB and forces CS8), which is
// enough to see defaults, parity and stop bits arrive.

TEST(LineSettings, ReachTheSerialPort) {
  struct PortCase {
    const char* name;
    std::string extra;
    speed_t speed;
    bool twoStopBits;
    bool parityChecked;
    bool odd;
  };
  const std::vector<PortCase> cases = {
      {"defaults", "", B9600, false, false, false},
      {"even, two stop bits", "baud=19200\nparity=E\nstopbit=2\n", B19200, true, true, false},
      {"empty parity is odd, absurd baud runs at 9600", "parity=\nbaud=99999999999\n", B9600, false, true, true},
      {"lower-case n is odd", "parity=n\nbaud=115200\nstopbit=0x1\n", B115200, false, true, true},
      {"odd word, unknown stop bits give two", "parity=Odd\nbaud=4800\nstopbit=3\n", B4800, true, true, true},
  };
  TempDir dir;
  std::vector<std::unique_ptr<Pty>> ptys;
  std::vector<int> ports = FreePorts(cases.size());
  std::string ini = App(std::to_string(cases.size()));
  for (size_t i = 0; i < cases.size(); ++i) {
    ptys.emplace_back(new Pty());
    ini += Section(static_cast<int>(i), Bridge(ports[i], ptys[i]->slavePath(), cases[i].extra));
  }
  WriteFile(dir / "Telvor.ini", ini);
  Daemon d(dir.path());

  ASSERT_EQ(LoggedSize(d), static_cast<int>(cases.size())) << d.Log();
  ASSERT_TRUE(d.WaitForLog(kStartEnd, kDeadline)) << d.Log();
  ASSERT_EQ(StartSequence(d.Log()), std::string(cases.size(), 'S')) << d.Log();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    struct termios tio;
    ASSERT_EQ(tcgetattr(ptys[i]->slave(), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), cases[i].speed);
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, cases[i].twoStopBits);
    EXPECT_EQ((tio.c_iflag & INPCK) != 0, cases[i].parityChecked);
    EXPECT_EQ((tio.c_cflag & PARODD) != 0, cases[i].odd);
  }
  EXPECT_NO_SANITIZER_REPORT(d);
}

// ---------------------------------------------------------------------------
// No channel: size 0 and exit status 0, whatever state the settings file is in.

TEST(NoChannel, ExitsWithStatusZero) {
  struct FileCase {
    const char* name;
    enum { kMissing, kDirectory, kText } kind;
    std::string text;
  };
  static const char kJunk[] = "\0\xff\xfe[App\ncount=\x01\0=\n[T0\n\x80\x81";
  const std::vector<FileCase> cases = {
      {"missing file", FileCase::kMissing, ""},
      {"directory named Telvor.ini", FileCase::kDirectory, ""},
      {"empty file", FileCase::kText, ""},
      {"count zero", FileCase::kText, App("0") + Section(0, Gateway(2001))},
      {"binary junk", FileCase::kText, std::string(kJunk, sizeof kJunk - 1)},
      {"sections without [App]", FileCase::kText, Section(0, Gateway(2001))},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.kind == FileCase::kDirectory) {
      ASSERT_EQ(mkdir((dir / "Telvor.ini").c_str(), 0755), 0);
    } else if (c.kind == FileCase::kText) {
      WriteFile(dir / "Telvor.ini", c.text);
    }
    Daemon d(dir.path());
    EXPECT_EQ(d.Wait(kDeadline), 0);
    EXPECT_EQ(LoggedSize(d), 0) << d.Log();
    EXPECT_EQ(ConfigLines(d.Log()), std::vector<std::string>{});
    EXPECT_EQ(d.CountInLog("CAppDummy::start"), 0);
    EXPECT_NO_SANITIZER_REPORT(d);
  }
}

// ---------------------------------------------------------------------------
// The trace log starts afresh with every run; its backup is left alone.

TEST(TraceLog, EveryRunStartsAFreshLog) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "flash").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "flash/tmp").c_str(), 0755), 0);
  const std::string log = dir / "flash/tmp/zqtelvor.log.ini";
  const std::string junk = "41=[RtLog][2001-02-03 04:05:06] left from the run before\nJUNK-JUNK";
  const std::string backup = "7=[RtLog][2001-02-03 04:05:06] an old backup\n";
  WriteFile(log, junk);
  WriteFile(log + ".bak", backup);
  WriteFile(dir / "Telvor.ini", App("0"));

  Daemon d(dir.path());
  ASSERT_EQ(d.Wait(kDeadline), 0);
  ASSERT_EQ(d.logPath(), log);
  std::string text = d.Log();
  EXPECT_EQ(text.find("JUNK"), std::string::npos) << text;
  EXPECT_EQ(text.find("left from the run before"), std::string::npos) << text;
  std::vector<LogEntry> entries = ParseLog(text);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(text.compare(0, 2, "0="), 0) << text;
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].number, static_cast<long>(i));
  EXPECT_EQ(entries.back().message, "main: size=0\r\n");
  EXPECT_EQ(ReadFile(log + ".bak"), backup);
  EXPECT_NO_SANITIZER_REPORT(d);
}

// A directory left where the log belongs is cleared away too, or the unit would
// never log again.
TEST(TraceLog, DirectoryAtTheLogPathIsCleared) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "flash").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "flash/tmp").c_str(), 0755), 0);
  const std::string log = dir / "flash/tmp/zqtelvor.log.ini";
  ASSERT_EQ(mkdir(log.c_str(), 0755), 0);
  WriteFile(log + "/inside", "x");
  WriteFile(dir / "Telvor.ini", App("0"));

  Daemon d(dir.path());
  ASSERT_EQ(d.Wait(kDeadline), 0);
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the log path is still a directory";
  EXPECT_NE(d.Log().find("] main: size=0\r\n"), std::string::npos) << "no trace log was written";
  EXPECT_NO_SANITIZER_REPORT(d);
}

// ---------------------------------------------------------------------------
// Settings text too long for the channel is refused, never cut or widened.

// An address the channel cannot use ends the process with 255 through the bind
// failure, and nothing listens on the port meanwhile, above all not on every local
// address: an address of 40 characters (refused when configured), a text that is
// no address, and a well-formed address this machine does not have.
TEST(BadAddress, EndsTheProcessAndNothingIsBound) {
  const std::vector<std::string> addresses = {"127.0.0.1" + std::string(31, '1'), "no-such-address", "192.0.2.1"};
  ASSERT_EQ(addresses[0].size(), 40u);
  for (const std::string& ip : addresses) {
    SCOPED_TRACE("ip=" + ip);
    TempDir dir;
    Pty a;
    int port = FreePorts(1)[0];
    WriteFile(dir / "Telvor.ini", App("1") + Section(0, "type=SeriaNet\nip=" + ip + "\nport=" +
                                                         std::to_string(port) + "\ndevice=" + a.slavePath() + "\n"));
    Daemon d(dir.path());

    // Either the process ends or its channel reports a bind.
    ASSERT_TRUE(WaitUntil([&] { return !d.Running() || d.CountInLog("OK: Bind the Port") > 0; }, kDeadline));
    std::vector<std::string> bound = ListeningAddresses(port);
    for (const std::string& addr : bound) EXPECT_NE(addr, "0.0.0.0") << "listens on every local address";
    EXPECT_EQ(LogHasErrorAbout(d, "SetTcp"), ip.size() > 31) << d.Log();
    EXPECT_EQ(d.CountInLog("OK: Bind the Port"), 0) << "bound to " << ::testing::PrintToString(bound) << "\n"
                                                    << d.Log();
    if (d.Running()) {
      ADD_FAILURE() << "the daemon runs on with a channel that listens on no usable address";
    } else {
      EXPECT_EQ(d.Wait(kDeadline), 255);
      EXPECT_TRUE(LogHas(d, BindFailed(port))) << d.Log();
      EXPECT_NE(d.Stdout().find(BindFailed(port)), std::string::npos) << d.Stdout();
    }
    EXPECT_NO_SANITIZER_REPORT(d);
  }
}

// A device path is kept whole up to 63 characters and refused beyond. The paths
// here name the pseudo-terminal in their first 63 characters (extra slashes pad
// them), so a path cut to fit would open the wrong device.
TEST(OverlongText, DevicePathIsKeptWholeOrRefused) {
  struct DeviceCase {
    size_t length;
    bool opens;
  };
  for (const DeviceCase& c : {DeviceCase{63, true}, DeviceCase{64, false}, DeviceCase{100, false}}) {
    SCOPED_TRACE("device path of " + std::to_string(c.length) + " characters");
    TempDir dir;
    Pty a;
    int port = FreePorts(1)[0];
    const std::string slave = a.slavePath();  // "/dev/pts/N"
    ASSERT_EQ(slave.compare(0, 5, "/dev/"), 0);
    std::string device = "/dev/" + std::string(63 - slave.size(), '/') + slave.substr(5);
    ASSERT_EQ(device.size(), 63u);
    device += std::string(c.length - 63, 'x');
    WriteFile(dir / "Telvor.ini", App("1") + Section(0, Bridge(port, device)));
    Daemon d(dir.path());

    ASSERT_EQ(LoggedSize(d), 1) << d.Log();
    ASSERT_TRUE(d.WaitForLog(kStartEnd, kDeadline)) << d.Log();
    EXPECT_TRUE(d.Running()) << "the daemon ended";
    EXPECT_EQ(DescriptorsOn(slave, d.pid()) > 0, c.opens) << d.Log();
    EXPECT_EQ(LogHasErrorAbout(d, "SetSerial"), !c.opens) << d.Log();
    EXPECT_EQ(LogHasErrorAbout(d, "open the device"), !c.opens) << d.Log();
    EXPECT_NO_SANITIZER_REPORT(d);
  }
}

// ---------------------------------------------------------------------------
// A listening port that is taken ends the whole process with status 255, also
// when a channel started before it already runs its worker.

TEST(PortTaken, EndsTheProcessWithStatus255) {
  for (bool afterRunningChannel : {false, true}) {
    SCOPED_TRACE(afterRunningChannel ? "second channel, after a running one" : "only channel");
    TempDir dir;
    Pty a, b;
    std::vector<int> p = FreePorts(2);
    HeldPort taken(p[1]);
    ASSERT_EQ(p[1], taken.port());
    std::string ini = afterRunningChannel
                          ? App("2") + Section(0, Bridge(p[0], a.slavePath())) + Section(1, Bridge(p[1], b.slavePath()))
                          : App("1") + Section(0, Bridge(p[1], b.slavePath()));
    WriteFile(dir / "Telvor.ini", ini);
    Daemon d(dir.path());

    EXPECT_EQ(d.Wait(kDeadline), 255) << d.Log();
    EXPECT_NE(d.Stdout().find(BindFailed(p[1])), std::string::npos) << d.Stdout();
    EXPECT_TRUE(LogHas(d, BindFailed(p[1]))) << d.Log();
    EXPECT_EQ(LogHas(d, Listening(p[0])), afterRunningChannel) << d.Log();
    EXPECT_NO_SANITIZER_REPORT(d);
  }
}

}  // namespace
}  // namespace testsupport
