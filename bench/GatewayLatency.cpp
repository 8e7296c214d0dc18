// Round-trip time of the Modbus gateway: a libmodbus TCP client reads one holding
// register, back to back, through the real daemon from a libmodbus RTU device on a
// pseudo-terminal that answers at once (a 7-byte reply). Prints median and maximum.
//
//   build/bin/GatewayLatency [transactions]      (default 50)
#include <modbus.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/RtuSlave.h"
#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/Ports.h"
#include "tests/support/Pty.h"
#include "tests/support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;


}  // namespace

int main(int argc, char** argv) {
  int transactions = argc > 1 ? atoi(argv[1]) : 50;
  if (transactions < 1) transactions = 1;

  testsupport::TempDir dir;
  testsupport::Pty line;
  int port = testsupport::FreePort();
  testsupport::WriteFile(dir / "Telvor.ini", "[App]\ncount=1\n[T0]\ntype=ModbusNet\nip=127.0.0.1\nport=" +
                                                 std::to_string(port) + "\ndevice=" + line.slavePath() + "\n");
  std::atomic<bool> running(true);
  // The device: 16 registers, the first 0x2A.
  std::vector<uint16_t> registers(16, 0);
  registers[0] = 0x2A;
  std::thread device(serve_rtu_slave, line.master(), registers, &running);
  testsupport::Daemon daemon(dir.path());
  if (!daemon.WaitForLog("OK: Listening the Port")) {
    fprintf(stderr, "the daemon did not start:\n%s", daemon.Log().c_str());
    running = false;
    device.join();
    return 1;
  }

  modbus_t* client = modbus_new_tcp("127.0.0.1", port);
  modbus_set_slave(client, 1);
  modbus_set_response_timeout(client, 2, 0);
  if (modbus_connect(client) != 0) {
    fprintf(stderr, "cannot connect: %s\n", modbus_strerror(errno));
    return 1;
  }
  std::vector<double> ms;
  int failed = 0;
  for (int i = 0; i < transactions; ++i) {
    uint16_t value = 0;
    auto begin = Clock::now();
    int rc = modbus_read_registers(client, 0, 1, &value);
    auto took = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    if (rc != 1 || value != 0x2A) {
      ++failed;
      continue;
    }
    ms.push_back(took);
  }
  modbus_close(client);
  modbus_free(client);
  running = false;
  device.join();

  if (ms.empty()) {
    fprintf(stderr, "no transaction succeeded\n");
    return 1;
  }
  std::sort(ms.begin(), ms.end());
  printf("gateway round trip, %zu of %d transactions: median %.1f ms, max %.1f ms (min %.1f ms), %d failed\n",
         ms.size(), transactions, ms[ms.size() / 2], ms.back(), ms.front(), failed);
  return failed == 0 ? 0 : 1;
}
