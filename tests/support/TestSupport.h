#ifndef TESTS_SUPPORT_TESTSUPPORT_H
#define TESTS_SUPPORT_TESTSUPPORT_H

// Shared test helpers: scratch directories, pseudo-terminals, TCP clients on
// loopback, texts and the trace log's entries, and the real daemon run as a child
// process (tests/support/Daemon.cpp). Every wait has a deadline.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/Constants.h"

namespace testsupport {

// Polls pred every 5 ms until it holds or the deadline passes.
bool WaitUntil(const std::function<bool()>& pred, Millis deadline);

std::string ReadFile(const std::string& path);

bool Contains(const std::string& text, const std::string& part);
bool StartsWith(const std::string& text, const std::string& head);
// How many times `part` stands in `text`, counted without overlap.
int CountOf(const std::string& text, const std::string& part);

// "12 34 0A" -> the three bytes (hex pairs separated by white space).
std::string Bytes(const char* hex);
// The same, short, for tables of frames.
inline std::string B(const char* hex) { return Bytes(hex); }
// The bytes as "12 34 0A".
std::string Hex(const std::string& bytes);
bool FileExists(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// A fresh directory under /tmp, removed with all it holds when the object goes.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }
  std::string operator/(const std::string& rel) const { return m_path + "/" + rel; }

private:
  std::string m_path;
};

// A pseudo-terminal: the code under test opens slavePath(), the test reads and
// writes master(). The slave starts in raw mode and the test keeps one slave
// descriptor open, so bytes written early wait in the terminal.
class Pty {
public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  int master() const { return m_master; }
  int slave() const { return m_slave; }
  const std::string& slavePath() const { return m_slavePath; }
  void Write(const std::string& bytes);
  // Reads what arrives on the master until `count` bytes came or the deadline passed.
  std::string Read(size_t count, Millis deadline);
  // Reads what arrives on the master until it holds `text` or the deadline passed.
  std::string ReadUntil(const std::string& text, Millis deadline);

private:
  int m_master = -1;
  int m_slave = -1;
  std::string m_slavePath;
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int FreePort();
// n such ports, all different.
std::vector<int> FreePorts(size_t n);

// A TCP port of 127.0.0.1 bound and listened on for the life of the object, so that
// no channel can bind it. Port 0: one the kernel picks. port() is 0 when the bind
// failed.
class HeldPort {
public:
  explicit HeldPort(int port = 0);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return m_port; }

private:
  int m_fd = -1;
  int m_port = 0;
};

// Whatever is waiting on a socket now (a read that does not wait).
std::string Drain(int fd);
// How many descriptors process pid (0: this process) holds open on `path`; -1 when
// its descriptors cannot be listed.
int DescriptorsOn(const std::string& path, pid_t pid = 0);

// A TCP client socket on loopback.
class TcpClient {
public:
  TcpClient() = default;
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;
  // Retries until the connection is made or the deadline passes.
  bool Connect(int port, Millis deadline = Millis(5000));
  void Close();
  // Closes with a reset (SO_LINGER 0) instead of an orderly shutdown.
  void Reset();
  bool Send(const std::string& bytes);
  // Reads until `count` bytes came, the peer closed, or the deadline passed.
  std::string Read(size_t count, Millis deadline);
  int fd() const { return m_fd; }

private:
  int m_fd = -1;
};

// Where the daemon under test is (the one built beside the tests).
std::string DaemonPath();
// The command line that runs a program of this build: the emulator's words first
// when the build is for another machine (qemu-arm for the unit), then `program`.
std::vector<std::string> ProgramCommand(const std::string& program);
// The same as one shell text, each word quoted.
std::string ProgramShellCommand(const std::string& program);
// True when the programs under test run under an emulator (qemu-user).
bool UnderEmulator();
// The source tree the tests were built from.
std::string SourceDir();
// Runs a command through the shell; returns its standard output, and its exit
// status in *status when given.
std::string RunCommand(const std::string& command, int* status = nullptr);
// Telvor.ini with one channel of `type` on 127.0.0.1:port whose line is `device`
// (9600 baud, no parity, 8 data bits, 1 stop bit).
std::string OneChannelIni(const std::string& type, int port, const std::string& device);
// Telvor.ini with a serial bridge on 127.0.0.1 for each of `channels`, in order, its
// line settings left to their defaults.
struct BridgeChannel {
  int port;
  std::string device;
};
std::string BridgeIni(const std::vector<BridgeChannel>& channels);
// n bytes that run through all values but 0x00, so that the bridge's chunk marks
// stay recognisable among them.
std::string NonZeroBytes(size_t n, unsigned seed);
// Builds the fixture unit (scripts/make_unit.py) in dir with the extra arguments;
// returns the script's JSON summary ("" when it failed).
std::string MakeUnit(const std::string& dir, const std::string& args = "");

// Starts the daemon as a child in `dir` with TELVOR_FLASH_ROOT set to `dir`/flash (its
// tmp/ folder made), standard output and error in dir/stdout.txt and dir/stderr.txt,
// `env` set on top of the test's environment. `inChild`, when given, runs in the
// child just before the exec. Returns the child's pid.
pid_t SpawnDaemon(const std::string& dir, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env,
                  const std::function<void()>& inChild = nullptr);

// The exit status of a child that the machine refused what its inChild needed (a
// namespace, a mount, tracing).
constexpr int kRefusedStatus = 124;
// For code in a forked child before its exec, when a call has failed: writes
// "the machine refuses <what>: <the reason errno gives>" to the child's standard
// error and ends the child with kRefusedStatus. Makes only calls that are safe
// between fork and exec.
[[noreturn]] void RefusedInChild(const char* what);

// For SpawnDaemon's inChild: gives the child a network of its own (a new network
// namespace with its loopback up) and System V queues of its own, so that it can
// bind any port and make the data server's queue without meeting other tests or
// the machine's own queue. Needs root (RefusedInChild when it cannot).
void EnterPrivateNetwork();
// For SpawnDaemon's inChild: System V queues of the child's own (the network stays
// the test's). Needs root (RefusedInChild when it cannot).
void EnterPrivateQueues();

// For SpawnDaemon's inChild: from here on the kernel refuses the TCP connection-state
// query (getsockopt TCP_INFO fails with ENOPROTOOPT), as on a kernel or emulator
// without it. Uses a seccomp filter (RefusedInChild when it cannot).
void RefuseConnectionStateQuery();

// The real daemon as a child process, started by SpawnDaemon.
class Daemon {
public:
  explicit Daemon(const std::string& dir, std::vector<std::string> args = {},
                  std::map<std::string, std::string> env = {},
                  const std::function<void()>& inChild = nullptr);
  ~Daemon();  // kills the child if it still runs
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return m_pid; }
  // Waits for the child to end; returns its exit status, -1 when it was killed
  // by a signal, or -2 when it still runs at the deadline.
  int Wait(Millis deadline);
  bool Running();
  void Kill(int sig = 9);
  // What a failure message says of a child that ended: its exit status or signal,
  // what the machine refused it (see RefusedInChild) and its standard error.
  // "it still runs" while it does.
  std::string Ending();
  // What the machine refused the child, when it ended for that; "" otherwise.
  std::string Refusal();

  std::string flashRoot() const { return m_dir + "/flash"; }
  std::string logPath() const { return m_dir + "/flash/tmp/zqtelvor.log.ini"; }
  std::string Log() const { return ReadFile(logPath()); }
  std::string Stdout() const { return ReadFile(m_dir + "/stdout.txt"); }
  std::string Stderr() const { return ReadFile(m_dir + "/stderr.txt"); }
  // Waits until the trace log holds `text`.
  bool WaitForLog(const std::string& text, Millis deadline = Millis(5000)) const;
  // Number of times `text` occurs in the trace log.
  int CountInLog(const std::string& text) const;

private:
  std::string m_dir;
  pid_t m_pid = -1;
  int m_status = 0;
  bool m_reaped = false;
};

// True when a sanitizer wrote a report into `text` (a child's standard error).
bool HasSanitizerReport(const std::string& text);

// Checks of a daemon at the end of a case: it still runs, and its standard error
// holds no sanitizer report.
#define EXPECT_DAEMON_RUNS(d) EXPECT_TRUE((d).Running()) << "the daemon ended during the test: " << (d).Ending()
#define EXPECT_NO_SANITIZER_REPORT(d) \
  EXPECT_FALSE(::testsupport::HasSanitizerReport((d).Stderr())) << (d).Stderr()

// One entry of the trace log, split at its fixed prefix "<n>=[<tag>][<time>] ".
struct LogEntry {
  long number;
  std::string tag;
  std::string time;
  std::string message;
};
// Splits a trace-log text into its entries. An entry ends where the next begins
// (a message without a line end runs on into the next entry). A head is looked for
// only where no digit precedes it, so an entry that runs on after a message ending
// in a digit is not split off.
std::vector<LogEntry> ParseLog(const std::string& text);
// The messages of a trace-log text, in order.
std::vector<std::string> LogMessages(const std::string& text);
// Entries of a trace-log text whose message holds `part`.
int EntriesWith(const std::string& text, const std::string& part);
// True when an entry from entry number `mark` on (in order, counted from 0: the
// number of entries there were, ParseLog(text).size()) holds `part`.
bool LoggedSince(const std::string& text, size_t mark, const std::string& part);

}  // namespace testsupport

#endif
