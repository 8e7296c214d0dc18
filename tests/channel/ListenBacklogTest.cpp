// The listening socket's backlog: one client besides the one served, as always,
// unless the channel serves several at once (a data server's or a waiting-mode
// gateway's "clients"): then as many as it serves, so that clients connecting
// together are all taken at once instead of waiting for the kernel's retry.
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/Ports.h"
#include "tests/support/PrivateQueues.h"
#include "tests/support/Programs.h"
#include "tests/support/Pty.h"
#include "tests/support/TempDir.h"

namespace testsupport {
namespace {

// The backlog of the socket listening on port, as the kernel reports it (ss shows
// it as the send queue of a listening socket); -1 when none listens there.
int Backlog(int port) {
  int status = -1;
  const std::string out = RunCommand("ss -Hltn 'sport = :" + std::to_string(port) + "' 2>&1", &status);
  std::istringstream line(out);
  std::string state;
  int received = -1, backlog = -1;
  if (status != 0 || !(line >> state >> received >> backlog) || state != "LISTEN") return -1;
  return backlog;
}

struct Channel {
  const char* type;
  std::string keys;  // of its section
  int backlog;       // expected
};

// Starts one daemon with the channels, each on a free port and a pseudo-terminal,
// and checks every listening socket's backlog.
void ExpectBacklogs(const std::vector<Channel>& channels) {
  int status = -1;
  RunCommand("ss -V >/dev/null 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "ss (package iproute2) is not installed";
  TempDir dir;
  std::vector<std::unique_ptr<Pty>> lines;
  // All different: two channels drawn the same port would fail the daemon's start.
  const std::vector<int> ports = FreePorts(channels.size());
  std::ostringstream ini;
  ini << "[App]\ncount=" << channels.size() << "\n";
  for (size_t i = 0; i < channels.size(); ++i) {
    lines.emplace_back(new Pty());
    ini << "[T" << i << "]\ntype=" << channels[i].type << "\nip=127.0.0.1\nport=" << ports[i]
        << "\ndevice=" << lines[i]->slavePath() << "\n" << channels[i].keys;
  }
  WriteFile(dir / "Telvor.ini", ini.str());
  Daemon daemon(dir.path());
  // A data server without its databases tries its catalogue for a second or two at its start.
  ASSERT_TRUE(daemon.WaitForLog(kStartEnd, Millis(30000))) << daemon.Log();
  for (size_t i = 0; i < channels.size(); ++i) {
    EXPECT_EQ(Backlog(ports[i]), channels[i].backlog) << "[T" << i << "] " << channels[i].type << " "
                                                      << channels[i].keys;
  }
}

class ListenBacklogTest : public PrivateQueueTest {};  // the data servers open the queue

TEST_F(ListenBacklogTest, BridgeAndGatewaysHoldOneUnlessTheWaitingModeServesSeveral) {
  ExpectBacklogs({{"SeriaNet", "", 1},
                  {"ModbusNet", "", 1},
                  {"ModbusNet", "clients=3\n", 1},  // the key counts only in the waiting mode
                  {"ModbusNet", "timeout=500\n", 1},
                  {"ModbusNet", "timeout=500\nclients=3\n", 3}});
}

TEST_F(ListenBacklogTest, DataServersHoldOneUnlessTheyServeSeveral) {
  ExpectBacklogs({{"ModbusDat0", "", 1}, {"ModbusDat0", "clients=4\n", 4}, {"ModbusDat0", "clients=99\n", 32}});
}

}  // namespace
}  // namespace testsupport
