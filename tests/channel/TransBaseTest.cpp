// The channel base in-process: the settings operations and their log lines, the
// refusal of texts that do not fit (an address that names none ends the process),
// and the end of the process when the listening port cannot be bound. (The serial
// line's settings: SerialPortTest; the running server: ServedChannelTest.)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/ChannelProbe.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/HeldPort.h"
#include "tests/support/Ports.h"
#include "tests/support/Pty.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Checks the settings calls by what a ProbeChannel holds afterwards and by the log line each call
// leaves. Binding is tried in a forked child, because a failed bind ends the process that attempts
// it. There ReportBinding turns the address found on the listening socket into an exit code, and
// RunInChild hands that code and the caught output back to the parent for comparison. The child's
// log messages are looked up from the parent too, through the fixture's log. Settings have to be
// made before TcpConnect, SerConnect or Connect, which work from what was stored.
std::string SetTcpLine(const std::string& ip, int port) {
  return "CTransBase::SetTcp: ip=" + ip + ", port=" + std::to_string(port) + "\n";
}

// What a child process did; status is its exit code, -1 when a signal ended it,
// -2 when it had to be killed at the deadline.
struct ChildResult {
  // The initial -2 also remains when fork fails, so that case never looks like an exit code.
  int status = -2;
  std::string out;
  std::string err;
};

// Runs body in a forked child with standard output and error caught in files of
// dir; the child ends with what body returns unless body ends the process itself.
ChildResult RunInChild(const TempDir& dir, const std::function<int()>& body) {
  // The counter gives each child its own pair of files, so the cases of one test can share a
  // directory without overwriting each other's output.
  static int serial = 0;
  ++serial;
  std::string outPath = dir / ("child" + std::to_string(serial) + ".out");
  std::string errPath = dir / ("child" + std::to_string(serial) + ".err");
  // Output still buffered at the fork would be copied into the child and then flushed into its
  // caught output, where tests compare the text exactly.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed: " << strerror(errno);
    return ChildResult();
  }
  if (pid == 0) {
    int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // 120 differs from the codes ReportBinding returns and from the 255 of a failed bind, so a
    // set-up failure is not taken for a result.
    if (o < 0 || e < 0) _exit(120);
    dup2(o, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    int code = body();
    // _exit skips the flushing of stdio buffers, and standard output is now a file, so text
    // printed by body would be lost without this call. _exit itself keeps the child from running
    // the exit handlers inherited from the test program.
    fflush(nullptr);
    _exit(code);
  }
  ChildResult r;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended, which also
  // reaps it. The poll gives up after 10 s.
  bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000ms);
  if (!ended) {
    kill(pid, SIGKILL);
    // The killed child still has to be reaped; its signal status is then replaced by -2 to tell a
    // time-out from a crash.
    waitpid(pid, &status, 0);
    r.status = -2;
  } else {
    // Only the low eight bits of an exit code survive, so a process that calls exit(-1) shows up
    // here as 255.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  r.out = ReadFile(outPath);
  r.err = ReadFile(errPath);
  return r;
}

// Exit codes of a child that reports where TcpConnect left the listening socket.
constexpr int kBoundLoopback = 20;
constexpr int kBoundAny = 21;
// Also stands for a wrong port or a failed getsockname, so the two codes above imply that the port
// was right.
constexpr int kBoundOther = 22;
// TcpConnect came back without a usable listening socket, as opposed to ending the process.
constexpr int kNotListening = 23;

// Asks the system where the socket is bound instead of trusting the channel's stored text, so a
// text that was converted wrongly shows up.
int ReportBinding(ProbeChannel& channel, int port) {
  if (channel.TcpConnect() != 0 || channel.serverFd() < 0) return kNotListening;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  socklen_t len = sizeof addr;
  if (getsockname(channel.serverFd(), reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) return kBoundOther;
  if (ntohs(addr.sin_port) != port) return kBoundOther;
  if (addr.sin_addr.s_addr == htonl(INADDR_ANY)) return kBoundAny;
  if (addr.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) return kBoundLoopback;
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  // This line lands in the child's caught output, which the parent prints when the exit code is
  // not the expected one.
  printf("listening on %s:%d\n", text, port);
  return kBoundOther;
}

// ---------------------------------------------------------------- settings

TEST_F(TransBaseTest, SetTcpStoresTheAddressAndAPortAbove1024) {
  // A port is first reduced to 16 bits, then anything up to 1024 becomes 1025. So 70000 gives
  // 70000 - 65536 = 4464, while 65536 gives 0 and therefore 1025. A null address is stored as
  // 0.0.0.0.
  struct Case {
    const char* ip;
    int port;
    const char* wantIp;
    int wantPort;
  };
  const Case cases[] = {
      {nullptr, 30200, "0.0.0.0", 30200}, {"127.0.0.1", 0, "127.0.0.1", 1025},
      {"127.0.0.1", 80, "127.0.0.1", 1025}, {"127.0.0.1", 1024, "127.0.0.1", 1025},
      {"127.0.0.1", 1025, "127.0.0.1", 1025}, {"127.0.0.1", 65535, "127.0.0.1", 65535},
      {"127.0.0.1", 70000, "127.0.0.1", 4464}, {"127.0.0.1", 65536, "127.0.0.1", 1025},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ip ? c.ip : "(null)") + " port " + std::to_string(c.port));
    ProbeChannel ch;
    EXPECT_EQ(0, ch.SetTcp(c.ip, c.port));
    ASSERT_NE(nullptr, ch.ip());
    EXPECT_STREQ(c.wantIp, ch.ip());
    EXPECT_EQ(c.wantPort, ch.port());
    // The log line carries the stored values and not the arguments: a port of 80 is logged as
    // 1025.
    EXPECT_EQ(SetTcpLine(c.wantIp, c.wantPort), LastMessage());
  }
}

// EXPECT_EQ on the two char pointers compares the addresses, EXPECT_STREQ the text. The second
// address is shorter on purpose: copied over the first without its terminator, it would read
// 10.0.0.1100.200.
TEST_F(TransBaseTest, SecondSetTcpReusesTheAddressBufferAndReplacesTheWholeText) {
  ProbeChannel ch;
  ASSERT_EQ(0, ch.SetTcp("192.168.100.200", 30001));
  const char* first = ch.ip();
  ASSERT_EQ(0, ch.SetTcp("10.0.0.1", 30002));
  EXPECT_EQ(first, ch.ip()) << "a new buffer was allocated";
  EXPECT_STREQ("10.0.0.1", ch.ip());
  EXPECT_EQ(30002, ch.port());
  ASSERT_EQ(0, ch.SetTcp(nullptr, 30003));
  EXPECT_EQ(first, ch.ip());
  EXPECT_STREQ("0.0.0.0", ch.ip());
  EXPECT_EQ(SetTcpLine("0.0.0.0", 30003), LastMessage());
}

// Unlike SetTcp, which adjusts the port, SetSerial stores odd values as they come, and the log
// line repeats them.
TEST_F(TransBaseTest, SetSerialStoresTheSettingsUnchangedAndANullDeviceKeepsTheOld) {
  ProbeChannel ch;
  // Unusual values are kept as given; only the port set-up maps them.
  EXPECT_EQ(0, ch.SetSerial("/dev/ttyS1", 14400, 'x', 9, 0));
  ASSERT_NE(nullptr, ch.device());
  EXPECT_STREQ("/dev/ttyS1", ch.device());
  EXPECT_EQ(14400, ch.baud());
  EXPECT_EQ('x', ch.parity());
  EXPECT_EQ(9, ch.dataBits());
  EXPECT_EQ(0, ch.stopBits());
  EXPECT_EQ("CTransBase::SetSerial: dev=/dev/ttyS1,14400,x,9,0\n", LastMessage());

  EXPECT_EQ(0, ch.SetSerial("/dev/ttyUSB0", 115200, 'E', 7, 2));
  EXPECT_STREQ("/dev/ttyUSB0", ch.device());
  EXPECT_EQ(115200, ch.baud());
  EXPECT_EQ("CTransBase::SetSerial: dev=/dev/ttyUSB0,115200,E,7,2\n", LastMessage());

  EXPECT_EQ(0, ch.SetSerial("/d", 300, 'O', 5, 1));
  EXPECT_STREQ("/d", ch.device()) << "the shorter path must replace the longer one whole";

  // Null spares only the path; the other four settings are replaced, and the log line shows the
  // old path beside the new values.
  EXPECT_EQ(0, ch.SetSerial(nullptr, 1200, 'N', 6, 1));
  ASSERT_NE(nullptr, ch.device());
  EXPECT_STREQ("/d", ch.device());
  EXPECT_EQ(1200, ch.baud());
  EXPECT_EQ('N', ch.parity());
  EXPECT_EQ(6, ch.dataBits());
  EXPECT_EQ(1, ch.stopBits());
  EXPECT_EQ("CTransBase::SetSerial: dev=/d,1200,N,6,1\n", LastMessage());
}

// ---------------------------------------------------------------- refusals

TEST_F(TransBaseTest, TextsThatDoNotFitAreRefusedWholeAndTextsThatFitAreKeptWhole) {
  // The longest texts accepted are 31 characters for an address and 63 for a device path. One
  // character more is refused with -1 and one logged error.
  struct Case {
    bool address;  // else a device path
    size_t length;
    bool accepted;
  };
  const Case cases[] = {
      {true, 31, true},   {true, 32, false},   {true, 40, false},
      {false, 63, true},  {false, 64, false},  {false, 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address ? "address" : "device") + " of " + std::to_string(c.length));
    std::string text = c.address ? "127.0.0.1" : "/dev/ttyS0";
    while (text.size() < c.length) text += c.address ? ' ' : 'x';
    // This is what a copy that truncates at the limit would have kept, so it must turn up neither
    // in the channel nor in the log after a refusal.
    const std::string cut = text.substr(0, c.address ? 31 : 63);
    ProbeChannel ch;
    // Errors and log length are noted before the call, since the cases write to the same log.
    int errorsBefore = CountErrors();
    size_t logBefore = Log().size();
    int result = c.address ? ch.SetTcp(text.c_str(), 30100) : ch.SetSerial(text.c_str(), 9600, 'N', 8, 1);
    const char* stored = c.address ? ch.ip() : ch.device();
    if (c.accepted) {
      EXPECT_EQ(0, result);
      ASSERT_NE(nullptr, stored);
      EXPECT_EQ(text, stored);
      EXPECT_EQ(errorsBefore, CountErrors()) << Log();
      if (c.address) {
        EXPECT_EQ(SetTcpLine(text, 30100), LastMessage());
      }
    } else {
      EXPECT_EQ(-1, result);
      EXPECT_EQ(errorsBefore + 1, CountErrors()) << Log();
      // After a refusal a fresh channel may hold no text at all or an empty one; both count as
      // nothing kept.
      if (stored != nullptr) {
        EXPECT_STREQ("", stored) << "the refused text, or a cut piece of it, was kept";
      }
      // The search starts at logBefore because the accepted 31-character address, logged by the
      // first case, is the very text that cutting the 32-character one gives.
      EXPECT_EQ(std::string::npos, Log().find(cut, logBefore)) << "a cut piece of the text was logged as the setting";
    }
  }
}

// Configures a fresh channel in a child (a failed bind ends the process) and
// reports where TcpConnect left the listening socket.
ChildResult BindInChild(const TempDir& dir, bool nullFirst, const char* ip, int port) {
  // The channel is created inside the child, so the parent never owns the listening socket.
  // Capturing by reference is sound because RunInChild returns only after the child has ended or
  // the fork has failed.
  return RunInChild(dir, [&] {
    ProbeChannel ch;
    if (nullFirst) ch.SetTcp(nullptr, port);
    if (ip != nullptr) ch.SetTcp(ip, port);
    return ReportBinding(ch, port);
  });
}

struct AddressCase {
  const char* name;
  bool nullFirst;  // SetTcp(nullptr) before the address below
  const char* ip;  // nullptr: no further SetTcp
};

// Nine characters plus 22 blanks make 31, the longest address accepted; the next two strings reach
// 32 with 9 + 23 and 7 + 25. Cut to 31, those would still begin with a usable address.
const std::string kLoopback31 = "127.0.0.1" + std::string(22, ' ');
const std::string kLoopback32 = "127.0.0.1" + std::string(23, ' ');
const std::string kAny32 = "0.0.0.0" + std::string(25, ' ');

// The padded case shows that trailing blanks do not spoil an address that fits: it must bind
// loopback just like the bare text.
TEST_F(TransBaseTest, ListeningSocketBindsTheStoredAddress) {
  struct Case {
    AddressCase a;
    int want;
  };
  const Case cases[] = {
      {{"null address", true, nullptr}, kBoundAny},
      {{"loopback", false, "127.0.0.1"}, kBoundLoopback},
      {{"loopback padded to 31", false, kLoopback31.c_str()}, kBoundLoopback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.name);
    int port = FreePort();
    ChildResult r = BindInChild(dir_, c.a.nullFirst, c.a.ip, port);
    EXPECT_EQ(c.want, r.status) << "stdout: " << r.out << "\nlog:\n" << Log();
    EXPECT_FALSE(HasSanitizerReport(r.err)) << r.err;
  }
}

// Only the two harmful outcomes are ruled out here; the exact exit code for kAny32 is pinned down
// by the test that expects 255.
TEST_F(TransBaseTest, RefusedAddressNeverListensOnAllAddressesNorOnACutPieceOfIt) {
  const AddressCase cases[] = {
      {"loopback padded to 32", false, kLoopback32.c_str()},
      {"any padded to 32", false, kAny32.c_str()},
      {"any padded to 32 after a null address", true, kAny32.c_str()},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.name);
    int port = FreePort();
    ChildResult r = BindInChild(dir_, c.nullFirst, c.ip, port);
    EXPECT_NE(kBoundAny, r.status) << "the channel listens on all addresses";
    EXPECT_NE(kBoundLoopback, r.status) << "the channel listens on the cut address";
    EXPECT_FALSE(HasSanitizerReport(r.err)) << r.err;
  }
}

// The channel must not go on listening where no client can reach it: an address
// text that names no IPv4 address is a failed bind.
TEST_F(TransBaseTest, AddressTextThatNamesNoAddressEndsTheProcessWith255) {
  const AddressCase cases[] = {
      {"refused address", false, kAny32.c_str()},
      {"word", false, "telvor"},
      {"empty text", false, ""},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.name);
    int port = FreePort();
    ChildResult r = BindInChild(dir_, c.nullFirst, c.ip, port);
    const std::string message = "ERROR: Failed to bind Port " + std::to_string(port) + ".\n";
    // ReportBinding returns only 20 to 23, so 255 means that the process ended inside the
    // channel's own calls.
    EXPECT_EQ(255, r.status) << "stdout: " << r.out;
    // Standard output is compared whole, so the bind message must be the only thing the child
    // printed.
    EXPECT_EQ(message, r.out);
    EXPECT_EQ(1, Count(message)) << Log();
    EXPECT_FALSE(HasSanitizerReport(r.err)) << r.err;
  }
}

TEST_F(TransBaseTest, DevicePathOfSixtyFourCharactersIsNotCutToAnExistingDevice) {
  Pty pty;
  // A link of exactly 63 characters to the terminal; the 64-character path is the
  // link's path with one more character, which names nothing.
  std::string link = dir_ / "";
  // Fills the path up to 63 characters. The directory's path must be shorter than that, since the
  // subtraction is unsigned and would wrap.
  link += std::string(63 - link.size(), 'L');
  ASSERT_EQ(63u, link.size());
  ASSERT_EQ(0, symlink(pty.slavePath().c_str(), link.c_str())) << strerror(errno);
  const std::string longer = link + "L";

  {
    // The channel is fresh, so no earlier device is stored that SerConnect could open in place of
    // the refused one.
    ProbeChannel ch;
    EXPECT_EQ(-1, ch.SetSerial(longer.c_str(), 9600, 'N', 8, 1));
    EXPECT_EQ(-1, ch.SerConnect()) << "the refused path was cut and opened the 63-character link";
    EXPECT_EQ(-1, ch.serialFd());
  }
  {
    // The counterpart with the 63-character link shows that the link itself works, so the failure
    // above is due to the length alone.
    ProbeChannel ch;
    EXPECT_EQ(0, ch.SetSerial(link.c_str(), 9600, 'N', 8, 1));
    ASSERT_EQ(0, ch.SerConnect()) << Log();
    struct termios tio;
    ASSERT_EQ(0, tcgetattr(pty.slave(), &tio));
    EXPECT_EQ(2, tio.c_cc[VTIME]) << "the link's terminal was not configured";
  }
}

// ---------------------------------------------------------------- bind failure

TEST_F(TransBaseTest, PortAlreadyBoundEndsTheProcessWith255AndTheBindMessage) {
  int port = FreePort();
  // Held through a pointer so that the port stays taken until the child has ended and can then be
  // released at a chosen point.
  std::unique_ptr<HeldPort> holder(new HeldPort(port));
  ASSERT_EQ(port, holder->port()) << strerror(errno);

  Pty pty;
  ChildResult r = RunInChild(dir_, [&] {
    ProbeChannel ch;
    ch.SetTcp("127.0.0.1", port);
    ch.SetSerial(pty.slavePath().c_str(), 9600, 'N', 8, 1);
    ch.Connect();
    // Exit code 0 therefore marks a Connect that returned, distinct from the 255 expected below.
    return 0;  // Connect came back: the process was not ended
  });
  holder.reset();

  const std::string message = "ERROR: Failed to bind Port " + std::to_string(port) + ".\n";
  EXPECT_EQ(255, r.status) << "stdout: " << r.out << "\nstderr: " << r.err;
  EXPECT_EQ(message, r.out);
  EXPECT_EQ(1, Count(message)) << Log();
  // A count of zero would also result from a text the channel never writes, so the spelling here
  // has to follow the channel's own message letter for letter.
  EXPECT_EQ(0, Count("OK: Bind the Port " + std::to_string(port) + " sucessfully.\n")) << Log();
  EXPECT_FALSE(HasSanitizerReport(r.err)) << r.err;
}

}  // namespace
}  // namespace testsupport
