/*
 * Runs a daemon between a TCP port and a pseudo-terminal and checks what a client gets back. SetUp
 * writes the settings and waits for the start line, and TearDown checks the daemon's state. The
 * worker's progress is followed only through its standard output, which the waiting helpers poll.
 */
#include "tests/support/GatewayFixture.h"

#include <random>

#include "tests/support/Constants.h"
#include "tests/support/Files.h"
#include "tests/support/IniTexts.h"
#include "tests/support/Ports.h"
#include "tests/support/Text.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {

std::string Rtu(int unit, const std::string& pdu) { return WithCrc(static_cast<char>(unit) + pdu); }

std::string Pdu(int function, int first, int second) { return static_cast<char>(function) + W(first) + W(second); }

std::string SeededBytes(size_t n, unsigned seed) {
  // The C++ standard fixes the output sequence of mt19937, so a seed gives the same bytes on every
  // platform.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

std::string GatewayIni(int port, const std::string& device) { return OneChannelIni("ModbusNet", port, device); }

ModbusClient::ModbusClient(int port, int unit, int timeoutMs) {
  ctx = modbus_new_tcp("127.0.0.1", port);
  modbus_set_slave(ctx, unit);
  // libmodbus takes seconds and microseconds apart: 2500 ms becomes 2 and 500000.
  modbus_set_response_timeout(ctx, static_cast<uint32_t>(timeoutMs / 1000),
                              static_cast<uint32_t>((timeoutMs % 1000) * 1000));
  connected = modbus_connect(ctx) == 0;
}

ModbusClient::~ModbusClient() {
  modbus_close(ctx);
  modbus_free(ctx);
}

void GatewayTest::SetUp() {
  port_ = FreePort();
  WriteFile(dir_ / "Telvor.ini", GatewayIni(port_, pty_.slavePath()));
  daemon_.reset(new Daemon(dir_.path()));
  ASSERT_TRUE(daemon_->WaitForLog(kStartEnd)) << daemon_->Log();
}

void GatewayTest::TearDown() {
  // GoogleTest calls TearDown even after SetUp failed, so there may be no daemon, as when
  // WriteFile threw.
  if (!daemon_) return;
  EXPECT_DAEMON_RUNS(*daemon_);
  EXPECT_NO_SANITIZER_REPORT(*daemon_);
}

int GatewayTest::Waits() const { return CountOf(daemon_->Stdout(), kWaiting); }

bool GatewayTest::Idle() const {
  const std::string out = daemon_->Stdout();
  const std::string tail = kWaiting;
  // Any trace after the waiting line means the worker has moved on, so the line must be the very
  // end. The size test comes first to keep the subtraction from wrapping.
  return out.size() >= tail.size() && out.compare(out.size() - tail.size(), tail.size(), tail) == 0;
}

void GatewayTest::WaitIdle() { ASSERT_TRUE(WaitUntil([&] { return Idle(); }, Millis(5000))) << daemon_->Stdout(); }

void GatewayTest::SendOnePass(TcpClient& client, const std::string& bytes) {
  WaitIdle();
  // The count is taken before sending because Idle stays true until the worker reacts. With 3
  // waits before, the pass is over only when a fourth has been printed and ends the output.
  int before = Waits();
  ASSERT_TRUE(client.Send(bytes));
  ASSERT_TRUE(WaitUntil([&] { return Waits() > before && Idle(); }, Millis(10000))) << daemon_->Stdout();
}

void GatewayTest::ExpectServed(TcpClient& client, const std::string& request, const std::string& reply) {
  ASSERT_TRUE(client.Send(request));
  EXPECT_EQ(Hex(reply), Hex(client.Read(reply.size(), Millis(5000))));
  // A surplus byte gets 100 ms to show up, so each call that succeeds takes about that long.
  EXPECT_EQ("", Hex(client.Read(1, Millis(100)))) << "bytes beyond the reply";
}

void GatewayTest::ExpectReadServed(TcpClient& client, int tid) {
  SetRegister(0, 0x002A);
  // The reply PDU is function 3, a byte count of 2 and the value 0x002A set above.
  ExpectServed(client, Mbap(tid, 1, Pdu(3, 0, 1)), Mbap(tid, 1, B("03 02 00 2A")));
}

}  // namespace testsupport
