#ifndef BENCH_RTUSLAVE_H
#define BENCH_RTUSLAVE_H

// The device of the gateway benchmarks: libmodbus as RTU slave 1 on the device side
// of a line, answering from holding registers set to `registers`, until `running`
// is cleared (it looks every 50 ms).
#include <modbus.h>
#include <poll.h>
#include <stdint.h>

#include <atomic>
#include <vector>

inline void serve_rtu_slave(int fd, std::vector<uint16_t> registers, std::atomic<bool>* running) {
  modbus_t* slave = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
  modbus_set_socket(slave, fd);
  modbus_set_slave(slave, 1);
  modbus_mapping_t* map = modbus_mapping_new(0, 0, static_cast<int>(registers.size()), 0);
  for (size_t i = 0; i < registers.size(); ++i) map->tab_registers[i] = registers[i];
  uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
  while (*running) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int n = modbus_receive(slave, request);
    if (n > 0) modbus_reply(slave, request, n, map);
  }
  modbus_mapping_free(map);
  modbus_free(slave);
}

#endif
