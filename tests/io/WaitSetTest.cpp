// CWaitSet alone, on real sockets: socket pairs whose far end writes, closes or
// shuts its writing down, a TCP master that resets, and a listening socket on
// 127.0.0.1 watched only while the caller has room. The loops that use it (the
// data server's several clients, the gateway's waiting mode) are tested through
// the daemon in DataServerClientsTest, GatewayMastersTest and the like.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/io/WaitSet.h"
#include "tests/support/TcpClient.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;
constexpr int kWaitMs = 2000;  // for what must come; what must not is asked with 0

// A connected pair: `near` is watched, `far` plays the client.
struct Pair {
  int near = -1;
  int far = -1;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    near = fds[0];
    far = fds[1];
  }
  ~Pair() {
    if (near >= 0) close(near);
    if (far >= 0) close(far);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
};

// A listening socket of 127.0.0.1 on a port the kernel picks.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
};

std::vector<int> Ready(CWaitSet& set, int timeoutMs, int room = CWaitSet::kReadyMax) {
  int tags[CWaitSet::kReadyMax];
  int n = set.Wait(timeoutMs, tags, room);
  EXPECT_GE(n, 0) << strerror(errno);
  return std::vector<int>(tags, tags + (n > 0 ? n : 0));
}

enum class Far { kSilent, kWrites, kCloses, kEndsWriting, kWritesRemoved };

// Four pairs under tags added out of order; what each far end does; the tags the
// wait must give, ascending.
TEST(WaitSetTest, GivesTheReadyTagsInAscendingOrder) {
  const int tags[4] = {7, 0, 31, 5};
  struct Case {
    const char* name;
    Far far[4];
    std::vector<int> ready;
  } cases[] = {
      {"two write", {Far::kWrites, Far::kSilent, Far::kSilent, Far::kWrites}, {5, 7}},
      {"all write", {Far::kWrites, Far::kWrites, Far::kWrites, Far::kWrites}, {0, 5, 7, 31}},
      {"a close is ready as input is", {Far::kSilent, Far::kCloses, Far::kSilent, Far::kSilent}, {0}},
      {"an end of writing too", {Far::kSilent, Far::kSilent, Far::kEndsWriting, Far::kWrites}, {5, 31}},
      {"a removed one is not watched", {Far::kWritesRemoved, Far::kWrites, Far::kSilent, Far::kSilent}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CWaitSet set;
    Pair pairs[4];
    for (int k = 0; k < 4; ++k) {
      ASSERT_GE(pairs[k].near, 0);
      ASSERT_TRUE(set.Add(pairs[k].near, tags[k])) << strerror(errno);
    }
    for (int k = 0; k < 4; ++k) {
      Pair& p = pairs[k];
      if (c.far[k] == Far::kWrites || c.far[k] == Far::kWritesRemoved) {
        ASSERT_EQ(write(p.far, "x", 1), 1);
      }
      if (c.far[k] == Far::kWritesRemoved) set.Remove(p.near);
      if (c.far[k] == Far::kEndsWriting) shutdown(p.far, SHUT_WR);
      if (c.far[k] == Far::kCloses) {
        close(p.far);
        p.far = -1;
      }
    }
    EXPECT_EQ(Ready(set, kWaitMs), c.ready);
    EXPECT_EQ(Ready(set, 0), c.ready) << "level-triggered: nothing was read, so all are ready again";
  }
}

TEST(WaitSetTest, ReadBytesLeaveTheSetQuietAndTheRoomBoundsTheTags) {
  CWaitSet set;
  Pair a, b, c;
  ASSERT_TRUE(set.Add(a.near, 1) && set.Add(b.near, 2) && set.Add(c.near, 3));
  EXPECT_TRUE(Ready(set, 0).empty());
  for (Pair* p : {&a, &b, &c}) ASSERT_EQ(write(p->far, "ab", 2), 2);
  const std::vector<int> two = Ready(set, kWaitMs, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_LT(two[0], two[1]);
  EXPECT_EQ(Ready(set, 0).size(), 3u);
  char buf[8];
  ASSERT_EQ(read(b.near, buf, sizeof buf), 2);
  EXPECT_EQ(Ready(set, 0), (std::vector<int>{1, 3}));
  int tags[1];
  EXPECT_EQ(set.Wait(0, tags, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(WaitSetTest, RefusesBadTagsAndTwiceTheSameDescriptor) {
  CWaitSet set;
  Pair p;
  for (int tag : {-1, CWaitSet::kTagMax, CWaitSet::kListener}) {
    EXPECT_FALSE(set.Add(p.near, tag)) << tag;
    EXPECT_EQ(errno, EINVAL) << tag;
  }
  EXPECT_FALSE(set.Add(-1, 0));
  ASSERT_TRUE(set.Add(p.near, CWaitSet::kTagMax - 1));
  EXPECT_FALSE(set.Add(p.near, 2));
  EXPECT_EQ(errno, EEXIST);
  set.Remove(p.near);
  set.Remove(p.near);  // no longer in the set: ignored
  EXPECT_TRUE(set.Add(p.near, 2)) << "a removed descriptor can come back";
}

// A TCP master that resets: its tag is ready, and its receive shows the reset.
TEST(WaitSetTest, AResetIsReadyAndTheReceiveShowsIt) {
  Listener l;
  ASSERT_GT(l.port, 0);
  TcpClient master;
  ASSERT_TRUE(master.Connect(l.port));
  const int fd = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(fd, 0);
  CWaitSet set;
  ASSERT_TRUE(set.Add(fd, 4));
  EXPECT_TRUE(Ready(set, 0).empty());
  master.Reset();
  EXPECT_EQ(Ready(set, kWaitMs), std::vector<int>{4});
  char b;
  EXPECT_EQ(recv(fd, &b, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, ECONNRESET);
  set.Remove(fd);
  close(fd);
}

// The listening socket is watched only while there is room; a pending client
// shows under kListener, after the clients' tags.
TEST(WaitSetTest, WatchesTheListenerOnlyWhileThereIsRoom) {
  Listener l, other;
  ASSERT_GT(l.port, 0);
  ASSERT_GT(other.port, 0);
  CWaitSet set;
  Pair p;
  ASSERT_TRUE(set.Add(p.near, 9));
  ASSERT_EQ(write(p.far, "x", 1), 1);
  TcpClient waiting;
  ASSERT_TRUE(waiting.Connect(l.port));
  struct Step {
    const char* name;
    int fd;
    bool room;
    std::vector<int> ready;
  } steps[] = {
      {"not watched yet", l.fd, false, {9}},
      {"room", l.fd, true, {9, CWaitSet::kListener}},
      {"room again: no change", l.fd, true, {9, CWaitSet::kListener}},
      {"full", l.fd, false, {9}},
      {"room once more", l.fd, true, {9, CWaitSet::kListener}},
      {"another listening socket, nobody waiting on it", other.fd, true, {9}},
      {"no listening socket", -1, true, {9}},
      {"the first back", l.fd, true, {9, CWaitSet::kListener}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(set.WatchListener(s.fd, s.room)) << strerror(errno);
    EXPECT_EQ(set.ListenerWatched(), s.room && s.fd >= 0);
    EXPECT_EQ(Ready(set, s.ready.size() > 1 ? kWaitMs : 0), s.ready);
  }
}

// Output is watched only when asked for, and each tag tells what it is ready for,
// in step with the tags' order.
TEST(WaitSetTest, InterestChoosesInputOutputOrNeitherAndTheWaitTellsWhich) {
  Pair a, b;
  CWaitSet set;
  ASSERT_TRUE(set.Add(a.near, 3));
  ASSERT_TRUE(set.Add(b.near, 1));
  EXPECT_EQ(std::vector<int>{}, Ready(set, 0)) << "writable, but output not asked for";
  ASSERT_TRUE(set.Interest(a.near, 3, CWaitSet::kInput | CWaitSet::kOutput));
  ASSERT_EQ(1, write(b.far, "x", 1));
  int tags[CWaitSet::kReadyMax];
  unsigned what[CWaitSet::kReadyMax];
  ASSERT_EQ(2, set.Wait(kWaitMs, tags, CWaitSet::kReadyMax, what));
  EXPECT_EQ(1, tags[0]);
  EXPECT_EQ(CWaitSet::kInput, what[0]);
  EXPECT_EQ(3, tags[1]);
  EXPECT_EQ(CWaitSet::kOutput, what[1]);

  ASSERT_EQ(1, write(a.far, "y", 1));
  ASSERT_TRUE(set.Interest(a.near, 3, 0));
  ASSERT_TRUE(set.Interest(b.near, 1, 0));
  EXPECT_EQ(std::vector<int>{}, Ready(set, 0)) << "neither: bytes waiting are not seen";
  ASSERT_TRUE(set.Interest(a.near, 3, CWaitSet::kInput));
  ASSERT_EQ(1, set.Wait(kWaitMs, tags, CWaitSet::kReadyMax, what));
  EXPECT_EQ(3, tags[0]);
  EXPECT_EQ(CWaitSet::kInput, what[0]);

  close(b.far);
  b.far = -1;
  ASSERT_EQ(2, set.Wait(kWaitMs, tags, CWaitSet::kReadyMax, what)) << "a hang-up comes without asking";
  EXPECT_EQ(CWaitSet::kInput | CWaitSet::kOutput, what[0]);

  Pair c;
  EXPECT_FALSE(set.Interest(c.near, 4, CWaitSet::kInput)) << "not in the set";
  EXPECT_EQ(ENOENT, errno);
  EXPECT_FALSE(set.Interest(a.near, CWaitSet::kTagMax, CWaitSet::kInput));
  EXPECT_EQ(EINVAL, errno);
}

}  // namespace
}  // namespace testsupport
