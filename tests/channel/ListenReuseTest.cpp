// [App] reuse and the lines of a channel that cannot run, through the real daemon:
// a restart over connections in TIME-WAIT binds at once with the key and ends with
// 255 without it (telvor --check saying the same first); two daemons never share a
// port; each fault that ends the process or keeps a channel from running is one
// line on standard error naming the section.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/HeldPort.h"
#include "tests/support/IniTexts.h"
#include "tests/support/Ports.h"
#include "tests/support/Pty.h"
#include "tests/support/TcpClient.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {
namespace {

// A bridge on 127.0.0.1:port with the [App] lines added after count.
std::string BridgeWith(int port, const std::string& device, const std::string& app) {
  std::string ini = OneChannelIni("SeriaNet", port, device);
  return ini.insert(ini.find("count=1\n") + 8, app);
}

// True when a connection whose local port is `port` waits in TIME-WAIT (state 06
// of /proc/net/tcp).
bool TimeWaitOn(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string slot, local, remote, state;
    words >> slot >> local >> remote >> state;
    const size_t colon = local.find(':');
    if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port && state == "06") {
      return true;
    }
  }
  return false;
}

size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// A daemon killed while its client is connected leaves the connection in TIME-WAIT
// (the daemon's end closes first). Started again at once: with reuse=1 it binds
// and serves; without the key telvor --check says the start would end and the
// start ends with 255 and its bind line, once on standard error.
TEST(ListenReuseTest, RestartOverTimeWait) {
  struct Case {
    const char* app;
    bool binds;
  };
  for (const Case& c : {Case{"reuse=1\n", true}, Case{"", false}}) {
    SCOPED_TRACE(c.binds ? "reuse=1" : "no key");
    Pty line;
    const int port = FreePort();
    const std::string ini = BridgeWith(port, line.slavePath(), c.app);
    {
      TempDir first;
      WriteFile(first / "Telvor.ini", ini);
      Daemon d(first.path());
      ASSERT_TRUE(d.WaitForLog(kStartEnd, kDeadline)) << d.Ending();
      TcpClient client;
      ASSERT_TRUE(client.Connect(port));
      ASSERT_TRUE(d.WaitForLog(kAccepted, kDeadline)) << d.Log();
      d.Kill(SIGKILL);
      ASSERT_EQ(d.Wait(kDeadline), -1);
      EXPECT_EQ(client.Read(1, kDeadline), "");  // the daemon's end closed
    }
    ASSERT_TRUE(WaitUntil([port] { return TimeWaitOn(port); }, kDeadline));

    TempDir again;
    WriteFile(again / "Telvor.ini", ini);
    Daemon check(again.path(), {"--check"});
    EXPECT_EQ(check.Wait(kDeadline), c.binds ? 0 : 2) << check.Stdout();
    EXPECT_EQ(check.Stdout().find("TIME-WAIT") == std::string::npos, c.binds) << check.Stdout();

    Daemon d(again.path());
    if (c.binds) {
      ASSERT_TRUE(d.WaitForLog(kStartEnd, kDeadline)) << d.Ending();
      TcpClient client;
      ASSERT_TRUE(client.Connect(port));
      ASSERT_TRUE(d.WaitForLog(kAccepted, kDeadline)) << d.Log();
      EXPECT_TRUE(TimeWaitOn(port)) << "the old connection was gone before the restart";
      EXPECT_EQ(d.Stderr(), "");
      EXPECT_DAEMON_RUNS(d);
    } else {
      ASSERT_EQ(d.Wait(kDeadline), 255) << d.Ending();
      const std::string failed = "ERROR: Failed to bind Port " + std::to_string(port) + ".\n";
      EXPECT_EQ(d.Stderr(), "telvor: [T0] " + failed);
      EXPECT_EQ(d.Stdout(), failed);
      EXPECT_EQ(d.CountInLog(failed), 1);
    }
  }
}

// A port that is taken ends the start whatever reuse says: held by another
// program, or listened on by a daemon with reuse=1 when the second has it too
// (Linux lets no second socket bind to a listening one's port unless both set
// SO_REUSEPORT). Standard error holds the one line with the section.
TEST(ListenReuseTest, TakenPortEndsTheStartWithOneLine) {
  Pty line;
  HeldPort held;
  ASSERT_NE(held.port(), 0);
  const int shared = FreePort();
  TempDir first;
  WriteFile(first / "Telvor.ini", BridgeWith(shared, line.slavePath(), "reuse=1\n"));
  Daemon running(first.path());
  ASSERT_TRUE(running.WaitForLog(kStartEnd, kDeadline)) << running.Ending();

  struct Case {
    const char* name;
    int port;
    const char* app;
  };
  const Case cases[] = {
      {"held by a program, no key", held.port(), ""},
      {"held by a program, reuse=1", held.port(), "reuse=1\n"},
      {"a daemon listens, both reuse=1", shared, "reuse=1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty other;
    TempDir t;
    WriteFile(t / "Telvor.ini", BridgeWith(c.port, other.slavePath(), c.app));
    Daemon d(t.path());
    ASSERT_EQ(d.Wait(kDeadline), 255) << d.Ending();
    EXPECT_EQ(d.Stderr(), "telvor: [T0] ERROR: Failed to bind Port " + std::to_string(c.port) + ".\n");
  }
  TcpClient client;
  ASSERT_TRUE(client.Connect(shared));
  EXPECT_TRUE(running.WaitForLog(kAccepted, kDeadline)) << "the first daemon lost its port";
  EXPECT_DAEMON_RUNS(running);
}

// A line that cannot be opened keeps its channel from running: one line on
// standard error with the section it stands in, while the other channels run.
TEST(ListenReuseTest, LineNotOpenedIsOneLineWithItsSection) {
  struct Case {
    const char* type;
    const char* keys;  // more keys of [T1]
    const char* line;  // what standard error says after the section
  };
  const Case cases[] = {
      {"SeriaNet", "", "ERROR Can't open the device /dev/telvor-no-such-line (No such file or directory)\n"},
      {"ModbusNet", "", "Unable to connect No such file or directory\n"},
      {"ModbusNet", "parity=X\n",
       "ERROR CModbusTrans::SerConnect: line /dev/telvor-no-such-line,9600,X,8,1 refused by the Modbus library "
       "(Invalid argument)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.keys);
    Pty line;
    const std::vector<int> ports = FreePorts(2);
    TempDir t;
    WriteFile(t / "Telvor.ini", "[App]\ncount=2\n[T0]\ntype=SeriaNet\nip=127.0.0.1\nport=" + std::to_string(ports[0]) +
                                    "\ndevice=" + line.slavePath() + "\n[T1]\ntype=" + c.type +
                                    "\nip=127.0.0.1\nport=" + std::to_string(ports[1]) +
                                    "\ndevice=/dev/telvor-no-such-line\n" + c.keys);
    Daemon d(t.path());
    ASSERT_TRUE(d.WaitForLog(kStartEnd, kDeadline)) << d.Ending();
    EXPECT_EQ(d.Stderr(), std::string("telvor: [T1] ") + c.line);
    EXPECT_EQ(d.CountInLog(c.line), 1);
    TcpClient client;
    ASSERT_TRUE(client.Connect(ports[0]));
    EXPECT_TRUE(d.WaitForLog(kAccepted, kDeadline));
    EXPECT_EQ(Lines(d.Stderr()), 1u) << d.Stderr();
    EXPECT_DAEMON_RUNS(d);
  }
}

}  // namespace
}  // namespace testsupport
