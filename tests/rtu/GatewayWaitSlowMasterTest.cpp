// The gateway's waiting mode with several masters against a master that never
// reads its answers: the other masters' polls are answered at once while its
// answers wait for it, and it is let go once they have made no progress for the
// write stall. Through the real daemon, between loopback masters and an RTU device
// on a pseudo-terminal.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/Frames.h"
#include "tests/support/IniTexts.h"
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
using Clock = std::chrono::steady_clock;

const char kNoProgress[] = "took no answer for 5 s";

// A read of holding register r and its reply: the device's register r holds 0x1100 + r.
std::string ReadRequest(int tid, int r) { return Mbap(tid, 1, Bytes({3}) + W(r) + W(1)); }
std::string ReadReply(int tid, int r) { return Mbap(tid, 1, Bytes({3, 2}) + W(0x1100 + r)); }

// A master with a tiny receive window that never reads: sends `requests` copies
// of `request` (or no end of them), as far as its socket takes them, stopping when
// it has taken nothing for 300 ms or failed, or at `until`.
int FloodWithoutReading(int port, const std::string& request, size_t requests, Clock::time_point until) {
  const int fd = ConnectWithTinyWindow(port);
  if (fd < 0) return fd;
  std::string block;
  while (block.size() < 16384) block += request;
  const size_t total = requests * request.size();
  size_t sent = 0;  // of the stream of requests: a part taken goes on where it ended
  Clock::time_point lastTaken = Clock::now();
  while (sent < total && Clock::now() - lastTaken < 300ms && Clock::now() < until) {
    const size_t at = sent % request.size();
    const size_t length = std::min(block.size() - at, total - sent);
    const ssize_t n = send(fd, block.data() + at, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      lastTaken = Clock::now();
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      break;  // let go already
    } else {
      usleep(10000);
    }
  }
  return fd;
}

// The fault: the non-reading master's answers (its requests past 4 waiting each
// get exception 0x06 at once) held the one worker in the 5 s write stall. Read one
// receive a pass, a master that sends without end makes answers no faster than
// the kernel takes them, and takes none of them; one that stops sending leaves
// answers kept that make no progress. Either is let go after the write stall.
TEST(LongGatewayWaitSlowMasterTest, ANonReadingMasterHoldsUpNoOneAndIsLetGo) {
  const struct {
    const char* what;
    size_t requests;
    const char* letGo;  // its log line
    std::chrono::seconds after;  // at the earliest
  } cases[] = {
      {"without end", static_cast<size_t>(-1) / 64, "took no answer for 5 s", 4s},
      {"then stopping", 10000, "took no answer for 5 s", 4s},  // 90000 bytes of answers, below the bound
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Pty pty;
    RtuDevice device(pty.master());
    const int port = FreePort();
    WriteFile(dir / "Telvor.ini", OneChannelIni("ModbusNet", port, pty.slavePath()) + "timeout=300\nclients=3\n");
    Daemon daemon(dir.path());
    ASSERT_TRUE(daemon.WaitForLog(kStartEnd)) << daemon.Log();
    TcpClient poller;
    ASSERT_TRUE(poller.Connect(port));
    ASSERT_TRUE(poller.Send(ReadRequest(1, 0)));
    ASSERT_EQ(Hex(ReadReply(1, 0)), Hex(poller.Read(11, kDeadline)));

    const Clock::time_point began = Clock::now();
    // The flood beside the polls: its master is let go while they go on.
    int silent = -1;
    std::thread flood([&] { silent = FloodWithoutReading(port, ReadRequest(2, 1), c.requests, began + 20s); });
    Millis slowest{0};
    int polls = 0;
    while (daemon.CountInLog(c.letGo) == 0 && Clock::now() - began < 15s) {
      const int tid = 0x100 + polls, r = polls % 100;
      const Clock::time_point asked = Clock::now();
      // No ASSERT while the flood runs: its thread is joined below.
      const bool asked_ok = poller.Send(ReadRequest(tid, r));
      const std::string reply = asked_ok ? Hex(poller.Read(11, kDeadline)) : "";
      EXPECT_EQ(Hex(ReadReply(tid, r)), reply) << "poll " << polls;
      if (reply != Hex(ReadReply(tid, r))) break;
      slowest = std::max(slowest, std::chrono::duration_cast<Millis>(Clock::now() - asked));
      ++polls;
      usleep(50000);
    }
    flood.join();
    RecordProperty(c.requests == 10000 ? "slowest_poll_ms_stopping" : "slowest_poll_ms_without_end",
                   static_cast<int>(slowest.count()));
    EXPECT_GT(polls, 10) << "the polls did not run beside the flood";
    EXPECT_LT(slowest.count(), 1000) << "a poll waited on the non-reading master";
    EXPECT_EQ(1, daemon.CountInLog(c.letGo)) << daemon.Log();
    EXPECT_GE(Clock::now() - began, c.after) << "let go before the write stall";
    close(silent);
    // Its slot is free again, and the poller still served.
    TcpClient next;
    ASSERT_TRUE(next.Connect(port));
    ASSERT_TRUE(next.Send(ReadRequest(3, 2)));
    EXPECT_EQ(Hex(ReadReply(3, 2)), Hex(next.Read(11, kDeadline)));
    EXPECT_DAEMON_RUNS(daemon);
    EXPECT_NO_SANITIZER_REPORT(daemon);
  }
}

}  // namespace
}  // namespace testsupport
