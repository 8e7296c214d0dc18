// A master that floods a waiting-mode gateway far past its four waiting requests,
// through the real daemon with an RTU device on a pseudo-terminal: every request
// past the four gets the exception 0x06, and the trace log tells of them once a
// second and in a summary with the count of the rest and the master's address.
// Only the answers are counted, never how many requests one read of the gateway
// takes.

#include <poll.h>
#include <sys/socket.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/Frames.h"
#include "tests/support/IniTexts.h"
#include "tests/support/LogEntries.h"
#include "tests/support/Ports.h"
#include "tests/support/Pty.h"
#include "tests/support/RtuDevice.h"
#include "tests/support/TcpClient.h"
#include "tests/support/TempDir.h"
#include "tests/support/Text.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

const char kBusyLine[] = "[CModbusTrans::run] Error! 4 requests of this client wait already; exception 0x06\n";

// The master's side: requests sent, answers taken apart by their MBAP length.
class FloodingMaster {
public:
  explicit FloodingMaster(int port) : m_connected(m_client.Connect(port)) {}
  bool connected() const { return m_connected; }
  long sent() const { return m_sent; }
  long answers() const { return m_answers; }
  long busy() const { return m_busy; }

  // `count` reads of holding register 0 of unit 1 at once.
  bool Send(int count) {
    std::string block;
    for (int i = 0; i < count; ++i) block += Mbap(static_cast<int>(++m_sent & 0xFFFF), 1, B("03 00 00 00 01"));
    return m_client.Send(block);
  }
  // Takes the answers that come within waitMs; false when the gateway closed.
  bool Take(int waitMs) {
    struct pollfd p = {m_client.fd(), POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return true;
    char bytes[4096];
    ssize_t n = recv(m_client.fd(), bytes, sizeof bytes, MSG_DONTWAIT);
    if (n <= 0) return false;
    m_stream.append(bytes, static_cast<size_t>(n));
    size_t at = 0;
    while (m_stream.size() - at >= 8) {
      const size_t size = 6 + ((static_cast<uint8_t>(m_stream[at + 4]) << 8) | static_cast<uint8_t>(m_stream[at + 5]));
      if (m_stream.size() - at < size) break;
      ++m_answers;
      if (size == 9 && static_cast<uint8_t>(m_stream[at + 7]) == 0x83 && m_stream[at + 8] == 0x06) ++m_busy;
      at += size;
    }
    m_stream.erase(0, at);
    return true;
  }

private:
  TcpClient m_client;
  const bool m_connected;
  std::string m_stream;  // answer bytes not yet a whole frame
  long m_sent = 0;
  long m_answers = 0;
  long m_busy = 0;
};

// The busy lines of the log and the busy answers they tell of.
struct Told {
  int lines = 0;
  int summaries = 0;
  long answers = 0;
};

Told Read(const std::string& log) {
  const std::regex summary("exception 0x06 to ([0-9]+) more requests in the last second, the last from 127\\.0\\.0\\.1\n");
  Told t;
  std::smatch m;
  for (const std::string& message : LogMessages(log)) {
    if (message == kBusyLine) {
      ++t.lines;
      ++t.answers;
    } else if (std::regex_match(message, m, summary)) {
      ++t.summaries;
      t.answers += std::stol(m[1]);
    }
  }
  return t;
}

TEST(BusyFloodTest, OneLineASecondAndASummaryCountEveryBusyAnswer) {
  TempDir dir;
  Pty pty;
  RtuDevice device(pty.master());
  const int port = FreePort();
  WriteFile(dir / "Telvor.ini", OneChannelIni("ModbusNet", port, pty.slavePath()) + "timeout=500\nclients=1\n");
  Daemon daemon(dir.path());
  ASSERT_TRUE(daemon.WaitForLog(kStartEnd)) << daemon.Log();
  FloodingMaster master(port);
  ASSERT_TRUE(master.connected());

  // Up to 200 requests unanswered at any time for 2.2 s, then every answer.
  const Clock::time_point begin = Clock::now();
  while (Clock::now() - begin < 2200ms) {
    if (master.sent() - master.answers() < 200) {
      ASSERT_TRUE(master.Send(20));
    }
    ASSERT_TRUE(master.Take(1)) << "the gateway closed the connection";
  }
  const Clock::time_point end = Clock::now() + kDeadline;
  while (master.answers() < master.sent() && Clock::now() < end) ASSERT_TRUE(master.Take(20));
  ASSERT_EQ(master.sent(), master.answers()) << "requests left unanswered";
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  ASSERT_GT(master.busy(), 20) << "no flood: the limit shows nothing";
  EXPECT_GT(device.RequestCount(), 0u);

  Told t;
  EXPECT_TRUE(WaitUntil([&] { return (t = Read(daemon.Log())).answers == master.busy(); }, kDeadline))
      << t.answers << " busy answers told of " << master.busy() << ":\n" << daemon.Log();
  EXPECT_GE(t.lines, 1);
  EXPECT_LE(t.lines, static_cast<int>(seconds) + 2) << daemon.Log();
  EXPECT_GE(t.summaries, 1);
  EXPECT_LE(t.summaries, t.lines);
  EXPECT_LT(ParseLog(daemon.Log()).size(), 60u) << "the log grows with the flood";
  EXPECT_DAEMON_RUNS(daemon);
  EXPECT_NO_SANITIZER_REPORT(daemon);
}

}  // namespace
}  // namespace testsupport
