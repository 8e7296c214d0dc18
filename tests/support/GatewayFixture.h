#ifndef TESTS_SUPPORT_GATEWAYFIXTURE_H
#define TESTS_SUPPORT_GATEWAYFIXTURE_H

// The Modbus gateway end to end, for the gateway programs (GatewayTest,
// GatewayStreamTest): the real daemon with one gateway channel between a loopback
// port and a pseudo-terminal whose far end is an RTU device with switches
// (tests/support/RtuDevice.h); the client side a libmodbus TCP master or a raw TCP
// socket. The worker's Modbus trace on standard output tells where it is.
#include <modbus.h>

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/Daemon.h"
#include "tests/support/Frames.h"
#include "tests/support/Pty.h"
#include "tests/support/RtuDevice.h"
#include "tests/support/TcpClient.h"
#include "tests/support/TempDir.h"

namespace testsupport {

// The worker begins to wait for a request (its Modbus trace).
constexpr char kWaiting[] = "Waiting for a indication...\n";
// The worker dropped a request or an answer.
constexpr char kRunError[] = "[CModbusTrans::run] Error! ";

// An RTU frame: address, PDU, CRC low byte first.
std::string Rtu(int unit, const std::string& pdu);
// PDU of a read or write of function 1 to 6: function code and two 16-bit fields.
std::string Pdu(int function, int first, int second);
// n pseudo-random bytes, the same for the same seed.
std::string SeededBytes(size_t n, unsigned seed);
std::string GatewayIni(int port, const std::string& device);

// A libmodbus TCP master connected to the gateway.
struct ModbusClient {
  ModbusClient(int port, int unit, int timeoutMs = 2000);
  ~ModbusClient();
  ModbusClient(const ModbusClient&) = delete;
  ModbusClient& operator=(const ModbusClient&) = delete;
  modbus_t* ctx = nullptr;
  bool connected = false;
};

// A daemon with one gateway channel between a fresh port and a fresh pty, whose
// far end is the device (unit 1), started.
class GatewayTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // Times the worker has begun to wait for a request.
  int Waits() const;
  // The worker waits for a request and has read nothing of it yet.
  bool Idle() const;
  void WaitIdle();
  // Sends bytes to an idle worker and waits until it has run the whole pass they
  // started (any reply is sent by then) and waits for the next request.
  void SendOnePass(TcpClient& client, const std::string& bytes);
  // One request answered in full: the reply is exactly `reply` and nothing follows.
  void ExpectServed(TcpClient& client, const std::string& request, const std::string& reply);

  void SetRegister(int i, uint16_t v) { device_.SetRegister(i, v); }
  uint16_t Register(int i) { return device_.Register(i); }

  // A read of holding register 0 (value 0x2A) with transaction id tid, and its reply.
  void ExpectReadServed(TcpClient& client, int tid);

  TempDir dir_;
  Pty pty_;
  RtuDevice device_{pty_.master()};
  int port_ = 0;
  std::unique_ptr<Daemon> daemon_;
};

}  // namespace testsupport

#endif
