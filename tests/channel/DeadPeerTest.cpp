// A serial bridge's client that vanishes without a word, through the real daemon in
// a network of its own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ChildSetup.h"
#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/Programs.h"
#include "tests/support/Pty.h"
#include "tests/support/SourceClient.h"
#include "tests/support/TcpClient.h"
#include "tests/support/TempDir.h"
#include "tests/support/Text.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

std::string Bytes(const char* text, size_t size) { return std::string(text, size); }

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
// About 90 s: the suite's name starts with "Long", which labels it "long"
// (tests/CMakeLists.txt), so that a quick run can leave it out.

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
  void ServeAndQueue(std::unique_ptr<SourceClient>* gone, TcpClient* next) {
    for (int i = 0; i < kCases; ++i) {
      gone[i].reset(new SourceClient(kVanishingAddress, kPorts[i], kDaemonAddress));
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
        std::unique_ptr<SourceClient> gone[kCases];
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
