// The channel base in-process: the settings operations and their log lines, the
// refusal of texts that do not fit, the terminal settings built for the serial
// line (on the record and on a pseudo-terminal), the one-client-at-a-time TCP
// server as a running serial bridge uses it (with the time-outs set on a client's
// connection), the end of a worker on Close, and the end of the process when the
// listening port cannot be bound.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/SerialTrans.h"
#include "gateway/TransBase.h"
#include "tests/support/TestSupport.h"
#include "zqPub/zqLog.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Where the log points between tests: a directory that does not exist, so a stray
// entry goes nowhere.
const char* const kParkedLog = "/nonexistent-telvor-TransBaseTest/zqtelvor.log.ini";

const std::string kAcceptedLoopback = std::string(kAccepted) + "127.0.0.1.\n";

std::string SetTcpLine(const std::string& ip, int port) {
  return "CTransBase::SetTcp: ip=" + ip + ", port=" + std::to_string(port) + "\n";
}

// A serial bridge whose settings and descriptors the tests can look at.
class ProbeChannel : public CSerialTrans {
public:
  const char* ip() const { return m_ip.get(); }
  int port() const { return m_port; }
  const char* device() const { return m_device.get(); }
  int baud() const { return m_baud; }
  char parity() const { return m_parity; }
  int dataBits() const { return m_dataBits; }
  int stopBits() const { return m_stopBits; }
  int serialFd() const { return m_serialFd; }
  int serverFd() const { return m_socketServer; }
  bool hasWorker() const { return !pthread_equal(m_thread.load(), kNoThread); }
};

// What a child process did; status is its exit code, -1 when a signal ended it,
// -2 when it had to be killed at the deadline.
struct ChildResult {
  int status = -2;
  std::string out;
  std::string err;
};

// Runs body in a forked child with standard output and error caught in files of
// dir; the child ends with what body returns unless body ends the process itself.
ChildResult RunInChild(const TempDir& dir, const std::function<int()>& body) {
  static int serial = 0;
  ++serial;
  std::string outPath = dir / ("child" + std::to_string(serial) + ".out");
  std::string errPath = dir / ("child" + std::to_string(serial) + ".err");
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed: " << strerror(errno);
    return ChildResult();
  }
  if (pid == 0) {
    int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) _exit(120);
    dup2(o, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    int code = body();
    fflush(nullptr);
    _exit(code);
  }
  ChildResult r;
  int status = 0;
  bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000ms);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    r.status = -2;
  } else {
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  r.out = ReadFile(outPath);
  r.err = ReadFile(errPath);
  return r;
}

// Exit codes of a child that reports where TcpConnect left the listening socket.
constexpr int kBoundLoopback = 20;
constexpr int kBoundAny = 21;
constexpr int kBoundOther = 22;
constexpr int kNotListening = 23;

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
  printf("listening on %s:%d\n", text, port);
  return kBoundOther;
}

// Every test logs into a file of its own scratch directory.
class TransBaseTest : public ::testing::Test {
protected:
  void SetUp() override {
    logPath_ = dir_ / "zqtelvor.log.ini";
    filename = logPath_.c_str();
  }
  void TearDown() override { filename = kParkedLog; }

  std::string Log() const { return ReadFile(logPath_); }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& e : ParseLog(Log())) out.push_back(e.message);
    return out;
  }
  int Count(const std::string& message) const {
    int n = 0;
    for (const auto& m : Messages()) n += m == message;
    return n;
  }
  int CountErrors() const {
    int n = 0;
    for (const auto& m : Messages()) n += m.compare(0, 5, "ERROR") == 0;
    return n;
  }
  bool WaitForCount(const std::string& message, int count, Millis deadline = 5000ms) const {
    return WaitUntil([&] { return Count(message) >= count; }, deadline);
  }
  std::string LastMessage() const {
    auto all = Messages();
    return all.empty() ? std::string() : all.back();
  }

  TempDir dir_;
  std::string logPath_;
};

// ---------------------------------------------------------------- settings

TEST_F(TransBaseTest, SetTcpStoresTheAddressAndAPortAbove1024) {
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
    EXPECT_EQ(SetTcpLine(c.wantIp, c.wantPort), LastMessage());
  }
}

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
    const std::string cut = text.substr(0, c.address ? 31 : 63);
    ProbeChannel ch;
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
      if (stored != nullptr) {
        EXPECT_STREQ("", stored) << "the refused text, or a cut piece of it, was kept";
      }
      EXPECT_EQ(std::string::npos, Log().find(cut, logBefore)) << "a cut piece of the text was logged as the setting";
    }
  }
}

// Configures a fresh channel in a child (a failed bind ends the process) and
// reports where TcpConnect left the listening socket.
ChildResult BindInChild(const TempDir& dir, bool nullFirst, const char* ip, int port) {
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

const std::string kLoopback31 = "127.0.0.1" + std::string(22, ' ');
const std::string kLoopback32 = "127.0.0.1" + std::string(23, ' ');
const std::string kAny32 = "0.0.0.0" + std::string(25, ' ');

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
    EXPECT_EQ(255, r.status) << "stdout: " << r.out;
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
  link += std::string(63 - link.size(), 'L');
  ASSERT_EQ(63u, link.size());
  ASSERT_EQ(0, symlink(pty.slavePath().c_str(), link.c_str())) << strerror(errno);
  const std::string longer = link + "L";

  {
    ProbeChannel ch;
    EXPECT_EQ(-1, ch.SetSerial(longer.c_str(), 9600, 'N', 8, 1));
    EXPECT_EQ(-1, ch.SerConnect()) << "the refused path was cut and opened the 63-character link";
    EXPECT_EQ(-1, ch.serialFd());
  }
  {
    ProbeChannel ch;
    EXPECT_EQ(0, ch.SetSerial(link.c_str(), 9600, 'N', 8, 1));
    ASSERT_EQ(0, ch.SerConnect()) << Log();
    struct termios tio;
    ASSERT_EQ(0, tcgetattr(pty.slave(), &tio));
    EXPECT_EQ(2, tio.c_cc[VTIME]) << "the link's terminal was not configured";
  }
}

// ---------------------------------------------------------------- terminal settings

// Flags the speed setters may put into the control flags.
constexpr tcflag_t kSpeedBits = CBAUD | CIBAUD;

TEST(TermiosTest, BaudRatesMapToTheirSpeedAndOthersRunAt9600) {
  struct Case {
    int baud;
    speed_t speed;
  };
  const Case cases[] = {
      {110, B110},       {300, B300},     {600, B600},     {1200, B1200},   {2400, B2400},
      {4800, B4800},     {9600, B9600},   {19200, B19200}, {38400, B38400}, {57600, B57600},
      {115200, B115200}, {14400, B9600},  {230400, B9600}, {0, B9600},      {-9600, B9600},
      {75, B9600},       {1800, B9600},   {921600, B9600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("baud " + std::to_string(c.baud));
    EXPECT_EQ(c.speed, CTransBase::BaudToSpeed(c.baud));
    struct termios tio;
    ASSERT_EQ(0, CTransBase::MakeTermios(c.baud, 'N', 8, 1, &tio));
    EXPECT_EQ(c.speed, cfgetispeed(&tio));
    EXPECT_EQ(c.speed, cfgetospeed(&tio));
  }
}

TEST(TermiosTest, DataBitsStopBitsAndParitySelectTheControlFlags) {
  struct Case {
    int dataBits;
    int stopBits;
    char parity;
    tcflag_t want;  // control flags beyond CLOCAL | CREAD and the speed
  };
  const Case cases[] = {
      {5, 1, 'N', CS5},
      {6, 1, 'N', CS6},
      {7, 1, 'N', CS7},
      {8, 1, 'N', CS8},
      {9, 1, 'N', CS8},
      {0, 1, 'N', CS8},
      {-1, 1, 'N', CS8},
      {8, 2, 'N', CS8 | CSTOPB},
      {8, 0, 'N', CS8 | CSTOPB},
      {8, 3, 'N', CS8 | CSTOPB},
      {8, 1, 'E', CS8 | PARENB},
      {7, 2, 'E', CS7 | CSTOPB | PARENB},
      {8, 1, 'O', CS8 | PARENB | PARODD},
      {8, 1, 'n', CS8 | PARENB | PARODD},
      {8, 1, 'e', CS8 | PARENB | PARODD},
      {8, 1, '\0', CS8 | PARENB | PARODD},
      {5, 0, 'x', CS5 | CSTOPB | PARENB | PARODD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("data " + std::to_string(c.dataBits) + " stop " + std::to_string(c.stopBits) + " parity " +
                 std::to_string(static_cast<int>(c.parity)));
    struct termios tio;
    memset(&tio, 0xA5, sizeof tio);  // nothing of an earlier record may survive
    ASSERT_EQ(0, CTransBase::MakeTermios(9600, c.parity, c.dataBits, c.stopBits, &tio));
    EXPECT_EQ(CLOCAL | CREAD | c.want, tio.c_cflag & ~kSpeedBits);
    EXPECT_EQ(c.parity == 'N' ? tcflag_t{0} : tcflag_t{INPCK}, tio.c_iflag);
  }
}

TEST(TermiosTest, RecordIsRawWithoutFlowControlAndWaitsTwoTenthsForAnyByteCount) {
  struct Case {
    int baud;
    char parity;
    int dataBits;
    int stopBits;
  };
  const Case cases[] = {{9600, 'N', 8, 1}, {115200, 'E', 7, 2}, {300, 'O', 5, 0}, {14400, '\0', 9, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("baud " + std::to_string(c.baud) + " parity " + std::to_string(static_cast<int>(c.parity)));
    struct termios tio;
    memset(&tio, 0xFF, sizeof tio);
    ASSERT_EQ(0, CTransBase::MakeTermios(c.baud, c.parity, c.dataBits, c.stopBits, &tio));
    EXPECT_EQ(tcflag_t{CLOCAL | CREAD}, tio.c_cflag & (CLOCAL | CREAD));
    EXPECT_EQ(tcflag_t{0}, tio.c_cflag & CRTSCTS);
    EXPECT_EQ(tcflag_t{0}, tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | IGNBRK | BRKINT));
    EXPECT_EQ(tcflag_t{0}, tio.c_oflag);
    EXPECT_EQ(tcflag_t{0}, tio.c_lflag);
    for (int i = 0; i < NCCS; ++i) {
      SCOPED_TRACE("control character " + std::to_string(i));
      EXPECT_EQ(i == VTIME ? 2 : 0, tio.c_cc[i]);
    }
  }
}

// ---------------------------------------------------------------- serial port

// Puts a terminal into a cooked state unlike the channel's, so that what reads
// back afterwards was set by the channel.
void MakeCooked(int fd) {
  struct termios tio;
  ASSERT_EQ(0, tcgetattr(fd, &tio));
  tio.c_iflag |= IXON | IXOFF | ICRNL;
  tio.c_oflag |= OPOST | ONLCR;
  tio.c_lflag |= ICANON | ECHO | ECHOE | ISIG;
  tio.c_cflag &= ~(CSTOPB | PARODD);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, B4800);
  cfsetospeed(&tio, B4800);
  ASSERT_EQ(0, tcsetattr(fd, TCSANOW, &tio));
}

TEST_F(TransBaseTest, SerConnectConfiguresTheTerminalRawAndNonBlocking) {
  struct Case {
    int baud;
    char parity;
    int dataBits;
    int stopBits;
    speed_t speed;
  };
  const Case cases[] = {
      {115200, 'O', 7, 2, B115200},
      {1200, 'E', 8, 1, B1200},
      {19200, 'N', 8, 0, B19200},
      {14400, 'N', 5, 1, B9600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("baud " + std::to_string(c.baud) + " parity " + c.parity);
    Pty pty;
    MakeCooked(pty.slave());
    ProbeChannel ch;
    ch.SetSerial(pty.slavePath().c_str(), c.baud, c.parity, c.dataBits, c.stopBits);
    ASSERT_EQ(0, ch.SerConnect()) << Log();
    ASSERT_GE(ch.serialFd(), 0);

    struct termios tio;
    ASSERT_EQ(0, tcgetattr(pty.slave(), &tio));
    EXPECT_EQ(c.speed, cfgetispeed(&tio));
    EXPECT_EQ(c.speed, cfgetospeed(&tio));
    EXPECT_EQ(c.stopBits != 1, (tio.c_cflag & CSTOPB) != 0);
    EXPECT_EQ(c.parity != 'N' && c.parity != 'E', (tio.c_cflag & PARODD) != 0);
    EXPECT_EQ(c.parity != 'N', (tio.c_iflag & INPCK) != 0);
    EXPECT_EQ(tcflag_t{0}, tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL));
    EXPECT_EQ(tcflag_t{0}, tio.c_oflag & OPOST);
    EXPECT_EQ(tcflag_t{0}, tio.c_lflag & (ICANON | ECHO | ECHOE | ISIG));
    EXPECT_EQ(2, tio.c_cc[VTIME]);
    EXPECT_EQ(0, tio.c_cc[VMIN]);

    int flags = fcntl(ch.serialFd(), F_GETFL);
    EXPECT_NE(0, flags & O_NONBLOCK);
    char byte;
    errno = 0;
    EXPECT_EQ(-1, read(ch.serialFd(), &byte, 1)) << "a read on the quiet line did not return at once";
    EXPECT_EQ(EAGAIN, errno);
  }
}

TEST_F(TransBaseTest, SerConnectToAMissingDeviceFailsAndLogsWhy) {
  const std::string missing = dir_ / "no-such-tty";
  ProbeChannel ch;
  ch.SetSerial(missing.c_str(), 9600, 'N', 8, 1);
  EXPECT_EQ(-1, ch.SerConnect());
  EXPECT_EQ(-1, ch.serialFd());
  EXPECT_EQ(1, Count("ERROR Can't open the device " + missing + " (" + strerror(ENOENT) + ")\n")) << Log();
}

// ---------------------------------------------------------------- the running server

// A started serial bridge on a free loopback port and a fresh pseudo-terminal.
// The channel is a plain CSerialTrans when a test destroys it while its worker
// runs, as the application does: the worker keeps making virtual calls until the
// destructor has joined it, so the object must not change its dynamic type on
// the way down (a probe's destructor would).
class ServedChannelTest : public TransBaseTest {
protected:
  void SetUp() override {
    TransBaseTest::SetUp();
    port_ = FreePort();
    if (PlainChannel()) {
      ch_.reset(new CSerialTrans);
    } else {
      probe_ = new ProbeChannel;
      ch_.reset(probe_);
    }
    ch_->SetTcp("127.0.0.1", port_);
    ch_->SetSerial(pty_.slavePath().c_str(), 9600, 'N', 8, 1);
    ASSERT_EQ(0, ch_->start()) << Log();
  }
  void TearDown() override {
    if (probe_ != nullptr && ch_) probe_->Close();  // the worker ends before the probe goes
    ch_.reset();
    probe_ = nullptr;
    TransBaseTest::TearDown();
  }
  virtual bool PlainChannel() const { return false; }

  // Connects and waits until the worker has taken the client.
  void ConnectServed(TcpClient& client) {
    int before = Count(kAcceptedLoopback);
    ASSERT_TRUE(client.Connect(port_));
    ASSERT_TRUE(WaitForCount(kAcceptedLoopback, before + 1)) << Log();
  }

  // Bytes from the client reach the line, and line bytes reach the client.
  void ExpectBridged(TcpClient& client, const std::string& up, const std::string& down) {
    ASSERT_TRUE(client.Send(up));
    EXPECT_EQ(up, pty_.Read(up.size(), 5000ms));
    pty_.Write(down);
    EXPECT_EQ(down + std::string(1, '\0'), client.Read(down.size() + 1, 5000ms));
  }

  Pty pty_;
  int port_ = 0;
  std::unique_ptr<CSerialTrans> ch_;
  ProbeChannel* probe_ = nullptr;  // ch_ when it is a probe
};

TEST_F(ServedChannelTest, SecondClientWaitsQueuedUntilTheFirstLeaves) {
  TcpClient first, second;
  ConnectServed(first);
  ASSERT_TRUE(second.Connect(port_)) << "the queued client was not let into the backlog";

  // The second client's bytes come before the first's but must not be bridged.
  ASSERT_TRUE(second.Send("queued-b"));
  ASSERT_TRUE(first.Send("served-a"));
  EXPECT_EQ("served-a", pty_.Read(8, 5000ms));
  EXPECT_EQ("", pty_.Read(1, 300ms)) << "the queued client's bytes reached the line";
  pty_.Write("P");
  EXPECT_EQ(std::string("P\0", 2), first.Read(2, 5000ms));
  EXPECT_EQ("", second.Read(1, 300ms)) << "line bytes reached the queued client";
  EXPECT_EQ(1, Count(kAcceptedLoopback)) << Log();

  first.Close();
  ASSERT_TRUE(WaitForCount(kDisconnected, 1)) << Log();
  ASSERT_TRUE(WaitForCount(kAcceptedLoopback, 2)) << Log();
  EXPECT_EQ("queued-b", pty_.Read(8, 5000ms)) << "what the queued client sent was not bridged once served";
  pty_.Write("Q");
  EXPECT_EQ(std::string("Q\0", 2), second.Read(2, 5000ms));
}

TEST_F(ServedChannelTest, ClientThatLeavesIsNoticedAndTheNextOneIsServed) {
  struct Case {
    const char* name;
    bool reset;
  };
  const Case cases[] = {{"orderly close", false}, {"reset", true}};
  int served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpClient leaving;
    ConnectServed(leaving);
    ++served;
    ExpectBridged(leaving, "up", "dn");
    int gone = Count(kDisconnected);
    if (c.reset) {
      leaving.Reset();
    } else {
      leaving.Close();
    }
    // Noticed by the worker itself, before any other client shows up.
    ASSERT_TRUE(WaitForCount(kDisconnected, gone + 1)) << Log();
    EXPECT_EQ(served, Count(kAcceptedLoopback));

    TcpClient next;
    ConnectServed(next);
    ++served;
    ExpectBridged(next, "next-up", "next-dn");
    next.Close();
    ASSERT_TRUE(WaitForCount(kDisconnected, gone + 2)) << Log();
  }
}

// The worker's side of a client's connection, found among this process's
// descriptors by its two addresses: its local address is the client's peer, and
// its peer the client's local address. -1 when there is none.
int AcceptedSocketOf(const TcpClient& client) {
  struct sockaddr_in clientLocal, clientPeer;
  socklen_t len = sizeof clientLocal;
  if (getsockname(client.fd(), reinterpret_cast<struct sockaddr*>(&clientLocal), &len) != 0) return -1;
  len = sizeof clientPeer;
  if (getpeername(client.fd(), reinterpret_cast<struct sockaddr*>(&clientPeer), &len) != 0) return -1;
  auto same = [](const struct sockaddr_in& a, const struct sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
  };
  int found = -1;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = atoi(e->d_name);
      struct sockaddr_in local, peer;
      socklen_t a = sizeof local, b = sizeof peer;
      if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &a) == 0 && a == sizeof local &&
          getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &b) == 0 && b == sizeof peer &&
          local.sin_family == AF_INET && same(local, clientPeer) && same(peer, clientLocal)) {
        found = fd;
      }
    }
    closedir(d);
  }
  return found;
}

// Keep-alive watches an idle client; the bound on unacknowledged data is the same
// 60 + 5 x 5 s, so a client that vanishes with an answer in flight goes as soon.
TEST_F(ServedChannelTest, AcceptedClientIsWatchedByKeepAliveAndUnacknowledgedDataHasTheSameBound) {
  TcpClient client;
  ConnectServed(client);
  const int accepted = AcceptedSocketOf(client);
  ASSERT_GE(accepted, 0) << "the worker's socket for the client is not found";
  struct Option {
    const char* name;
    int level;
    int option;
    int want;
  } options[] = {
      {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},       {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 60},
      {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 5},    {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, 5},
      {"TCP_USER_TIMEOUT", IPPROTO_TCP, TCP_USER_TIMEOUT, 85000},
  };
  for (const Option& o : options) {
    int value = -1;
    socklen_t len = sizeof value;
    ASSERT_EQ(0, getsockopt(accepted, o.level, o.option, &value, &len)) << o.name << ": " << strerror(errno);
    EXPECT_EQ(o.want, value) << o.name;
  }
  // A live client is not disturbed by either.
  ExpectBridged(client, "still", "here");
}

enum class Ending { kClose, kDestroy, kStopThenDestroy };

struct EndCase {
  const char* name;
  bool serving;  // else the worker waits for a client
  Ending how;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class ChannelEndTest : public ServedChannelTest, public ::testing::WithParamInterface<EndCase> {
protected:
  bool PlainChannel() const override { return GetParam().how != Ending::kClose; }
};

TEST_P(ChannelEndTest, EndsPromptlyAndReleasesThePort) {
  const EndCase& c = GetParam();
  TcpClient client;
  if (c.serving) {
    ConnectServed(client);
    ExpectBridged(client, "u", "d");
  } else {
    // Give the worker time to reach its wait for a client; the test must pass
    // whether or not it got there.
    EXPECT_FALSE(WaitUntil([&] { return Count(kAcceptedLoopback) > 0; }, 100ms));
  }

  std::atomic<bool> done(false);
  std::thread ender([&] {
    if (c.how == Ending::kClose) {
      ch_->Close();
    } else {
      if (c.how == Ending::kStopThenDestroy) ch_->stop();
      ch_.reset();
    }
    done = true;
  });
  bool prompt = WaitUntil([&] { return done.load(); }, 5000ms);
  if (!prompt) {
    // Free a worker stuck waiting for a client so that the test can end.
    TcpClient rescue;
    rescue.Connect(port_, 1000ms);
    WaitUntil([&] { return done.load(); }, 5000ms);
  }
  ender.join();
  EXPECT_TRUE(prompt) << "the channel's end waited for something that never came";

  if (c.how == Ending::kClose) {
    ASSERT_NE(nullptr, probe_);
    EXPECT_FALSE(probe_->hasWorker());
    EXPECT_EQ(-1, probe_->serverFd());
    EXPECT_EQ(-1, probe_->serialFd());
  }
  TcpClient late;
  EXPECT_FALSE(late.Connect(port_, Millis(0))) << "the listening socket is still open";
}

const EndCase kEndCases[] = {
    {"CloseWhileWaiting", false, Ending::kClose},
    {"CloseWhileServing", true, Ending::kClose},
    {"DestroyWhileWaiting", false, Ending::kDestroy},
    {"DestroyWhileServing", true, Ending::kDestroy},
    {"StopThenDestroyWhileWaiting", false, Ending::kStopThenDestroy},
};

INSTANTIATE_TEST_SUITE_P(Cases, ChannelEndTest, ::testing::ValuesIn(kEndCases),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- bind failure

TEST_F(TransBaseTest, PortAlreadyBoundEndsTheProcessWith255AndTheBindMessage) {
  int port = FreePort();
  std::unique_ptr<HeldPort> holder(new HeldPort(port));
  ASSERT_EQ(port, holder->port()) << strerror(errno);

  Pty pty;
  ChildResult r = RunInChild(dir_, [&] {
    ProbeChannel ch;
    ch.SetTcp("127.0.0.1", port);
    ch.SetSerial(pty.slavePath().c_str(), 9600, 'N', 8, 1);
    ch.Connect();
    return 0;  // Connect came back: the process was not ended
  });
  holder.reset();

  const std::string message = "ERROR: Failed to bind Port " + std::to_string(port) + ".\n";
  EXPECT_EQ(255, r.status) << "stdout: " << r.out << "\nstderr: " << r.err;
  EXPECT_EQ(message, r.out);
  EXPECT_EQ(1, Count(message)) << Log();
  EXPECT_EQ(0, Count("OK: Bind the Port " + std::to_string(port) + " sucessfully.\n")) << Log();
  EXPECT_FALSE(HasSanitizerReport(r.err)) << r.err;
}

}  // namespace
}  // namespace testsupport
