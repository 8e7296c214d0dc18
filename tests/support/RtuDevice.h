#ifndef TESTS_SUPPORT_RTUDEVICE_H
#define TESTS_SUPPORT_RTUDEVICE_H

// A Modbus RTU device on the master side of a pseudo-terminal: a libmodbus slave
// (unit 1 by default) that answers from its register mapping, with switches that
// make it answer late, stay silent, garble its CRC, put a zero byte before its
// answer, answer with an exception or with bytes a test chooses.
//
// The line's bytes are split into requests at a pause of 20 ms and recorded as they
// came. A request for another unit (broadcasts, unit 0, are taken), with a wrong CRC
// or shorter than 4 bytes is counted as refused and not answered; the others go to
// libmodbus through a socket pair, so that the answer can be changed before it goes
// on the line.
//
// The mapping: 64 coils and 64 discrete inputs (all 0), 130 holding registers
// (register i holds 0x1100 + i until written) and 100 input registers (0x2200 + i).
#include <modbus.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Constants.h"

namespace testsupport {

// A frame with its Modbus CRC-16 (reflected polynomial 0xA001, low byte first).
std::string WithCrc(const std::string& frame);

class RtuDevice {
public:
  // Switches of the device's behaviour, applied to every request from now on.
  struct Habits {
    int lateMs = 0;            // the answer waits this long
    bool silent = false;       // no answer at all (the request is not even looked at)
    bool badCrc = false;       // the last CRC byte is changed
    bool leadingZero = false;  // a 0x00 byte goes on the line before the answer
    int exception = 0;         // libmodbus answers with this exception code instead
    // When set, the answer is exactly these bytes (an empty text: no answer),
    // whatever the request.
    std::function<std::string(const std::string& request)> answer;
  };

  static constexpr int kHoldingRegisters = 130;
  static constexpr int kInputRegisters = 100;

  explicit RtuDevice(int master, int unit = 1);
  ~RtuDevice();
  RtuDevice(const RtuDevice&) = delete;
  RtuDevice& operator=(const RtuDevice&) = delete;

  void SetHabits(const Habits& h);
  void Normal() { SetHabits(Habits()); }

  std::vector<std::string> Requests();  // every request as it came, answered or not
  size_t RequestCount();
  std::string LastRequest();
  bool WaitForRequests(size_t n, Millis deadline = Millis(5000));
  int Refused();
  std::vector<std::string> Answers();  // answers put on the line, as written
  size_t AnswerCount();

  uint16_t Register(int i);  // holding register i
  void SetRegister(int i, uint16_t value);
  // The whole mapping, under the lock that serving a request holds.
  void WithMapping(const std::function<void(modbus_mapping_t*)>& f);

private:
  void Loop();
  void Handle(const std::string& request);
  bool Takes(const std::string& request) const;
  std::string Serve(const std::string& request, int exception);
  void Put(const std::string& answer, int lateMs);

  const int m_master;  // the test's end of the line; its owner closes it
  const int m_unit;
  int m_pair[2] = {-1, -1};  // [0] the device's side, [1] libmodbus's
  modbus_t* m_ctx = nullptr;
  modbus_mapping_t* m_map = nullptr;  // guarded by m_mapLock
  std::mutex m_mapLock;
  std::mutex m_lock;  // guards the habits and the records below
  Habits m_habits;
  std::vector<std::string> m_requests;
  std::vector<std::string> m_answers;
  int m_refused = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace testsupport

#endif
