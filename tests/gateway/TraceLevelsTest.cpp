// The trace levels of [App] trace through the real daemon: for each level, the
// entries that the start, a connect, a normal request, a failed one, a client's
// leaving, a refusal by the allow list and a status line write, the numbers of
// what is written consecutive; and the gateway's Modbus trace on standard output,
// byte for byte at all, absent below. The program runs in a network of its own
// (clients from two addresses) and a System V queue namespace of its own.

#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/RegisterMap.h"
#include "tests/support/ChannelKeys.h"
#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/FixtureUnit.h"
#include "tests/support/Frames.h"
#include "tests/support/GatewayFixture.h"
#include "tests/support/LogEntries.h"
#include "tests/support/Ports.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/Pty.h"
#include "tests/support/RtuDevice.h"
#include "tests/support/SourceClient.h"
#include "tests/support/TcpClient.h"
#include "tests/support/TempDir.h"
#include "tests/support/Text.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {
namespace {

std::string ReplaceAll(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// Puts `trace=<level>` into the [App] section of the Telvor.ini at `path`.
void SetTraceKey(const std::string& path, const std::string& level) {
  std::string ini = ReadFile(path);
  const std::string section = "[App]\n";
  const size_t at = ini.find(section);
  ASSERT_NE(std::string::npos, at) << ini;
  ini.insert(at + section.size(), "trace=" + level + "\n");
  WriteFile(path, ini);
}

// The heads of the entries a step writes, in order: an entry matches when its
// message begins with the head.
using Heads = std::vector<std::string>;

// What each step writes at one level of the data server.
struct DataServerCase {
  const char* level;
  Heads connect, normal, failed, gone, refusal, status;
};

const Heads kConnect = {"OK: Server has got connect from 127.0.0.1.\n"};
const Heads kNormal = {"[CModbusDat0::run] recv data size: 12\n",
                       "[CModbusDat0::run] data req: protocol=0, idx=0, size=12, fc=3\n",
                       "[CModbusDat0::OnModbusTcpMsg] fc3. m_msgid:"};
const Heads kFailedDetail = {"[CModbusDat0::run] recv data size: 12\n",
                             "[CModbusDat0::run] data req: protocol=0, idx=0, size=12, fc=4\n"};
const Heads kFailedError = {"[CModbusDat0::GetDataWithSID] Error! Can't found the sensor. sid: 250\n"};
const Heads kGone = {"socket disconnected\n"};
const Heads kRefusal = {"refused 127.0.0.2: not in the allow list of port "};
const Heads kStatus = {"status: ModbusDat0 port="};

Heads Join(const Heads& a, const Heads& b) {
  Heads out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

class TraceLevels : public FixtureUnitTest {
protected:
  void SetUp() override {
    FixtureUnitTest::SetUp();
    if (IsSkipped()) return;
    if (!PrivateNetwork::Entered()) GTEST_SKIP() << PrivateNetwork::Refusal();
  }
  void TearDown() override {
    FixtureUnitTest::TearDown();
    if (m_unit && m_unit->started()) {
      EXPECT_NO_SANITIZER_REPORT(m_unit->daemon());
    }
  }

  // The log's entries from `mark` on, their heads checked against `heads`.
  static void ExpectEntries(const std::vector<LogEntry>& all, size_t mark, const Heads& heads, const std::string& log) {
    ASSERT_EQ(heads.size(), all.size() - mark) << log;
    for (size_t i = 0; i < heads.size(); ++i) {
      EXPECT_TRUE(StartsWith(all[mark + i].message, heads[i])) << "entry " << mark + i << ": " << heads[i] << log;
    }
  }

  // Consecutive from 0: nothing a level left out took a number.
  static void ExpectConsecutive(const std::vector<LogEntry>& all, const std::string& log) {
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(static_cast<long>(i), all[i].number) << log;
  }

  // Runs the steps on a unit of its own at c.level and checks what they wrote;
  // returns the start's messages, the unit's folder and port as words.
  std::vector<std::string> RunDataServer(const DataServerCase& c);

  std::unique_ptr<FixtureUnit> m_unit;
};

std::vector<std::string> TraceLevels::RunDataServer(const DataServerCase& c) {
  m_unit.reset(NewUnit("", "0"));
  FixtureUnit& u = *m_unit;
  EXPECT_TRUE(u.built()) << u.summary();
  AddChannelKeys(u, "allow=127.0.0.1\n");
  SetTraceKey(u.path("Telvor.ini"), c.level);
  u.Spawn();
  Daemon& d = u.daemon();
  // The start's entries: up to its last line where it is written; at errors,
  // where the start's last line is not written, up to the first answer, which
  // comes once the channel runs and itself writes nothing there.
  const bool quiet = std::string(c.level) == "errors";
  if (!quiet) {
    EXPECT_TRUE(d.WaitForLog(kStartEnd, kDeadline)) << d.Log();
  }
  std::vector<LogEntry> start;
  if (!quiet) start = ParseLog(d.Log());
  // A client admitted and a request answered normally, then one that fails.
  Connect(u);
  EXPECT_EQ(Hex(Answer(1, 3, W(13))), Ask(Req(1, 3, regmap::kRegSensorCount, 1)));
  if (quiet) start = ParseLog(d.Log());
  EXPECT_EQ(Hex(Answer(2, 0x84, W(regmap::kErrUnknownSensor))), Ask(Req(2, 4, 250 << 8, 1)));
  // The client leaves; one from an address the list does not hold is refused;
  // the next admitted client's answer shows that both were handled.
  m_client.Close();
  SourceClient stranger(kSecondLoopback, u.port());
  EXPECT_TRUE(stranger.connected());
  EXPECT_TRUE(stranger.ClosedByPeer());
  Connect(u);
  EXPECT_EQ(Hex(Answer(3, 3, W(13))), Ask(Req(3, 3, regmap::kRegSensorCount, 1)));
  // The status line, asked for by the signal, at every level.
  const size_t before = ParseLog(d.Log()).size();
  EXPECT_EQ(0, kill(d.pid(), SIGUSR1));
  EXPECT_TRUE(WaitUntil([&] { return ParseLog(d.Log()).size() > before; }, kDeadline)) << d.Log();

  Heads heads;
  for (const Heads* step : {&c.connect, &c.normal, &c.failed, &c.gone, &c.refusal, &c.connect, &c.normal, &c.status}) {
    heads = Join(heads, *step);
  }
  const std::string log = d.Log();
  const std::vector<LogEntry> all = ParseLog(log);
  ExpectEntries(all, start.size(), heads, log);
  ExpectConsecutive(all, log);
  EXPECT_DAEMON_RUNS(d);
  // Folder and port as words, so that the start of one unit compares with another's.
  std::vector<std::string> messages;
  for (const LogEntry& e : start) {
    messages.push_back(ReplaceAll(ReplaceAll(e.message, u.dir(), "DIR"), std::to_string(u.port()), "PORT"));
  }
  return messages;
}

TEST_F(TraceLevels, EachLevelWritesItsEntriesOfADataServerNumberedWithoutGaps) {
  const DataServerCase cases[] = {
      {"all", kConnect, kNormal, Join(kFailedDetail, kFailedError), kGone, kRefusal, kStatus},
      {"events", kConnect, {}, kFailedError, kGone, kRefusal, kStatus},
      {"errors", {}, {}, kFailedError, {}, {}, kStatus},
  };
  std::vector<std::string> starts[3];
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].level);
    starts[i] = RunDataServer(cases[i]);
  }
  // The start and its channel lines are events: the same at all and at events.
  // At errors only its error lines (the unit's catalogue holds a sub-table entry
  // that is left out).
  std::vector<std::string> errors;
  for (const std::string& m : starts[0]) {
    if (Contains(m, "Error") || Contains(m, "ERROR")) errors.push_back(m);
  }
  EXPECT_LT(errors.size(), starts[0].size());
  EXPECT_FALSE(errors.empty());
  EXPECT_EQ(starts[0], starts[1]);
  EXPECT_EQ(errors, starts[2]);
}

// Each byte as the gateway's trace prints it: "<%.2X>" as read, "[%.2X]" as sent.
std::string Printed(const std::string& bytes, const char* format) {
  std::string out;
  for (unsigned char b : bytes) {
    char text[8];
    snprintf(text, sizeof text, format, b);
    out += text;
  }
  return out;
}

// The gateway's Modbus trace on standard output for one request answered: the
// worker's wait, the request's bytes as they came and the reply's frame.
TEST_F(TraceLevels, GatewayStdoutTraceIsWrittenAtAllOnly) {
  const std::string request = Mbap(7, 1, Pdu(3, 0, 1));
  const std::string reply = Mbap(7, 1, B("03 02 00 2A"));
  const std::string trace =
      std::string(kWaiting) + Printed(request, "<%.2X>") + "\n" + Printed(reply, "[%.2X]") + "\n" + kWaiting;
  struct Case {
    const char* level;
    std::string out;
  };
  for (const Case& c : {Case{"all", trace}, Case{"events", ""}, Case{"errors", ""}}) {
    SCOPED_TRACE(c.level);
    TempDir dir;
    Pty pty;
    RtuDevice device(pty.master());
    device.SetRegister(0, 0x002A);
    const int port = FreePort();
    WriteFile(dir / "Telvor.ini", GatewayIni(port, pty.slavePath()));
    SetTraceKey(dir / "Telvor.ini", c.level);
    Daemon d(dir.path());
    TcpClient client;
    ASSERT_TRUE(client.Connect(port)) << d.Ending();
    ASSERT_TRUE(client.Send(request));
    EXPECT_EQ(Hex(reply), Hex(client.Read(reply.size(), kDeadline)));
    // Standard output is line-buffered: the request's bytes and the reply's frame
    // are out before the reply is sent, the next wait's line soon after.
    if (!c.out.empty()) WaitUntil([&] { return d.Stdout() == c.out; }, kDeadline);
    EXPECT_EQ(c.out, d.Stdout());
    EXPECT_DAEMON_RUNS(d);
    EXPECT_NO_SANITIZER_REPORT(d);
  }
}

}  // namespace
}  // namespace testsupport
