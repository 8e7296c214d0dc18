// The Modbus TCP-to-RTU gateway channel ("ModbusNet"). End to end through the real
// daemon: the client side is a libmodbus TCP master or a raw TCP socket, the line
// side a libmodbus RTU slave behind a pseudo-terminal, with switches that make it
// answer late, stay silent, garble its CRC, put noise before its answer, answer with
// an exception or with bytes a test chooses. In-process: the CRC, the serial
// receive, and the end of a running channel when it is deleted.

#include <dirent.h>
#include <fcntl.h>
#include <modbus.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/ModbusIo.h"
#include "gateway/ModbusTrans.h"
#include "tests/support/Frames.h"
#include "tests/support/RtuDevice.h"
#include "tests/support/TestSupport.h"
#include "zqPub/ByteOrder.h"
#include "zqPub/zqLog.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

const char kWaiting[] = "Waiting for a indication...\n";
const char kRunError[] = "[CModbusTrans::run] Error! ";

// An RTU frame: address, PDU, CRC low byte first.
std::string Rtu(int unit, const std::string& pdu) {
  std::string f = static_cast<char>(unit) + pdu;
  uint16_t crc = modbus_crc16(reinterpret_cast<const uint8_t*>(f.data()), static_cast<int>(f.size()));
  return f + static_cast<char>(crc & 0xFF) + static_cast<char>(crc >> 8);
}

// PDU of a read or write of function 1 to 6: function code and two 16-bit fields.
std::string Pdu(int function, int first, int second) {
  return static_cast<char>(function) + W(first) + W(second);
}

std::string SeededBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// A libmodbus TCP master connected to the gateway.
struct ModbusClient {
  ModbusClient(int port, int unit, int timeoutMs = 2000) {
    ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_set_slave(ctx, unit);
    modbus_set_response_timeout(ctx, static_cast<uint32_t>(timeoutMs / 1000),
                                static_cast<uint32_t>((timeoutMs % 1000) * 1000));
    connected = modbus_connect(ctx) == 0;
  }
  ~ModbusClient() {
    modbus_close(ctx);
    modbus_free(ctx);
  }
  ModbusClient(const ModbusClient&) = delete;
  ModbusClient& operator=(const ModbusClient&) = delete;
  modbus_t* ctx = nullptr;
  bool connected = false;
};

std::string GatewayIni(int port, const std::string& device) { return OneChannelIni("ModbusNet", port, device); }

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A daemon with one gateway channel between a fresh port and a fresh pty, whose
// far end is the device (unit 1), started.
class GatewayTest : public ::testing::Test {
protected:
  void SetUp() override {
    port_ = FreePort();
    WriteFile(dir_ / "Telvor.ini", GatewayIni(port_, pty_.slavePath()));
    daemon_.reset(new Daemon(dir_.path()));
    ASSERT_TRUE(daemon_->WaitForLog(kStartEnd)) << daemon_->Log();
  }

  void TearDown() override {
    if (!daemon_) return;
    EXPECT_DAEMON_RUNS(*daemon_);
    EXPECT_NO_SANITIZER_REPORT(*daemon_);
  }

  // Times the worker has begun to wait for a request.
  int Waits() const { return CountOf(daemon_->Stdout(), kWaiting); }

  // The worker waits for a request and has read nothing of it yet.
  bool Idle() const { return EndsWith(daemon_->Stdout(), kWaiting); }

  void WaitIdle() { ASSERT_TRUE(WaitUntil([&] { return Idle(); }, 5000ms)) << daemon_->Stdout(); }

  // Sends bytes to an idle worker and waits until it has run the whole pass they
  // started (any reply is sent by then) and waits for the next request.
  void SendOnePass(TcpClient& client, const std::string& bytes) {
    WaitIdle();
    int before = Waits();
    ASSERT_TRUE(client.Send(bytes));
    ASSERT_TRUE(WaitUntil([&] { return Waits() > before && Idle(); }, 10000ms)) << daemon_->Stdout();
  }

  // One request answered in full: the reply is exactly `reply` and nothing follows.
  void ExpectServed(TcpClient& client, const std::string& request, const std::string& reply) {
    ASSERT_TRUE(client.Send(request));
    EXPECT_EQ(Hex(reply), Hex(client.Read(reply.size(), 5000ms)));
    EXPECT_EQ("", Hex(client.Read(1, 100ms))) << "bytes beyond the reply";
  }

  void SetRegister(int i, uint16_t v) { device_.SetRegister(i, v); }
  uint16_t Register(int i) { return device_.Register(i); }

  // A read of holding register 0 (value 0x2A) with transaction id tid, and its reply.
  void ExpectReadServed(TcpClient& client, int tid) {
    SetRegister(0, 0x002A);
    ExpectServed(client, Mbap(tid, 1, Pdu(3, 0, 1)), Mbap(tid, 1, B("03 02 00 2A")));
  }

  TempDir dir_;
  Pty pty_;
  RtuDevice device_{pty_.master()};
  int port_ = 0;
  std::unique_ptr<Daemon> daemon_;
};

// ---------------------------------------------------------------------------------
// In-process: the CRC and the serial receive.

TEST(ModbusCrcTest, KnownFramesGiveTheCrcThatGoesOnTheLine) {
  struct Case {
    const char* frame;
    const char* line;  // the CRC as it goes on the line, low byte first
  } cases[] = {
      {"01 03 00 00 00 01", "84 0A"},
      {"01 03 02 00 2A", "39 9B"},
      {"11 03 00 6B 00 03", "76 87"},
      {"01 06 00 01 00 03", "98 0B"},
      {"01 03 00 00 00 0A", "C5 CD"},
      {"01 10 00 01 00 02 04 00 0A 01 02", "92 30"},
  };
  // libmodbus appends its own CRC to a raw frame: a second opinion on every row.
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  modbus_t* lib = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
  modbus_set_socket(lib, pair[0]);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    std::string f = B(c.frame);
    uint16_t crc = modbus_crc16(reinterpret_cast<const uint8_t*>(f.data()), static_cast<int>(f.size()));
    EXPECT_EQ(c.line, Hex(std::string{static_cast<char>(crc & 0xFF), static_cast<char>(crc >> 8)}));
    ASSERT_EQ(static_cast<int>(f.size()) + 2,
              modbus_send_raw_request(lib, reinterpret_cast<const uint8_t*>(f.data()), static_cast<int>(f.size())));
    EXPECT_EQ(Hex(f + B(c.line)), Hex(Drain(pair[1])));
  }
  modbus_free(lib);
  close(pair[0]);
  close(pair[1]);
  EXPECT_EQ(0xFFFF, modbus_crc16(nullptr, 0)) << "the initial value";
}

// The frame bounds of modbus_send on a TCP context: the MBAP length field counts
// at most 0xFFFF bytes. A frame past it is refused with a log line giving its length.
TEST(ModbusSendTest, TcpFramesUpToWhatTheLengthFieldCountsGoOut) {
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  const int big = 1 << 20;
  ASSERT_EQ(0, setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big));
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", 502);
  modbus_set_socket(ctx, pair[0]);
  struct Case {
    int length, result;
  } cases[] = {{6, 6}, {20488, 20488}, {6 + 0xFFFF, 6 + 0xFFFF}, {6 + 0x10000, -1}, {5, -1}};
  std::vector<uint8_t> frame(6 + 0x10000, 0x5A);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    errno = 0;
    EXPECT_EQ(c.result, modbus_send(ctx, frame.data(), c.length));
    if (c.result < 0) {
      EXPECT_EQ(EMBBADDATA, errno);
      EXPECT_NE(std::string::npos,
                ReadFile(::filename).find("ERROR modbus_send: a frame of " + std::to_string(c.length) +
                                                     " bytes refused\n"));
      continue;
    }
    std::string sent = Drain(pair[1]);
    ASSERT_EQ(static_cast<size_t>(c.length), sent.size());
    EXPECT_EQ(c.length - 6, byteorder::get16(sent, 4));
  }
  modbus_free(ctx);
  close(pair[0]);
  close(pair[1]);
}

// The receive on a non-blocking pipe standing in for the serial line: everything
// is written before the receive starts.
TEST(SerialReceiveTest, FramesAsTheLineDeliversThem) {
  const std::string answer = B("01 03 02 00 2A 39 9B");
  struct Case {
    const char* what;
    std::string line;
    int capacity;
    int result;
    std::string frame;  // when the result is a length
    int error;          // errno when the result is -1 (0: not checked)
  } cases[] = {
      {"an answer", answer, kModbusFrameMax, 7, answer, 0},
      {"a 0x00 before the answer is dropped", '\0' + answer, kModbusFrameMax, 7, answer, 0},
      {"only the first of two 0x00 bytes is dropped", std::string(2, '\0') + answer, kModbusFrameMax, -1, "",
       EMBBADCRC},
      {"a changed CRC", answer.substr(0, 6) + '\x9C', kModbusFrameMax, -1, "", EMBBADCRC},
      {"two answers back to back", answer + answer, kModbusFrameMax, -1, "", EMBBADCRC},
      {"a quiet line", "", kModbusFrameMax, -1, "", 0},
      {"a single byte", B("01"), kModbusFrameMax, -1, "", 0},
      {"an answer longer than the buffer is cut at the buffer", answer, 5, -1, "", EMBBADCRC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_NONBLOCK | O_CLOEXEC));
    ASSERT_EQ(static_cast<ssize_t>(c.line.size()), write(p[1], c.line.data(), c.line.size()));
    modbus_t* ctx = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
    modbus_set_socket(ctx, p[0]);
    // Exactly the capacity, so that a write past it meets the address checker.
    std::unique_ptr<uint8_t[]> frame(new uint8_t[c.capacity]);
    errno = 0;
    int got = modbus_receive_nowait(ctx, frame.get(), c.capacity);
    int err = errno;
    EXPECT_EQ(c.result, got);
    if (got > 0) {
      EXPECT_EQ(Hex(c.frame), Hex(std::string(reinterpret_cast<char*>(frame.get()), got)));
    }
    if (c.result == -1 && c.error != 0) {
      EXPECT_EQ(c.error, err) << modbus_strerror(err);
    }
    modbus_free(ctx);
    close(p[0]);
    close(p[1]);
  }
}

// ---------------------------------------------------------------------------------
// End to end.

TEST_F(GatewayTest, ReadHoldingRegisterByteForByteWithTheDebugTrace) {
  SetRegister(0, 0x002A);
  TcpClient client;
  ASSERT_TRUE(client.Connect(port_));
  ExpectServed(client, B("12 34 00 00 00 06 01 03 00 00 00 01"), B("12 34 00 00 00 05 01 03 02 00 2A"));
  EXPECT_EQ((std::vector<std::string>{B("01 03 00 00 00 01 84 0A")}), device_.Requests()) << "on the line";
  EXPECT_EQ((std::vector<std::string>{B("01 03 02 00 2A 39 9B")}), device_.Answers()) << "the device's answer";

  ASSERT_TRUE(WaitUntil([&] { return Idle(); }, 5000ms));
  std::string out = daemon_->Stdout();
  EXPECT_NE(std::string::npos, out.find(std::string(kWaiting) + "<12><34><00><00><00><06><01><03><00><00><00><01>\n"))
      << out;
  EXPECT_NE(std::string::npos, out.find("[12][34][00][00][00][05][01][03][02][00][2A]\n")) << out;
  EXPECT_EQ(std::string::npos, out.find("[01][03][00][00][00][01][84][0A]")) << "the RTU side prints nothing";
}

TEST_F(GatewayTest, LibmodbusClientReadsEveryKindOfData) {
  device_.WithMapping([](modbus_mapping_t* m) {
    const uint8_t coils[] = {1, 0, 1, 1, 0, 0, 0, 1, 1, 0};
    for (int i = 0; i < 10; ++i) m->tab_bits[i] = coils[i];
    for (int i = 0; i < 5; ++i) m->tab_input_bits[i] = static_cast<uint8_t>(i % 2);
    // Steps of 7 make neighbouring registers differ in value, so a read shifted by one address
    // shows: register 2 holds 0x1000 + 14 = 0x100E.
    for (int i = 0; i < 130; ++i) m->tab_registers[i] = static_cast<uint16_t>(0x1000 + i * 7);
    for (int i = 0; i < 16; ++i) m->tab_input_registers[i] = static_cast<uint16_t>(0xA000 + i);
  });
  ModbusClient c(port_, 1);
  ASSERT_TRUE(c.connected) << modbus_strerror(errno);

  uint8_t bits[16] = {0};
  ASSERT_EQ(10, modbus_read_bits(c.ctx, 0, 10, bits)) << modbus_strerror(errno);
  EXPECT_EQ((std::vector<uint8_t>{1, 0, 1, 1, 0, 0, 0, 1, 1, 0}), std::vector<uint8_t>(bits, bits + 10));

  // Odd addresses hold 1, so four inputs from address 1 read 1, 0, 1, 0. Only those four are
  // compared, since the rest of the buffer still holds coils from the read before.
  ASSERT_EQ(4, modbus_read_input_bits(c.ctx, 1, 4, bits)) << modbus_strerror(errno);
  EXPECT_EQ((std::vector<uint8_t>{1, 0, 1, 0}), std::vector<uint8_t>(bits, bits + 4));

  uint16_t regs[8] = {0};
  ASSERT_EQ(3, modbus_read_registers(c.ctx, 2, 3, regs)) << modbus_strerror(errno);
  EXPECT_EQ((std::vector<uint16_t>{0x100E, 0x1015, 0x101C}), std::vector<uint16_t>(regs, regs + 3));

  // Addresses 14 and 15 are the last two filled above, and the start address differs from the
  // count, so swapped fields would not pass.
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
      // Both bytes of register i are i + 1, from 0x0101 up to 0x7D7D, so a lost or repeated
      // register changes the reply. The expected data is collected from the same values in the
      // same loop.
      m->tab_registers[i] = static_cast<uint16_t>(0x0101 * (i + 1));
      data += W(m->tab_registers[i]);
    }
  });
  TcpClient client;
  ASSERT_TRUE(client.Connect(port_));
  const std::string reply = Mbap(0x0777, 1, B("03 FA") + data);
  // 7 bytes of MBAP header, function code, byte count and 250 data bytes make 259. The length
  // field at offset 4 counts from the unit identifier on: 1 + 252 = 253, or 0x00FD.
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
  // The byte count 06 stands for three registers of two bytes. LastRequest() holds only the newest
  // frame, so this comparison has to come before any further request.
  EXPECT_EQ(Hex(Rtu(1, Pdu(16, 40, 3) + B("06 11 11 22 22 33 33"))), Hex(device_.LastRequest()))
      << "function 16 goes on the line whole";

  device_.WithMapping([&](modbus_mapping_t* m) {
    EXPECT_EQ(1, m->tab_bits[3]);
    EXPECT_EQ(0xBEEF, m->tab_registers[7]);
    EXPECT_EQ(std::vector<uint8_t>(coils, coils + 10), std::vector<uint8_t>(m->tab_bits + 20, m->tab_bits + 30));
    EXPECT_EQ(std::vector<uint16_t>(values, values + 3),
              std::vector<uint16_t>(m->tab_registers + 40, m->tab_registers + 43));
    // Register 52 lies just behind the two that function 23 writes below, but inside the three it
    // reads. Its value shows that the read has its own range.
    m->tab_registers[52] = 0x5555;
  });

  // Function 23: written first, then read, both in one transaction.
  const uint16_t written[] = {0xCAFE, 0xF00D};
  uint16_t read[3] = {0};
  // Both ranges start at 50 (0x32). The new values of 50 and 51 in the answer prove that the write
  // came first; the old ones would mean the read did.
  ASSERT_EQ(3, modbus_write_and_read_registers(c.ctx, 50, 2, written, 50, 3, read)) << modbus_strerror(errno);
  EXPECT_EQ((std::vector<uint16_t>{0xCAFE, 0xF00D, 0x5555}), std::vector<uint16_t>(read, read + 3));
  EXPECT_EQ(Hex(Rtu(1, B("17 00 32 00 03 00 32 00 02 04 CA FE F0 0D"))), Hex(device_.LastRequest()));

  // Function 22: (0x5555 AND 0x00FF) OR 0x1200.
  ASSERT_EQ(1, modbus_mask_write_register(c.ctx, 52, 0x00FF, 0x1200)) << modbus_strerror(errno);
  // The AND keeps the low byte 0x55 and clears the high one, which the OR sets to 0x12. Modbus
  // applies the OR mask only to bits the AND mask clears; 0x1200 lies wholly within those, so the
  // short formula holds.
  EXPECT_EQ(0x1255, Register(52));

  // Function 17 has no fields: the device's identification comes back whole.
  uint8_t id[64] = {0};
  int n = modbus_report_slave_id(c.ctx, sizeof id, id);
  // A failed call returns -1 and stops here too. More than two bytes means that text follows the
  // identifier and the run indicator.
  ASSERT_GT(n, 2) << modbus_strerror(errno);
  EXPECT_EQ(0xFF, id[1]) << "run indicator";
  EXPECT_EQ("LMB", std::string(reinterpret_cast<char*>(id + 2), 3));
  EXPECT_EQ(Hex(Rtu(1, B("11"))), Hex(device_.LastRequest()));
}

// The libmodbus client lives in an inner block, so its lifetime is over before the raw client
// connects.
TEST_F(GatewayTest, DeviceExceptionsReachTheClient) {
  {
    ModbusClient c(port_, 1);
    ASSERT_TRUE(c.connected) << modbus_strerror(errno);
    uint16_t regs[4] = {0};

    // Holding registers end at 130.
    EXPECT_EQ(-1, modbus_read_registers(c.ctx, 128, 4, regs));
    // libmodbus turns exception code 02 into this errno. A reply that never came would give
    // ETIMEDOUT instead, so the value proves that the exception itself arrived.
    EXPECT_EQ(EMBXILADD, errno) << modbus_strerror(errno);

    RtuDevice::Habits busy;
    busy.exception = MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY;
    device_.SetHabits(busy);
    EXPECT_EQ(-1, modbus_write_register(c.ctx, 1, 9));
    EXPECT_EQ(EMBXSBUSY, errno) << modbus_strerror(errno);
    // Register i starts as 0x1100 + i, so 0x1101 is the untouched value and not the 9 of the
    // refused write.
    EXPECT_EQ(0x1101, Register(1)) << "the refused write reached the register";

    device_.Normal();
    SetRegister(0, 0x0102);
    ASSERT_EQ(1, modbus_read_registers(c.ctx, 0, 1, regs)) << modbus_strerror(errno);
    EXPECT_EQ(0x0102, regs[0]);
  }
  // Byte for byte: the exception PDU with the request's identity.
  TcpClient raw;
  ASSERT_TRUE(raw.Connect(port_));
  // Register 200 is past the end of the table. 83 is function 03 with the top bit set, and 02 is
  // the code for an illegal data address.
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
  user.answer = [](const std::string& req) {
    // The callback gets the whole RTU frame, address first, so the function code is at index 1.
    return req[1] == '\x41' ? Rtu(1, B("41") + "hello") : std::string();
  };
  device_.SetHabits(user);
  ExpectServed(client, Mbap(0x0100, 1, B("41 01 02 03 04 05")), Mbap(0x0100, 1, B("41") + "hello"));
  EXPECT_EQ(Hex(Rtu(1, B("41 01 02 03 04 05"))), Hex(device_.LastRequest()));

  // The largest request PDU, 253 bytes.
  const std::string big = B("42") + SeededBytes(252, 3);
  size_t before = device_.RequestCount();
  SendOnePass(client, Mbap(0x0101, 1, big));
  // Compared without waiting, so this relies on SendOnePass() returning only after the request has
  // reached the device.
  ASSERT_EQ(before + 1, device_.RequestCount());
  EXPECT_EQ(Hex(Rtu(1, big)), Hex(device_.LastRequest()));
  EXPECT_EQ("", Hex(client.Read(1, 100ms))) << "no answer, no reply";

  // libmodbus itself does not know function 0x41 and says so.
  device_.Normal();
  // C1 is 41 with the exception bit set, and 01 means illegal function. The request is a bare
  // function code, the shortest PDU there is.
  ExpectServed(client, Mbap(0x0102, 1, B("41")), Mbap(0x0102, 1, B("C1 01")));
  EXPECT_EQ(Hex(Rtu(1, B("41"))), Hex(device_.LastRequest()));
  ExpectReadServed(client, 0x0103);
}

TEST_F(GatewayTest, UnitsWithoutAnRtuAddressStayOffTheLine) {
  TcpClient client;
  ASSERT_TRUE(client.Connect(port_));
  // A served read first shows that line and device work, so the silence below comes from the unit
  // number alone.
  ExpectReadServed(client, 1);
  // RTU device addresses end at 247; these are the two ends of the range above it.
  for (int unit : {248, 255}) {
    SCOPED_TRACE("unit " + std::to_string(unit));
    size_t before = device_.RequestCount();
    std::string line = "[CModbusTrans::run] unit " + std::to_string(unit) + " not forwarded\n";
    SendOnePass(client, Mbap(0x0200 + unit, unit, Pdu(3, 0, 1)));
    EXPECT_EQ(1, daemon_->CountInLog(line)) << daemon_->Log();
    EXPECT_EQ(before, device_.RequestCount()) << "nothing on the line";
    EXPECT_EQ("", Hex(client.Read(1, 100ms))) << "no reply";
    // Same connection, now with unit 1: the dropped request must neither close it nor leave bytes
    // that would spoil the next one. The transaction ids differ, 0x02F8 then 0x03F8 for unit 248,
    // so the reply can belong only to the second.
    ExpectReadServed(client, 0x0300 + unit);
  }

  // The libmodbus client addressing unit 255 waits in vain.
  client.Close();
  ModbusClient c(port_, 255, 1000);
  ASSERT_TRUE(c.connected);
  uint16_t reg = 0;
  EXPECT_EQ(-1, modbus_read_registers(c.ctx, 0, 1, &reg));
  EXPECT_EQ(ETIMEDOUT, errno) << modbus_strerror(errno);
  // The context is pointed at unit 1 without reconnecting, so the read below also proves that the
  // connection outlived the time-out.
  modbus_set_slave(c.ctx, 1);
  ASSERT_EQ(1, modbus_read_registers(c.ctx, 0, 1, &reg)) << modbus_strerror(errno);
  EXPECT_EQ(0x2A, reg);
}

TEST_F(GatewayTest, BroadcastGoesToTheLineWithAddressZeroAndGetsNoReply) {
  TcpClient client;
  ASSERT_TRUE(client.Connect(port_));
  size_t before = device_.RequestCount();
  SendOnePass(client, Mbap(0x0500, 0, Pdu(6, 5, 0x1234)));
  // No reply will mark the end of a broadcast, so the test waits for the device's request count
  // before looking at the frame and the register.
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
  // Without this check the test would also pass if the device had never sent the extra zero byte.
  EXPECT_EQ(Hex(B("00 01 03 02 00 2A 39 9B")), Hex(device_.Answers()[0])) << "what the line carried";
}

TEST_F(GatewayTest, RequestWithoutAValidAnswerGetsNoReplyAndTheNextIsServed) {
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
    // The log keeps the entries of earlier cases, so only the growth counts: none for the silent
    // device, one for the bad CRC.
    int crcLines = EntriesWith(daemon_->Log(), "CRC");
    size_t before = device_.RequestCount();
    device_.SetHabits(k.habits);
    uint16_t reg = 0;
    EXPECT_EQ(-1, modbus_read_registers(c.ctx, 0, 1, &reg));
    EXPECT_EQ(ETIMEDOUT, errno) << modbus_strerror(errno);
    // Exactly one more request: on this channel a failed exchange is not repeated on the line.
    EXPECT_EQ(before + 1, device_.RequestCount()) << "the request went to the line";
    EXPECT_EQ(crcLines + (k.crcLine ? 1 : 0), EntriesWith(daemon_->Log(), "CRC")) << daemon_->Log();

    device_.Normal();
    ASSERT_EQ(1, modbus_read_registers(c.ctx, 0, 1, &reg)) << modbus_strerror(errno);
    EXPECT_EQ(0x2A, reg);
  }
}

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

// The reply goes out 150 ms after the request, to a client that has gone by then.
TEST_F(GatewayTest, ClientThatLeavesBeforeItsReplyIsReplacedByTheNext) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "orderly close" : "reset");
    size_t before = device_.RequestCount();
    int departures = daemon_->CountInLog(kDisconnected);
    TcpClient leaving;
    ASSERT_TRUE(leaving.Connect(port_));
    ASSERT_TRUE(leaving.Send(Mbap(0x40 + round, 1, Pdu(3, 0, 1))));
    // The client may leave only after its request is on the line; leaving earlier could mean that
    // no reply was ever due.
    ASSERT_TRUE(device_.WaitForRequests(before + 1));
    if (round == 0) leaving.Close();
    if (round == 1) leaving.Reset();
    // Waits until the daemon has noticed this departure, so the next client does not connect while
    // the old one still counts as present.
    ASSERT_TRUE(WaitUntil([&] { return daemon_->CountInLog(kDisconnected) > departures; }, 5000ms))
        << daemon_->Log();
  }
  TcpClient next;
  ASSERT_TRUE(next.Connect(port_));
  // The ids 0x40 and 0x41 went to the departed clients, so a leftover reply to either would differ
  // from the one expected here.
  ExpectReadServed(next, 0x0042);
}

TEST(GatewayStartTest, MissingSerialDeviceLeavesTheChannelWithoutWorker) {
  TempDir dir;
  int port = FreePort();
  // The path lies in the fresh temporary directory, where nothing creates it, so opening the
  // device fails with ENOENT.
  WriteFile(dir / "Telvor.ini", GatewayIni(port, dir / "no-such-tty"));
  Daemon daemon(dir.path());
  ASSERT_TRUE(daemon.WaitForLog(kStartEnd)) << daemon.Log();
  EXPECT_EQ(1, daemon.CountInLog(std::string("Unable to connect ") + strerror(ENOENT) + "\n")) << daemon.Log();

  TcpClient client;
  // The connection succeeds although no worker accepts it, because the kernel completes the
  // handshake for a listening socket by itself. The checks below therefore look for the missing
  // reply and the missing accept entry.
  ASSERT_TRUE(client.Connect(port, 2000ms)) << "the listening socket is gone";
  ASSERT_TRUE(client.Send(Mbap(1, 1, Pdu(3, 0, 1))));
  EXPECT_EQ("", Hex(client.Read(1, 600ms)));
  EXPECT_EQ(0, daemon.CountInLog("OK: Server has got connect from ")) << daemon.Log();
  EXPECT_EQ(std::string::npos, daemon.Stdout().find(kWaiting)) << "a worker ran";
  EXPECT_TRUE(daemon.Running());
  EXPECT_FALSE(HasSanitizerReport(daemon.Stderr())) << daemon.Stderr();
}

// ---------------------------------------------------------------------------------
// In-process: deleting a running channel ends its worker and closes the line.

int OpenDescriptorsOf(const std::string& path) {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (struct dirent* e = readdir(d)) {
    char target[256] = {0};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
    if (len > 0 && path == std::string(target, static_cast<size_t>(len))) ++n;
  }
  closedir(d);
  return n;
}

TEST(GatewayCloseTest, DeletingARunningChannelEndsItsWorkerAndClosesTheLine) {
  // The trace log of each case. Static: a worker that does not end keeps a valid path.
  static std::string logs[2];
  for (bool withClient : {false, true}) {
    SCOPED_TRACE(withClient ? "worker waiting for a request" : "worker waiting for a client");
    TempDir dir;
    Pty pty;
    const std::string& log = logs[withClient] = dir / "trace.log";
    const char* parked = filename;
    filename = log.c_str();  // before the worker exists
    int port = FreePort();
    CModbusTrans* channel = new CModbusTrans();
    channel->SetTcp("127.0.0.1", port);
    channel->SetSerial(pty.slavePath().c_str(), 9600, 'N', 8, 1);
    ASSERT_EQ(0, channel->start());
    EXPECT_EQ(2, OpenDescriptorsOf(pty.slavePath())) << "the test's and the channel's";

    TcpClient client;
    if (withClient) {
      ASSERT_TRUE(client.Connect(port));
      ASSERT_TRUE(WaitUntil([&] { return ReadFile(log).find("OK: Server has got connect") !=
                                         std::string::npos; },
                            5000ms));
      // Biases the case towards the wait for a request; the delete below must
      // return from the client check as well.
      std::this_thread::sleep_for(300ms);
    }

    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([channel, done] {
      delete channel;
      *done = true;
    }).detach();
    ASSERT_TRUE(WaitUntil([&] { return done->load(); }, 5000ms)) << "the delete does not return";
    filename = parked;
    EXPECT_EQ(1, OpenDescriptorsOf(pty.slavePath())) << "the serial line is still open";
    TcpClient late;
    EXPECT_FALSE(late.Connect(port, 200ms)) << "the listening socket is still open";
  }
}

}  // namespace
}  // namespace testsupport
