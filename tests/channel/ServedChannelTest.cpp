// The channel base's one-client-at-a-time TCP server in-process, as a running
// serial bridge uses it: a second client waits in the backlog, a client that
// leaves is noticed, the time-outs set on a client's connection, and the end of a
// worker on Close or on the channel's destruction.

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/ChannelProbe.h"
#include "tests/support/Constants.h"
#include "tests/support/Ports.h"
#include "tests/support/Pty.h"
#include "tests/support/TcpClient.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

const std::string kAcceptedLoopback = std::string(kAccepted) + "127.0.0.1.\n";

// ---------------------------------------------------------------- the running server

// A started serial bridge on a free loopback port and a fresh pseudo-terminal.
// The channel is a plain CSerialTrans when a test destroys it while its worker
// runs, as the application does: the worker keeps making virtual calls until the
// destructor has joined it, so the object must not change its dynamic type on
// the way down (a probe's destructor would).
class ServedChannelTest : public TransBaseTest {
protected:
  void SetUp() override {
    TransBaseTest::SetUp();
    port_ = FreePort();
    if (PlainChannel()) {
      ch_.reset(new CSerialTrans);
    } else {
      probe_ = new ProbeChannel;
      ch_.reset(probe_);
    }
    ch_->SetTcp("127.0.0.1", port_);
    ch_->SetSerial(pty_.slavePath().c_str(), 9600, 'N', 8, 1);
    ASSERT_EQ(0, ch_->start()) << Log();
  }
  void TearDown() override {
    if (probe_ != nullptr && ch_) probe_->Close();  // the worker ends before the probe goes
    ch_.reset();
    probe_ = nullptr;
    TransBaseTest::TearDown();
  }
  virtual bool PlainChannel() const { return false; }

  // Connects and waits until the worker has taken the client.
  void ConnectServed(TcpClient& client) {
    int before = Count(kAcceptedLoopback);
    ASSERT_TRUE(client.Connect(port_));
    ASSERT_TRUE(WaitForCount(kAcceptedLoopback, before + 1)) << Log();
  }

  // Bytes from the client reach the line, and line bytes reach the client.
  void ExpectBridged(TcpClient& client, const std::string& up, const std::string& down) {
    ASSERT_TRUE(client.Send(up));
    EXPECT_EQ(up, pty_.Read(up.size(), 5000ms));
    pty_.Write(down);
    EXPECT_EQ(down + std::string(1, '\0'), client.Read(down.size() + 1, 5000ms));
  }

  Pty pty_;
  int port_ = 0;
  std::unique_ptr<CSerialTrans> ch_;
  ProbeChannel* probe_ = nullptr;  // ch_ when it is a probe
};

TEST_F(ServedChannelTest, SecondClientWaitsQueuedUntilTheFirstLeaves) {
  TcpClient first, second;
  ConnectServed(first);
  ASSERT_TRUE(second.Connect(port_)) << "the queued client was not let into the backlog";

  // The second client's bytes come before the first's but must not be bridged.
  ASSERT_TRUE(second.Send("queued-b"));
  ASSERT_TRUE(first.Send("served-a"));
  EXPECT_EQ("served-a", pty_.Read(8, 5000ms));
  EXPECT_EQ("", pty_.Read(1, 300ms)) << "the queued client's bytes reached the line";
  pty_.Write("P");
  EXPECT_EQ(std::string("P\0", 2), first.Read(2, 5000ms));
  EXPECT_EQ("", second.Read(1, 300ms)) << "line bytes reached the queued client";
  EXPECT_EQ(1, Count(kAcceptedLoopback)) << Log();

  first.Close();
  ASSERT_TRUE(WaitForCount(kDisconnected, 1)) << Log();
  ASSERT_TRUE(WaitForCount(kAcceptedLoopback, 2)) << Log();
  EXPECT_EQ("queued-b", pty_.Read(8, 5000ms)) << "what the queued client sent was not bridged once served";
  pty_.Write("Q");
  EXPECT_EQ(std::string("Q\0", 2), second.Read(2, 5000ms));
}

TEST_F(ServedChannelTest, ClientThatLeavesIsNoticedAndTheNextOneIsServed) {
  struct Case {
    const char* name;
    bool reset;
  };
  const Case cases[] = {{"orderly close", false}, {"reset", true}};
  int served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpClient leaving;
    ConnectServed(leaving);
    ++served;
    ExpectBridged(leaving, "up", "dn");
    int gone = Count(kDisconnected);
    if (c.reset) {
      leaving.Reset();
    } else {
      leaving.Close();
    }
    // Noticed by the worker itself, before any other client shows up.
    ASSERT_TRUE(WaitForCount(kDisconnected, gone + 1)) << Log();
    EXPECT_EQ(served, Count(kAcceptedLoopback));

    TcpClient next;
    ConnectServed(next);
    ++served;
    ExpectBridged(next, "next-up", "next-dn");
    next.Close();
    ASSERT_TRUE(WaitForCount(kDisconnected, gone + 2)) << Log();
  }
}

// The worker's side of a client's connection, found among this process's
// descriptors by its two addresses: its local address is the client's peer, and
// its peer the client's local address. -1 when there is none.
int AcceptedSocketOf(const TcpClient& client) {
  struct sockaddr_in clientLocal, clientPeer;
  socklen_t len = sizeof clientLocal;
  if (getsockname(client.fd(), reinterpret_cast<struct sockaddr*>(&clientLocal), &len) != 0) return -1;
  len = sizeof clientPeer;
  if (getpeername(client.fd(), reinterpret_cast<struct sockaddr*>(&clientPeer), &len) != 0) return -1;
  auto same = [](const struct sockaddr_in& a, const struct sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
  };
  int found = -1;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = atoi(e->d_name);
      struct sockaddr_in local, peer;
      socklen_t a = sizeof local, b = sizeof peer;
      if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &a) == 0 && a == sizeof local &&
          getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &b) == 0 && b == sizeof peer &&
          local.sin_family == AF_INET && same(local, clientPeer) && same(peer, clientLocal)) {
        found = fd;
      }
    }
    closedir(d);
  }
  return found;
}

// Keep-alive watches an idle client; the bound on unacknowledged data is the same
// 60 + 5 x 5 s, so a client that vanishes with an answer in flight goes as soon.
TEST_F(ServedChannelTest, AcceptedClientIsWatchedByKeepAliveAndUnacknowledgedDataHasTheSameBound) {
  TcpClient client;
  ConnectServed(client);
  const int accepted = AcceptedSocketOf(client);
  ASSERT_GE(accepted, 0) << "the worker's socket for the client is not found";
  struct Option {
    const char* name;
    int level;
    int option;
    int want;
  } options[] = {
      {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},       {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 60},
      {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 5},    {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, 5},
      {"TCP_USER_TIMEOUT", IPPROTO_TCP, TCP_USER_TIMEOUT, 85000},
  };
  for (const Option& o : options) {
    int value = -1;
    socklen_t len = sizeof value;
    ASSERT_EQ(0, getsockopt(accepted, o.level, o.option, &value, &len)) << o.name << ": " << strerror(errno);
    EXPECT_EQ(o.want, value) << o.name;
  }
  // A live client is not disturbed by either.
  ExpectBridged(client, "still", "here");
}

enum class Ending { kClose, kDestroy, kStopThenDestroy };

struct EndCase {
  const char* name;
  bool serving;  // else the worker waits for a client
  Ending how;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class ChannelEndTest : public ServedChannelTest, public ::testing::WithParamInterface<EndCase> {
protected:
  bool PlainChannel() const override { return GetParam().how != Ending::kClose; }
};

TEST_P(ChannelEndTest, EndsPromptlyAndReleasesThePort) {
  const EndCase& c = GetParam();
  TcpClient client;
  if (c.serving) {
    ConnectServed(client);
    ExpectBridged(client, "u", "d");
  } else {
    // Give the worker time to reach its wait for a client; the test must pass
    // whether or not it got there.
    EXPECT_FALSE(WaitUntil([&] { return Count(kAcceptedLoopback) > 0; }, 100ms));
  }

  std::atomic<bool> done(false);
  std::thread ender([&] {
    if (c.how == Ending::kClose) {
      ch_->Close();
    } else {
      if (c.how == Ending::kStopThenDestroy) ch_->stop();
      ch_.reset();
    }
    done = true;
  });
  bool prompt = WaitUntil([&] { return done.load(); }, 5000ms);
  if (!prompt) {
    // Free a worker stuck waiting for a client so that the test can end.
    TcpClient rescue;
    rescue.Connect(port_, 1000ms);
    WaitUntil([&] { return done.load(); }, 5000ms);
  }
  ender.join();
  EXPECT_TRUE(prompt) << "the channel's end waited for something that never came";

  if (c.how == Ending::kClose) {
    ASSERT_NE(nullptr, probe_);
    EXPECT_FALSE(probe_->hasWorker());
    EXPECT_EQ(-1, probe_->serverFd());
    EXPECT_EQ(-1, probe_->serialFd());
  }
  TcpClient late;
  EXPECT_FALSE(late.Connect(port_, Millis(0))) << "the listening socket is still open";
}

const EndCase kEndCases[] = {
    {"CloseWhileWaiting", false, Ending::kClose},
    {"CloseWhileServing", true, Ending::kClose},
    {"DestroyWhileWaiting", false, Ending::kDestroy},
    {"DestroyWhileServing", true, Ending::kDestroy},
    {"StopThenDestroyWhileWaiting", false, Ending::kStopThenDestroy},
};

INSTANTIATE_TEST_SUITE_P(Cases, ChannelEndTest, ::testing::ValuesIn(kEndCases),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

}  // namespace
}  // namespace testsupport
