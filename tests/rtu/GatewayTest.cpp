// The Modbus TCP-to-RTU gateway channel ("ModbusNet") end to end through the real
// daemon (tests/support/GatewayFixture.h): what it forwards to the line and returns
// to the client, byte for byte and through a libmodbus master: every kind of read
// and write, any function code, device exceptions, units without an RTU address,
// broadcasts, answers the line cannot deliver, clients that leave before their
// reply. (What it drops to keep the stream in step: GatewayStreamTest; the
// in-process parts: GatewayInProcessTest.)

#include <modbus.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/GatewayFixture.h"
#include "tests/support/LogEntries.h"
#include "tests/support/Ports.h"
#include "tests/support/TcpClient.h"
#include "tests/support/TempDir.h"
#include "tests/support/Text.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// The two frames differ only in their wrapping. The gateway drops the MBAP header, sends unit 01
// as the RTU address and appends the CRC. On the way back it puts 12 34 in front again and
// computes the length anew: unit, function, byte count and two data bytes make 00 05, where the
// request had 00 06.
TEST_F(GatewayTest, ReadHoldingRegisterByteForByteWithTheDebugTrace) {
  SetRegister(0, 0x002A);
  TcpClient client;
  ASSERT_TRUE(client.Connect(port_));
  ExpectServed(client, B("12 34 00 00 00 06 01 03 00 00 00 01"), B("12 34 00 00 00 05 01 03 02 00 2A"));
  EXPECT_EQ((std::vector<std::string>{B("01 03 00 00 00 01 84 0A")}), device_.Requests()) << "on the line";
  EXPECT_EQ((std::vector<std::string>{B("01 03 02 00 2A 39 9B")}), device_.Answers()) << "the device's answer";

  ASSERT_TRUE(WaitUntil([&] { return Idle(); }, 5000ms));
  std::string out = daemon_->Stdout();
  // In the expected trace, bytes received from the client stand in angle brackets and bytes sent
  // to it in square ones, each run ended by a newline.
  EXPECT_NE(std::string::npos, out.find(std::string(kWaiting) + "<12><34><00><00><00><06><01><03><00><00><00><01>\n"))
      << out;
  EXPECT_NE(std::string::npos, out.find("[12][34][00][00][00][05][01][03][02][00][2A]\n")) << out;
  EXPECT_EQ(std::string::npos, out.find("[01][03][00][00][00][01][84][0A]")) << "the RTU side prints nothing";
}

TEST_F(GatewayTest, LibmodbusClientReadsEveryKindOfData) {
  // Each table gets a pattern of its own, so an answer taken from the wrong table or a shifted
  // address shows. Holding register 2 is 0x1000 + 2 * 7 = 0x100E, and input register 14 is 0xA00E.
  device_.WithMapping([](modbus_mapping_t* m) {
    const uint8_t coils[] = {1, 0, 1, 1, 0, 0, 0, 1, 1, 0};
    for (int i = 0; i < 10; ++i) m->tab_bits[i] = coils[i];
    for (int i = 0; i < 5; ++i) m->tab_input_bits[i] = static_cast<uint8_t>(i % 2);
    for (int i = 0; i < 130; ++i) m->tab_registers[i] = static_cast<uint16_t>(0x1000 + i * 7);
    for (int i = 0; i < 16; ++i) m->tab_input_registers[i] = static_cast<uint16_t>(0xA000 + i);
  });
  ModbusClient c(port_, 1);
  ASSERT_TRUE(c.connected) << modbus_strerror(errno);

  // libmodbus unpacks the answer to one byte per bit, so ten coils fill ten elements although they
  // travel in two data bytes.
  uint8_t bits[16] = {0};
  ASSERT_EQ(10, modbus_read_bits(c.ctx, 0, 10, bits)) << modbus_strerror(errno);
  EXPECT_EQ((std::vector<uint8_t>{1, 0, 1, 1, 0, 0, 0, 1, 1, 0}), std::vector<uint8_t>(bits, bits + 10));

  // Input bits 0 to 4 hold 0 1 0 1 0; starting at address 1 gives 1 0 1 0, which a start at 0
  // would not.
  ASSERT_EQ(4, modbus_read_input_bits(c.ctx, 1, 4, bits)) << modbus_strerror(errno);
  EXPECT_EQ((std::vector<uint8_t>{1, 0, 1, 0}), std::vector<uint8_t>(bits, bits + 4));

  uint16_t regs[8] = {0};
  ASSERT_EQ(3, modbus_read_registers(c.ctx, 2, 3, regs)) << modbus_strerror(errno);
  EXPECT_EQ((std::vector<uint16_t>{0x100E, 0x1015, 0x101C}), std::vector<uint16_t>(regs, regs + 3));

  ASSERT_EQ(2, modbus_read_input_registers(c.ctx, 14, 2, regs)) << modbus_strerror(errno);
  EXPECT_EQ((std::vector<uint16_t>{0xA00E, 0xA00F}), std::vector<uint16_t>(regs, regs + 2));

  EXPECT_EQ(4u, device_.RequestCount()) << "one line request per read";
  EXPECT_EQ(Hex(Rtu(1, Pdu(4, 14, 2))), Hex(device_.LastRequest()));
}

// The largest read answer: 125 registers, byte count 250.
TEST_F(GatewayTest, LargestReadAnswerKeepsItsBytes) {
  std::string data;
  device_.WithMapping([&](modbus_mapping_t* m) {
    for (int i = 0; i < 125; ++i) {
      // Register i holds i + 1 in both bytes, from 0x0101 up to 0x7D7D, so no two are alike and a
      // lost or repeated one shows. The same loop collects the expected data, which is why the
      // reply can be put together only after it.
      m->tab_registers[i] = static_cast<uint16_t>(0x0101 * (i + 1));
      data += W(m->tab_registers[i]);
    }
  });
  TcpClient client;
  ASSERT_TRUE(client.Connect(port_));
  const std::string reply = Mbap(0x0777, 1, B("03 FA") + data);
  // 7 bytes of MBAP header with the unit, 2 for function and byte count, and 250 of data. The
  // length field counts from the unit on: 259 - 6 = 253, or 00 FD.
  ASSERT_EQ(259u, reply.size());
  ASSERT_EQ(B("00 FD"), reply.substr(4, 2));
  ExpectServed(client, Mbap(0x0777, 1, Pdu(3, 0, 125)), reply);
}

TEST_F(GatewayTest, LibmodbusClientWritesReachTheDevice) {
  ModbusClient c(port_, 1);
  ASSERT_TRUE(c.connected) << modbus_strerror(errno);

  ASSERT_EQ(1, modbus_write_bit(c.ctx, 3, 1)) << modbus_strerror(errno);
  ASSERT_EQ(1, modbus_write_register(c.ctx, 7, 0xBEEF)) << modbus_strerror(errno);
  const uint8_t coils[] = {1, 1, 0, 1, 0, 1, 1, 1, 0, 1};
  ASSERT_EQ(10, modbus_write_bits(c.ctx, 20, 10, coils)) << modbus_strerror(errno);
  const uint16_t values[] = {0x1111, 0x2222, 0x3333};
  ASSERT_EQ(3, modbus_write_registers(c.ctx, 40, 3, values)) << modbus_strerror(errno);
  // The byte count 06 and the data follow the address and quantity, so this frame is longer than
  // the fixed form that Pdu() builds for the simple requests.
  EXPECT_EQ(Hex(Rtu(1, Pdu(16, 40, 3) + B("06 11 11 22 22 33 33"))), Hex(device_.LastRequest()))
      << "function 16 goes on the line whole";

  device_.WithMapping([&](modbus_mapping_t* m) {
    EXPECT_EQ(1, m->tab_bits[3]);
    EXPECT_EQ(0xBEEF, m->tab_registers[7]);
    EXPECT_EQ(std::vector<uint8_t>(coils, coils + 10), std::vector<uint8_t>(m->tab_bits + 20, m->tab_bits + 30));
    EXPECT_EQ(std::vector<uint16_t>(values, values + 3),
              std::vector<uint16_t>(m->tab_registers + 40, m->tab_registers + 43));
    // Register 52 lies just behind the two registers written next, and the read of 50 to 52
    // includes it. Its value shows that function 23 leaves it alone, and the mask write below
    // starts from it.
    m->tab_registers[52] = 0x5555;
  });

  // Function 23: written first, then read, both in one transaction.
  const uint16_t written[] = {0xCAFE, 0xF00D};
  uint16_t read[3] = {0};
  ASSERT_EQ(3, modbus_write_and_read_registers(c.ctx, 50, 2, written, 50, 3, read)) << modbus_strerror(errno);
  EXPECT_EQ((std::vector<uint16_t>{0xCAFE, 0xF00D, 0x5555}), std::vector<uint16_t>(read, read + 3));
  // The PDU names the read first (00 32 00 03), then the write (00 32 00 02) with its byte count
  // 04, although the device carries out the write first.
  EXPECT_EQ(Hex(Rtu(1, B("17 00 32 00 03 00 32 00 02 04 CA FE F0 0D"))), Hex(device_.LastRequest()));

  // Function 22: (0x5555 AND 0x00FF) OR 0x1200.
  ASSERT_EQ(1, modbus_mask_write_register(c.ctx, 52, 0x00FF, 0x1200)) << modbus_strerror(errno);
  // 0x5555 AND 0x00FF leaves 0x0055, and OR 0x1200 makes 0x1255. Modbus applies the OR mask only
  // where the AND mask has zeros; 0x1200 lies wholly in that part, so the plain OR gives the same
  // result.
  EXPECT_EQ(0x1255, Register(52));

  // Function 17 has no fields: the device's identification comes back whole.
  uint8_t id[64] = {0};
  int n = modbus_report_slave_id(c.ctx, sizeof id, id);
  ASSERT_GT(n, 2) << modbus_strerror(errno);
  EXPECT_EQ(0xFF, id[1]) << "run indicator";
  EXPECT_EQ("LMB", std::string(reinterpret_cast<char*>(id + 2), 3));
  EXPECT_EQ(Hex(Rtu(1, B("11"))), Hex(device_.LastRequest()));
}

TEST_F(GatewayTest, DeviceExceptionsReachTheClient) {
  {
    ModbusClient c(port_, 1);
    ASSERT_TRUE(c.connected) << modbus_strerror(errno);
    uint16_t regs[4] = {0};

    // Holding registers end at 130.
    EXPECT_EQ(-1, modbus_read_registers(c.ctx, 128, 4, regs));
    EXPECT_EQ(EMBXILADD, errno) << modbus_strerror(errno);

    RtuDevice::Habits busy;
    busy.exception = MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY;
    device_.SetHabits(busy);
    EXPECT_EQ(-1, modbus_write_register(c.ctx, 1, 9));
    EXPECT_EQ(EMBXSBUSY, errno) << modbus_strerror(errno);
    // 0x1101 is what register 1 holds from the start (0x1100 plus its address); a write carried
    // out in spite of the exception would have left 9.
    EXPECT_EQ(0x1101, Register(1)) << "the refused write reached the register";

    device_.Normal();
    SetRegister(0, 0x0102);
    ASSERT_EQ(1, modbus_read_registers(c.ctx, 0, 1, regs)) << modbus_strerror(errno);
    EXPECT_EQ(0x0102, regs[0]);
  }
  // Byte for byte: the exception PDU with the request's identity.
  TcpClient raw;
  ASSERT_TRUE(raw.Connect(port_));
  // Register 200 is past the end, too. The answer's function byte is 0x03 with the top bit set,
  // 0x83, followed by the exception code 02.
  ExpectServed(raw, Mbap(0x4321, 1, Pdu(3, 200, 1)), Mbap(0x4321, 1, B("83 02")));
  EXPECT_EQ(Hex(B("01 83 02 C0 F1")), Hex(device_.Answers().back()));
}

// Function codes whose PDU has no fixed shape go to the line whole, and whatever
// the device answers comes back as its PDU with the request's identity.
TEST_F(GatewayTest, RequestsOfAnyFunctionGoToTheLineWhole) {
  TcpClient client;
  ASSERT_TRUE(client.Connect(port_));

  // A user function the device knows; it answers every other request with silence.
  RtuDevice::Habits user;
  // The request is the RTU frame, so req[0] is the address and req[1] the function code. An empty
  // string stands for no answer.
  user.answer = [](const std::string& req) {
    return req[1] == '\x41' ? Rtu(1, B("41") + "hello") : std::string();
  };
  device_.SetHabits(user);
  ExpectServed(client, Mbap(0x0100, 1, B("41 01 02 03 04 05")), Mbap(0x0100, 1, B("41") + "hello"));
  EXPECT_EQ(Hex(Rtu(1, B("41 01 02 03 04 05"))), Hex(device_.LastRequest()));

  // The largest request PDU, 253 bytes.
  const std::string big = B("42") + SeededBytes(252, 3);
  size_t before = device_.RequestCount();
  SendOnePass(client, Mbap(0x0101, 1, big));
  ASSERT_EQ(before + 1, device_.RequestCount());
  EXPECT_EQ(Hex(Rtu(1, big)), Hex(device_.LastRequest()));
  EXPECT_EQ("", Hex(client.Read(1, 100ms))) << "no answer, no reply";

  // libmodbus itself does not know function 0x41 and says so.
  device_.Normal();
  // 0xC1 is 0x41 with the exception bit set, and 01 means illegal function.
  ExpectServed(client, Mbap(0x0102, 1, B("41")), Mbap(0x0102, 1, B("C1 01")));
  EXPECT_EQ(Hex(Rtu(1, B("41"))), Hex(device_.LastRequest()));
  // An ordinary read at the end shows that the unanswered request left nothing behind that shifts
  // the stream.
  ExpectReadServed(client, 0x0103);
}

TEST_F(GatewayTest, UnitsWithoutAnRtuAddressStayOffTheLine) {
  TcpClient client;
  ASSERT_TRUE(client.Connect(port_));
  ExpectReadServed(client, 1);
  // The two ends of the range above 247, the highest address a device on a serial line may have.
  for (int unit : {248, 255}) {
    SCOPED_TRACE("unit " + std::to_string(unit));
    size_t before = device_.RequestCount();
    // The unit number is part of the line, so each pass can expect exactly one entry even though
    // the log keeps growing.
    std::string line = "[CModbusTrans::run] unit " + std::to_string(unit) + " not forwarded\n";
    SendOnePass(client, Mbap(0x0200 + unit, unit, Pdu(3, 0, 1)));
    EXPECT_EQ(1, daemon_->CountInLog(line)) << daemon_->Log();
    EXPECT_EQ(before, device_.RequestCount()) << "nothing on the line";
    EXPECT_EQ("", Hex(client.Read(1, 100ms))) << "no reply";
    ExpectReadServed(client, 0x0300 + unit);
  }

  // The libmodbus client addressing unit 255 waits in vain.
  client.Close();
  ModbusClient c(port_, 255, 1000);
  ASSERT_TRUE(c.connected);
  uint16_t reg = 0;
  EXPECT_EQ(-1, modbus_read_registers(c.ctx, 0, 1, &reg));
  EXPECT_EQ(ETIMEDOUT, errno) << modbus_strerror(errno);
  // The same connection goes on with unit 1: the dropped request cost the client its reply but not
  // its connection.
  modbus_set_slave(c.ctx, 1);
  ASSERT_EQ(1, modbus_read_registers(c.ctx, 0, 1, &reg)) << modbus_strerror(errno);
  EXPECT_EQ(0x2A, reg);
}

TEST_F(GatewayTest, BroadcastGoesToTheLineWithAddressZeroAndGetsNoReply) {
  TcpClient client;
  ASSERT_TRUE(client.Connect(port_));
  size_t before = device_.RequestCount();
  SendOnePass(client, Mbap(0x0500, 0, Pdu(6, 5, 0x1234)));
  // A broadcast brings no reply to wait for, so the device's own record tells when the request has
  // arrived.
  ASSERT_TRUE(device_.WaitForRequests(before + 1));
  EXPECT_EQ(Hex(Rtu(0, Pdu(6, 5, 0x1234))), Hex(device_.LastRequest()));
  EXPECT_EQ(0x1234, Register(5)) << "the device took the broadcast";
  EXPECT_EQ("", Hex(client.Read(1, 100ms))) << "no reply";
  ExpectReadServed(client, 0x0501);
}

TEST_F(GatewayTest, ZeroByteBeforeTheAnswerIsDropped) {
  RtuDevice::Habits noisy;
  noisy.leadingZero = true;
  device_.SetHabits(noisy);
  TcpClient client;
  ASSERT_TRUE(client.Connect(port_));
  ExpectReadServed(client, 0x0600);
  ASSERT_EQ(1u, device_.AnswerCount());
  // The CRC 39 9B is the one of the frame without the zero. The read above got its normal reply,
  // so the extra byte was removed before the frame was checked and passed on.
  EXPECT_EQ(Hex(B("00 01 03 02 00 2A 39 9B")), Hex(device_.Answers()[0])) << "what the line carried";
}

TEST_F(GatewayTest, RequestWithoutAValidAnswerGetsNoReplyAndTheNextIsServed) {
  // Both cases look the same to the client, a timeout; crcLine tells them apart in the log, where
  // only the damaged answer adds a CRC entry.
  struct Case {
    const char* what;
    RtuDevice::Habits habits;
    bool crcLine;
  } cases[] = {
      {"a device that never answers", [] { RtuDevice::Habits h; h.silent = true; return h; }(), false},
      {"a CRC error from the device", [] { RtuDevice::Habits h; h.badCrc = true; return h; }(), true},
  };
  ModbusClient c(port_, 1, 1000);
  ASSERT_TRUE(c.connected);
  SetRegister(0, 0x2A);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The log and the request record run on through both cases, so each case compares with the
    // counts from before its own request.
    int crcLines = EntriesWith(daemon_->Log(), "CRC");
    size_t before = device_.RequestCount();
    device_.SetHabits(k.habits);
    uint16_t reg = 0;
    EXPECT_EQ(-1, modbus_read_registers(c.ctx, 0, 1, &reg));
    EXPECT_EQ(ETIMEDOUT, errno) << modbus_strerror(errno);
    // Exactly one more: the request is not repeated on the line when its answer fails.
    EXPECT_EQ(before + 1, device_.RequestCount()) << "the request went to the line";
    EXPECT_EQ(crcLines + (k.crcLine ? 1 : 0), EntriesWith(daemon_->Log(), "CRC")) << daemon_->Log();

    device_.Normal();
    ASSERT_EQ(1, modbus_read_registers(c.ctx, 0, 1, &reg)) << modbus_strerror(errno);
    EXPECT_EQ(0x2A, reg);
  }
}

// The reply goes out 150 ms after the request, to a client that has gone by then.
TEST_F(GatewayTest, ClientThatLeavesBeforeItsReplyIsReplacedByTheNext) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "orderly close" : "reset");
    size_t before = device_.RequestCount();
    // Counted before this round's client connects, so that the first round's departure can't pass
    // for the second's.
    int departures = daemon_->CountInLog(kDisconnected);
    TcpClient leaving;
    ASSERT_TRUE(leaving.Connect(port_));
    ASSERT_TRUE(leaving.Send(Mbap(0x40 + round, 1, Pdu(3, 0, 1))));
    // Leaving only after the device has the request makes sure that the client goes while its
    // answer is under way, not before the gateway has forwarded anything.
    ASSERT_TRUE(device_.WaitForRequests(before + 1));
    if (round == 0) leaving.Close();
    if (round == 1) leaving.Reset();
    ASSERT_TRUE(WaitUntil([&] { return daemon_->CountInLog(kDisconnected) > departures; }, 5000ms))
        << daemon_->Log();
  }
  TcpClient next;
  ASSERT_TRUE(next.Connect(port_));
  ExpectReadServed(next, 0x0042);
}

TEST(GatewayStartTest, MissingSerialDeviceLeavesTheChannelWithoutWorker) {
  TempDir dir;
  int port = FreePort();
  // The path lies in the fresh temporary directory, where nothing creates it, so opening the
  // serial device fails with ENOENT, whose text the log entry below must carry.
  WriteFile(dir / "Telvor.ini", GatewayIni(port, dir / "no-such-tty"));
  Daemon daemon(dir.path());
  ASSERT_TRUE(daemon.WaitForLog(kStartEnd)) << daemon.Log();
  EXPECT_EQ(1, daemon.CountInLog(std::string("Unable to connect ") + strerror(ENOENT) + "\n")) << daemon.Log();

  TcpClient client;
  // Connecting succeeds without a worker, because the kernel completes the handshake for a
  // listening socket before anyone accepts. So the checks that follow look for a missing reply and
  // a missing accept entry, not for a refused connection.
  ASSERT_TRUE(client.Connect(port, 2000ms)) << "the listening socket is gone";
  ASSERT_TRUE(client.Send(Mbap(1, 1, Pdu(3, 0, 1))));
  EXPECT_EQ("", Hex(client.Read(1, 600ms)));
  EXPECT_EQ(0, daemon.CountInLog("OK: Server has got connect from ")) << daemon.Log();
  EXPECT_EQ(std::string::npos, daemon.Stdout().find(kWaiting)) << "a worker ran";
  EXPECT_TRUE(daemon.Running());
  EXPECT_FALSE(HasSanitizerReport(daemon.Stderr())) << daemon.Stderr();
}

}  // namespace
}  // namespace testsupport
