// The data server's request stream: frames that reach the channel in several
// receives (a header and its PDU apart, a long pipelined stream, a frame longer
// than the receive buffer), parts of frames that never end, and register writes
// that must reach the main service's queue exactly as the client wrote them.
//
// Through the real daemon on a fixture unit (scripts/make_unit.py, 13 sensors),
// with raw TCP clients on 127.0.0.1. The trace log's "recv data size" lines tell
// when a part has been received on its own, so that the next part is sure to come
// in another receive.
//
// The program runs in a System V queue namespace of its own, which the daemons it
// starts share: the test reads their queue (key 0x8000) as the main service does.

#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/FixtureUnit.h"
#include "tests/support/Frames.h"
#include "tests/support/MainService.h"
#include "tests/support/PrivateQueues.h"
#include "tests/support/TcpClient.h"
#include "tests/support/Text.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

const char kCutShort[] = "cut short";
constexpr int kSensors = 13;  // what make_unit.py lists

// An MBAP header and PDU with the length field given, whatever follows.
std::string RawFrame(int tid, int length, int function, const std::string& pdu) {
  return W(tid) + W(0) + W(length) + Bytes({1, function}) + pdu;
}

std::string CountRequest(int tid) { return Req(tid, 3, 0x8000, 1); }
std::string CountAnswer(int tid) { return Answer(tid, 3, W(kSensors)); }

// One request, its answer, and the message it sends to the main service (size -1
// when none).
struct Exchange {
  std::string request;
  std::string answer;
  QueueMessage message;
};

QueueMessage Message(long mtype, int code, int value) {
  QueueMessage m;
  m.mtype = mtype;
  m.code = code;
  m.value = value;
  m.size = 76;
  return m;
}

// Register writes of every kind that reaches the queue, by k.
Exchange Write(int tid, int k) {
  const int value = (0x1234 + k * 0x0101) & 0xFFFF;
  const int d[6] = {k & 0xFF, 0x11, (k * 7) & 0xFF, 0x33, 0x44, (0x90 + k) & 0xFF};
  const std::string data = Bytes({d[0], d[1], d[2], d[3], d[4], d[5]});
  switch (k % 5) {
    case 0: return {Req(tid, 6, 0x8003, value), Frame(tid, 6, "", W(0x8003) + W(value)), Message(0x800B, 3, value)};
    case 1: return {Req(tid, 6, 0x8005, value), Frame(tid, 6, "", W(0x8005) + W(value)), Message(0x800B, 2, value)};
    case 2: {
      const int address = 0x10 + k;
      return {Req(tid, 6, address, value), Frame(tid, 6, "", W(address) + W(value)),
              Message(0x800B, address, (value >> 8) * 65536 + (value & 0xFF))};
    }
    case 3:
      return {Req(tid, 16, 0x8003, 3, Bytes({6}) + data), Answer(tid, 16, data),
              Message(0x800C, d[0] * 65536 + d[1], d[2] * 65536 + d[3] * 256 + d[4])};
    default:
      return {Req(tid, 16, 0x8004, 3, Bytes({6}) + data), Answer(tid, 16, data),
              Message(0x800B, d[1] * 65536 + d[2] * 256 + d[3], d[0] * 65536 + d[4] * 256 + d[5])};
  }
}

// A read of function 3: the sensor count or a window of the list, by k.
Exchange Read(int tid, int k, const std::vector<int>& sids) {
  if (k % 2 == 0) return {CountRequest(tid), CountAnswer(tid), QueueMessage()};
  const int start = k % kSensors;
  const int quantity = 1 + k % 5;
  std::string list;
  for (int s = start; s < std::min(start + quantity, kSensors); ++s) list += W(sids[static_cast<size_t>(s)]);
  return {Req(tid, 3, start, quantity), Answer(tid, 3, list), QueueMessage()};
}

class DataServerStreamTest : public PrivateQueueTest {
protected:
  void SetUp() override {
    PrivateQueueTest::SetUp();
    if (IsSkipped()) return;
    RemoveQueue();
    ASSERT_TRUE(unit_.built()) << unit_.summary();
    sids_ = unit_.Sids();
    ASSERT_EQ(static_cast<size_t>(kSensors), sids_.size());
    unit_.Spawn();  // in this program's queue namespace
    ASSERT_TRUE(unit_.daemon().WaitForLog(kStartEnd, kDeadline)) << unit_.daemon().Log();
  }

  void TearDown() override {
    if (!unit_.started()) return;
    EXPECT_DAEMON_RUNS(unit_.daemon());
    EXPECT_NO_SANITIZER_REPORT(unit_.daemon());
    RemoveQueue();
  }

  // A client with room for a long stream either way, so that a block leaves at once.
  void Connect(TcpClient& c) {
    ASSERT_TRUE(c.Connect(unit_.port()));
    int big = 1 << 20;
    setsockopt(c.fd(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }

  int Receives() const { return unit_.daemon().CountInLog(kRecvSize); }

  // Sends bytes and waits until the daemon has received them, in one receive or more.
  void SendReceived(TcpClient& c, const std::string& bytes) {
    const int before = Receives();
    ASSERT_TRUE(c.Send(bytes));
    ASSERT_TRUE(WaitUntil([&] { return Receives() > before; }, kDeadline)) << "the bytes were not received";
  }

  void ExpectAnswers(TcpClient& c, const std::string& answers) {
    const std::string got = c.Read(answers.size(), kDeadline);
    EXPECT_EQ(answers.size(), got.size());
    const size_t at = static_cast<size_t>(
        std::mismatch(answers.begin(), answers.end(), got.begin(), got.end()).first - answers.begin());
    const size_t from = at > 16 ? at - 16 : 0;
    EXPECT_TRUE(answers == got) << "the answers differ from byte " << at << "; from byte " << from
                                << ":\n  expected " << Hex(answers.substr(from, 48)) << "\n  got      "
                                << Hex(got.substr(std::min(from, got.size()), 48));
    EXPECT_EQ("", Hex(c.Read(1, 200ms))) << "bytes beyond the answers";
  }

  FixtureUnit unit_;
  std::vector<int> sids_;
};

// 5000 requests in one write reach the channel in several receives, the frames
// cut wherever a receive ends: every one is answered, in order, and nothing else.
TEST_F(DataServerStreamTest, PipelinedRequestsAreAnsweredByteForByte) {
  TcpClient c;
  ASSERT_NO_FATAL_FAILURE(Connect(c));
  std::string block, answers;
  for (int k = 0; k < 5000; ++k) {
    Exchange e = Read(k + 1, k, sids_);
    block += e.request;
    answers += e.answer;
  }
  const int before = Receives();
  ASSERT_TRUE(c.Send(block));
  ExpectAnswers(c, answers);
  EXPECT_LE(before + 3, Receives()) << "60000 bytes take at least three receives of 20487";
}

// Writes cut at every kind of place (inside the header, at the function code, inside
// the values), each part received on its own: every write is answered and sends its
// one message, in order, and no message is sent that the client did not write.
TEST_F(DataServerStreamTest, WritesCutAcrossReceivesReachTheQueueAsWritten) {
  TcpClient c;
  ASSERT_NO_FATAL_FAILURE(Connect(c));
  std::string stream, answers;
  std::vector<QueueMessage> messages;
  for (int k = 0; k < 60; ++k) {
    Exchange e = Write(0x100 + k, k);
    stream += e.request;
    answers += e.answer;
    messages.push_back(e.message);
  }
  const size_t cuts[] = {1, 5, 7, 11, 2, 13, 17, 3, 19, 8, 23, 6};
  size_t at = 0;
  for (size_t n = 0; at < stream.size(); ++n) {
    const size_t part = cuts[n % (sizeof cuts / sizeof cuts[0])];
    ASSERT_NO_FATAL_FAILURE(SendReceived(c, stream.substr(at, part)));
    at += part;
  }
  ExpectAnswers(c, answers);
  std::vector<QueueMessage> got = TakeMessages(messages.size(), kDeadline);
  EXPECT_EQ(Show(messages), Show(got));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ("", Show(TakeMessages())) << "messages the client did not write";
  for (const QueueMessage& m : got) EXPECT_TRUE(m.size == 76 && m.fillZero) << Show({m});
}

// A request whose first part is received alone and whose rest follows within the
// 0.5 s that a part may take is answered once, as if it had come whole.
TEST_F(DataServerStreamTest, AFrameWhosePartsComeApartIsAnsweredOnce) {
  TcpClient c;
  ASSERT_NO_FATAL_FAILURE(Connect(c));
  struct Case {
    size_t cut;  // bytes of the first part: 7 is the MBAP header
    Millis gap;
    int write;  // the kind of write (as Write's k); -1: a read of the list
  } cases[] = {
      {7, 10ms, -1}, {7, 100ms, 4}, {7, 400ms, -1}, {3, 100ms, -1}, {8, 400ms, 0}, {12, 100ms, 3},
  };
  int tid = 0x200;
  for (const Case& k : cases) {
    SCOPED_TRACE("cut after " + std::to_string(k.cut) + " bytes, " + std::to_string(k.gap.count()) + " ms apart");
    ++tid;
    Exchange e = k.write >= 0 ? Write(tid, k.write) : Read(tid, 1, sids_);
    ASSERT_NO_FATAL_FAILURE(SendReceived(c, e.request.substr(0, k.cut)));
    std::this_thread::sleep_for(k.gap);
    ASSERT_TRUE(c.Send(e.request.substr(k.cut)));
    ExpectAnswers(c, e.answer);
    if (k.write >= 0) {
      EXPECT_EQ(Show({e.message}), Show(TakeMessages(1, kDeadline)));
    }
  }
  EXPECT_EQ(0, unit_.daemon().CountInLog(kCutShort));
}

// A part of a frame that nothing follows for 0.5 s, or whose client leaves, is
// dropped: the next whole request is answered by itself, not read as its rest.
TEST_F(DataServerStreamTest, APartNothingFollowsIsDroppedAndTheNextRequestAnswered) {
  const std::string request = CountRequest(0x0301);
  const std::string longFrame = RawFrame(0x0302, 0xFFFF, 3, std::string(1000, '\x05'));
  struct Case {
    const char* name;
    std::string part;
    bool leave;  // the client closes instead of staying silent
  } cases[] = {
      {"an MBAP header", request.substr(0, 7), false},
      {"three bytes", request.substr(0, 3), false},
      {"the start of a frame longer than the receive buffer", longFrame, false},
      {"an MBAP header, then the client leaves", request.substr(0, 7), true},
  };
  int tid = 0x400;
  TcpClient c;
  ASSERT_NO_FATAL_FAILURE(Connect(c));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int cutBefore = unit_.daemon().CountInLog(kCutShort);
    ASSERT_NO_FATAL_FAILURE(SendReceived(c, k.part));
    if (k.leave) {
      c.Close();
      ASSERT_NO_FATAL_FAILURE(Connect(c));
    } else {
      EXPECT_TRUE(WaitUntil([&] { return unit_.daemon().CountInLog(kCutShort) > cutBefore; }, kDeadline))
          << "the part is not given up";
    }
    ++tid;
    ASSERT_TRUE(c.Send(CountRequest(tid)));
    ExpectAnswers(c, CountAnswer(tid));
  }
}

// A frame is framed by its length field alone, whatever it holds: the requests
// inside a long frame are bytes of that frame and get no answer, and the request
// behind it is read from its first byte. A frame longer than the receive buffer is
// counted off as it comes; one that fits is finished from the next receive.
TEST_F(DataServerStreamTest, ALongFrameIsTakenByItsLengthAndTheStreamStaysInStep) {
  struct Case {
    const char* name;
    int length;
    int function;
    std::string answer;  // to the long frame
    size_t cut;          // the first part received alone; 0: all in one write
  } cases[] = {
      {"65541 bytes, more than the buffer, in one write", 0xFFFF, 3, "", 0},
      {"1006 bytes in two receives", 1000, 0x2B, Answer(0x0601, 0x2B, W(3)), 500},
  };
  TcpClient c;
  ASSERT_NO_FATAL_FAILURE(Connect(c));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string inside;
    for (int i = 0; inside.size() < static_cast<size_t>(k.length); ++i) inside += CountRequest(0xE000 + i);
    const std::string stream =
        RawFrame(0x0601, k.length, k.function, inside.substr(0, static_cast<size_t>(k.length) - 2)) +
        CountRequest(0x0602);
    if (k.cut > 0) {
      ASSERT_NO_FATAL_FAILURE(SendReceived(c, stream.substr(0, k.cut)));
    }
    ASSERT_TRUE(c.Send(stream.substr(k.cut)));
    ExpectAnswers(c, k.answer + CountAnswer(0x0602));
  }
  EXPECT_EQ(1, unit_.daemon().CountInLog("frame of 65541 bytes, more than the 20487-byte buffer: dropped"));
  EXPECT_EQ(0, unit_.daemon().CountInLog(kCutShort));
}

}  // namespace
}  // namespace testsupport
