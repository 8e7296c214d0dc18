// The Modbus gateway's answers matched to their request (in both ways of running a
// channel) and its waiting mode: no fixed pauses, a reply awaited up to the
// channel's time-out, retries, the gateway's own exception answers, broadcasts,
// several masters with one queue, the keys of Telvor.ini. End to end through the
// real daemon between loopback clients and an RTU device on a pseudo-terminal;
// in-process for the end of a running channel.

#include <modbus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/rtu/ModbusTrans.h"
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
#include "zqPub/zqLog.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

const char kWaiting[] = "Waiting for a indication...\n";
const char kNoMatch[] = "does not match";

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// An RTU frame: address, PDU, CRC.
std::string Rtu(int unit, const std::string& pdu) { return WithCrc(static_cast<char>(unit) + pdu); }
// Function code and two 16-bit fields.
std::string Pdu(int function, int first, int second) { return static_cast<char>(function) + W(first) + W(second); }
// The gateway's exception answer to a request of `function`.
std::string Exception(int tid, int unit, int function, int code) {
  return Mbap(tid, unit, std::string{static_cast<char>(function | 0x80), static_cast<char>(code)});
}
// Holding register i of the device holds 0x1100 + i.
std::string RegisterAnswer(int first, int count) {
  std::string data;
  for (int i = 0; i < count; ++i) data += W(0x1100 + first + i);
  return static_cast<char>(3) + std::string(1, static_cast<char>(data.size())) + data;
}

// A daemon with one gateway channel between a fresh port and a pty whose far end is
// the device (unit 1). `keys` go into the channel's section.
class GatewayWaitChannel : public WaitChannelFixture {
protected:
  void ExpectServed(TcpClient& client, const std::string& request, const std::string& reply) {
    ASSERT_TRUE(client.Send(request));
    EXPECT_EQ(Hex(reply), Hex(client.Read(reply.size(), kDeadline)));
    EXPECT_EQ("", Hex(client.Read(1, 100ms))) << "bytes beyond the reply";
  }
  void ExpectReadServed(TcpClient& client, int tid, int unit = 1) {
    ExpectServed(client, Mbap(tid, unit, Pdu(3, 0, 1)), Mbap(tid, unit, RegisterAnswer(0, 1)));
  }
  static RtuDevice::Habits Answering(const std::string& bytes) {
    RtuDevice::Habits h;
    h.answer = [bytes](const std::string&) { return bytes; };
    return h;
  }
};

// A late or stray answer that cannot answer the request in hand: another unit,
// another function, another size. The same poll repeated still gets it.
struct StrayCase {
  const char* what;
  std::string request;  // Modbus TCP, transaction 0x0777
  std::string stray;    // on the line before the request's own answer would be
  std::string reply;    // what the client gets ("" for nothing)
};
std::vector<StrayCase> StrayCases() {
  const std::string stray = Rtu(1, RegisterAnswer(1, 1));  // unit 1, function 3, 2 bytes
  return {
      {"another unit", Mbap(0x0777, 2, Pdu(3, 1, 1)), stray, ""},
      {"another function", Mbap(0x0777, 1, Pdu(4, 1, 1)), stray, ""},
      {"another size", Mbap(0x0777, 1, Pdu(3, 1, 2)), stray, ""},
      {"the same poll", Mbap(0x0777, 1, Pdu(3, 1, 1)), stray, Mbap(0x0777, 1, RegisterAnswer(1, 1))},
  };
}

TEST_F(GatewayWaitChannel, FixedPausesDeliverOnlyAnswersThatMatchTheRequest) {
  Start("");
  TcpClient client;
  ASSERT_TRUE(client.Connect(port_));
  ExpectReadServed(client, 0x0101);
  RtuDevice::Habits silent;
  silent.silent = true;
  for (const StrayCase& c : StrayCases()) {
    SCOPED_TRACE(c.what);
    device_.SetHabits(silent);
    ASSERT_TRUE(WaitUntil([&] { return EndsWith(daemon_->Stdout(), kWaiting); }, kDeadline));
    pty_.Write(c.stray);  // read in the pass of the request below
    int mismatches = daemon_->CountInLog(kNoMatch);
    ASSERT_TRUE(client.Send(c.request));
    if (c.reply.empty()) {
      ASSERT_TRUE(WaitUntil([&] { return daemon_->CountInLog(kNoMatch) > mismatches; }, kDeadline))
          << daemon_->Log();
      EXPECT_EQ("", Hex(client.Read(1, 100ms)));
    } else {
      EXPECT_EQ(Hex(c.reply), Hex(client.Read(c.reply.size(), kDeadline)));
      EXPECT_EQ(mismatches, daemon_->CountInLog(kNoMatch));
    }
    device_.Normal();
    ExpectReadServed(client, 0x0102);
  }
}

// The log line names what came and what was expected.
TEST_F(GatewayWaitChannel, MismatchLogSaysWhatCameAndWhatWasExpected) {
  Start("timeout=100\n");
  TcpClient client;
  ASSERT_TRUE(client.Connect(port_));
  device_.SetHabits(Answering(Rtu(2, B("04 04 00 01 00 02"))));
  ExpectServed(client, Mbap(5, 1, Pdu(3, 0, 1)), Exception(5, 1, 3, 0x0B));
  EXPECT_TRUE(Contains(daemon_->Log(),
                       "answer does not match the request: unit 2 function 4 byte count 4, expected unit 1 function 3 byte count 2; dropped"))
      << daemon_->Log();
}

// A read/write answer is held to its read quantity as a read is: one carrying
// another count is dropped with the same line.
TEST_F(GatewayWaitChannel, ReadWriteAnswerOfAnotherCountIsDropped) {
  Start("timeout=100\n");
  TcpClient client;
  ASSERT_TRUE(client.Connect(port_));
  device_.SetHabits(Answering(Rtu(1, B("17 02 00 2A"))));
  ExpectServed(client, Mbap(6, 1, B("17 00 00 00 02 00 05 00 01 02 00 07")), Exception(6, 1, 0x17, 0x0B));
  EXPECT_TRUE(Contains(daemon_->Log(),
                       "answer does not match the request: unit 1 function 23 byte count 2, expected unit 1 function 23 byte count 4; dropped"))
      << daemon_->Log();
  device_.Normal();
  ExpectReadServed(client, 0x0103);
}

class GatewayWaitMode : public GatewayWaitChannel {
protected:
  void SetUp() override { Start("timeout=300\nretries=1\n"); }
};

TEST_F(GatewayWaitMode, RequestsAreServedByteForByteAndAtOnce) {
  EXPECT_TRUE(daemon_->WaitForLog("CModbusTrans::SetWaitMode: timeout=300 ms, retries=1, clients=1\n"));
  TcpClient client;
  ASSERT_TRUE(client.Connect(port_));
  device_.SetRegister(0, 0x002A);
  ExpectServed(client, Mbap(0x1234, 1, Pdu(3, 0, 1)), B("12 34 00 00 00 05 01 03 02 00 2A"));
  EXPECT_EQ(Hex(B("01 03 00 00 00 01 84 0A")), Hex(device_.LastRequest()));
  client.Close();  // one master at a time on this channel

  // A libmodbus master: 40 reads of 1 to 125 registers and writes, each answered.
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port_);
  modbus_set_slave(ctx, 1);
  ASSERT_EQ(0, modbus_connect(ctx));
  for (int i = 0; i < 40; ++i) {
    uint16_t regs[125] = {0};
    int n = 1 + (i * 31) % 125;
    ASSERT_EQ(n, modbus_read_registers(ctx, 0, n, regs)) << modbus_strerror(errno);
    if (n > 1) {
      EXPECT_EQ(0x1100 + n - 1, regs[n - 1]);
    }
    ASSERT_EQ(1, modbus_write_register(ctx, 129, static_cast<uint16_t>(i)));
  }
  EXPECT_EQ(39, device_.Register(129));
  modbus_close(ctx);
  modbus_free(ctx);
}

// No valid answer: the request goes out once more, then the master hears 0x0B.
TEST_F(GatewayWaitMode, WithoutAValidAnswerTheRequestIsRetriedThenAnsweredWith0x0B) {
  RtuDevice::Habits silent, badCrc, wrongUnit;
  silent.silent = true;
  badCrc.badCrc = true;
  wrongUnit = Answering(Rtu(7, RegisterAnswer(0, 1)));
  const struct {
    const char* what;
    RtuDevice::Habits habits;
  } cases[] = {{"silent", silent}, {"bad CRC", badCrc}, {"another unit's answer", wrongUnit}};
  TcpClient client;
  ASSERT_TRUE(client.Connect(port_));
  int tid = 0x40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    device_.SetHabits(c.habits);
    size_t before = device_.RequestCount();
    ++tid;
    ExpectServed(client, Mbap(tid, 1, Pdu(3, 0, 1)), Exception(tid, 1, 3, 0x0B));
    EXPECT_EQ(before + 2, device_.RequestCount()) << "the first try and one retry";
    device_.Normal();
    ExpectReadServed(client, ++tid);
  }
  EXPECT_TRUE(Contains(daemon_->Log(), "no answer from unit 1 to function 3 within 300 ms, 2 tries"));
}

TEST_F(GatewayWaitMode, LateAnswerWithinTheTimeoutAndNoiseBeforeItAreServed) {
  TcpClient client;
  ASSERT_TRUE(client.Connect(port_));
  RtuDevice::Habits h;
  h.lateMs = 150;
  h.leadingZero = true;
  device_.SetHabits(h);
  ExpectReadServed(client, 0x51);
  // A stray answer ahead of the real one, after a pause, is dropped and the wait
  // goes on.
  const int master = pty_.master();
  h = RtuDevice::Habits();
  h.answer = [master](const std::string&) {
    const std::string stray = Rtu(1, B("04 02 00 01"));
    EXPECT_EQ(static_cast<ssize_t>(stray.size()), write(master, stray.data(), stray.size()));
    std::this_thread::sleep_for(40ms);
    return Rtu(1, RegisterAnswer(0, 1));
  };
  device_.SetHabits(h);
  int mismatches = daemon_->CountInLog(kNoMatch);
  ExpectServed(client, Mbap(0x52, 1, Pdu(3, 0, 1)), Mbap(0x52, 1, RegisterAnswer(0, 1)));
  EXPECT_EQ(mismatches + 1, daemon_->CountInLog(kNoMatch)) << daemon_->Log();
}

TEST_F(GatewayWaitMode, BroadcastsGetNoReplyAndUnitsWithoutAnAddressGet0x0A) {
  TcpClient client;
  ASSERT_TRUE(client.Connect(port_));
  size_t before = device_.RequestCount();
  ASSERT_TRUE(client.Send(Mbap(0x61, 0, Pdu(6, 5, 0x77))));
  ASSERT_TRUE(device_.WaitForRequests(before + 1));
  EXPECT_EQ(Hex(Rtu(0, Pdu(6, 5, 0x77))), Hex(device_.LastRequest()));
  EXPECT_EQ(0x77, device_.Register(5));
  EXPECT_EQ("", Hex(client.Read(1, 400ms))) << "a reply to a broadcast";
  for (int unit : {248, 255}) {
    SCOPED_TRACE(unit);
    ExpectServed(client, Mbap(0x62, unit, Pdu(3, 0, 1)), Exception(0x62, unit, 3, 0x0A));
  }
  EXPECT_EQ(before + 1, device_.RequestCount()) << "units 248 to 255 went to the line";
  ExpectReadServed(client, 0x63);
}

// Framing by the MBAP length and the request checks are those of the fixed pauses.
TEST_F(GatewayWaitMode, RequestsInPiecesAreJoinedAndUnfitOrCutShortOnesDropped) {
  TcpClient client;
  ASSERT_TRUE(client.Connect(port_));
  const std::string request = Mbap(0x71, 1, Pdu(3, 0, 1));
  ASSERT_TRUE(client.Send(request.substr(0, 3)));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(client.Send(request.substr(3, 6)));
  std::this_thread::sleep_for(200ms);
  ExpectServed(client, request.substr(9), Mbap(0x71, 1, RegisterAnswer(0, 1)));

  const std::string unfit = W(0x72) + W(1) + W(6) + B("01") + Pdu(3, 0, 1);  // protocol 1
  ExpectServed(client, unfit + Mbap(0x73, 1, Pdu(3, 0, 1)), Mbap(0x73, 1, RegisterAnswer(0, 1)));
  ASSERT_TRUE(client.Send(request.substr(0, 8)));
  ASSERT_TRUE(daemon_->WaitForLog("request cut short: 2 of 6 bytes came within 0.5 s")) << daemon_->Log();
  ExpectReadServed(client, 0x74);
}

class GatewayWaitMasters : public GatewayWaitChannel {
protected:
  void SetUp() override { Start("timeout=500\nclients=3\n"); }
};

// Three masters pipeline their requests at once; each gets its own answers.
TEST_F(GatewayWaitMasters, EveryReplyGoesToItsAsker) {
  TcpClient masters[3];
  std::string expected[3];
  for (int m = 0; m < 3; ++m) ASSERT_TRUE(masters[m].Connect(port_));
  ASSERT_TRUE(WaitUntil([&] { return daemon_->CountInLog(kAccepted) == 3; }, kDeadline)) << daemon_->Log();
  for (int round = 0; round < 4; ++round) {
    for (int m = 0; m < 3; ++m) {
      int tid = 0x100 * (m + 1) + round, first = 10 * m + round;
      ASSERT_TRUE(masters[m].Send(Mbap(tid, 1, Pdu(3, first, 1 + m))));
      expected[m] += Mbap(tid, 1, RegisterAnswer(first, 1 + m));
    }
  }
  for (int m = 0; m < 3; ++m) {
    SCOPED_TRACE("master " + std::to_string(m));
    EXPECT_EQ(Hex(expected[m]), Hex(masters[m].Read(expected[m].size(), kDeadline)));
  }
  // A fourth master waits in the backlog until one leaves.
  TcpClient fourth;
  ASSERT_TRUE(fourth.Connect(port_));
  ASSERT_TRUE(fourth.Send(Mbap(0x400, 1, Pdu(3, 0, 1))));
  EXPECT_EQ("", Hex(fourth.Read(1, 300ms)));
  masters[0].Close();
  EXPECT_EQ(Hex(Mbap(0x400, 1, RegisterAnswer(0, 1))), Hex(fourth.Read(11, kDeadline)));
}

// A fifth request while four wait gets 0x06; a master that leaves takes its
// waiting requests with it.
TEST_F(GatewayWaitMasters, QueueLimitsAndDepartures) {
  TcpClient busy, leaving;
  ASSERT_TRUE(busy.Connect(port_));
  ASSERT_TRUE(leaving.Connect(port_));
  ASSERT_TRUE(WaitUntil([&] { return daemon_->CountInLog(kAccepted) == 2; }, kDeadline));
  RtuDevice::Habits slow;
  slow.lateMs = 200;
  device_.SetHabits(slow);
  // The first is on the line while the next five arrive: four wait, the fifth is
  // refused as soon as they are read, behind the first one's answer.
  std::string six;
  for (int i = 0; i < 6; ++i) six += Mbap(0x10 + i, 1, Pdu(3, 0, 1));
  ASSERT_TRUE(busy.Send(six.substr(0, 12)));
  ASSERT_TRUE(device_.WaitForRequests(1));
  ASSERT_TRUE(busy.Send(six.substr(12)));
  std::string answers = Mbap(0x10, 1, RegisterAnswer(0, 1)) + Exception(0x15, 1, 3, 0x06);
  EXPECT_EQ(Hex(answers), Hex(busy.Read(answers.size(), kDeadline)));
  // The other master's three: it was not served yet, so its first goes to the line
  // next; it leaves meanwhile and takes the other two with it.
  std::string three;
  for (int i = 0; i < 3; ++i) three += Mbap(0x20 + i, 1, Pdu(3, 0, 1));
  ASSERT_TRUE(leaving.Send(three));
  std::this_thread::sleep_for(50ms);
  leaving.Close();
  answers.clear();
  for (int i = 1; i < 5; ++i) answers += Mbap(0x10 + i, 1, RegisterAnswer(0, 1));
  EXPECT_EQ(Hex(answers), Hex(busy.Read(answers.size(), kDeadline)));
  device_.Normal();
  ExpectReadServed(busy, 0x30);
  EXPECT_EQ(7u, device_.RequestCount()) << "the five of the one master, the leaver's first and the last";
}

TEST(GatewayWaitKeysTest, OutOfRangeAndNonNumericValuesAreLoggedWithTheValueUsed) {
  TempDir dir;
  const std::vector<int> ports = FreePorts(2);
  std::string ini = "[App]\ncount=2\n";
  ini += "[T0]\ntype=ModbusNet\nip=127.0.0.1\nport=" + std::to_string(ports[0]) +
         "\ndevice=/dev/ttyX0\ntimeout=abc\nretries=9\nclients=0\n";
  ini += "[T1]\ntype=ModbusNet\nip=127.0.0.1\nport=" + std::to_string(ports[1]) +
         "\ndevice=/dev/ttyX1\ntimeout=0x4E21\nretries=-1\nclients=33\n";
  WriteFile(dir / "Telvor.ini", ini);
  Daemon d(dir.path());
  ASSERT_TRUE(d.WaitForLog(kStartEnd)) << d.Log();
  for (const char* line : {"[T0] timeout=abc is not a number from 0 to 10000; 0 used",
                           "[T0] retries=9 is not a number from 0 to 5; 5 used",
                           "[T0] clients=0 is not a number from 1 to 32; 1 used",
                           "[T1] timeout=0x4E21 is not a number from 0 to 10000; 10000 used",
                           "[T1] retries=-1 is not a number from 0 to 5; 0 used",
                           "[T1] clients=33 is not a number from 1 to 32; 32 used",
                           "CModbusTrans::SetWaitMode: timeout=10000 ms, retries=0, clients=32"}) {
    EXPECT_TRUE(Contains(d.Log(), line)) << line << "\n" << d.Log();
  }
  EXPECT_EQ(1, d.CountInLog("SetWaitMode")) << "T0 keeps the fixed pauses";
}

// Deleting a channel ends its worker in bounded time, also in the middle of a reply
// wait of 10 s.
TEST(GatewayWaitCloseTest, DeletingAChannelThatWaitsForAReplyReturnsAtOnce) {
  static std::string log;  // static: a worker that does not end keeps a valid path
  TempDir dir;
  Pty pty;
  log = dir / "trace.log";
  const char* parked = filename;
  filename = log.c_str();
  int port = FreePort();
  CModbusTrans* channel = new CModbusTrans();
  channel->SetTcp("127.0.0.1", port);
  channel->SetSerial(pty.slavePath().c_str(), 9600, 'N', 8, 1);
  channel->SetWaitMode(10000, 5, 2);
  ASSERT_EQ(0, channel->start());
  TcpClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_TRUE(client.Send(Mbap(1, 1, Pdu(3, 0, 1))));
  ASSERT_EQ(8u, pty.Read(8, kDeadline).size()) << "the request on the line";
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([channel, done] {
    delete channel;
    *done = true;
  }).detach();
  ASSERT_TRUE(WaitUntil([&] { return done->load(); }, 2000ms)) << "the delete does not return";
  filename = parked;
  EXPECT_EQ("", Hex(client.Read(1, 100ms)));
}

}  // namespace
}  // namespace testsupport
