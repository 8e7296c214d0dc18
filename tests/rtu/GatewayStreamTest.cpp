// The Modbus gateway end to end (tests/support/GatewayFixture.h): what it drops so
// that the client's stream and the line stay in step: answers that come late,
// requests that are whole but unfit for the line, requests cut short, garbage from
// clients, and answers that cannot become a Modbus TCP reply. Each is dropped (and
// logged where the gateway sees it) and the next request is served.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/Constants.h"
#include "tests/support/GatewayFixture.h"
#include "tests/support/LogEntries.h"
#include "tests/support/TcpClient.h"
#include "tests/support/Text.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// An answer that begins long after the gateway has looked at the line waits there
// until the next request's pass reads the line.
class LateAnswerTest : public GatewayTest {
protected:
  // Request A (transaction 0x0A0A, register 1) answered 400 ms late. Returns when
  // the late answer is on the line, the pass of A is over and A got no reply.
  void LateRequest(TcpClient& client) {
    SetRegister(1, 0x1111);
    SetRegister(2, 0x2222);
    ASSERT_TRUE(client.Connect(port_));
    ExpectReadServed(client, 0x0909);  // the worker now serves this client
    RtuDevice::Habits late;
    late.lateMs = 400;
    device_.SetHabits(late);
    size_t answers = device_.AnswerCount();
    SendOnePass(client, Mbap(0x0A0A, 1, Pdu(3, 1, 1)));
    ASSERT_TRUE(WaitUntil([&] { return device_.AnswerCount() > answers; }, 5000ms));
    EXPECT_EQ("", Hex(client.Read(1, 100ms))) << "a reply to the late request";
    device_.Normal();
  }
};

TEST_F(LateAnswerTest, AloneOnTheLineItAnswersTheNextRequest) {
  TcpClient client;
  LateRequest(client);
  RtuDevice::Habits silent;
  silent.silent = true;
  device_.SetHabits(silent);
  // B asks for register 2 and gets A's register 1, as B's transaction.
  ExpectServed(client, Mbap(0x0B0B, 1, Pdu(3, 2, 1)), Mbap(0x0B0B, 1, B("03 02 11 11")));
  device_.Normal();
  ExpectReadServed(client, 0x0C0C);
}

TEST_F(LateAnswerTest, InFrontOfTheNextAnswerBothAreLost) {
  TcpClient client;
  LateRequest(client);
  int crcLines = EntriesWith(daemon_->Log(), "CRC");
  SendOnePass(client, Mbap(0x0B0B, 1, Pdu(3, 2, 1)));
  EXPECT_EQ("", Hex(client.Read(1, 100ms))) << "a reply made of two answers";
  EXPECT_EQ(crcLines + 1, EntriesWith(daemon_->Log(), "CRC")) << daemon_->Log();
  ExpectReadServed(client, 0x0C0C);
}

// Requests that are whole but not fit for the line. Each is sent in one piece with
// a valid request behind it: the valid one is served, so the stream stayed in step.
TEST_F(GatewayTest, UnfitRequestsAreDroppedAndTheStreamStaysInStep) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"protocol id 1", W(0x10) + W(1) + W(6) + B("01") + Pdu(3, 0, 1)},
      {"length 0", W(0x11) + W(0) + W(0)},
      {"length 1", W(0x12) + W(0) + W(1) + B("01")},
      {"function 3 with length 7", W(0x13) + W(0) + W(7) + B("01") + Pdu(3, 0, 1) + B("00")},
      {"function 6 with length 5", W(0x14) + W(0) + W(5) + B("01 06 00 01 00")},
      {"function 16 whose byte count is 5 with 4 values bytes",
       Mbap(0x15, 1, Pdu(16, 0, 2) + B("05 00 01 00 02"))},
      {"function 15 with its byte count missing", Mbap(0x16, 1, Pdu(15, 0, 8))},
      {"function 23 whose byte count is short", Mbap(0x17, 1, B("17 00 00 00 01 00 00 00 01 02 00 01 00"))},
      {"function 7 with a field", Mbap(0x18, 1, B("07 00"))},
      {"function 22 without its OR mask", Mbap(0x19, 1, B("16 00 01 00 FF"))},
      {"function 24 with a field too many", Mbap(0x1A, 1, B("18 00 01 00 02"))},
      {"300 bytes of PDU, sent in full", Mbap(0x1B, 1, B("41") + SeededBytes(299, 5))},
      {"length 65535, sent in full", W(0x1C) + W(0) + W(65535) + SeededBytes(65535, 6)},
  };
  TcpClient client;
  ASSERT_TRUE(client.Connect(port_));
  SetRegister(0, 0x2A);
  int tid = 0x100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = device_.RequestCount();
    int errors = daemon_->CountInLog(kRunError);
    ++tid;
    ExpectServed(client, c.bytes + Mbap(tid, 1, Pdu(3, 0, 1)), Mbap(tid, 1, B("03 02 00 2A")));
    EXPECT_EQ(errors + 1, daemon_->CountInLog(kRunError)) << daemon_->Log();
    EXPECT_EQ(before + 1, device_.RequestCount()) << "only the valid request goes to the line";
    EXPECT_EQ(Hex(Rtu(1, Pdu(3, 0, 1))), Hex(device_.LastRequest()));
  }
}

// A request that stops coming is dropped after half a second of silence; what the
// client sends next begins a new request.
TEST_F(GatewayTest, RequestsCutShortAreDropped) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a header, then silence", W(0x21) + W(0) + W(6)},
      {"half a header", B("00 22 00")},
      {"a header and part of the PDU", Mbap(0x23, 1, Pdu(3, 0, 1)).substr(0, 9)},
      {"length 65535 with 1000 bytes of it", W(0x24) + W(0) + W(65535) + SeededBytes(1000, 7)},
  };
  TcpClient client;
  ASSERT_TRUE(client.Connect(port_));
  SetRegister(0, 0x2A);
  int tid = 0x200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = device_.RequestCount();
    int errors = daemon_->CountInLog(kRunError);
    ASSERT_TRUE(client.Send(c.bytes));
    ASSERT_TRUE(WaitUntil([&] { return daemon_->CountInLog(kRunError) > errors; }, 5000ms)) << daemon_->Log();
    ++tid;
    ExpectServed(client, Mbap(tid, 1, Pdu(3, 0, 1)), Mbap(tid, 1, B("03 02 00 2A")));
    EXPECT_EQ(errors + 1, daemon_->CountInLog(kRunError)) << daemon_->Log();
    EXPECT_EQ(before + 1, device_.RequestCount()) << "only the valid request goes to the line";
  }
}

// Garbage gives no place from which the stream is in step again, so the client
// leaves after it; the next client is served.
TEST_F(GatewayTest, GarbageFromClientsNeverStopsTheGateway) {
  const std::string pieces[] = {SeededBytes(2000, 11), SeededBytes(7, 12), SeededBytes(300, 13)};
  int departures = 0;
  for (const std::string& garbage : pieces) {
    SCOPED_TRACE("garbage of " + std::to_string(garbage.size()) + " bytes");
    TcpClient client;
    ASSERT_TRUE(client.Connect(port_));
    int waits = Waits();
    ASSERT_TRUE(client.Send(garbage));
    // The worker has taken this client and reads the garbage as a request.
    ASSERT_TRUE(WaitUntil([&] { return Waits() > waits; }, 5000ms));
    client.Close();
    ++departures;
    ASSERT_TRUE(WaitUntil([&] { return daemon_->CountInLog(kDisconnected) >= departures; }, 10000ms))
        << daemon_->Log();
    ASSERT_TRUE(daemon_->Running());
  }
  ModbusClient c(port_, 1);
  ASSERT_TRUE(c.connected);
  SetRegister(0, 0x2A);
  uint16_t reg = 0;
  ASSERT_EQ(1, modbus_read_registers(c.ctx, 0, 1, &reg)) << modbus_strerror(errno);
  EXPECT_EQ(0x2A, reg);
}

// Answers with a valid CRC that cannot become a Modbus TCP reply, and noise from
// the line: each is dropped and logged, and the next request is served.
TEST_F(GatewayTest, AnswersThatCannotBeRepliedAreDropped) {
  TcpClient client;
  ASSERT_TRUE(client.Connect(port_));

  // An answer read before any request: the rejected request below makes the worker
  // read the line without forwarding anything.
  WaitIdle();
  pty_.Write(B("01 03 02 00 2A 39 9B"));
  int errors = daemon_->CountInLog(kRunError);
  SendOnePass(client, W(0x31) + W(1) + W(6) + B("01") + Pdu(3, 0, 1));
  EXPECT_EQ(errors + 2, daemon_->CountInLog(kRunError)) << "the request and the answer:\n" << daemon_->Log();
  EXPECT_EQ("", Hex(client.Read(1, 100ms)));
  ExpectReadServed(client, 0x0032);

  struct Case {
    const char* what;
    std::string request;  // PDU
    std::string answer;   // on the line
  } cases[] = {
      {"a byte count beyond the frame", Pdu(3, 0, 1), Rtu(1, B("03 0A 00 2A"))},
      {"a byte count one beyond the frame", Pdu(4, 0, 1), Rtu(1, B("04 03 00 2A"))},
      {"three bytes", Pdu(3, 0, 1), Rtu(1, "")},
      {"a PDU of 301 bytes", B("41"), Rtu(1, B("41") + SeededBytes(300, 21))},
  };
  int tid = 0x300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RtuDevice::Habits h;
    const std::string answer = c.answer;
    h.answer = [answer](const std::string&) { return answer; };
    device_.SetHabits(h);
    errors = daemon_->CountInLog(kRunError);
    SendOnePass(client, Mbap(++tid, 1, c.request));
    EXPECT_EQ(errors + 1, daemon_->CountInLog(kRunError)) << daemon_->Log();
    EXPECT_EQ("", Hex(client.Read(1, 100ms))) << "a reply";
    device_.Normal();
    ExpectReadServed(client, ++tid);
  }

  // Noise on the line while the client is idle, read with the next request's answer.
  WaitIdle();
  pty_.Write(SeededBytes(64, 22));
  int crcLines = EntriesWith(daemon_->Log(), "CRC");
  SendOnePass(client, Mbap(++tid, 1, Pdu(3, 0, 1)));
  EXPECT_EQ(crcLines + 1, EntriesWith(daemon_->Log(), "CRC")) << daemon_->Log();
  EXPECT_EQ("", Hex(client.Read(1, 100ms))) << "a reply from noise";
  ExpectReadServed(client, ++tid);
}

}  // namespace
}  // namespace testsupport
