// The end of the process when a channel cannot bind its port while serial bridges
// started before it are running: status 255 and the bind message, whatever state
// the running workers are in, and no worker left running on a channel the
// process's end has destroyed.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ChildSetup.h"
#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/HeldPort.h"
#include "tests/support/IniTexts.h"
#include "tests/support/LogEntries.h"
#include "tests/support/Ports.h"
#include "tests/support/Programs.h"
#include "tests/support/Pty.h"
#include "tests/support/TcpClient.h"
#include "tests/support/TempDir.h"
#include "tests/support/Text.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

std::string Bytes(const char* text, size_t size) { return std::string(text, size); }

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
  std::vector<BridgeChannel> channels;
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

}  // namespace
}  // namespace testsupport
