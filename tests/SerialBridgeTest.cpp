// The serial bridge channel ("SeriaNet") end to end: the real daemon joins a
// loopback TCP port to a pseudo-terminal; the tests play the client on the port and
// the serial device on the terminal's master side. Also the worker's pace while its
// line is down, a client that vanishes without a word, and the end of the process
// when a channel cannot bind its port while channels started before it are running.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

extern char** environ;

namespace testsupport {
namespace {

using namespace std::chrono_literals;

constexpr size_t kChunkBound = 1024;

std::string Bytes(const char* text, size_t size) { return std::string(text, size); }

// n bytes that run through all values but 0x00, so chunk marks stay recognisable.
std::string NonZeroBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(1 + (i * 131 + seed) % 255);
  return s;
}

// n bytes that hold every byte value, 0x00 included, in a varying order.
std::string AnyBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + i / 256) & 0xFF);
  return s;
}

::testing::AssertionResult SameBytes(const std::string& want, const std::string& got) {
  if (want == got) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
  return ::testing::AssertionFailure() << "wanted " << want.size() << " bytes, got " << got.size()
                                       << "; first difference at offset " << at;
}

struct Channel {
  int port;
  std::string device;
};

std::string BridgeIni(const std::vector<Channel>& channels) {
  std::ostringstream ini;
  ini << "[App]\ncount=" << channels.size() << "\n";
  for (size_t i = 0; i < channels.size(); ++i) {
    ini << "[T" << i << "]\ntype=SeriaNet\nip=127.0.0.1\nport=" << channels[i].port
        << "\ndevice=" << channels[i].device << "\n";
  }
  return ini.str();
}

// Reads the client's stream until it holds `dataBytes` non-zero bytes and ends with
// a chunk mark, or the deadline passes.
std::string ReadChunkStream(TcpClient& client, size_t dataBytes, Millis deadline) {
  std::string got;
  size_t nonZero = 0;
  auto end = Clock::now() + deadline;
  while (!(nonZero >= dataBytes && !got.empty() && got.back() == '\0') && Clock::now() < end) {
    std::string more = client.Read(1 << 16, 20ms);
    for (char c : more) nonZero += c != '\0';
    got += more;
  }
  return got;
}

// The chunks of a stream whose chunks end with a zero byte each.
std::vector<std::string> SplitChunks(const std::string& stream) {
  std::vector<std::string> chunks;
  size_t from = 0;
  for (size_t at = stream.find('\0'); at != std::string::npos; at = stream.find('\0', from)) {
    chunks.push_back(stream.substr(from, at - from));
    from = at + 1;
  }
  if (from < stream.size()) chunks.push_back(stream.substr(from));  // unmarked tail
  return chunks;
}

// Checks a chunked stream against the data sent: every chunk holds 1 to 1024 bytes
// and ends with its mark, and together they are the data, in order.
void ExpectChunksOf(const std::string& data, const std::string& stream) {
  ASSERT_FALSE(stream.empty());
  EXPECT_EQ('\0', stream.back()) << "the last chunk has no end mark";
  std::string joined;
  for (const std::string& chunk : SplitChunks(stream)) {
    EXPECT_GE(chunk.size(), 1u) << "an empty chunk was sent";
    EXPECT_LE(chunk.size(), kChunkBound);
    joined += chunk;
  }
  EXPECT_TRUE(SameBytes(data, joined));
}

// A daemon with one serial bridge on a fresh pty and port, started and idle.
class SerialBridgeTest : public ::testing::Test {
protected:
  void SetUp() override {
    port_ = FreePort();
    WriteFile(dir_ / "Telvor.ini", BridgeIni({{port_, pty_.slavePath()}}));
    daemon_.reset(new Daemon(dir_.path(), {}, {}, ChildHook()));
    ASSERT_TRUE(daemon_->WaitForLog(kStartEnd)) << daemon_->Log();
  }

  // Runs in the daemon's child process before the daemon starts.
  virtual std::function<void()> ChildHook() { return nullptr; }

  void TearDown() override {
    if (!daemon_) return;
    EXPECT_DAEMON_RUNS(*daemon_);
    EXPECT_NO_SANITIZER_REPORT(*daemon_);
  }

  // Connects and waits until the channel's worker has taken the client.
  void ConnectServed(TcpClient& client) {
    int before = daemon_->CountInLog(kAccepted);
    ASSERT_TRUE(client.Connect(port_));
    ASSERT_TRUE(WaitUntil([&] { return daemon_->CountInLog(kAccepted) > before; }, 5000ms))
        << daemon_->Log();
  }

  void WaitForDepartures(int count) {
    ASSERT_TRUE(WaitUntil([&] { return daemon_->CountInLog(kDisconnected) >= count; }, 5000ms))
        << daemon_->Log();
  }

  TempDir dir_;
  Pty pty_;
  int port_ = 0;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(SerialBridgeTest, ClientBytesReachTheLineUnchanged) {
  TcpClient client;
  ConnectServed(client);

  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"ten bytes", "0123456789"},
      {"all 256 byte values", AnyBytes(256)},
      {"8 KiB in one send", AnyBytes(8192)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(client.Send(c.bytes));
    EXPECT_TRUE(SameBytes(c.bytes, pty_.Read(c.bytes.size(), 15000ms)));
    EXPECT_EQ("", Hex(pty_.Read(1, 200ms))) << "bytes beyond those sent";
  }
}

// Line bytes written while no client is connected are all waiting when the worker's
// first read of the next session runs, so each line write below is one chunk.
TEST_F(SerialBridgeTest, LineBytesReachTheClientAsChunksEndedByAZeroByte) {
  struct Case {
    const char* what;
    std::string line;
    std::string client;
  } cases[] = {
      {"plain bytes", "AB", Bytes("AB\0", 3)},
      {"a zero byte opening the chunk is dropped", Bytes("\0A", 2), Bytes("A\0", 2)},
      {"a zero byte inside the chunk is kept", Bytes("A\0B", 3), Bytes("A\0B\0", 4)},
      {"only the first of two opening zero bytes is dropped", Bytes("\0\0A", 3), Bytes("\0A\0", 3)},
  };
  int departures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pty_.Write(c.line);
    TcpClient client;
    ASSERT_TRUE(client.Connect(port_));
    EXPECT_EQ(Hex(c.client), Hex(client.Read(c.client.size(), 5000ms)));
    EXPECT_EQ("", Hex(client.Read(1, 300ms))) << "bytes beyond the chunk";
    client.Close();
    WaitForDepartures(++departures);
  }
}

TEST_F(SerialBridgeTest, LineBytesFromWhileNoClientWasConnectedGoToTheNextClient) {
  const std::string early = NonZeroBytes(2500, 1);
  pty_.Write(early);
  auto waiting = [&] {
    int n = -1;
    return ioctl(pty_.slave(), FIONREAD, &n) == 0 ? n : -1;
  };
  ASSERT_TRUE(WaitUntil([&] { return waiting() == static_cast<int>(early.size()); }, 2000ms));
  // Nobody is connected: the worker waits for a client and leaves the line alone.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(static_cast<int>(early.size()), waiting());

  TcpClient client;
  ASSERT_TRUE(client.Connect(port_));
  ExpectChunksOf(early, ReadChunkStream(client, early.size(), 10000ms));
}

TEST_F(SerialBridgeTest, LongBurstArrivesInChunksOfAtMost1024Bytes) {
  TcpClient client;
  ConnectServed(client);
  const std::string burst = NonZeroBytes(3000, 7);
  pty_.Write(burst);
  std::string stream = ReadChunkStream(client, burst.size(), 10000ms);
  ExpectChunksOf(burst, stream);
  EXPECT_GE(SplitChunks(stream).size(), 3u);
  EXPECT_EQ("", Hex(client.Read(1, 300ms))) << "bytes beyond the burst";
}

TEST_F(SerialBridgeTest, BurstsApartArriveAsSeparateChunks) {
  TcpClient client;
  ConnectServed(client);
  pty_.Write("first burst");
  std::this_thread::sleep_for(200ms);  // the pause on the line between the bursts
  pty_.Write("second burst");
  const std::string want = Bytes("first burst\0second burst\0", 25);
  EXPECT_EQ(Hex(want), Hex(client.Read(want.size(), 5000ms)));
}

TEST_F(SerialBridgeTest, BothDirectionsAtOnceLoseNothing) {
  TcpClient client;
  ConnectServed(client);
  const std::string up = AnyBytes(6000);
  const std::string down = NonZeroBytes(6000, 3);

  std::string atLine;
  std::thread lineReader([&] { atLine = pty_.Read(up.size(), 20000ms); });
  bool sent = client.Send(up);
  pty_.Write(down);
  std::string stream = ReadChunkStream(client, down.size(), 20000ms);
  lineReader.join();

  ASSERT_TRUE(sent);
  EXPECT_TRUE(SameBytes(up, atLine)) << "client to line";
  ExpectChunksOf(down, stream);
}

// Three sessions: the first ends with an orderly close, the second with a reset;
// each is noticed and the next client served. `idle`: each client stays idle that
// long before its traffic, and must not be taken for gone meanwhile.
void ThreeSessions(Daemon& daemon, Pty& pty, const std::function<void(TcpClient&)>& connectServed,
                   const std::function<void(int)>& waitForDepartures, Millis idle) {
  for (int session = 0; session < 3; ++session) {
    SCOPED_TRACE("session " + std::to_string(session));
    TcpClient client;
    connectServed(client);
    std::this_thread::sleep_for(idle);
    const std::string up = "up-" + std::to_string(session);
    const std::string down = "down-" + std::to_string(session);
    ASSERT_TRUE(client.Send(up));
    EXPECT_EQ(up, pty.Read(up.size(), 5000ms));
    pty.Write(down);
    EXPECT_EQ(Hex(down + '\0'), Hex(client.Read(down.size() + 1, 5000ms)));
    if (session == 2) break;
    if (session == 0) client.Close();
    if (session == 1) client.Reset();
    waitForDepartures(session + 1);
  }

  std::vector<std::string> events;
  for (const LogEntry& e : ParseLog(daemon.Log())) {
    if (e.message.rfind(kAccepted, 0) == 0) events.push_back("connect");
    if (e.message == kDisconnected) events.push_back("disconnected");
  }
  EXPECT_EQ((std::vector<std::string>{"connect", "disconnected", "connect", "disconnected", "connect"}),
            events);
}

TEST_F(SerialBridgeTest, ClientThatLeavesIsReplacedByTheNextOne) {
  ThreeSessions(
      *daemon_, pty_, [&](TcpClient& c) { ConnectServed(c); }, [&](int n) { WaitForDepartures(n); }, 0ms);
}

// Where the kernel refuses the connection-state query, a client that leaves is
// still noticed, and one that stays idle over many check cycles is kept.
class SerialBridgeWithoutStateQueryTest : public SerialBridgeTest {
protected:
  void SetUp() override {
    // The filter is set by the (emulated) child for the emulator's own calls, which
    // qemu-user does not do for the programs it runs.
    if (UnderEmulator()) GTEST_SKIP() << "under qemu-user: seccomp filters are not emulated";
    SerialBridgeTest::SetUp();
  }
  std::function<void()> ChildHook() override { return RefuseConnectionStateQuery; }
};

TEST_F(SerialBridgeWithoutStateQueryTest, ClientThatLeavesIsStillNoticedAndAnIdleOneKept) {
  ThreeSessions(
      *daemon_, pty_, [&](TcpClient& c) { ConnectServed(c); }, [&](int n) { WaitForDepartures(n); }, 500ms);
}

// CPU seconds the process has used (user and system).
double CpuSeconds(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t end = stat.rfind(')');  // the command name may hold spaces
  if (end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(end + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The lowest descriptor number the process has free.
int LowestFreeDescriptor(pid_t pid) {
  std::set<int> used;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') used.insert(atoi(e->d_name));
    }
    closedir(d);
  }
  int fd = 0;
  while (used.count(fd) > 0) ++fd;
  return fd;
}

// With no descriptor left, every accept fails at once (the descriptor is taken
// before the wait): the worker must pause between attempts, not spin, and serve
// the waiting client once descriptors are free again.
TEST(SerialBridgeLimitTest, NoDescriptorForAClientIsNoBusyLoop) {
  // qemu-user needs descriptors of its own beside the program's.
  if (UnderEmulator()) GTEST_SKIP() << "under qemu-user: the emulator shares the descriptor limit";
  TempDir dir;
  Pty pty;
  const int port = FreePort();
  WriteFile(dir / "Telvor.ini", BridgeIni({{port, pty.slavePath()}}));
  Daemon d(dir.path());
  ASSERT_TRUE(d.WaitForLog(kStartEnd)) << d.Log();
  TcpClient first;
  ASSERT_TRUE(first.Connect(port));
  ASSERT_TRUE(WaitUntil([&] { return d.CountInLog(kAccepted) == 1; }, 5000ms)) << d.Log();

  // The first client's descriptor is the last one allowed: once it is closed no
  // new one can be had. Only the soft limit moves (the hard one could not be raised
  // again without privilege).
  struct rlimit plenty;
  ASSERT_EQ(0, prlimit(d.pid(), RLIMIT_NOFILE, nullptr, &plenty));
  struct rlimit none = plenty;
  none.rlim_cur = static_cast<rlim_t>(LowestFreeDescriptor(d.pid()) - 1);
  ASSERT_EQ(0, prlimit(d.pid(), RLIMIT_NOFILE, &none, nullptr));
  first.Close();
  TcpClient second;
  ASSERT_TRUE(second.Connect(port));  // waits in the backlog
  std::this_thread::sleep_for(500ms);  // the first has been let go by now
  const double before = CpuSeconds(d.pid());
  std::this_thread::sleep_for(2000ms);
  const double used = CpuSeconds(d.pid()) - before;
  EXPECT_LT(used, 0.5) << "the worker spins on the failing accept";

  ASSERT_EQ(0, prlimit(d.pid(), RLIMIT_NOFILE, &plenty, nullptr));
  ASSERT_TRUE(WaitUntil([&] { return d.CountInLog(kAccepted) == 2; }, 5000ms)) << d.Log();
  ASSERT_TRUE(second.Send("back"));
  EXPECT_EQ("back", pty.Read(4, 5000ms));
  EXPECT_TRUE(d.Running());
  EXPECT_FALSE(HasSanitizerReport(d.Stderr())) << d.Stderr();
}

// CPU the process has used, in nanoseconds: the run time of each of its threads as
// the scheduler counts it, which is exact where utime and stime of /proc/<pid>/stat
// come in whole clock ticks (10 ms). Falls back to those when the scheduler's
// figures are not kept.
double CpuNanos(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  bool counted = false;
  if (DIR* d = opendir(tasks.c_str())) {
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::istringstream stat(ReadFile(tasks + "/" + e->d_name + "/schedstat"));
      double ns = 0;
      if (stat >> ns) {
        total += ns;
        counted = true;
      }
    }
    closedir(d);
  }
  return counted ? total : CpuSeconds(pid) * 1e9;
}

// The serial line goes away while a client is served and a second one waits in the
// backlog: the client check then returns at once every cycle, and the worker must
// still pace itself while it waits to open the line again. Once the served client
// leaves, the queued one is taken.
TEST(SerialBridgeLineDownTest, QueuedClientWhileTheLineIsDownIsNoBusyLoop) {
  TempDir dir;
  std::unique_ptr<Pty> pty(new Pty);
  // The device is a link, removed with the line, so that reopening can never
  // reach a pty another test gets under the old number.
  const std::string link = dir / "line";
  ASSERT_EQ(0, symlink(pty->slavePath().c_str(), link.c_str())) << strerror(errno);
  const int port = FreePort();
  WriteFile(dir / "Telvor.ini", BridgeIni({{port, link}}));
  Daemon d(dir.path());
  ASSERT_TRUE(d.WaitForLog(kStartEnd)) << d.Log();

  TcpClient served, queued;
  ASSERT_TRUE(served.Connect(port));
  ASSERT_TRUE(WaitUntil([&] { return d.CountInLog(kAccepted) == 1; }, 5000ms)) << d.Log();
  ASSERT_TRUE(served.Send("ping"));
  EXPECT_EQ("ping", pty->Read(4, 5000ms));
  ASSERT_TRUE(queued.Connect(port));

  ASSERT_EQ(0, unlink(link.c_str()));
  pty.reset();  // the master closes: the daemon's side hangs up
  ASSERT_TRUE(d.WaitForLog("ERROR the serial line " + link + " has gone")) << d.Log();
  ASSERT_TRUE(served.Send("dropped"));  // the line-down branch runs with a client that sends

  const auto window = 3000ms;
  const double before = CpuNanos(d.pid());
  std::this_thread::sleep_for(window);
  const double perSecond = (CpuNanos(d.pid()) - before) / 1e6 / (static_cast<double>(window.count()) / 1000);
  EXPECT_LT(perSecond, 1.0) << "ms of CPU per second while the line is down and a client is queued";

  served.Close();
  ASSERT_TRUE(WaitUntil([&] { return d.CountInLog(kAccepted) == 2; }, 5000ms))
      << "the queued client was not taken once the served one left:\n" << d.Log();
  EXPECT_EQ(1, d.CountInLog(kDisconnected)) << d.Log();
  EXPECT_TRUE(d.Running());
  EXPECT_FALSE(HasSanitizerReport(d.Stderr())) << d.Stderr();
}

TEST(SerialBridgeStartTest, DeviceThatCannotBeOpenedLeavesAClientQueuedAndUnserved) {
  TempDir dir;
  Pty pty;
  std::vector<int> ports = FreePorts(2);
  const std::string missing = dir / "no-such-tty";
  // The broken channel comes first: the one after it starts all the same.
  WriteFile(dir / "Telvor.ini", BridgeIni({{ports[0], missing}, {ports[1], pty.slavePath()}}));
  Daemon daemon(dir.path());
  ASSERT_TRUE(daemon.WaitForLog(kStartEnd)) << daemon.Log();
  EXPECT_EQ(1, daemon.CountInLog("ERROR Can't open the device " + missing + " (" + strerror(ENOENT) + ")\n"))
      << daemon.Log();

  TcpClient queued;
  ASSERT_TRUE(queued.Connect(ports[0], 2000ms)) << "the listening socket of the broken channel is gone";
  ASSERT_TRUE(queued.Send("anyone there?"));

  TcpClient served;
  ASSERT_TRUE(served.Connect(ports[1]));
  ASSERT_TRUE(served.Send("ping"));
  EXPECT_EQ("ping", pty.Read(4, 5000ms));
  pty.Write("pong");
  EXPECT_EQ(Hex(Bytes("pong\0", 5)), Hex(served.Read(5, 5000ms)));

  EXPECT_EQ("", Hex(queued.Read(1, 500ms)));
  EXPECT_EQ(1, daemon.CountInLog(kAccepted)) << daemon.Log();
  EXPECT_TRUE(daemon.Running());
  EXPECT_FALSE(HasSanitizerReport(daemon.Stderr())) << daemon.Stderr();
}

// ---------------------------------------------------------------------------------
// The end of the process after a bind failure.
//
// Channels start one after the other on the main thread, so the failing bind of a
// later channel follows the start of the earlier ones within microseconds. To reach
// the end while earlier workers are in a chosen state, the daemon runs under this
// process as its tracer: only its main thread is traced, it is held as it enters
// the bind() of the failing port, and released once the workers are where the case
// wants them. The workers are not traced and run on meanwhile.

class HeldDaemon {
public:
  // Starts the daemon in `dir` as Daemon does (TELVOR_FLASH_ROOT = dir/flash, output
  // in dir/stdout.txt and dir/stderr.txt), stopped before its first instruction.
  explicit HeldDaemon(const std::string& dir) : m_dir(dir) {
    // A sanitizer build's leak check at exit holds the runtime's locks while it
    // runs; a worker that meets freed memory while the process is held could then
    // not report it. So the leak check is off here (the untraced runs keep it).
    std::string asanOptions = "detect_leaks=0";
    if (const char* given = getenv("ASAN_OPTIONS")) asanOptions = std::string(given) + ":" + asanOptions;
    m_pid = SpawnDaemon(dir, {}, {{"ASAN_OPTIONS", asanOptions}}, [] {
      if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) RefusedInChild("to be traced (ptrace PTRACE_TRACEME)");
    });
    int status = 0;
    if (!WaitChange(&status, 5000ms)) {
      m_untraced = "the child did not stop within 5 s";
      return;
    }
    if (!WIFSTOPPED(status)) {
      Reaped(status);
      m_untraced = Stderr();
      return;
    }
    long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC;
    m_traced = ptrace(PTRACE_SETOPTIONS, m_pid, nullptr, reinterpret_cast<void*>(options)) == 0;
    if (!m_traced) m_untraced = std::string("ptrace PTRACE_SETOPTIONS: ") + strerror(errno);
  }

  ~HeldDaemon() {
    if (m_pid <= 0 || m_reaped) return;
    kill(m_pid, SIGKILL);
    int status = 0;
    while (waitpid(m_pid, &status, 0) == m_pid && !WIFEXITED(status) && !WIFSIGNALED(status)) {
    }
  }

  HeldDaemon(const HeldDaemon&) = delete;
  HeldDaemon& operator=(const HeldDaemon&) = delete;

  bool traced() const { return m_traced; }
  // Why the child is not traced, when tracing never began.
  const std::string& untraced() const { return m_untraced; }
  pid_t pid() const { return m_pid; }

  // Lets the main thread run until it enters bind() for `port` on IPv4, and holds it
  // there. False when the process ended first, tracing failed or the deadline passed.
  bool RunUntilBind(int port, Millis deadline) {
    return RunUntil([&](const struct __ptrace_syscall_info& call) { return IsBindOf(call, port); }, deadline);
  }

  // Lets the main thread run until it enters exit_group(), the process's last step:
  // the exit handlers, the teardown of the channels among them, are then over, and
  // a worker that still runs meets whatever the teardown freed.
  bool RunUntilEnd(Millis deadline) {
    return RunUntil([](const struct __ptrace_syscall_info& call) { return call.entry.nr == SYS_exit_group; },
                    deadline);
  }

  // Lets the held main thread go on; the process runs on untraced.
  void Release() {
    if (m_traced) ptrace(PTRACE_DETACH, m_pid, nullptr, nullptr);
    m_traced = false;
  }

  // As Daemon::Wait: the exit status, -1 when killed by a signal, -2 at the deadline.
  int Wait(Millis deadline) {
    if (!m_reaped) {
      int status = 0;
      bool ended = WaitUntil(
          [&] {
            if (waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
            return WIFEXITED(status) || WIFSIGNALED(status);
          },
          deadline);
      if (!ended) return -2;
      Reaped(status);
    }
    return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
  }

  // Threads other than the main one that are blocked in system call `nr`.
  int ThreadsInSyscall(long nr) const {
    std::string taskDir = "/proc/" + std::to_string(m_pid) + "/task";
    DIR* d = opendir(taskDir.c_str());
    if (d == nullptr) return 0;
    int count = 0;
    while (struct dirent* entry = readdir(d)) {
      if (entry->d_name[0] == '.' || atoi(entry->d_name) == m_pid) continue;
      std::string text = ReadFile(taskDir + "/" + entry->d_name + "/syscall");
      if (!text.empty() && isdigit(static_cast<unsigned char>(text[0])) && atol(text.c_str()) == nr) ++count;
    }
    closedir(d);
    return count;
  }

  std::string Log() const { return ReadFile(m_dir + "/flash/tmp/zqtelvor.log.ini"); }
  std::string Stdout() const { return ReadFile(m_dir + "/stdout.txt"); }
  std::string Stderr() const { return ReadFile(m_dir + "/stderr.txt"); }

private:
  // Waits for the next change of the child's state (a stop or its end).
  bool WaitChange(int* status, Millis deadline) {
    auto end = Clock::now() + deadline;
    for (int spins = 0;; ++spins) {
      pid_t r = waitpid(m_pid, status, WNOHANG | __WALL);
      if (r == m_pid) return true;
      if (r < 0 || Clock::now() >= end) return false;
      if (spins < 200) {
        sched_yield();
      } else {
        usleep(200);
      }
    }
  }

  // Steps the main thread from system call to system call until it enters one that
  // `stop` picks, and holds it there.
  template <typename Pick>
  bool RunUntil(Pick stop, Millis deadline) {
    auto end = Clock::now() + deadline;
    int deliver = 0;
    while (m_traced && Clock::now() < end) {
      if (ptrace(PTRACE_SYSCALL, m_pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver))) != 0)
        return false;
      deliver = 0;
      int status = 0;
      if (!WaitChange(&status, std::chrono::duration_cast<Millis>(end - Clock::now()))) return false;
      if (!WIFSTOPPED(status)) {
        Reaped(status);
        return false;
      }
      int sig = WSTOPSIG(status);
      if (sig == (SIGTRAP | 0x80)) {
        struct __ptrace_syscall_info call;
        memset(&call, 0, sizeof call);
        if (ptrace(PTRACE_GET_SYSCALL_INFO, m_pid, reinterpret_cast<void*>(sizeof call), &call) > 0 &&
            call.op == PTRACE_SYSCALL_INFO_ENTRY && stop(call))
          return true;
      } else if ((status >> 16) == 0) {
        deliver = sig;  // a signal meant for the daemon: pass it on
      }
    }
    return false;
  }

  bool IsBindOf(const struct __ptrace_syscall_info& call, int port) {
    if (call.entry.nr != SYS_bind) return false;
    errno = 0;
    long word = ptrace(PTRACE_PEEKDATA, m_pid, reinterpret_cast<void*>(call.entry.args[1]), nullptr);
    if (errno != 0) return false;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    memcpy(&addr, &word, sizeof word);  // family, port and address: the first 8 bytes
    return addr.sin_family == AF_INET && ntohs(addr.sin_port) == port;
  }

  void Reaped(int status) {
    m_status = status;
    m_reaped = true;
    m_traced = false;
  }

  std::string m_dir;
  pid_t m_pid = -1;
  int m_status = 0;
  bool m_reaped = false;
  bool m_traced = false;
  std::string m_untraced;
};

// Keeps bytes moving both ways through a served bridge: the client sends and the
// line writes in small steps, and both sides drain what arrives.
class TrafficPump {
public:
  TrafficPump(TcpClient& client, Pty& pty) : m_client(client), m_pty(pty), m_thread([this] { Run(); }) {}
  ~TrafficPump() { Stop(); }

  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  long atLine() const { return m_atLine; }
  long atClient() const { return m_atClient; }

private:
  void Run() {
    const std::string piece = NonZeroBytes(100, 5);
    long written = 0;
    auto guard = Clock::now() + 30000ms;
    while (!m_stop && Clock::now() < guard) {
      send(m_client.fd(), piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      struct pollfd p = {m_pty.master(), POLLOUT, 0};
      // Capped, so that the terminal's input buffer never fills once nobody reads it.
      if (written < 32768 && poll(&p, 1, 0) == 1 && (p.revents & POLLOUT)) {
        ssize_t n = write(m_pty.master(), piece.data(), piece.size());
        if (n > 0) written += n;
      }
      m_atLine += static_cast<long>(m_pty.Read(1 << 16, 10ms).size());
      m_atClient += static_cast<long>(m_client.Read(1 << 16, 10ms).size());
    }
  }

  TcpClient& m_client;
  Pty& m_pty;
  std::atomic<bool> m_stop{false};
  std::atomic<long> m_atLine{0};
  std::atomic<long> m_atClient{0};
  std::thread m_thread;
};

struct EndCase {
  const char* name;
  int earlierChannels;  // working bridges before the channel whose bind fails
  enum Moment { kUntraced, kWorkersWaitForClients, kClientServed } moment;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

const EndCase kEndCases[] = {
    // As it runs on the unit: nothing holds the process at any point.
    {"RunFreely", 1, EndCase::kUntraced},
    {"WorkerBlockedWaitingForClient", 1, EndCase::kWorkersWaitForClients},
    {"ThreeWorkersBlockedWaitingForClients", 3, EndCase::kWorkersWaitForClients},
    {"WorkerServingClientWithTraffic", 1, EndCase::kClientServed},
};

class ProcessEndAfterBindFailureTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(ProcessEndAfterBindFailureTest, EndsWithStatus255AndTheBindMessage) {
  const EndCase& c = GetParam();
  TempDir dir;
  HeldPort held;
  ASSERT_NE(0, held.port());
  std::vector<std::unique_ptr<Pty>> ptys;
  std::vector<int> ports = FreePorts(static_cast<size_t>(c.earlierChannels));
  std::vector<Channel> channels;
  for (int i = 0; i < c.earlierChannels; ++i) {
    ptys.emplace_back(new Pty());
    channels.push_back({ports[i], ptys.back()->slavePath()});
  }
  channels.push_back({held.port(), ptys[0]->slavePath()});
  WriteFile(dir / "Telvor.ini", BridgeIni(channels));

  int status = 0;
  std::string out, err, log;
  if (c.moment == EndCase::kUntraced) {
    Daemon daemon(dir.path());
    status = daemon.Wait(10000ms);
    out = daemon.Stdout();
    err = daemon.Stderr();
    log = daemon.Log();
  } else {
    // qemu-user does not emulate ptrace for the programs it runs: under emulation the
    // held cases cannot run (the untraced case above still does).
    if (UnderEmulator()) GTEST_SKIP() << "under qemu-user: ptrace is not emulated";
    HeldDaemon daemon(dir.path());
    if (!daemon.traced()) GTEST_SKIP() << "this machine does not let a test trace its child: " << daemon.untraced();
    ASSERT_TRUE(daemon.RunUntilBind(held.port(), 30000ms)) << daemon.Log() << daemon.Stderr();
    for (int i = 0; i < c.earlierChannels; ++i) {
      EXPECT_TRUE(daemon.Log().find("OK: Listening the Port " + std::to_string(ports[i]) + " sucessfully.\n") !=
                  std::string::npos)
          << daemon.Log();
    }

    TcpClient client;
    std::unique_ptr<TrafficPump> pump;
    if (c.moment == EndCase::kWorkersWaitForClients) {
      ASSERT_TRUE(WaitUntil([&] { return daemon.ThreadsInSyscall(SYS_accept4) == c.earlierChannels; }, 5000ms))
          << "the workers do not all wait for a client";
    } else {
      ASSERT_TRUE(client.Connect(ports[0]));
      ASSERT_TRUE(client.Send("ping"));
      EXPECT_EQ("ping", ptys[0]->Read(4, 5000ms));
      ptys[0]->Write("pong");
      ASSERT_EQ(Hex(Bytes("pong\0", 5)), Hex(client.Read(5, 5000ms)));
      pump.reset(new TrafficPump(client, *ptys[0]));
      ASSERT_TRUE(WaitUntil([&] { return pump->atLine() >= 500 && pump->atClient() >= 500; }, 10000ms))
          << "no traffic through the bridge: " << pump->atLine() << " bytes to the line, " << pump->atClient()
          << " to the client";
    }

    // Let the bind fail, then hold the process once more as it is about to end, for
    // longer than a worker's cycle: a worker left running on a destroyed channel
    // touches freed memory meanwhile (the sanitizer build reports it).
    bool heldAtEnd = daemon.RunUntilEnd(10000ms);
    if (heldAtEnd) std::this_thread::sleep_for(500ms);
    daemon.Release();
    status = daemon.Wait(10000ms);
    if (pump) pump->Stop();
    out = daemon.Stdout();
    err = daemon.Stderr();
    log = daemon.Log();
  }

  const std::string message = "ERROR: Failed to bind Port " + std::to_string(held.port()) + ".\n";
  EXPECT_EQ(255, status) << (status == -2 ? "the process did not end" : "") << "\n" << err;
  EXPECT_EQ(message, out);
  int inLog = 0;
  bool servedBeforeEnd = false;
  for (const LogEntry& e : ParseLog(log)) {
    if (e.message == message) ++inLog;
    if (inLog == 0 && e.message.rfind(kAccepted, 0) == 0) servedBeforeEnd = true;
  }
  EXPECT_EQ(1, inLog) << log;
  EXPECT_EQ(c.moment == EndCase::kClientServed, servedBeforeEnd) << log;
  EXPECT_FALSE(HasSanitizerReport(err)) << err;
}

INSTANTIATE_TEST_SUITE_P(Cases, ProcessEndAfterBindFailureTest, ::testing::ValuesIn(kEndCases),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------
// A client that vanishes without a word (a cable pulled, a unit switched off): no
// close, no reset, its packets just stop. On an idle connection keep-alive finds it
// about 85 s after the last traffic; with a chunk sent and never acknowledged the
// same bound must hold, not the kernel's retransmission limit (about 15 minutes).
// The two cases are two channels of one daemon, run side by side; each has a second
// client queued, which must be served once the vanished one is let go.
//
// The daemon runs in a network of its own. The vanishing client's address sits on a
// veth device whose other end is down: while the address is there the client
// reaches the daemon through loopback; once it is removed, what the daemon sends to
// it goes out on the dead device and is lost.
//
// About 90 s: the suite's name starts with "Long" so that a quick run can leave it out.

const char kDaemonAddress[] = "10.77.0.1";
const char kVanishingAddress[] = "10.77.0.2";

// Runs a shell text in the network of process pid; its output (and errors) in *out.
int RunInNetworkOf(pid_t pid, const std::string& shell, std::string* out) {
  int status = -1;
  *out = RunCommand("nsenter --net=/proc/" + std::to_string(pid) + "/ns/net sh -c '" + shell + "' 2>&1",
                                 &status);
  return status;
}

// Runs body on a thread that has joined the network of process pid, so that the
// sockets it makes belong to that network. False, with the reason, when the thread
// cannot join it.
bool OnThreadInNetworkOf(pid_t pid, const std::function<void()>& body, std::string* why) {
  bool joined = false;
  std::thread t([&] {
    int ns = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
      *why = strerror(errno);
      if (ns >= 0) close(ns);
      return;
    }
    close(ns);
    joined = true;
    body();
  });
  t.join();
  return joined;
}

// A client connection made from a chosen local address.
class ClientFrom {
public:
  ClientFrom(const char* from, const char* to, int port) {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in local, remote;
    memset(&local, 0, sizeof local);
    memset(&remote, 0, sizeof remote);
    local.sin_family = remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    m_connected = m_fd >= 0 && inet_pton(AF_INET, from, &local.sin_addr) == 1 &&
                  inet_pton(AF_INET, to, &remote.sin_addr) == 1 &&
                  bind(m_fd, reinterpret_cast<struct sockaddr*>(&local), sizeof local) == 0 &&
                  connect(m_fd, reinterpret_cast<struct sockaddr*>(&remote), sizeof remote) == 0;
  }
  ~ClientFrom() {
    if (m_fd >= 0) close(m_fd);
  }
  ClientFrom(const ClientFrom&) = delete;
  ClientFrom& operator=(const ClientFrom&) = delete;

  bool connected() const { return m_connected; }
  bool Send(const std::string& bytes) {
    return send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads until `count` bytes came, the stream ended, or the deadline passed.
  std::string Read(size_t count, Millis deadline) {
    std::string got;
    const auto end = Clock::now() + deadline;
    while (got.size() < count && Clock::now() < end) {
      struct pollfd p = {m_fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buf[256];
      ssize_t n = recv(m_fd, buf, std::min(sizeof buf, count - got.size()), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

private:
  int m_fd = -1;
  bool m_connected = false;
};

// Two serial bridges in a daemon of their own network, with the veth device made.
class LongDeadPeerTest : public ::testing::Test {
protected:
  static constexpr int kCases = 2;
  const char* const kCaseNames[kCases] = {"idle", "a chunk in flight"};
  const int kPorts[kCases] = {30101, 30102};  // the daemon's network is its own: any port is free there

  void SetUp() override {
    std::ostringstream ini;
    ini << "[App]\ncount=" << kCases << "\n";
    for (int i = 0; i < kCases; ++i) {
      ini << "[T" << i << "]\ntype=SeriaNet\nip=0.0.0.0\nport=" << kPorts[i] << "\ndevice=" << lines_[i].slavePath()
          << "\n";
    }
    WriteFile(dir_ / "Telvor.ini", ini.str());
    daemon_.reset(new Daemon(dir_.path(), {}, {}, EnterPrivateNetwork));
    if (daemon_->Wait(Millis(300)) == kRefusedStatus) GTEST_SKIP() << daemon_->Refusal();
    ASSERT_TRUE(daemon_->WaitForLog(kStartEnd)) << daemon_->Log();
    std::string out;
    if (Shell("ip link add tv0 type veth peer name tv1 && ip addr add " + std::string(kDaemonAddress) +
                  "/24 dev tv0 && ip addr add " + Vanishing() + " && ip link set tv0 up",
              &out) != 0) {
      GTEST_SKIP() << "no veth device in the daemon's network: " << out;
    }
  }

  int Shell(const std::string& text, std::string* out) { return RunInNetworkOf(daemon_->pid(), text, out); }
  static std::string Vanishing() { return std::string(kVanishingAddress) + "/24 dev tv0"; }
  static std::string Mark(int i) { return "next-" + std::to_string(i); }

  // Each channel serves a client from the vanishing address, both ways, and has a
  // second client queued, which has sent its mark. Runs in the daemon's network.
  void ServeAndQueue(std::unique_ptr<ClientFrom>* gone, TcpClient* next) {
    for (int i = 0; i < kCases; ++i) {
      gone[i].reset(new ClientFrom(kVanishingAddress, kDaemonAddress, kPorts[i]));
      ASSERT_TRUE(gone[i]->connected()) << kCaseNames[i] << ": " << strerror(errno);
    }
    const std::string fromVanishing = std::string(kAccepted) + kVanishingAddress + ".\n";
    ASSERT_TRUE(WaitUntil([&] { return daemon_->CountInLog(fromVanishing) == kCases; }, 5000ms)) << daemon_->Log();
    for (int i = 0; i < kCases; ++i) {
      SCOPED_TRACE(kCaseNames[i]);
      ASSERT_TRUE(gone[i]->Send("hi"));
      ASSERT_EQ("hi", lines_[i].Read(2, 5000ms));
      lines_[i].Write("AB");
      ASSERT_EQ(Hex(Bytes("AB\0", 3)), Hex(gone[i]->Read(3, 5000ms)));
      ASSERT_TRUE(next[i].Connect(kPorts[i]));
      ASSERT_TRUE(next[i].Send(Mark(i)));
    }
  }

  // How long after `since` each queued client's mark reached its line; max() for
  // one that did not within `deadline`.
  std::vector<Clock::duration> QueuedServedAfter(Clock::time_point since, Clock::duration deadline) {
    std::vector<Clock::duration> after(kCases, Clock::duration::max());
    std::string seen[kCases];
    auto waiting = [&] { return std::count(after.begin(), after.end(), Clock::duration::max()) > 0; };
    while (waiting() && Clock::now() < since + deadline) {
      for (int i = 0; i < kCases; ++i) {
        if (after[i] != Clock::duration::max()) continue;
        seen[i] += lines_[i].ReadUntil(Mark(i), 50ms);
        if (seen[i].find(Mark(i)) != std::string::npos) after[i] = Clock::now() - since;
      }
    }
    return after;
  }

  TempDir dir_;
  Pty lines_[kCases];
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(LongDeadPeerTest, VanishedClientIsLetGoWithinTheKeepAliveBoundIdleOrWithAChunkInFlight) {
  std::string why;
  bool joined = OnThreadInNetworkOf(
      daemon_->pid(),
      [&] {
        std::unique_ptr<ClientFrom> gone[kCases];
        TcpClient next[kCases];
        ServeAndQueue(gone, next);
        if (HasFatalFailure()) return;
        std::string out;
        ASSERT_EQ(0, Shell("ip addr del " + Vanishing(), &out)) << out;
        const auto vanished = Clock::now();
        lines_[1].Write("CD");  // sent to a client that is no more: never acknowledged

        std::vector<Clock::duration> after = QueuedServedAfter(vanished, 95s);
        for (int i = 0; i < kCases; ++i) {
          SCOPED_TRACE(kCaseNames[i]);
          EXPECT_NE(Clock::duration::max(), after[i]) << "the queued client was not served within 95 s";
          // Sooner would mean the test network refused the client's packets aloud
          // instead of losing them, and the case would prove nothing.
          EXPECT_GT(after[i], Clock::duration(30s)) << "the vanished client was let go at once";
        }
        EXPECT_EQ(kCases, daemon_->CountInLog(kDisconnected)) << daemon_->Log();
      },
      &why);
  if (!joined) GTEST_SKIP() << "cannot join the daemon's network: " << why;
  EXPECT_TRUE(daemon_->Running());
  EXPECT_FALSE(HasSanitizerReport(daemon_->Stderr())) << daemon_->Stderr();
}

}  // namespace
}  // namespace testsupport
