// The serial bridge when it cannot serve, through the real daemon: no descriptor
// left for a client, the serial line gone while a client is served and another
// waits, a device that cannot be opened. The worker must pace itself instead of
// spinning, and serve again once it can.

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/IniTexts.h"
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

}  // namespace
}  // namespace testsupport
