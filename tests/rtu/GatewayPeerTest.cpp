// The gateway between real peers: libmodbus's own unit-test server (RTU, on a
// pseudo-terminal pair made by socat) and its unit-test client (TCP, addressed to
// the server's unit), both built here from the examples that libmodbus-dev ships.
// The client stops at its first failed check; every section before its slave-reply
// section (which tests RTU addressing the gateway cannot pass on) must pass.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/IniTexts.h"
#include "tests/support/Ports.h"
#include "tests/support/Programs.h"
#include "tests/support/ShellChild.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {
namespace {

const char kExamples[] = "/usr/share/doc/libmodbus-dev/examples";
const char kLastSection[] = "TEST SLAVE REPLY:";


bool Replace(std::string* text, const std::string& from, const std::string& to) {
  size_t at = text->find(from);
  if (at == std::string::npos) return false;
  text->replace(at, from.size(), to);
  return true;
}

class GatewayWaitPeerTest : public ::testing::TestWithParam<std::tuple<bool, bool>> {
protected:
  void SetUp() override {
    if (!FileExists(std::string(kExamples) + "/unit-test-server.c")) GTEST_SKIP() << "no examples of libmodbus-dev here";
    if (RunCommand("command -v socat cc pkg-config >/dev/null && echo yes") != "yes\n") {
      GTEST_SKIP() << "socat, cc or pkg-config is missing (packages socat, gcc, pkg-config)";
    }
  }

  // Builds the example `name` with the given edits; false when an edit found nothing.
  bool Build(const std::string& name, const std::vector<std::pair<std::string, std::string>>& edits) {
    std::string source = ReadFile(std::string(kExamples) + "/" + name + ".c");
    for (const auto& e : edits) {
      if (!Replace(&source, e.first, e.second)) return false;
    }
    WriteFile(dir_ / (name + ".c"), source);
    WriteFile(dir_ / "unit-test.h", ReadFile(std::string(kExamples) + "/unit-test.h"));
    int status = -1;
    std::string out = RunCommand("cd " + dir_.path() + " && cc -o " + name + " " + name +
                                     ".c $(pkg-config --cflags --libs libmodbus) 2>&1",
                                 &status);
    EXPECT_EQ(0, status) << out;
    return status == 0;
  }

  TempDir dir_;
};

// (waiting mode, server answering refusals after 20 ms instead of its 0.5 s).
TEST_P(GatewayWaitPeerTest, UnitTestClientPassesUpToItsSlaveReplySection) {
  const bool waiting = std::get<0>(GetParam());
  const bool fastServer = std::get<1>(GetParam());
  const std::string gatewayLine = dir_ / "gw", serverLine = dir_ / "srv";
  const int port = FreePort();
  const std::string rtuSetup = "modbus_set_slave(ctx, SERVER_ID);\n        query = malloc(MODBUS_RTU_MAX_ADU_LENGTH);";
  ASSERT_TRUE(Build("unit-test-server",
                    {{"\"/dev/ttyUSB0\"", "\"" + serverLine + "\""},
                     {rtuSetup, rtuSetup + (fastServer ? "\n        modbus_set_response_timeout(ctx, 0, 20000);" : "")}}));
  ASSERT_TRUE(Build("unit-test-client", {{"\"127.0.0.1\", 1502", "\"127.0.0.1\", " + std::to_string(port)},
                                         {"if (use_backend == RTU) {\n        modbus_set_slave",
                                          "if (1) {\n        modbus_set_slave"}}));
  ShellChild line("socat pty,raw,echo=0,link=" + gatewayLine + " pty,raw,echo=0,link=" + serverLine);
  ASSERT_TRUE(WaitUntil([&] { return FileExists(gatewayLine) && FileExists(serverLine); }, kDeadline));
  ShellChild server(dir_ / "unit-test-server" + " rtu >" + dir_ / "server.txt" + " 2>&1");
  WriteFile(dir_ / "Telvor.ini", OneChannelIni("ModbusNet", port, gatewayLine) + "baud=115200\n" +
                                     (waiting ? "timeout=1000\n" : ""));
  Daemon daemon(dir_.path());
  ASSERT_TRUE(daemon.WaitForLog(kStartEnd)) << daemon.Log();

  int status = -1;
  std::string out = RunCommand("timeout 120 " + dir_ / "unit-test-client" + " tcp 2>&1", &status);
  size_t last = out.find(kLastSection);
  size_t failed = out.find("assertion error");
  const std::string tail = out.substr(failed == std::string::npos ? 0 : (failed > 3000 ? failed - 3000 : 0), 6000);
  if (!waiting || fastServer) {
    ASSERT_NE(std::string::npos, last) << tail;
    EXPECT_TRUE(failed == std::string::npos || failed > last) << tail;
  } else {
    // The stock server answers refusals after its 0.5 s, racing the client's own
    // 0.5 s: the outcome is recorded, not judged.
    RecordProperty("stock_server_reached_slave_reply", last != std::string::npos ? "yes" : "no");
    if (last == std::string::npos || (failed != std::string::npos && failed < last)) {
      printf("stock server: stopped before the slave-reply section:\n%s\n", tail.c_str());
    }
  }
  EXPECT_DAEMON_RUNS(daemon);
  EXPECT_NO_SANITIZER_REPORT(daemon);
}

INSTANTIATE_TEST_SUITE_P(Modes, GatewayWaitPeerTest,
                         ::testing::Values(std::make_tuple(true, true), std::make_tuple(true, false),
                                           std::make_tuple(false, true)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool>>& p) {
                           return std::string(std::get<0>(p.param) ? "Waiting" : "FixedPauses") +
                                  (std::get<1>(p.param) ? "Server20ms" : "StockServer");
                         });

}  // namespace
}  // namespace testsupport
