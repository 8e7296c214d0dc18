#include "tests/support/RtuDevice.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "tests/support/Descriptors.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {

// The low byte goes out first: 01 03 00 00 00 0A has the CRC 0xCDC5, so C5 CD is appended.
std::string WithCrc(const std::string& frame) {
  uint16_t crc = 0xFFFF;
  for (unsigned char b : frame) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return frame + static_cast<char>(crc & 0xFF) + static_cast<char>(crc >> 8);
}

RtuDevice::RtuDevice(int master, int unit) : m_master(master), m_unit(unit) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_pair) != 0) throw std::runtime_error("socketpair");
  m_ctx = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);  // never connected: it reads and writes the pair
  modbus_set_socket(m_ctx, m_pair[1]);
  modbus_set_slave(m_ctx, unit);
  // These limits, 100 ms between bytes and 200 ms for a request to begin, keep modbus_receive from
  // holding the thread when libmodbus expects more bytes than the request has.
  modbus_set_byte_timeout(m_ctx, 0, 100000);
  modbus_set_indication_timeout(m_ctx, 0, 200000);
  // libmodbus sleeps this long before it answers an unknown function code.
  modbus_set_response_timeout(m_ctx, 0, 1000);
  m_map = modbus_mapping_new(64, 64, kHoldingRegisters, kInputRegisters);
  for (int i = 0; i < kHoldingRegisters; ++i) m_map->tab_registers[i] = static_cast<uint16_t>(0x1100 + i);
  for (int i = 0; i < kInputRegisters; ++i) m_map->tab_input_registers[i] = static_cast<uint16_t>(0x2200 + i);
  // The thread starts last because Loop uses the context, the mapping and the socket pair at once.
  m_thread = std::thread([this] { Loop(); });
}

RtuDevice::~RtuDevice() {
  // The thread must have ended before the mapping, the context and the sockets it uses are
  // released. An idle Loop sees the flag after at most one poll of 50 ms.
  m_stop = true;
  m_thread.join();
  modbus_mapping_free(m_map);
  modbus_free(m_ctx);
  close(m_pair[0]);
  close(m_pair[1]);
}

// A request already being handled keeps the copy of the habits it took; the new ones hold from the
// next request on.
void RtuDevice::SetHabits(const Habits& h) {
  std::lock_guard<std::mutex> g(m_lock);
  m_habits = h;
}

std::vector<std::string> RtuDevice::Requests() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_requests;
}

size_t RtuDevice::RequestCount() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_requests.size();
}

std::string RtuDevice::LastRequest() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_requests.empty() ? std::string() : m_requests.back();
}

bool RtuDevice::WaitForRequests(size_t n, Millis deadline) {
  // RequestCount takes the lock anew for each check, so Handle can add requests between the
  // checks.
  return WaitUntil([&] { return RequestCount() >= n; }, deadline);
}

int RtuDevice::Refused() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_refused;
}

std::vector<std::string> RtuDevice::Answers() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_answers;
}

size_t RtuDevice::AnswerCount() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_answers.size();
}

// The index is not checked: it must lie between 0 and kHoldingRegisters - 1.
uint16_t RtuDevice::Register(int i) {
  std::lock_guard<std::mutex> g(m_mapLock);
  return m_map->tab_registers[i];
}

void RtuDevice::SetRegister(int i, uint16_t value) {
  std::lock_guard<std::mutex> g(m_mapLock);
  m_map->tab_registers[i] = value;
}

// The mutex is not recursive, so f must not call Register or SetRegister; it would wait for
// itself.
void RtuDevice::WithMapping(const std::function<void(modbus_mapping_t*)>& f) {
  std::lock_guard<std::mutex> g(m_mapLock);
  f(m_map);
}

void RtuDevice::Loop() {
  std::string chunk;
  while (!m_stop) {
    struct pollfd p = {m_master, POLLIN, 0};
    // With bytes pending, a silence of 20 ms ends the request; parts of 3 and 5 bytes that come
    // closer together make one request of 8. Without any, the longer wait only sets how soon
    // m_stop is noticed.
    int r = poll(&p, 1, chunk.empty() ? 50 : 20);
    if (r > 0) {
      char buf[1024];
      ssize_t n = (p.revents & POLLIN) ? read(m_master, buf, sizeof buf) : -1;
      if (n > 0) {
        chunk.append(buf, static_cast<size_t>(n));
      } else {
        // When the other end is closed, poll returns at once with a hang-up, and without this
        // pause the loop would spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else if (r == 0 && !chunk.empty()) {
      Handle(chunk);
      chunk.clear();
    }
  }
}

// For this device (or a broadcast), long enough for an address, a function code
// and the CRC, and with the right CRC.
bool RtuDevice::Takes(const std::string& request) const {
  if (request.size() < 4) return false;
  const int address = static_cast<unsigned char>(request[0]);
  if (address != m_unit && address != 0) return false;
  return WithCrc(request.substr(0, request.size() - 2)) == request;
}

void RtuDevice::Handle(const std::string& request) {
  Habits h;
  const bool taken = Takes(request);
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_requests.push_back(request);
    if (!taken) ++m_refused;
    // The habits are copied so that the lock is free again before the slow part, serving and
    // delaying the answer.
    h = m_habits;
  }
  std::string answer;
  // A test's own function comes first and also sees refused requests. A silent device never
  // reaches Serve, so a write request then leaves the registers unchanged.
  if (h.answer) {
    answer = h.answer(request);
  } else if (!h.silent && taken) {
    answer = Serve(request, h.exception);
    if (answer.empty()) return;
    // XOR with a value other than zero always changes the byte: 0xCD becomes 0x97.
    if (h.badCrc) answer.back() = static_cast<char>(answer.back() ^ 0x5A);
    if (h.leadingZero) answer.insert(0, 1, '\0');
  }
  if (!answer.empty()) Put(answer, h.lateMs);
}

// libmodbus's answer to a request, or nothing (a broadcast, a request that fails
// its checks).
std::string RtuDevice::Serve(const std::string& request, int exception) {
  if (send(m_pair[0], request.data(), request.size(), MSG_NOSIGNAL) < 0) return "";
  uint8_t req[MODBUS_RTU_MAX_ADU_LENGTH];
  int rc = modbus_receive(m_ctx, req);
  std::string answer;
  if (rc > 0) {
    std::lock_guard<std::mutex> g(m_mapLock);
    if (exception != 0) {
      modbus_reply_exception(m_ctx, req, static_cast<unsigned>(exception));
    } else {
      modbus_reply(m_ctx, req, rc, m_map);
    }
    // modbus_reply has written its answer into the pair by now, so a read that does not wait finds
    // it.
    answer = Drain(m_pair[0]);
  }
  Drain(m_pair[1]);  // whatever libmodbus left of the request
  return answer;
}

// Puts the answer on the line after `lateMs`.
void RtuDevice::Put(const std::string& answer, int lateMs) {
  // The delay is slept in steps of 5 ms so that the destructor does not have to wait for all of
  // it.
  for (auto end = Clock::now() + Millis(lateMs); Clock::now() < end && !m_stop;) {
    std::this_thread::sleep_for(Millis(5));
  }
  size_t done = 0;
  while (done < answer.size()) {
    ssize_t n = write(m_master, answer.data() + done, answer.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);  // n <= answer.size() - done
  }
  // The answer is recorded after the writing, so a test that sees AnswerCount rise knows that the
  // write loop has ended.
  std::lock_guard<std::mutex> g(m_lock);
  m_answers.push_back(answer);
}

}  // namespace testsupport
