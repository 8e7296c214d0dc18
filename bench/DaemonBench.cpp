// The data server's cost through the real daemon: the daemon as a child process
// (System V queues of its own, a fixture unit of scripts/make_unit.py, the unit's
// zqSvr.ini), a TCP client on loopback, and the daemon's CPU time per request (all
// its threads, from /proc/PID/task/*/schedstat) against the CPU time of the bare
// SQLite statements that fetch the same rows and columns through a connection of
// this process that is already open, compiled once and kept, each request's
// statements in one read transaction, as the daemon reads (bench/BareReader.h; the
// floor leaves out the settings file, the trace log, the framing and the socket):
//
//   BM_DaemonFc4      function 4 for sensor 1 (its row and detail rows), in blocks of
//                     100 pipelined requests; the twin BM_DaemonFc4Bare runs the
//                     three statements 100 times per iteration
//   BM_DaemonFc41     one 0x41 request of the newest 1500 records of sensor 1, whose
//                     history holds 10 thousand, 100 thousand or 1 million rows,
//                     without and with the index on (SID, DateUpd); the twin
//                     BM_DaemonFc41Bare runs the statement the daemon ran (read back
//                     from its trace log) over the same 1500 rows and columns
//
// The daemon's worker waits up to 100 ms on its listening socket before each pass,
// so a request's wall time says nothing of its cost: the time of every run here is
// CPU time (manual time), and the counter cost_pct is the request's CPU time as a
// percentage of its twin's. The daemon's CPU of an iteration runs from the reading
// after the previous answer (taken once the daemon is back at rest) to the one after
// this answer, so it holds everything the request made the daemon do, and also the
// wake-ups of the passes between (the counter idle_us_per_pass: the daemon's CPU
// per 100 ms with the client connected and silent, measured once per unit).
//
// Every answer is compared byte for byte with the one the fixture unit must give
// (bench/UnitAnswers.h); the first that differs stops the benchmark with an error.
//
//   build/bin/DaemonBench [--benchmark_repetitions=9] [--benchmark_enable_random_interleaving=true]
//
// The fixture units are those of DataServerBench (bench/BenchUnit.h: kept in
// TELVOR_BENCH_FIXTURES when set); each daemon runs in a scratch folder of its own
// with a copy of the unit's real-time database and its history database in place.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/BareReader.h"
#include "bench/BenchReport.h"
#include "bench/BenchUnit.h"
#include "bench/ProcessCpu.h"
#include "bench/UnitAnswers.h"
#include "tests/support/ChildSetup.h"
#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/Frames.h"
#include "tests/support/Ports.h"
#include "tests/support/Programs.h"
#include "tests/support/TcpClient.h"
#include "tests/support/TempDir.h"

namespace {

using benchunit::kAnswerRecords;
using benchunit::kHistoryFields;
constexpr int kBlock = 100;  // function 4 requests pipelined per iteration
constexpr testsupport::Millis kAnswerDeadline{20000};

// The daemon's CPU time once it is back at rest: read until two readings 2 ms
// apart agree (its worker waits on its socket again), at most 40 ms.
unsigned long long SettledCpu(pid_t pid) {
  unsigned long long last = processcpu::ProcessNanoseconds(pid);
  for (int i = 0; i < 20; ++i) {
    usleep(2000);
    const unsigned long long now = processcpu::ProcessNanoseconds(pid);
    if (now == last) break;
    last = now;
  }
  return last;
}

// Each line of `ini` that starts with one of the keys of `values` given that value.
std::string WithValues(const std::string& ini, const std::map<std::string, std::string>& values) {
  std::string out;
  size_t at = 0;
  while (at < ini.size()) {
    size_t end = ini.find('\n', at);
    if (end == std::string::npos) end = ini.size();
    std::string line = ini.substr(at, end - at);
    for (const auto& kv : values) {
      if (line.compare(0, kv.first.size() + 1, kv.first + "=") == 0) line = kv.first + "=" + kv.second;
    }
    out += line + "\n";
    at = end + 1;
  }
  return out;
}

// A fixture unit served by the real daemon, with this process's client and the
// bare statements' connections. Kept to the end of the program once started.
class DaemonUnit {
public:
  explicit DaemonUnit(const std::string& args) : m_unit(benchunit::UnitDir(args, "DaemonBench", &m_scratch)) {
    const std::string history = m_unit + "/flash/dbData.db3";
    const int port = testsupport::FreePort();
    testsupport::RunCommand("mkdir -p '" + m_run.path() + "/flash/tmp' '" + m_run.path() + "/bin' && cp '" + m_unit +
                            "/flash/tmp/dbDat0.db3' '" + m_run.path() + "/flash/tmp/' && cp '" + m_unit +
                            "/zqSvr.ini' '" + m_run.path() + "/'");
    testsupport::WriteFile(m_run / "Telvor.ini", WithValues(testsupport::ReadFile(m_unit + "/Telvor.ini"),
                                                            {{"port", std::to_string(port)}, {"dbData", history}}));
    // The clock commands are stubs: nothing here sets the machine's clock.
    for (const char* stub : {"date", "hwclock"}) {
      testsupport::WriteFile(m_run / ("bin/" + std::string(stub)), "#!/bin/sh\nexit 0\n");
      chmod((m_run / ("bin/" + std::string(stub))).c_str(), 0755);
    }
    const char* path = getenv("PATH");
    m_daemon.reset(new testsupport::Daemon(m_run.path(), {}, {{"PATH", (m_run / "bin") + ":" + (path ? path : "")}},
                                           testsupport::EnterPrivateQueues));
    if (!m_daemon->WaitForLog("OK: Listening the Port", std::chrono::seconds(20))) {
      m_error = "the daemon did not start listening: " + m_daemon->Ending();
    } else if (!m_client.Connect(port, std::chrono::seconds(5))) {
      m_error = "cannot connect to the daemon";
    } else if (!m_daemon->WaitForLog("OK: Server has got connect", std::chrono::seconds(5))) {
      m_error = "the daemon did not take the connection";
    }
    m_realtime.reset(new benchunit::BareReader(m_run / "flash/tmp/dbDat0.db3"));
    m_history.reset(new benchunit::BareReader(history));
    if (m_error.empty() && (m_realtime->db() == nullptr || m_history->db() == nullptr)) {
      m_error = "the databases do not open";
    }
  }
  ~DaemonUnit() { m_client.Close(); }
  DaemonUnit(const DaemonUnit&) = delete;
  DaemonUnit& operator=(const DaemonUnit&) = delete;

  const std::string& error() const { return m_error; }
  testsupport::Daemon& daemon() { return *m_daemon; }
  benchunit::BareReader& realtime() { return *m_realtime; }
  benchunit::BareReader& history() { return *m_history; }
  // True the first time only: the first exchange of a unit is made outside the
  // timing (the daemon opens its database connections).
  bool FirstUse() {
    const bool first = !m_used;
    m_used = true;
    return first;
  }
  // The daemon's CPU time per 100 ms while the client sends nothing (its worker's
  // passes), microseconds; measured at the first call.
  double IdlePerPass() {
    if (m_idlePerPass >= 0) return m_idlePerPass;
    const unsigned long long before = SettledCpu(m_daemon->pid());
    usleep(500000);
    m_idlePerPass = static_cast<double>(SettledCpu(m_daemon->pid()) - before) * 1e-3 / 5;
    return m_idlePerPass;
  }
  // The history statement the daemon ran for the request, read back from its trace
  // log after the first one (the same text for every request of the unit).
  std::string& historySql() { return m_historySql; }
  uint16_t NextTid() {
    m_tid = static_cast<uint16_t>(m_tid >= 60000 ? 1 : m_tid + 1);
    return m_tid;
  }

  // Sends the requests in one write and reads their answers, each compared with the
  // one expected for its transaction id. "" when all came right, else what was wrong.
  std::string Exchange(const std::vector<std::pair<std::string, std::string>>& requestsAndAnswers) {
    std::string block;
    for (const auto& ra : requestsAndAnswers) block += ra.first;
    if (!m_client.Send(block)) return "the requests could not be sent";
    for (size_t i = 0; i < requestsAndAnswers.size(); ++i) {
      const std::string got = testsupport::ReadFrame(m_client, kAnswerDeadline);
      const std::string wrong = unitanswers::Difference(got, requestsAndAnswers[i].second);
      if (!wrong.empty()) return "answer " + std::to_string(i) + ": " + wrong;
    }
    return "";
  }

private:
  std::unique_ptr<testsupport::TempDir> m_scratch;  // first: it outlives what is in it
  std::string m_unit;                               // the fixture unit's folder
  testsupport::TempDir m_run;                       // the daemon's working folder
  std::unique_ptr<testsupport::Daemon> m_daemon;
  testsupport::TcpClient m_client;
  std::string m_error;
  std::unique_ptr<benchunit::BareReader> m_realtime;
  std::unique_ptr<benchunit::BareReader> m_history;
  uint16_t m_tid = 0;
  bool m_used = false;
  double m_idlePerPass = -1;
  std::string m_historySql;
};

std::map<std::string, std::unique_ptr<DaemonUnit>>& Units() {
  static std::map<std::string, std::unique_ptr<DaemonUnit>> units;  // started on first use, kept to the end
  return units;
}

DaemonUnit& UnitOf(const std::string& args) {
  auto& unit = Units()[args];
  if (!unit) unit.reset(new DaemonUnit(args));
  return *unit;
}

// Runs the iterations: `once` makes one iteration's requests and returns "" or
// what was wrong; each iteration's time is the daemon's CPU for it divided by
// `perIteration` requests.
template <class Once>
void DaemonIterations(benchmark::State& state, DaemonUnit& u, int perIteration, Once once) {
  if (!u.error().empty()) {
    state.SkipWithError(u.error().c_str());
    return;
  }
  const pid_t pid = u.daemon().pid();
  std::string wrong = u.FirstUse() ? once() : "";
  state.counters["idle_us_per_pass"] = u.IdlePerPass();
  unsigned long long before = SettledCpu(pid);
  for (auto _ : state) {
    if (!wrong.empty()) break;
    wrong = once();
    const unsigned long long after = SettledCpu(pid);
    state.SetIterationTime(static_cast<double>(after - before) * 1e-9 / perIteration);
    before = after;
  }
  if (!wrong.empty()) state.SkipWithError(wrong.c_str());
}

void BM_DaemonFc4(benchmark::State& state) {
  DaemonUnit& u = UnitOf(benchunit::HistoryArgs(benchunit::kBaseHistoryRows, false));
  DaemonIterations(state, u, kBlock, [&u] {
    std::vector<std::pair<std::string, std::string>> block;
    for (int i = 0; i < kBlock; ++i) {
      const int tid = u.NextTid();
      block.emplace_back(testsupport::Req(tid, regmap::kFcReadInput, unitanswers::kSensor1, unitanswers::kSensor1Fields),
                         unitanswers::Sensor1(tid));
    }
    return u.Exchange(block);
  });
}

// The three statements of function 4, kBlock times per iteration.
void BM_DaemonFc4Bare(benchmark::State& state) {
  DaemonUnit& u = UnitOf(benchunit::HistoryArgs(benchunit::kBaseHistoryRows, false));
  if (!u.error().empty()) {
    state.SkipWithError(u.error().c_str());
    return;
  }
  for (auto _ : state) {
    const unsigned long long before = processcpu::ThreadNanoseconds();
    for (int i = 0; i < kBlock; ++i) benchmark::DoNotOptimize(u.realtime().Sensor1());
    state.SetIterationTime(static_cast<double>(processcpu::ThreadNanoseconds() - before) * 1e-9 / kBlock);
  }
}

// One 0x41 request for sensor 1 over its whole history (1970 to 2038).
std::string HistoryExchange(DaemonUnit& u, long rows) {
  const int tid = u.NextTid();
  return u.Exchange({{testsupport::Req(tid, regmap::kFcHistory, unitanswers::kSensor1, kHistoryFields,
                                       testsupport::Window(0, 0x7FFFFFFF)),
                      unitanswers::Sensor1History(tid, static_cast<int>(rows) - 1, kAnswerRecords, kHistoryFields)}});
}

void BM_DaemonFc41(benchmark::State& state) {
  const long rows = state.range(0);
  DaemonUnit& u = UnitOf(benchunit::HistoryArgs(rows, state.range(1) != 0));
  DaemonIterations(state, u, 1, [&u, rows] { return HistoryExchange(u, rows); });
}

void BM_DaemonFc41Bare(benchmark::State& state) {
  const long rows = state.range(0);
  DaemonUnit& u = UnitOf(benchunit::HistoryArgs(rows, state.range(1) != 0));
  std::string wrong = u.error();
  std::string& sql = u.historySql();
  if (wrong.empty() && sql.empty()) {
    u.FirstUse();
    wrong = HistoryExchange(u, rows);
    sql = benchunit::LastHistoryQuery(u.daemon().logPath());
    if (wrong.empty() && sql.empty()) wrong = "no history query in the daemon's trace log";
  }
  if (wrong.empty() && u.history().History(sql, kAnswerRecords, kHistoryFields) < 0) {
    wrong = "the history query does not prepare: " + sql;
  }
  if (!wrong.empty()) {
    state.SkipWithError(wrong.c_str());
    return;
  }
  for (auto _ : state) {
    const unsigned long long before = processcpu::ThreadNanoseconds();
    benchmark::DoNotOptimize(u.history().History(sql, kAnswerRecords, kHistoryFields));
    state.SetIterationTime(static_cast<double>(processcpu::ThreadNanoseconds() - before) * 1e-9);
  }
  bool index = false, sorted = false;
  benchunit::PlanOf(u.history().db(), sql, &index, &sorted);
  state.counters["index_used"] = index ? 1 : 0;
  state.counters["sorted"] = sorted ? 1 : 0;
}

// The fastest repetition: on a shared machine other work only ever adds time.
double Fastest(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

void Register() {
  auto add = [](const char* name, void (*fn)(benchmark::State&), int iterations) {
    return benchmark::RegisterBenchmark(name, fn)
        ->UseManualTime()
        ->Iterations(iterations)
        ->Unit(benchmark::kMicrosecond)
        ->ComputeStatistics("min", Fastest);
  };
  // A block of 100 takes about 0.1 s of wall time (the worker's pacing).
  add("BM_DaemonFc4Bare", BM_DaemonFc4Bare, 6);
  add("BM_DaemonFc4", BM_DaemonFc4, 6);
  for (long rows : {10000L, 100000L, 1000000L}) {
    for (long index : {0L, 1L}) {
      // A request takes the pacing's 0.1 s plus its work: 0.7 s at a million rows without the index.
      const int iterations = index != 0 ? 6 : rows <= 10000 ? 4 : rows <= 100000 ? 3 : 2;
      add("BM_DaemonFc41Bare", BM_DaemonFc41Bare, iterations)->Args({rows, index})->ArgNames({"rows", "index"});
      add("BM_DaemonFc41", BM_DaemonFc41, iterations)->Args({rows, index})->ArgNames({"rows", "index"});
    }
  }
}

// True when every daemon started still runs and wrote no sanitizer report.
bool DaemonsWell() {
  bool well = true;
  for (auto& kv : Units()) {
    testsupport::Daemon& d = kv.second->daemon();
    if (!d.Running()) {
      fprintf(stderr, "DaemonBench: the daemon of %s ended during the run: %s\n", kv.first.c_str(), d.Ending().c_str());
      well = false;
    } else if (testsupport::HasSanitizerReport(d.Stderr())) {
      fprintf(stderr, "DaemonBench: the daemon of %s wrote a sanitizer report:\n%s", kv.first.c_str(),
              d.Stderr().c_str());
      well = false;
    }
  }
  return well;
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  int rc = benchreport::Main(argc, argv,
                             {{"BM_DaemonFc4", "BM_DaemonFc4Bare", "cost_pct", benchreport::Compare::kTime},
                              {"BM_DaemonFc41", "BM_DaemonFc41Bare", "cost_pct", benchreport::Compare::kTime}});
  if (!DaemonsWell()) rc = 1;
  Units().clear();  // each daemon is killed by its pid
  return rc;
}
