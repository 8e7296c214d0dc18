#ifndef TESTS_SUPPORT_RTUDEVICE_H
#define TESTS_SUPPORT_RTUDEVICE_H

// A Modbus RTU device, unit 1, on the master side of a pseudo-terminal, answered by
// libmodbus from its mapping: holding register i holds 0x1100 + i and input register
// i 0x2200 + i (i < 100) until written. The line's bytes are split into requests at
// a pause of 20 ms; a request with a wrong CRC or for another unit is counted as
// refused and not answered.
#include <modbus.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A frame with its Modbus CRC-16 (reflected polynomial 0xA001, low byte first).
std::string WithCrc(const std::string& frame);

class RtuDevice {
public:
  explicit RtuDevice(int master);
  ~RtuDevice();
  RtuDevice(const RtuDevice&) = delete;
  RtuDevice& operator=(const RtuDevice&) = delete;

  std::vector<std::string> Requests();  // every request as it came, answered or not
  int Refused();
  uint16_t Register(int i);  // holding register i

private:
  void Loop();
  void Handle(const std::string& request);

  const int m_master;
  modbus_t* m_ctx = nullptr;
  modbus_mapping_t* m_map = nullptr;
  std::mutex m_lock;
  std::vector<std::string> m_requests;
  int m_refused = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace testsupport

#endif
