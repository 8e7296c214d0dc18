// A poll's round trip through a waiting-mode gateway channel while another master
// floods it, against the same poll with the channel to itself: same daemon, same
// paced line (bench/PacedLine.h, 8N1), same run. The flooder pipelines reads without
// pause, up to 2000 unanswered, far past the 4 that may wait, so most of its
// requests are refused with exception 0x06; the poller sends a read of one register
// and waits for its reply. Every reply counted, the poller's and the flooder's, is
// checked byte for byte.
//
// Served fairly, a poll waits at most for the one flooder transaction on the line
// when it comes, then takes its own: the goal is a median at most 3 times the
// unloaded one (two transactions, and the refusals' work between them).
//
//   build/bin/GatewayFloodBench [polls]      (default 200 at 115200 baud, a quarter at 9600)
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/PacedLine.h"
#include "bench/ProcessCpu.h"
#include "bench/RtuSlave.h"
#include "protocol/ByteOrder.h"
#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/Frames.h"
#include "tests/support/Ports.h"
#include "tests/support/TcpClient.h"
#include "tests/support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::Mbap;
using testsupport::W;
constexpr double kGoalRatio = 3.0;
constexpr int kWindow = 2000;

// Holding register i of the device holds 0x1000 + i.
std::vector<uint16_t> DeviceRegisters() {
  std::vector<uint16_t> r(128);
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint16_t>(0x1000 + i);
  return r;
}
std::string Read1(int reg) { return std::string(1, '\x03') + W(reg) + W(1); }
std::string Answer1(int tid, int reg) { return Mbap(tid, 1, std::string("\x03\x02", 2) + W(0x1000 + reg)); }
std::string Busy(int tid) { return Mbap(tid, 1, std::string("\x83\x06", 2)); }

// The flooder: request n (from 1) has the transaction identifier n % 65536 and
// reads register 64 + n % 64. Runs until stopped, then until every request sent was
// answered (or a minute passed).
struct Flood {
  std::atomic<bool> stop{false};
  std::atomic<long> refused{0};
  long sent = 0, served = 0, wrong = 0, unanswered = 0;  // the thread's own until joined

  void Run(int port) {
    testsupport::TcpClient c;
    if (!c.Connect(port)) return;
    std::map<int, long> waiting;  // request number by transaction identifier
    std::string in;
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(60);
    while ((!stop || !waiting.empty()) && Clock::now() < giveUp) {
      std::string batch;
      for (; !stop && waiting.size() < kWindow; ++sent) {
        const long n = sent + 1;
        waiting[static_cast<int>(n & 0xFFFF)] = n;
        batch += Mbap(static_cast<int>(n & 0xFFFF), 1, Read1(64 + static_cast<int>(n % 64)));
      }
      if (!batch.empty() && !c.Send(batch)) break;
      struct pollfd p = {c.fd(), POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buf[65536];
      ssize_t got = recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT);
      if (got == 0) break;
      if (got > 0) in.append(buf, static_cast<size_t>(got));
      Take(&in, &waiting);
    }
    unanswered = static_cast<long>(waiting.size());
  }

  // Whole replies by their MBAP length, each checked against its request.
  void Take(std::string* in, std::map<int, long>* waiting) {
    while (in->size() >= 6) {
      const size_t size = 6 + byteorder::get16(*in, 4);
      if (in->size() < size) return;
      const std::string reply = in->substr(0, size);
      in->erase(0, size);
      const int tid = byteorder::get16(reply, 0);
      auto it = waiting->find(tid);
      if (it == waiting->end()) {
        ++wrong;
        continue;
      }
      if (reply == Busy(tid)) {
        ++refused;
      } else if (reply == Answer1(tid, 64 + static_cast<int>(it->second % 64))) {
        ++served;
      } else {
        ++wrong;
      }
      waiting->erase(it);
    }
  }
};

struct Polls {
  std::vector<double> ms;
  int wrong = 0;
  double Median() {
    if (ms.empty()) return -1;
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  }
};

// `count` polls of register 0, each reply compared byte for byte.
Polls poll_registers(testsupport::TcpClient& c, int count, int* tid) {
  Polls p;
  for (int i = 0; i < count; ++i) {
    const int t = (*tid)++ & 0xFFFF;
    const std::string want = Answer1(t, 0);
    const Clock::time_point begin = Clock::now();
    if (!c.Send(Mbap(t, 1, Read1(0)))) break;
    const std::string got = c.Read(want.size(), testsupport::Millis(3000));
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    if (got != want) {
      ++p.wrong;
      if (got.size() < want.size()) break;  // no reply in 3 s: the stream is out of step
      continue;
    }
    p.ms.push_back(took);
  }
  return p;
}

bool run(int baud, int polls) {
  CPacedLine line(baud);
  testsupport::TempDir dir;
  const int port = testsupport::FreePort();
  testsupport::WriteFile(dir / "Telvor.ini", "[App]\ncount=1\n[T0]\ntype=ModbusNet\nip=127.0.0.1\nport=" +
                                                 std::to_string(port) + "\ndevice=" + line.gatewayPath() +
                                                 "\nbaud=" + std::to_string(baud) + "\ntimeout=1000\nclients=2\n");
  std::atomic<bool> running(true);
  std::thread device(serve_rtu_slave, line.deviceFd(), DeviceRegisters(), &running);
  testsupport::Daemon daemon(dir.path());
  testsupport::TcpClient poller;
  bool ok = daemon.WaitForLog("OK: Listening the Port") && poller.Connect(port);
  int tid = 1;
  Polls alone = ok ? poll_registers(poller, polls, &tid) : Polls();
  Flood flood;
  std::thread flooder([&] { flood.Run(port); });
  const Clock::time_point floodBy = Clock::now() + std::chrono::seconds(10);
  while (flood.refused == 0 && Clock::now() < floodBy) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double cpuBefore = processcpu::ProcessSeconds(daemon.pid());
  const Clock::time_point began = Clock::now();
  Polls flooded = ok && flood.refused > 0 ? poll_registers(poller, polls, &tid) : Polls();
  const double wall = std::chrono::duration<double>(Clock::now() - began).count();
  const double cpuMsPerS = 1000.0 * (processcpu::ProcessSeconds(daemon.pid()) - cpuBefore) / wall;
  flood.stop = true;
  flooder.join();
  running = false;
  device.join();

  const double a = alone.Median(), f = flooded.Median();
  const double ratio = a > 0 && f > 0 ? f / a : -1;
  const bool counted = static_cast<int>(alone.ms.size()) == polls && static_cast<int>(flooded.ms.size()) == polls;
  const bool met = ok && counted && alone.wrong + flooded.wrong == 0 && flood.wrong == 0 && flood.unanswered == 0 &&
                   ratio > 0 && ratio <= kGoalRatio;
  printf("poll under flood %6d baud: alone median %.2f ms, flooded median %.2f ms (max %.2f ms), ratio %.2f, "
         "goal %.1f %s; polls %zu+%zu of %d, %d wrong; flooder %ld sent, %ld served, %ld refused, %ld wrong, "
         "%ld unanswered; daemon CPU %.0f ms/s\n",
         baud, a, f, flooded.ms.empty() ? -1.0 : flooded.ms.back(), ratio, kGoalRatio, met ? "ok" : "short",
         alone.ms.size(), flooded.ms.size(), polls, alone.wrong + flooded.wrong, flood.sent, flood.served,
         flood.refused.load(), flood.wrong, flood.unanswered, cpuMsPerS);
  fflush(stdout);
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  int polls = argc > 1 ? atoi(argv[1]) : 200;
  if (polls < 4) polls = 4;
  bool ok = run(115200, polls);
  ok = run(9600, polls / 4) && ok;
  return ok ? 0 : 1;
}
