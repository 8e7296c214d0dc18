#include "tests/support/RtuDevice.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace testsupport {

std::string WithCrc(const std::string& frame) {
  uint16_t crc = 0xFFFF;
  for (unsigned char b : frame) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return frame + static_cast<char>(crc & 0xFF) + static_cast<char>(crc >> 8);
}

RtuDevice::RtuDevice(int master) : m_master(master) {
  m_ctx = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);  // never connected: it answers on the master
  modbus_set_slave(m_ctx, 1);
  modbus_set_socket(m_ctx, master);
  m_map = modbus_mapping_new(0, 0, 100, 100);
  for (int i = 0; i < 100; ++i) {
    m_map->tab_registers[i] = static_cast<uint16_t>(0x1100 + i);
    m_map->tab_input_registers[i] = static_cast<uint16_t>(0x2200 + i);
  }
  m_thread = std::thread([this] { Loop(); });
}

RtuDevice::~RtuDevice() {
  m_stop = true;
  m_thread.join();
  modbus_mapping_free(m_map);
  modbus_set_socket(m_ctx, -1);  // the line belongs to its owner
  modbus_free(m_ctx);
}

std::vector<std::string> RtuDevice::Requests() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_requests;
}

int RtuDevice::Refused() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_refused;
}

uint16_t RtuDevice::Register(int i) {
  std::lock_guard<std::mutex> g(m_lock);
  return m_map->tab_registers[i];
}

void RtuDevice::Loop() {
  std::string chunk;
  while (!m_stop) {
    struct pollfd p = {m_master, POLLIN, 0};
    int r = poll(&p, 1, chunk.empty() ? 50 : 20);
    if (r > 0) {
      char buf[512];
      ssize_t n = (p.revents & POLLIN) ? read(m_master, buf, sizeof buf) : -1;
      if (n > 0) {
        chunk.append(buf, static_cast<size_t>(n));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else if (r == 0 && !chunk.empty()) {
      Handle(chunk);
      chunk.clear();
    }
  }
}

void RtuDevice::Handle(const std::string& request) {
  std::lock_guard<std::mutex> g(m_lock);
  m_requests.push_back(request);
  if (request.size() < 4 || request[0] != 1 || WithCrc(request.substr(0, request.size() - 2)) != request) {
    ++m_refused;
    return;
  }
  modbus_reply(m_ctx, reinterpret_cast<const uint8_t*>(request.data()), static_cast<int>(request.size()), m_map);
}

}  // namespace testsupport
