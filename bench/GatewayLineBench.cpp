// Transaction times of the Modbus gateway on a line with real line time (a paced
// pseudo-terminal pair, bench/PacedLine.h): back-to-back reads of 1, 10 and 125
// holding registers by a libmodbus TCP master through the real daemon, at 115200
// and 9600 baud, in waiting mode with the default inter-frame gap, in waiting mode
// with gap=1000 (µs), and with the fixed pauses. The device is a libmodbus RTU
// slave that answers at once.
//
// Beside each median: the line time of request and reply, and the median time from
// the reply's last byte reaching the gateway's side of the line to the answer
// reaching the master (the daemon's own time after the reply is whole, plus one
// loopback delivery).
//
// Goals, waiting mode: with the default gap a median within the line time plus two
// quiet gaps of 3.5 character times plus 1 ms; with gap=1000 a median within the
// line time plus 1.3 ms; and in both, the reply's last byte to the answer below
// 0.3 ms. Then three masters at once.
//
//   build/bin/GatewayLineBench [transactions]      (default 30 in waiting mode; 5 with fixed pauses)
#include <modbus.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/PacedLine.h"
#include "bench/RtuSlave.h"
#include "gateway/rtu/RtuLine.h"
#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/Ports.h"
#include "tests/support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;


// The device's 125 holding registers, register i holding i.
std::vector<uint16_t> DeviceRegisters() {
  std::vector<uint16_t> r(125);
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint16_t>(i);
  return r;
}

struct Result {
  double medianMs = -1;
  double afterReplyMs = -1;  // median, the reply's last byte on the line to the answer at the master
  int failed = 0;
};

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Result measure(modbus_t* client, const CPacedLine& line, int registers, int transactions) {
  std::vector<double> ms, after;
  Result r;
  for (int i = 0; i < transactions; ++i) {
    uint16_t regs[125];
    auto begin = Clock::now();
    int rc = modbus_read_registers(client, 0, registers, regs);
    auto end = Clock::now();
    if (rc != registers) {
      ++r.failed;
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(end - begin).count());
    const long long endNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch()).count();
    after.push_back(static_cast<double>(endNanos - line.lastToGatewayNanos()) / 1e6);
  }
  r.medianMs = median(ms);
  r.afterReplyMs = median(after);
  return r;
}

// The channel's modes measured here, with their keys and their goal over the line time.
enum class Mode { kWaiting, kWaitingGap, kFixed };

const char* mode_name(Mode m) {
  return m == Mode::kWaiting ? "waiting mode" : m == Mode::kWaitingGap ? "waiting gap=1000" : "fixed pauses";
}

constexpr double kAfterReplyGoalMs = 0.3;

// One daemon on one paced line; every size measured through it. Returns false when
// a goal was missed or a transaction failed.
bool run_line(int baud, Mode mode, int transactions) {
  const bool waiting = mode != Mode::kFixed;
  CPacedLine line(baud);
  testsupport::TempDir dir;
  int port = testsupport::FreePort();
  std::string ini = "[App]\ncount=1\n[T0]\ntype=ModbusNet\nip=127.0.0.1\nport=" + std::to_string(port) +
                    "\ndevice=" + line.gatewayPath() + "\nbaud=" + std::to_string(baud) + "\n";
  if (waiting) ini += "timeout=1000\n";
  if (mode == Mode::kWaitingGap) ini += "gap=1000\n";
  testsupport::WriteFile(dir / "Telvor.ini", ini);
  std::atomic<bool> running(true);
  std::thread device(serve_rtu_slave, line.deviceFd(), DeviceRegisters(), &running);
  testsupport::Daemon daemon(dir.path());
  bool ok = daemon.WaitForLog("OK: Listening the Port");
  modbus_t* client = modbus_new_tcp("127.0.0.1", port);
  modbus_set_slave(client, 1);
  modbus_set_response_timeout(client, 3, 0);
  ok = ok && modbus_connect(client) == 0;
  const double charMs = line.charNanos() / 1e6;
  const double quietMs = rtu_quiet_usec(baud, 'N', 8, 1) / 1000.0;
  bool up = ok;
  for (int registers : {1, 10, 125}) {
    if (!up) break;
    Result r = measure(client, line, registers, waiting ? transactions : std::max(1, transactions / 6));
    double lineMs = (8 + 5 + 2 * registers) * charMs;  // request and reply
    double goalMs = lineMs + (mode == Mode::kWaitingGap ? 1.3 : 2 * quietMs + 1.0);
    bool met = r.failed == 0 && r.medianMs >= 0 &&
               (!waiting || (r.medianMs <= goalMs && r.afterReplyMs < kAfterReplyGoalMs));
    printf("%-16s %6d baud %3d registers: median %8.2f ms  line %7.2f ms  goal %7.2f ms  after reply %6.2f ms"
           "  goal %4.2f ms  %s%s\n",
           mode_name(mode), baud, registers, r.medianMs, lineMs, goalMs, r.afterReplyMs, kAfterReplyGoalMs,
           waiting ? (met ? "ok" : "short") : "-", r.failed ? " (failures)" : "");
    if (!met) ok = false;
  }
  fflush(stdout);
  modbus_close(client);
  modbus_free(client);
  running = false;
  device.join();
  return ok;
}

// Three masters polling at once, each its own 10 registers (the device's register i
// holds i), through one waiting-mode channel with clients=3: every answer must be the
// asker's, and the line busy whenever a request waits: line time over wall time
// close to what one master's back-to-back transactions reach.
bool run_three_masters(int baud, int transactions) {
  CPacedLine line(baud);
  testsupport::TempDir dir;
  int port = testsupport::FreePort();
  testsupport::WriteFile(dir / "Telvor.ini", "[App]\ncount=1\n[T0]\ntype=ModbusNet\nip=127.0.0.1\nport=" +
                                                 std::to_string(port) + "\ndevice=" + line.gatewayPath() +
                                                 "\nbaud=" + std::to_string(baud) + "\ntimeout=1000\nclients=3\n");
  std::atomic<bool> running(true);
  std::thread device(serve_rtu_slave, line.deviceFd(), DeviceRegisters(), &running);
  testsupport::Daemon daemon(dir.path());
  bool ok = daemon.WaitForLog("OK: Listening the Port");
  std::atomic<int> wrong(0), failed(0);
  auto began = Clock::now();
  std::vector<std::thread> masters;
  for (int m = 0; m < 3 && ok; ++m) {
    masters.emplace_back([&, m] {
      modbus_t* c = modbus_new_tcp("127.0.0.1", port);
      modbus_set_slave(c, 1);
      modbus_set_response_timeout(c, 3, 0);
      if (modbus_connect(c) != 0) {
        failed += transactions;
        modbus_free(c);
        return;
      }
      for (int i = 0; i < transactions; ++i) {
        uint16_t regs[10];
        if (modbus_read_registers(c, 10 * m, 10, regs) != 10) {
          ++failed;
          continue;
        }
        for (int k = 0; k < 10; ++k) wrong += regs[k] != 10 * m + k;
      }
      modbus_close(c);
      modbus_free(c);
    });
  }
  for (std::thread& t : masters) t.join();
  double wallMs = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  double lineMs = 3.0 * transactions * (8 + 5 + 2 * 10) * line.charNanos() / 1e6;
  printf("three masters  %6d baud  10 registers: %d transactions, %d failed, %d wrong values; line busy %.0f %% "
         "of %.0f ms\n", baud, 3 * transactions, failed.load(), wrong.load(), 100.0 * lineMs / wallMs, wallMs);
  fflush(stdout);
  running = false;
  device.join();
  return ok && failed == 0 && wrong == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int transactions = argc > 1 ? atoi(argv[1]) : 30;
  if (transactions < 1) transactions = 1;
  bool ok = true;
  for (int baud : {115200, 9600}) {
    for (Mode mode : {Mode::kWaiting, Mode::kWaitingGap, Mode::kFixed}) ok = run_line(baud, mode, transactions) && ok;
    ok = run_three_masters(baud, transactions) && ok;
  }
  return ok ? 0 : 1;
}
