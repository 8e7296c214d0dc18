// The several-clients core in-process, on a real listening socket of loopback:
// which slot a client takes and when, the client past the limit left in the
// backlog, a part frame past its deadline, an idle client let go, a drop that
// closes the socket and frees the status slot, and the answers a client's socket
// did not take: kept in order, its reads held back while many wait, and the client
// let go past the bound.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/channel/ClientSlots.h"
#include "gateway/io/IoWait.h"
#include "gateway/io/ModbusIo.h"
#include "tests/support/ChannelProbe.h"
#include "tests/support/Ports.h"
#include "tests/support/TcpClient.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Any channel serves: the slots use only the base's accept, counters and idle limit.
class SlotsChannel : public ProbeChannel {
public:
  // A backlog with room for every client a case connects, as a channel serving
  // several sets it.
  bool Listen(int port) {
    SetListenBacklog(4);
    SetTcp("127.0.0.1", port);
    if (TcpConnect() != 0) return false;
    m_running = true;  // as a worker's loop sees it
    return true;
  }
  uint64_t ClientWord(int slot) const { return m_counters.client[slot].load(); }
  unsigned long long Accepted() const { return ChannelCounters::Get(m_counters.clients); }
};

// Records what the slots ask of it; a client's close is read as the loops read it.
class Reader final : public IClientReader {
public:
  void ReadClient(int slot) override {
    calls.push_back("read " + std::to_string(slot));
    char buf[64];
    const ssize_t n = recv(slots->Fd(slot), buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) slots->Disconnected(slot);
  }
  void ForgetClient(int slot) override { calls.push_back("forget " + std::to_string(slot)); }
  void PartTimedOut(int slot) override { calls.push_back("part " + std::to_string(slot)); }
  int CountOf(const std::string& call) const {
    int n = 0;
    for (const auto& c : calls) n += c == call;
    return n;
  }

  CClientSlots* slots = nullptr;
  std::vector<std::string> calls;
};

class ClientSlotsTest : public TransBaseTest {
protected:
  void Make(int limit, bool acceptAll) {
    port_ = FreePort();
    ASSERT_TRUE(channel_.Listen(port_));
    slots_.reset(new CClientSlots(channel_, reader_, limit, acceptAll, "[ClientSlotsTest]"));
    reader_.slots = slots_.get();
  }
  // Passes until want clients are taken or the deadline passes.
  bool PassUntil(int want, Millis deadline = 3000ms) {
    return WaitUntil([&] {
      slots_->Pass(20);
      return slots_->Count() == want;
    }, deadline);
  }
  // Connects a client and waits until the kernel has queued it.
  TcpClient& Connect() {
    clients_.emplace_back(new TcpClient());
    EXPECT_TRUE(clients_.back()->Connect(port_));
    return *clients_.back();
  }
  static bool SeesClose(TcpClient& c) {
    return WaitUntil([&] {
      char b;
      return recv(c.fd(), &b, 1, MSG_DONTWAIT) == 0;
    }, 3000ms);
  }

  // A client with a tiny receive window and small segments, so that its socket
  // takes few answers; the test reads it as it likes. Closed by TearDown's slots.
  int ConnectTiny() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int tiny = 1024, segment = 536;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
    setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    tiny_.push_back(fd);
    return fd;
  }
  void TearDown() override {
    for (int fd : tiny_) close(fd);
    telvor_release(framer_);
    TransBaseTest::TearDown();
  }
  // Answer `tid`: an MBAP frame of 1000 bytes whose data tells the tid.
  int Answer(int tid) {
    std::string frame(1000, static_cast<char>(tid));
    frame[0] = static_cast<char>(tid >> 8);
    frame[1] = static_cast<char>(tid);
    frame[2] = frame[3] = 0;
    std::copy(frame.begin(), frame.end(), answer_);
    if (framer_ == nullptr) framer_ = telvor_new_tcp_framer("ClientSlotsTest", "127.0.0.1", port_, 0);
    const int sent = slots_->Send(0, framer_, answer_, 1000);
    std::copy(answer_, answer_ + 1000, frame.begin());  // as completed
    if (sent == 1000) sentBytes_ += frame;
    return sent;
  }

  int port_ = 0;
  std::vector<int> tiny_;
  modbus_t* framer_ = nullptr;
  uint8_t answer_[1000];
  std::string sentBytes_;  // the answers Send took, completed, in order
  SlotsChannel channel_;
  Reader reader_;
  std::unique_ptr<CClientSlots> slots_;
  std::vector<std::unique_ptr<TcpClient>> clients_;
};

TEST_F(ClientSlotsTest, ClientsTakeTheLowestFreeSlotsAndOnePastTheLimitWaitsInTheBacklog) {
  Make(2, true);
  TcpClient& first = Connect();
  Connect();
  Connect();
  ASSERT_TRUE(PassUntil(2));
  for (int i = 0; i < 5; ++i) slots_->Pass(20);
  EXPECT_EQ(2, slots_->Count()) << "the third client waits in the backlog";
  EXPECT_EQ(2u, channel_.Accepted());
  EXPECT_NE(0u, channel_.ClientWord(0));
  EXPECT_NE(0u, channel_.ClientWord(1));
  EXPECT_EQ(0u, channel_.ClientWord(2));

  first.Close();
  ASSERT_TRUE(WaitUntil([&] {
    slots_->Pass(20);
    return reader_.CountOf("forget 0") == 2;  // taken, then let go
  }, 3000ms));
  EXPECT_EQ(1, Count("socket disconnected\n")) << Log();
  ASSERT_TRUE(PassUntil(2)) << "the freed slot goes to the client in the backlog";
  EXPECT_EQ(3u, channel_.Accepted());
  EXPECT_NE(0u, channel_.ClientWord(0));
  EXPECT_EQ(3, reader_.CountOf("forget 0")) << "the new client begins afresh in slot 0";
}

TEST_F(ClientSlotsTest, AReadyListenerGivesOneClientAPassOrEveryQueuedOne) {
  struct Case {
    bool acceptAll;
    int afterOnePass;
  };
  for (const Case& c : {Case{true, 3}, Case{false, 1}}) {
    SCOPED_TRACE(c.acceptAll ? "every queued client" : "one a pass");
    clients_.clear();
    slots_.reset();
    channel_.Close();
    Make(3, c.acceptAll);
    for (int i = 0; i < 3; ++i) Connect();
    ASSERT_TRUE(WaitUntil([&] { return wait_readable(channel_.serverFd(), 0) == 1; }, 3000ms));
    usleep(50000);  // every handshake done: all three queued
    ASSERT_TRUE(slots_->Pass(1000));
    EXPECT_EQ(c.afterOnePass, slots_->Count());
    EXPECT_TRUE(PassUntil(3));
  }
}

TEST_F(ClientSlotsTest, APartFrameTimesOutOnceAndAnIdleClientIsLetGo) {
  Make(1, false);
  TcpClient& client = Connect();
  ASSERT_TRUE(PassUntil(1));

  slots_->PartOpen(0, Clock::now());
  slots_->Expire();
  EXPECT_EQ(0, reader_.CountOf("part 0")) << "within its 0.5 s";
  slots_->PartOpen(0, Clock::now() - 600ms);
  slots_->Expire();
  slots_->Expire();
  EXPECT_EQ(1, reader_.CountOf("part 0")) << "told once, then forgotten";
  slots_->PartOpen(0, Clock::now() - 600ms);
  slots_->PartDone(0);
  slots_->Expire();
  EXPECT_EQ(1, reader_.CountOf("part 0")) << "a finished frame has no deadline";

  slots_->Expire();
  EXPECT_EQ(1, slots_->Count()) << "no idle limit: kept however long it is silent";
  channel_.SetIdleLimit(1);
  slots_->Heard(0, Clock::now());
  slots_->Expire();
  EXPECT_EQ(1, slots_->Count());
  slots_->Heard(0, Clock::now() - 2s);
  slots_->Expire();
  EXPECT_EQ(0, slots_->Count());
  EXPECT_EQ(0u, channel_.ClientWord(0));
  EXPECT_EQ(2, reader_.CountOf("forget 0"));
  EXPECT_EQ(1, Count("client 127.0.0.1 sent nothing for 1 s: let go\n")) << Log();
  EXPECT_TRUE(SeesClose(client));
}

TEST_F(ClientSlotsTest, TheSlotsCloseTheirClientsWhenTheyGoWithoutAskingTheReader) {
  Make(2, true);
  TcpClient& a = Connect();
  TcpClient& b = Connect();
  ASSERT_TRUE(PassUntil(2));
  const size_t calls = reader_.calls.size();
  slots_.reset();
  EXPECT_EQ(calls, reader_.calls.size());
  EXPECT_TRUE(SeesClose(a));
  EXPECT_TRUE(SeesClose(b));
  EXPECT_EQ(0u, channel_.ClientWord(0));
  EXPECT_EQ(0u, channel_.ClientWord(1));
  EXPECT_EQ(0, Count("socket disconnected\n")) << Log();
}

// Answers the socket does not take wait, in order; while more than kKeptSlow waits
// the client's requests are not read; as the client reads, the rest goes out.
TEST_F(ClientSlotsTest, KeptAnswersGoOutInOrderAndHoldBackTheClientsReads) {
  Make(1, false);
  const int fd = ConnectTiny();
  ASSERT_TRUE(PassUntil(1));
  int tid = 0;
  while (slots_->Kept(0) <= CClientSlots::kKeptSlow) ASSERT_EQ(1000, Answer(++tid)) << tid;
  ASSERT_LT(slots_->Kept(0), CClientSlots::kKeptMax);
  ASSERT_EQ(1, send(fd, "x", 1, 0));
  for (int i = 0; i < 5; ++i) slots_->Pass(20);
  EXPECT_EQ(0, reader_.CountOf("read 0")) << "its request waits while its answers do";

  std::string got;
  ASSERT_TRUE(WaitUntil([&] {
    slots_->Pass(10);
    char bytes[4096];
    const ssize_t n = recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n > 0) got.append(bytes, static_cast<size_t>(n));
    return got.size() == sentBytes_.size();
  }, 10000ms)) << got.size() << " of " << sentBytes_.size();
  EXPECT_TRUE(got == sentBytes_) << "answers reordered or cut";
  EXPECT_EQ(0u, slots_->Kept(0));
  EXPECT_EQ(0x03, static_cast<uint8_t>(got[4])) << "completed: MBAP length 994";
  EXPECT_EQ(0xE2, static_cast<uint8_t>(got[5]));
  ASSERT_TRUE(WaitUntil([&] {
    slots_->Pass(10);
    return reader_.CountOf("read 0") == 1;
  }, 3000ms)) << "its request read once its answers went";
}

// Past the bound the client is let go, but stays in its slot until the pass or
// Expire drops it: a reader still answering its block keeps the slot.
TEST_F(ClientSlotsTest, AClientWhoseAnswersPassTheBoundIsLetGoAfterTheRead) {
  Make(1, false);
  const int fd = ConnectTiny();
  ASSERT_TRUE(PassUntil(1));
  int tid = 0;
  while (Answer(++tid) == 1000) ASSERT_LE(slots_->Kept(0), CClientSlots::kKeptMax);
  EXPECT_GT(tid, static_cast<int>(CClientSlots::kKeptMax / 1000)) << "let go before the bound";
  int told = 0;
  for (const auto& m : Messages()) told += m.rfind("client 127.0.0.1 reads no answers, ", 0) == 0;
  EXPECT_EQ(1, told) << Log();
  EXPECT_EQ(1, slots_->Count());
  EXPECT_EQ(-1, slots_->Fd(0)) << "a reader receiving in a loop stops";
  EXPECT_EQ(-1, Answer(++tid)) << "thrown away";
  EXPECT_EQ(1, reader_.CountOf("forget 0"));
  slots_->Expire();
  EXPECT_EQ(0, slots_->Count());
  EXPECT_EQ(2, reader_.CountOf("forget 0"));
  EXPECT_EQ(0u, channel_.ClientWord(0));
  EXPECT_TRUE(WaitUntil([&] {
    char bytes[4096];
    return recv(fd, bytes, sizeof bytes, MSG_DONTWAIT) == 0;
  }, 3000ms));
}

// A part frame past its deadline whose next bytes wait in the socket stays open
// (answering a block may outlast the part silence); once they are read, it ends.
TEST_F(ClientSlotsTest, APartFrameStaysOpenWhileItsClientsBytesWait) {
  Make(1, false);
  TcpClient& client = Connect();
  ASSERT_TRUE(PassUntil(1));
  ASSERT_TRUE(client.Send("rest"));
  ASSERT_TRUE(WaitUntil([&] { return wait_readable(slots_->Fd(0), 0) == 1; }, 3000ms));
  slots_->PartOpen(0, Clock::now() - 600ms);
  slots_->Expire();
  EXPECT_EQ(0, reader_.CountOf("part 0"));
  ASSERT_TRUE(slots_->Pass(1000));
  EXPECT_EQ(1, reader_.CountOf("read 0"));
  slots_->Expire();
  EXPECT_EQ(1, reader_.CountOf("part 0"));
}

}  // namespace
}  // namespace testsupport
