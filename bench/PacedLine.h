#ifndef BENCH_PACEDLINE_H
#define BENCH_PACEDLINE_H

// A serial line with real line time between two pseudo-terminals: what one side
// writes reaches the other one character time per byte (start bit, 8 data bits,
// stop bit at `baud`), each direction on its own thread. Plain pseudo-terminal
// pairs pass bytes at once whatever the baud rate, so that a gateway's timing
// against the line cannot be measured on them.
//
//   gateway side: gatewayPath() (the daemon opens it as its serial device)
//   device side:  devicePath()  (a device program opens it), or deviceFd() in-process

#include <atomic>
#include <string>
#include <thread>

#include "tests/support/Pty.h"

class CPacedLine {
public:
  explicit CPacedLine(int baud);
  ~CPacedLine();  // stops both directions
  CPacedLine(const CPacedLine&) = delete;
  CPacedLine& operator=(const CPacedLine&) = delete;

  const std::string& gatewayPath() const { return m_gateway.slavePath(); }
  const std::string& devicePath() const { return m_device.slavePath(); }
  int deviceFd() const { return m_device.slave(); }
  long charNanos() const { return m_charNanos; }
  // When the latest byte toward the gateway reached it (CLOCK_MONOTONIC, the clock
  // of std::chrono::steady_clock, nanoseconds); 0 before the first.
  long long lastToGatewayNanos() const { return m_lastToGateway; }

private:
  void Relay(int from, int to, std::atomic<long long>* delivered);

  testsupport::Pty m_gateway;  // the daemon opens its slave; the relay holds its master
  testsupport::Pty m_device;   // the device opens its slave; the relay holds its master
  const long m_charNanos;
  std::atomic<bool> m_stop{false};
  std::atomic<long long> m_lastToGateway{0};
  std::atomic<long long> m_lastToDevice{0};
  std::thread m_toDevice;
  std::thread m_toGateway;
};

#endif
