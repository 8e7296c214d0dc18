// Several masters on one waiting-mode gateway channel, served fairly: the order in
// which their requests reach the device, as the scripted RTU device records it.
// Each master reads registers of its own, so the device's record tells whose
// request went to the line when. End to end through the real daemon.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/ByteOrder.h"
#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/Frames.h"
#include "tests/support/IniTexts.h"
#include "tests/support/Ports.h"
#include "tests/support/Pty.h"
#include "tests/support/RtuDevice.h"
#include "tests/support/TcpClient.h"
#include "tests/support/WaitChannelFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/Text.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Function 3 from `first`, `count` registers: the request's PDU and the device's
// answer (holding register i holds 0x1100 + i).
std::string Read3(int first, int count) { return static_cast<char>(3) + W(first) + W(count); }
std::string Registers(int first, int count) {
  std::string data;
  for (int i = 0; i < count; ++i) data += W(0x1100 + first + i);
  return static_cast<char>(3) + std::string(1, static_cast<char>(data.size())) + data;
}
std::string Busy(int tid) { return Mbap(tid, 1, B("83 06")); }
// The first register and the count of a function 3 request on the line.
int FirstOf(const std::string& rtu) { return rtu.size() >= 6 ? byteorder::get16(rtu, 2) : -1; }
int CountOfRead(const std::string& rtu) { return rtu.size() >= 6 ? byteorder::get16(rtu, 4) : -1; }

class GatewayFairness : public WaitChannelFixture {
protected:
  void Start(int clients, int lateMs) {
    RtuDevice::Habits late;
    late.lateMs = lateMs;
    device_.SetHabits(late);
    WaitChannelFixture::Start("timeout=1000\nclients=" + std::to_string(clients) + "\n");
  }
  void Connect(TcpClient* masters, int n) {
    for (int m = 0; m < n; ++m) ASSERT_TRUE(masters[m].Connect(port_));
    ASSERT_TRUE(WaitUntil([&] { return daemon_->CountInLog(kAccepted) == n; }, kDeadline)) << daemon_->Log();
  }
};

// A request on the line, three masters pipelining behind it: the master served
// least recently goes next (two never served: the one whose requests came first),
// one request each a round, each master's own in order.
TEST_F(GatewayFairness, LeastRecentlyServedMasterGoesNextOneRequestEachARound) {
  Start(3, 200);
  TcpClient masters[3];  // slots 0, 1, 2; master m reads registers from 10 * (m + 1)
  Connect(masters, 3);
  const int sent[3] = {3, 3, 2};
  ASSERT_TRUE(masters[0].Send(Mbap(0x100, 1, Read3(10, 1))));
  ASSERT_TRUE(device_.WaitForRequests(1));
  // All of these come while the first is on the line, and are read in one pass.
  for (int m : {2, 1, 0}) {
    std::string pipelined;
    for (int k = (m == 0 ? 1 : 0); k < sent[m]; ++k) {
      pipelined += Mbap(0x100 * (m + 1) + k, 1, Read3(10 * (m + 1) + k, 1));
    }
    ASSERT_TRUE(masters[m].Send(pipelined));
  }
  for (int m = 0; m < 3; ++m) {
    std::string expected;
    for (int k = 0; k < sent[m]; ++k) expected += Mbap(0x100 * (m + 1) + k, 1, Registers(10 * (m + 1) + k, 1));
    EXPECT_EQ(Hex(expected), Hex(masters[m].Read(expected.size(), kDeadline))) << "master " << m;
  }
  std::vector<int> order;
  for (const std::string& r : device_.Requests()) order.push_back(FirstOf(r));
  // In arrival order this would be 10 11 12 20 21 22 30 31.
  EXPECT_EQ((std::vector<int>{10, 20, 30, 11, 21, 31, 12, 22}), order);
}

// A master that pipelines without pause (up to kWindow requests unanswered, far
// past the 4 that may wait) beside a master that polls and waits for each reply.
// Its requests are numbered from 1; request n has the transaction identifier
// n % 65536 and reads register FirstFor(n).
class Flooder {
public:
  static constexpr int kWindow = 2000;

  explicit Flooder(int port) {
    connected_ = client_.Connect(port);
    if (connected_) thread_ = std::thread([this] { Run(); });
  }
  ~Flooder() { Join(); }
  bool connected() const { return connected_; }
  // Sends no more requests and returns once every one sent was answered (or a
  // minute passed, or the gateway let it go).
  void Join() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Sent() const { return next_ - 1; }
  // The replies by request number, as they came.
  const std::map<int, std::vector<std::string>>& Replies() const { return replies_; }

  static int Tid(int n) { return n & 0xFFFF; }
  static int FirstFor(int n) { return 64 + n % 64; }

private:
  // Sends while fewer than kWindow are unanswered, then takes every reply that came.
  void Run() {
    const Clock::time_point giveUp = Clock::now() + Millis(60000);
    std::map<int, int> unanswered;  // request number by transaction identifier
    std::string in;
    while ((!stop_ || !unanswered.empty()) && Clock::now() < giveUp) {
      std::string batch;
      for (; !stop_ && unanswered.size() < kWindow; ++next_) {
        unanswered[Tid(next_)] = next_;
        batch += Mbap(Tid(next_), 1, Read3(FirstFor(next_), 1));
      }
      if (!batch.empty() && !client_.Send(batch)) return;
      struct pollfd p = {client_.fd(), POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buf[65536];
      ssize_t n = recv(client_.fd(), buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return;
      if (n > 0) in.append(buf, static_cast<size_t>(n));
      // Whole frames by their MBAP length.
      while (in.size() >= 6) {
        const size_t size = 6 + byteorder::get16(in, 4);
        if (in.size() < size) break;
        const int tid = byteorder::get16(in, 0);
        auto it = unanswered.find(tid);
        replies_[it == unanswered.end() ? -tid : it->second].push_back(in.substr(0, size));  // < 0: unasked
        if (it != unanswered.end()) unanswered.erase(it);
        in.erase(0, size);
      }
    }
  }

  TcpClient client_;
  bool connected_ = false;
  std::atomic<bool> stop_{false};
  int next_ = 1;                                     // the thread's own until joined
  std::map<int, std::vector<std::string>> replies_;  // the thread's own until joined
  std::thread thread_;
};

// Before, the worker read the flooder until its socket was empty, which it never
// was: the poller was never answered, nor the flooder's own queued requests.
TEST_F(GatewayFairness, FlooderAndPollerTakeTurnsAndEveryFloodedRequestIsAnswered) {
  // Each transaction takes the device's 20 ms pause and 60 ms: the poller's next
  // request is in long before the flooder's transaction is over.
  Start(2, 60);
  TcpClient poller;
  ASSERT_TRUE(poller.Connect(port_));
  ASSERT_TRUE(WaitUntil([&] { return daemon_->CountInLog(kAccepted) == 1; }, kDeadline));
  Flooder flooder(port_);
  ASSERT_TRUE(flooder.connected());
  const int kPolls = 8;
  int answered = 0;
  for (int k = 0; k < kPolls; ++k) {
    const int tid = 0x7000 + k;
    ASSERT_TRUE(poller.Send(Mbap(tid, 1, Read3(0, 2))));
    const std::string reply = Mbap(tid, 1, Registers(0, 2));
    const std::string got = poller.Read(reply.size(), 5000ms);
    EXPECT_EQ(Hex(reply), Hex(got)) << "poll " << k;
    if (got != reply) break;
    ++answered;
  }
  device_.Normal();  // the flooder's last queued ones at once
  flooder.Join();
  EXPECT_EQ(kPolls, answered);

  // Every request of the flooder answered once: served, or refused with 0x06.
  std::vector<int> served;
  int refused = 0;
  for (int n = 1; n <= flooder.Sent(); ++n) {
    auto it = flooder.Replies().find(n);
    ASSERT_TRUE(it != flooder.Replies().end()) << "no answer to request " << n << " of " << flooder.Sent();
    ASSERT_EQ(1u, it->second.size()) << "request " << n;
    if (it->second[0] == Busy(Flooder::Tid(n))) {
      ++refused;
      continue;
    }
    EXPECT_EQ(Hex(Mbap(Flooder::Tid(n), 1, Registers(Flooder::FirstFor(n), 1))), Hex(it->second[0]));
    served.push_back(n);
  }
  EXPECT_EQ(flooder.Sent(), static_cast<int>(flooder.Replies().size())) << "replies to no request";
  EXPECT_GT(refused, 0) << "no flood: nothing was refused";

  // On the line: the flooder's served requests in the order it sent them, at most
  // one of them between two polls, and one in every gap while it had some waiting.
  std::vector<int> linePolls, lineFlood;
  int between = 0, mostBetween = 0;
  std::string order;
  for (const std::string& r : device_.Requests()) {
    if (CountOfRead(r) == 2) {
      linePolls.push_back(FirstOf(r));
      if (linePolls.size() > 1) mostBetween = std::max(mostBetween, between);
      between = 0;
      order += 'P';
    } else {
      lineFlood.push_back(FirstOf(r));
      ++between;
      order += 'f';
    }
  }
  EXPECT_EQ(kPolls, static_cast<int>(linePolls.size()));
  EXPECT_LE(mostBetween, 1) << order;
  EXPECT_GE(static_cast<int>(served.size()), kPolls - 1) << order;
  ASSERT_EQ(served.size(), lineFlood.size()) << order;
  for (size_t k = 0; k < served.size(); ++k) EXPECT_EQ(Flooder::FirstFor(served[k]), lineFlood[k]) << k;
}

}  // namespace
}  // namespace testsupport
