// Cost of the data server's answers inside the process, against the bare SQLite
// statements that fetch the same rows through an already open connection:
//
//   BM_Fc4Request          one function 4 request (sensor 1: its row and detail rows)
//   BM_Fc41Request1500     one 0x41 request answered with 1500 records (the cap)
//   BM_TimeStr2UTC1500     the record time's conversion alone, 1500 times (no twin)
//   BM_Fc41History         one 0x41 request of the newest 1500 records of a sensor
//                          whose history holds 10 thousand, 100 thousand or 1 million
//                          rows, without and with the index on (SID, DateUpd)
//
// Each one through the dispatcher as a request from a client takes it: settings
// read, trace log entries, database use, packing, the answer written to a socket.
// Every one has its bare twin (…Bare…), run just before it, and the counter
// cost_pct: the request's time as a percentage of the bare statements' time.
// The bare history statement is the very text the data server ran (taken from its
// trace log), stepped over the same rows, reading the same columns.
// The twins read as the daemon reads (bench/BareReader.h): the connection open, the
// statements compiled once and kept, each request's statements in one read
// transaction, so that the floor is SQLite's reading alone. What they leave out is
// the data server's own work: the settings file, the trace log, the framing and
// packing of the answer, and its write to the socket.
//
//   build/bin/DataServerBench [--benchmark_filter=...] [--benchmark_repetitions=3]
//
// Every answer is compared byte for byte with the one the fixture unit must give
// (bench/UnitAnswers.h); the first that differs stops the benchmark with an error.
//
// The fixture units come from scripts/make_unit.py (bench/BenchUnit.h). The one of a
// million rows takes a while to build: with TELVOR_BENCH_FIXTURES=DIR they are kept
// in DIR (one folder per set of arguments) and built only when missing or when
// make_unit.py changed; without it they are built in /tmp for the run and removed
// after it.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BareReader.h"
#include "bench/BenchReport.h"
#include "bench/BenchUnit.h"
#include "bench/UnitAnswers.h"
#include "gateway/dataserver/ModbusDat0.h"
#include "protocol/ByteOrder.h"
#include "protocol/RegisterMap.h"
#include "tests/support/Descriptors.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"

const char* filename = nullptr;  // the trace log's path, set in main to a scratch file

namespace {

using benchunit::kAnswerRecords;
using benchunit::kBaseHistoryRows;
using benchunit::kHistoryFields;
using benchunit::HistoryArgs;
using unitanswers::kSensor1;
constexpr int kTid = 1;  // the transaction id of every request asked here
constexpr int kWindow = regmap::kHistoryWindowBytes;  // the two times behind a 0x41 request

std::string g_work;  // scratch folder: working directory (zqSvr.ini) and trace log

// What the client side of the socket pair saw: the answers, framed by their MBAP
// length, each compared with the answer expected.
struct Drained {
  long frames = 0;
  long wrong = 0;     // answers that differ from the one expected
  std::string first;  // where the first wrong one differs
  long lastSize = 0;
};

// A data server without its socket and worker: the catalogue and databases of a
// fixture unit, answers written to a socket pair whose other end is drained.
// The real-time database's path comes from TELVOR_FLASH_ROOT at construction.
class BenchServer : public CModbusDat0 {
public:
  explicit BenchServer(const std::string& dir) {
    setHistDataPath(dir + "/flash/dbData.db3");
    m_ini.LoadFile((dir + "/Telvor.ini").c_str());
    setIniFileHandle(&m_ini);
    m_dbManager = CDbManager::GetInstance();
    Attach();
    m_realtimeDb = m_dbManager->GetDb(0, 0);
    m_histDb = m_dbManager->GetDb(1, 0);
    LoadSMItems(kCatalogueQuery);
    socketpair(AF_UNIX, SOCK_STREAM, 0, m_pair);
    m_ctx = modbus_new_tcp("127.0.0.1", 1502);
    modbus_set_socket(m_ctx, m_pair[0]);
    m_drain = std::thread([this] { Drain(); });
  }
  ~BenchServer() override {
    shutdown(m_pair[0], SHUT_RDWR);
    m_drain.join();
    modbus_set_socket(m_ctx, -1);  // closed here, not again when the context goes
    close(m_pair[0]);
    close(m_pair[1]);
  }
  // The manager's paths are this unit's (the catalogue read uses them).
  void Attach() {
    m_dbManager->AttachDb(0, m_realtimeDbPath.c_str(), 0);
    m_dbManager->AttachDb(1, m_histDbPath.c_str(), 0);
  }
  int Sensors() const { return static_cast<int>(m_sidList.size()); }
  // The answer every request from here on must give, byte for byte.
  void Expect(const std::string& answer) {
    std::lock_guard<std::mutex> guard(m_seenLock);
    m_expected = answer;
  }
  void Ask(int function, int address, int quantity, const uint8_t* rest, int restLength) {
    _sft sft{1, function, kTid};
    m_restAvail = restLength;
    OnModbusTcpMsg(sft, address, quantity, rest);
    ++m_asked;
  }
  // Waits until every answer asked for has been drained; then what was seen.
  bool Settle(Drained* seen) {
    bool all = testsupport::WaitUntil([&] { return Seen().frames >= m_asked; }, std::chrono::seconds(10));
    *seen = Seen();
    return all;
  }
  Drained Seen() {
    std::lock_guard<std::mutex> guard(m_seenLock);
    return m_seen;
  }

private:
  void Drain() {
    std::string pending;
    char buf[65536];
    ssize_t n;
    while ((n = read(m_pair[1], buf, sizeof buf)) > 0) {
      pending.append(buf, static_cast<size_t>(n));
      size_t at = 0;
      while (pending.size() - at >= 8) {
        const unsigned char* f = reinterpret_cast<const unsigned char*>(pending.data() + at);
        const size_t size = 6 + byteorder::get16(f + 4);
        if (pending.size() - at < size) break;
        std::lock_guard<std::mutex> guard(m_seenLock);
        ++m_seen.frames;
        if (m_expected.size() != size || memcmp(f, m_expected.data(), size) != 0) {
          if (m_seen.wrong++ == 0) m_seen.first = unitanswers::Difference(pending.substr(at, size), m_expected);
        }
        m_seen.lastSize = static_cast<long>(size);
        at += size;
      }
      pending.erase(0, at);
    }
  }

  TelvorIni m_ini;
  int m_pair[2] = {-1, -1};
  std::thread m_drain;
  std::mutex m_seenLock;
  Drained m_seen;          // guarded by m_seenLock
  std::string m_expected;  // guarded by m_seenLock
  long m_asked = 0;
};

// A fixture unit (bench/BenchUnit.h) with its bench server and the bare
// statements' connections.
class Unit {
public:
  explicit Unit(const std::string& args) : m_dir(benchunit::UnitDir(args, "DataServerBench", &m_scratch)) {
    setenv("TELVOR_FLASH_ROOT", (m_dir + "/flash").c_str(), 1);
    m_server.reset(new BenchServer(m_dir));
    if (m_server->Sensors() == 0) {
      fprintf(stderr, "DataServerBench: the catalogue of %s is empty\n", m_dir.c_str());
      exit(1);
    }
    m_realtime.reset(new benchunit::BareReader(m_dir + "/flash/tmp/dbDat0.db3"));
    m_history.reset(new benchunit::BareReader(m_dir + "/flash/dbData.db3"));
  }
  BenchServer& server() { return *m_server; }
  benchunit::BareReader& realtime() { return *m_realtime; }
  benchunit::BareReader& history() { return *m_history; }

private:
  std::unique_ptr<testsupport::TempDir> m_scratch;  // first: it outlives what is in it
  std::string m_dir;
  std::unique_ptr<BenchServer> m_server;
  std::unique_ptr<benchunit::BareReader> m_realtime;
  std::unique_ptr<benchunit::BareReader> m_history;
};

Unit& UnitOf(const std::string& args) {
  static std::map<std::string, std::unique_ptr<Unit>> units;  // built on first use, kept to the end
  auto& unit = units[args];
  if (!unit) unit.reset(new Unit(args));
  unit->server().Attach();
  return *unit;
}

// The whole history: from 1970 to 2038.
struct Window {
  uint8_t bytes[regmap::kHistoryWindowBytes];
  Window() {
    byteorder::put32(bytes, 0);
    byteorder::put32(bytes + 4, 0x7FFFFFFF);
  }
};
const Window kWholeHistory;

// Checks the answers of the timed requests; reports their size.
void CheckAnswers(benchmark::State& state, BenchServer& server) {
  Drained seen;
  if (!server.Settle(&seen)) {
    state.SkipWithError("answers missing");
  } else if (seen.wrong != 0) {
    state.SkipWithError((std::to_string(seen.wrong) + " wrong answers; the first: " + seen.first).c_str());
  }
  state.counters["answer_bytes"] = static_cast<double>(seen.lastSize);
}

// Sensor 1 (tbAnalog, 6 value fields, detail rows in tbAnalogCal and tbAnalogLimit).
void BM_Fc4BareStatements(benchmark::State& state) {
  Unit& u = UnitOf(HistoryArgs(kBaseHistoryRows, false));
  for (auto _ : state) benchmark::DoNotOptimize(u.realtime().Sensor1());
}

void BM_Fc4Request(benchmark::State& state) {
  Unit& u = UnitOf(HistoryArgs(kBaseHistoryRows, false));
  u.server().Expect(unitanswers::Sensor1(kTid));
  u.server().Ask(regmap::kFcReadInput, kSensor1, 6, nullptr, 0);  // the connection is opened outside the timing
  for (auto _ : state) u.server().Ask(regmap::kFcReadInput, kSensor1, 6, nullptr, 0);
  CheckAnswers(state, u.server());
}

// One 0x41 request for sensor 1 over its whole history, and its bare statement.
void HistoryRequest(benchmark::State& state, long rows, const std::string& args) {
  Unit& u = UnitOf(args);
  u.server().Expect(unitanswers::Sensor1History(kTid, static_cast<int>(rows) - 1, kAnswerRecords, kHistoryFields));
  u.server().Ask(regmap::kFcHistory, kSensor1, kHistoryFields, kWholeHistory.bytes, kWindow);
  for (auto _ : state) u.server().Ask(regmap::kFcHistory, kSensor1, kHistoryFields, kWholeHistory.bytes, kWindow);
  CheckAnswers(state, u.server());
}

void HistoryBare(benchmark::State& state, long rows, const std::string& args) {
  Unit& u = UnitOf(args);
  u.server().Expect(unitanswers::Sensor1History(kTid, static_cast<int>(rows) - 1, kAnswerRecords, kHistoryFields));
  u.server().Ask(regmap::kFcHistory, kSensor1, kHistoryFields, kWholeHistory.bytes, kWindow);
  const std::string sql = benchunit::LastHistoryQuery(filename);
  if (sql.empty()) {
    state.SkipWithError("no history query in the trace log");
    return;
  }
  if (u.history().History(sql, kAnswerRecords, kHistoryFields) < 0) {
    state.SkipWithError("the history query does not prepare");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(u.history().History(sql, kAnswerRecords, kHistoryFields));
  }
  CheckAnswers(state, u.server());  // the one request that gave the statement
  bool index = false, sorted = false;
  benchunit::PlanOf(u.history().db(), sql, &index, &sorted);
  state.counters["index_used"] = index ? 1 : 0;
  state.counters["sorted"] = sorted ? 1 : 0;
}

void BM_Fc41BareStatement1500(benchmark::State& state) {
  HistoryBare(state, kBaseHistoryRows, HistoryArgs(kBaseHistoryRows, false));
}
void BM_Fc41Request1500(benchmark::State& state) {
  HistoryRequest(state, kBaseHistoryRows, HistoryArgs(kBaseHistoryRows, false));
}

void BM_Fc41HistoryBare(benchmark::State& state) {
  HistoryBare(state, state.range(0), HistoryArgs(state.range(0), state.range(1) != 0));
}
void BM_Fc41History(benchmark::State& state) {
  HistoryRequest(state, state.range(0), HistoryArgs(state.range(0), state.range(1) != 0));
}

// The record time's conversion alone, the per-record work the bare statement does
// not do: 1500 time texts a minute apart, as in one answer.
void BM_TimeStr2UTC1500(benchmark::State& state) {
  Unit& u = UnitOf(HistoryArgs(kBaseHistoryRows, false));
  std::vector<std::string> texts;
  for (int r = 0; r < kAnswerRecords; ++r) {
    char text[32];
    snprintf(text, sizeof text, "2024-06-%02d %02d:%02d:00", 10 + r / 1440, (r / 60) % 24, r % 60);
    texts.push_back(text);
  }
  for (auto _ : state) {
    long sum = 0;
    for (const std::string& t : texts) sum += u.server().TimeStr2UTC(t.c_str());
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kAnswerRecords);
}

// The fastest repetition: on a shared machine other work only ever adds time, so
// the fastest of many short runs is the closest to what the code itself costs.
double Fastest(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

void Register() {
  using benchmark::RegisterBenchmark;
  const auto us = benchmark::kMicrosecond;
  auto add = [us](const char* name, void (*fn)(benchmark::State&)) {
    return RegisterBenchmark(name, fn)->Unit(us)->ComputeStatistics("min", Fastest);
  };
  add("BM_Fc4BareStatements", BM_Fc4BareStatements);
  add("BM_Fc4Request", BM_Fc4Request);
  add("BM_Fc41BareStatement1500", BM_Fc41BareStatement1500);
  add("BM_Fc41Request1500", BM_Fc41Request1500);
  add("BM_TimeStr2UTC1500", BM_TimeStr2UTC1500);
  for (long rows : {10000L, 100000L, 1000000L}) {
    for (long index : {0L, 1L}) {
      add("BM_Fc41HistoryBare", BM_Fc41HistoryBare)->Args({rows, index})->ArgNames({"rows", "index"});
      add("BM_Fc41History", BM_Fc41History)->Args({rows, index})->ArgNames({"rows", "index"});
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Local times as the daemon's process entry sets them up.
  setenv("TZ", ":/etc/localtime", 0);
  static testsupport::TempDir work;
  g_work = work.path();
  static std::string log = work / "zqtelvor.log.ini";
  filename = log.c_str();
  // zqSvr.ini is read from the working directory for every request.
  testsupport::WriteFile(work / "zqSvr.ini", "[ModbusDat0]\nQryDelayMs=0\n");
  if (chdir(g_work.c_str()) != 0) return 1;
  Register();
  return benchreport::Main(argc, argv,
                           {{"BM_Fc4Request", "BM_Fc4BareStatements", "cost_pct", benchreport::Compare::kTime},
                            {"BM_Fc41Request1500", "BM_Fc41BareStatement1500", "cost_pct", benchreport::Compare::kTime},
                            {"BM_Fc41History", "BM_Fc41HistoryBare", "cost_pct", benchreport::Compare::kTime}});
}
