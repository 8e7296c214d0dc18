// The whole process through its socket: the real daemon as a child process (queues
// of its own, a fixture unit from scripts/make_unit.py), and a client that writes
// 100 data server requests in one block and reads the 100 answers. Every answer
// must arrive whole, in order, and be byte for byte the one the fixture unit gives
// (bench/UnitAnswers.h, with the request's transaction id); otherwise the benchmark
// stops with an error.
//
// Reported per block:
//   us_per_frame  time per frame inside the block: from the first answer's last byte
//                 to the last answer's, over the 99 frames after the first (the
//                 benchmark's own time is that stretch, so Time is per block)
//   block_ms      from the block's write to the last answer, which includes the wait
//                 that paces the channel's cycle (up to 100 ms before it reads)
//   requests_per_s  the requests a second the client gets, block after block: 100
//                 over block_ms, so that the pass's wait shows, not only the frames
//   answers       answers that arrived whole, per block (must be 100)
//   cpu_us_per_frame  the daemon's own CPU time per frame (all its threads, from
//                 /proc/PID/task/*/schedstat), whatever the socket did with the answers
//   max_gap_ms    the longest pause between two answers of a block (mean over the
//                 blocks): a pause of tens of milliseconds is an answer held back
//                 by the sender until the client acknowledged the one before
//
//   build/bin/PipelineBench [--benchmark_repetitions=3] [--benchmark_out=FILE]
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchReport.h"
#include "bench/ProcessCpu.h"
#include "bench/UnitAnswers.h"
#include "protocol/ByteOrder.h"
#include "protocol/RegisterMap.h"
#include "tests/support/ChildSetup.h"
#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Ports.h"
#include "tests/support/Programs.h"
#include "tests/support/TcpClient.h"
#include "tests/support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFrames = 100;
constexpr int kHistoryFields = 4;
constexpr int kHistoryRecords = 10;
constexpr int kHistoryRows = 200;
using unitanswers::kSensor1;

struct Server {
  testsupport::TempDir dir;
  int port = 0;
  uint32_t lastRecord = 0;  // time of sensor 1's newest history record, UTC seconds
  int sensors = 0;          // the catalogue's size
  std::unique_ptr<testsupport::Daemon> daemon;
  testsupport::TcpClient client;
  uint16_t nextId = 1;
  std::string error;
};

Server* g_server = nullptr;

uint32_t NumberAfter(const std::string& text, size_t from, const std::string& key) {
  size_t at = text.find("\"" + key + "\": ", from);
  return at == std::string::npos ? 0 : static_cast<uint32_t>(strtoul(text.c_str() + at + key.size() + 4, nullptr, 10));
}

// How many SIDs the summary's list of the catalogue holds.
int SidsIn(const std::string& summary) {
  const std::string key = "\"sids\": [";
  const size_t from = summary.find(key);
  const size_t to = from == std::string::npos ? from : summary.find(']', from);
  if (to == std::string::npos || to == from + key.size()) return 0;
  int n = 1;
  for (size_t i = from + key.size(); i < to; ++i) n += summary[i] == ',';
  return n;
}

Server& TheServer() {
  if (g_server != nullptr) return *g_server;
  g_server = new Server();
  Server& s = *g_server;
  s.port = testsupport::FreePort();
  const std::string summary =
      testsupport::MakeUnit(s.dir.path(), "--port " + std::to_string(s.port) + " --history-rows " +
                                              std::to_string(kHistoryRows));
  size_t sensor = summary.find("\"table\": \"tbAnalog\", \"sid\": 1,");
  if (summary.empty() || sensor == std::string::npos) {
    s.error = "make_unit.py failed";
    return s;
  }
  s.lastRecord = NumberAfter(summary, sensor, "last_utc");
  s.sensors = SidsIn(summary);
  s.daemon.reset(new testsupport::Daemon(s.dir.path(), {}, {}, testsupport::EnterPrivateQueues));
  if (!s.daemon->WaitForLog("OK: Listening the Port", std::chrono::seconds(20))) {
    s.error = "the daemon did not start listening";
  } else if (!s.client.Connect(s.port, std::chrono::seconds(5))) {
    s.error = "cannot connect to the daemon";
  } else if (!s.daemon->WaitForLog("OK: Server has got connect", std::chrono::seconds(5))) {
    s.error = "the daemon did not take the connection";
  }
  return s;
}

// One request frame: MBAP header (length filled in), unit 1, function, address,
// quantity, then `extra`.
std::string Frame(uint16_t id, int function, int address, int quantity, const std::string& extra) {
  const std::string pdu = static_cast<char>(function) + byteorder::str16(static_cast<uint32_t>(address)) +
                          byteorder::str16(static_cast<uint32_t>(quantity)) + extra;
  return byteorder::str16(id) + byteorder::str16(0) + byteorder::str16(static_cast<uint32_t>(pdu.size() + 1)) + '\x01' +
         pdu;
}

struct Kind {
  int function;
  int address;
  int quantity;
  bool window;                                // 0x41: the 8 window bytes follow
  std::function<std::string(int tid)> answer;  // the whole answer frame expected
};

// Sends one block of kFrames requests of the kind; reads and checks the answers.
// Returns false (with why) when an answer is missing, cut or wrong.
bool OneBlock(Server& s, const Kind& k, double* firstToLast, double* total, double* maxGap, int* whole,
              std::string* why) {
  std::string window;
  if (k.window) {
    window = byteorder::str32(s.lastRecord - 60 * (kHistoryRecords - 1)) + byteorder::str32(s.lastRecord);
  }
  std::string block;
  std::vector<uint16_t> ids;
  for (int i = 0; i < kFrames; ++i) {
    ids.push_back(s.nextId);
    block += Frame(s.nextId, k.function, k.address, k.quantity, window);
    s.nextId = static_cast<uint16_t>(s.nextId == 0xFFFF ? 1 : s.nextId + 1);
  }
  const auto begin = Clock::now();
  Clock::time_point first, previous;
  *maxGap = 0;
  if (!s.client.Send(block)) {
    *why = "the block could not be sent";
    return false;
  }
  const auto deadline = begin + std::chrono::seconds(10);
  std::string pending;
  *whole = 0;
  char buf[65536];
  while (*whole < kFrames) {
    long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    struct pollfd p = {s.client.fd(), POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
      *why = "answers missing after 10 s: " + std::to_string(*whole) + " of " + std::to_string(kFrames);
      return false;
    }
    ssize_t n = recv(s.client.fd(), buf, sizeof buf, 0);
    if (n <= 0) {
      *why = "the daemon closed the connection";
      return false;
    }
    pending.append(buf, static_cast<size_t>(n));
    while (pending.size() >= 8) {
      const unsigned char* f = reinterpret_cast<const unsigned char*>(pending.data());
      const size_t size = 6 + byteorder::get16(f + 4);
      if (pending.size() < size) break;
      const std::string wrong = unitanswers::Difference(pending.substr(0, size), k.answer(ids[static_cast<size_t>(*whole)]));
      if (!wrong.empty()) {
        *why = "answer " + std::to_string(*whole) + " of the block: " + wrong;
        return false;
      }
      const auto now = Clock::now();
      if (*whole == 0) {
        first = now;
      } else {
        double gap = std::chrono::duration<double>(now - previous).count();
        if (gap > *maxGap) *maxGap = gap;
      }
      previous = now;
      ++*whole;
      pending.erase(0, size);
    }
  }
  const auto end = Clock::now();
  if (!pending.empty()) {
    *why = "bytes beyond the last answer";
    return false;
  }
  *firstToLast = std::chrono::duration<double>(end - first).count();
  *total = std::chrono::duration<double>(end - begin).count();
  return true;
}

void RunBlocks(benchmark::State& state, const Kind& k) {
  Server& s = TheServer();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  double inside = 0, blocks = 0, gaps = 0;
  int answers = 0;
  const double cpuBefore = processcpu::ProcessSeconds(s.daemon->pid());
  for (auto _ : state) {
    double firstToLast = 0, total = 0, maxGap = 0;
    int whole = 0;
    std::string why;
    if (!OneBlock(s, k, &firstToLast, &total, &maxGap, &whole, &why)) {
      state.SkipWithError(why.c_str());
      break;
    }
    state.SetIterationTime(firstToLast);
    inside += firstToLast;
    blocks += total;
    gaps += maxGap;
    answers += whole;
  }
  const double cpu = processcpu::ProcessSeconds(s.daemon->pid()) - cpuBefore;
  const double n = static_cast<double>(state.iterations());
  if (n > 0) {
    state.counters["cpu_us_per_frame"] = cpu * 1e6 / (n * kFrames);
    state.counters["us_per_frame"] = inside * 1e6 / (n * (kFrames - 1));
    state.counters["block_ms"] = blocks * 1e3 / n;
    state.counters["requests_per_s"] = blocks > 0 ? kFrames * n / blocks : 0;
    state.counters["answers"] = answers / n;
    state.counters["max_gap_ms"] = gaps * 1e3 / n;
  }
}

// The sensor count (function 3, address 0x8000): the smallest answer, so the
// figure is the frame's fixed cost (settings read, trace log, the write).
void BM_PipelineSensorCount(benchmark::State& state) {
  const int sensors = TheServer().sensors;
  RunBlocks(state, {regmap::kFcReadHolding, regmap::kRegSensorCount, 1, false,
                    [sensors](int tid) { return unitanswers::SensorCount(tid, sensors); }});
}

// Sensor 1's real-time block (function 4): header, 6 value fields, 11 detail words.
void BM_PipelineFc4(benchmark::State& state) {
  RunBlocks(state, {regmap::kFcReadInput, kSensor1, unitanswers::kSensor1Fields, false, unitanswers::Sensor1});
}

// Sensor 1's newest 10 history records (0x41), value fields 0..3.
void BM_PipelineFc41(benchmark::State& state) {
  RunBlocks(state, {regmap::kFcHistory, kSensor1, kHistoryFields, true, [](int tid) {
                      return unitanswers::Sensor1History(tid, kHistoryRows - 1, kHistoryRecords, kHistoryFields);
                    }});
}

// A block takes about 0.1 s (the channel's pacing), so a fixed number of blocks.
BENCHMARK(BM_PipelineSensorCount)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipelineFc4)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipelineFc41)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  int rc = benchreport::Main(argc, argv, {});
  if (g_server != nullptr) {
    if (g_server->daemon && !g_server->daemon->Running()) {
      fprintf(stderr, "PipelineBench: the daemon ended during the run\n");
      rc = 1;
    }
    if (g_server->daemon && testsupport::HasSanitizerReport(g_server->daemon->Stderr())) {
      fprintf(stderr, "PipelineBench: the daemon's standard error holds a sanitizer report:\n%s",
              g_server->daemon->Stderr().c_str());
      rc = 1;
    }
    g_server->client.Close();
    delete g_server;  // the daemon is killed by its pid
  }
  return rc;
}
