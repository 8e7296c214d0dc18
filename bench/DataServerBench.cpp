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
//
//   build/bin/DataServerBench [--benchmark_filter=...] [--benchmark_repetitions=3]
//
// The fixture units come from scripts/make_unit.py. The one of a million rows takes
// a while to build: with TELVOR_BENCH_FIXTURES=DIR they are kept in DIR (one folder
// per set of arguments) and built only when missing or when make_unit.py changed;
// without it they are built in /tmp for the run and removed after it.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

#include "bench/BenchReport.h"
#include "gateway/ModbusDat0.h"
#include "gateway/RegisterMap.h"
#include "tests/support/TestSupport.h"
#include "zqPub/ByteOrder.h"

const char* filename = nullptr;  // the trace log's path, set in main to a scratch file

namespace {

constexpr int kBaseHistoryRows = 1600;  // more than one answer takes: the 1500 cap applies
constexpr int kAnswerRecords = 1500;
// Value fields 0..3 of tbAnalog: records of 4 + 4 * 2 = 12 bytes, so 1500 of them
// (18004 bytes) fit the answer and the record cap, not the byte bound, ends it.
constexpr int kHistoryFields = 4;
constexpr int kValueBase = 8;  // first value column of tbAnalog
constexpr int kTimeColumn = 5;
constexpr int kSensor1 = 1 << regmap::kSidShift;  // sensor 1 from value field 0
constexpr int kWindow = regmap::kHistoryWindowBytes;  // the two times behind a 0x41 request

std::string g_work;  // scratch folder: working directory (zqSvr.ini) and trace log

// What the client side of the socket pair saw: the answers, framed by their MBAP length.
struct Drained {
  long frames = 0;
  long errors = 0;   // answers with bit 0x80 in the function code
  long bytes = 0;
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
  void Ask(int function, int address, int quantity, const uint8_t* rest, int restLength) {
    _sft sft{1, function, 1};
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
        if (f[7] & regmap::kExceptionBit) ++m_seen.errors;
        m_seen.bytes += static_cast<long>(size);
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
  Drained m_seen;  // guarded by m_seenLock
  long m_asked = 0;
};

// A fixture unit: made by scripts/make_unit.py with these arguments, in the cache
// folder (kept) or in a scratch folder (removed at exit).
class Unit {
public:
  explicit Unit(const std::string& args) {
    const char* cache = getenv("TELVOR_BENCH_FIXTURES");
    if (cache != nullptr && *cache != '\0') {
      m_dir = Cached(cache, args);
    } else {
      m_scratch.reset(new testsupport::TempDir());
      m_dir = m_scratch->path();
      if (testsupport::MakeUnit(m_dir, args).empty()) Fail("make_unit.py " + args + " failed");
    }
    setenv("TELVOR_FLASH_ROOT", (m_dir + "/flash").c_str(), 1);
    m_server.reset(new BenchServer(m_dir));
    if (m_server->Sensors() == 0) Fail("the catalogue of " + m_dir + " is empty");
    sqlite3_open_v2((m_dir + "/flash/tmp/dbDat0.db3").c_str(), &m_realtime, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_open_v2((m_dir + "/flash/dbData.db3").c_str(), &m_history, SQLITE_OPEN_READONLY, nullptr);
  }
  ~Unit() {
    sqlite3_close(m_realtime);
    sqlite3_close(m_history);
  }
  BenchServer& server() { return *m_server; }
  sqlite3* realtime() { return m_realtime; }
  sqlite3* history() { return m_history; }

private:
  [[noreturn]] static void Fail(const std::string& why) {
    fprintf(stderr, "DataServerBench: %s\n", why.c_str());
    exit(1);
  }

  // The folder name says the arguments; a stamp file says what built it.
  static std::string Cached(const std::string& cache, const std::string& args) {
    std::string key;
    for (char c : args) key += isalnum(static_cast<unsigned char>(c)) ? c : '_';
    const std::string dir = cache + "/unit" + key;
    const std::string script = testsupport::SourceDir() + "/scripts/make_unit.py";
    struct stat st;
    std::string stamp = args + "\n";
    if (stat(script.c_str(), &st) == 0) {
      stamp += std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "\n";
    }
    if (testsupport::FileExists(dir + "/stamp") && testsupport::ReadFile(dir + "/stamp") == stamp) return dir;
    testsupport::RunCommand("mkdir -p '" + cache + "' && rm -rf '" + dir + "' '" + dir + ".new'");
    fprintf(stderr, "DataServerBench: building the fixture unit %s (%s)\n", dir.c_str(), args.c_str());
    if (testsupport::MakeUnit(dir + ".new", args).empty()) Fail("make_unit.py " + args + " failed");
    testsupport::WriteFile(dir + ".new/stamp", stamp);
    if (rename((dir + ".new").c_str(), dir.c_str()) != 0) Fail("cannot move the fixture into " + dir);
    return dir;
  }

  std::unique_ptr<testsupport::TempDir> m_scratch;
  std::string m_dir;
  std::unique_ptr<BenchServer> m_server;
  sqlite3* m_realtime = nullptr;
  sqlite3* m_history = nullptr;
};

Unit& UnitOf(const std::string& args) {
  static std::map<std::string, std::unique_ptr<Unit>> units;  // built on first use, kept to the end
  auto& unit = units[args];
  if (!unit) unit.reset(new Unit(args));
  unit->server().Attach();
  return *unit;
}

std::string HistoryArgs(long rows, bool index) {
  return "--history-rows " + std::to_string(rows) + (index ? " --index" : "");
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

// Runs one statement to its end, reading every column of every row as the daemon
// does (integers, and the time column as text).
long RunStatement(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  long sum = 0;
  sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    int columns = sqlite3_column_count(stmt);
    for (int c = 0; c < columns; ++c) {
      if (c == kTimeColumn) {
        sum += sqlite3_column_bytes(stmt, c) + (sqlite3_column_text(stmt, c) != nullptr);
      } else {
        sum += sqlite3_column_int(stmt, c);
      }
    }
  }
  sqlite3_finalize(stmt);
  return sum;
}

// The history read's statement: at most `rows` rows, each its time text and value
// fields 0 .. fields - 1, as the data server reads them for its answer.
long RunHistory(sqlite3* db, const std::string& sql, int rows, int fields) {
  sqlite3_stmt* stmt = nullptr;
  long sum = 0;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return -1;
  for (int r = 0; r < rows && sqlite3_step(stmt) == SQLITE_ROW; ++r) {
    sum += sqlite3_column_bytes(stmt, kTimeColumn) + (sqlite3_column_text(stmt, kTimeColumn) != nullptr);
    for (int k = 0; k < fields; ++k) sum += sqlite3_column_int(stmt, kValueBase + k);
  }
  sqlite3_finalize(stmt);
  return sum;
}

// What SQLite's plan for the statement says: whether an index serves it, and
// whether the rows are sorted after they are found (a temporary B-tree).
void PlanOf(sqlite3* db, const std::string& sql, bool* index, bool* sorted) {
  *index = *sorted = false;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, ("explain query plan " + sql).c_str(), -1, &stmt, nullptr) != SQLITE_OK) return;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const char* detail = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
    if (detail == nullptr) continue;
    if (strstr(detail, "USING INDEX") != nullptr || strstr(detail, "USING COVERING INDEX") != nullptr) *index = true;
    if (strstr(detail, "TEMP B-TREE") != nullptr) *sorted = true;
  }
  sqlite3_finalize(stmt);
}

// The last history query the data server wrote to its trace log.
std::string LastHistoryQuery() {
  const std::string log = testsupport::ReadFile(filename);
  const std::string mark = "[CModbusDat0::GetHistDataWithSID]sql=";
  size_t at = log.rfind(mark);
  if (at == std::string::npos) return "";
  at += mark.size();
  size_t end = log.find('\n', at);
  return log.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Checks the answers of the timed requests; reports their size.
void CheckAnswers(benchmark::State& state, BenchServer& server, long expectedSize) {
  Drained seen;
  if (!server.Settle(&seen)) {
    state.SkipWithError("answers missing");
  } else if (seen.errors != 0) {
    state.SkipWithError("error answers");
  } else if (expectedSize > 0 && seen.lastSize != expectedSize) {
    state.SkipWithError(("answer of " + std::to_string(seen.lastSize) + " bytes, not " +
                         std::to_string(expectedSize)).c_str());
  }
  state.counters["answer_bytes"] = static_cast<double>(seen.lastSize);
}

// Sensor 1 (tbAnalog, 6 value fields, detail rows in tbAnalogCal and tbAnalogLimit).
void BM_Fc4BareStatements(benchmark::State& state) {
  Unit& u = UnitOf(HistoryArgs(kBaseHistoryRows, false));
  for (auto _ : state) {
    long sum = RunStatement(u.realtime(), "select * from tbAnalog where SID=1");
    sum += RunStatement(u.realtime(), "select * from tbAnalogCal where SID=1");
    sum += RunStatement(u.realtime(), "select * from tbAnalogLimit where SID=1");
    benchmark::DoNotOptimize(sum);
  }
}

void BM_Fc4Request(benchmark::State& state) {
  Unit& u = UnitOf(HistoryArgs(kBaseHistoryRows, false));
  u.server().Ask(regmap::kFcReadInput, kSensor1, 6, nullptr, 0);  // the connection is opened outside the timing
  for (auto _ : state) u.server().Ask(regmap::kFcReadInput, kSensor1, 6, nullptr, 0);
  CheckAnswers(state, u.server(), 0);
}

// One 0x41 request for sensor 1 over its whole history, and its bare statement.
void HistoryRequest(benchmark::State& state, const std::string& args) {
  Unit& u = UnitOf(args);
  u.server().Ask(regmap::kFcHistory, kSensor1, kHistoryFields, kWholeHistory.bytes, kWindow);
  for (auto _ : state) u.server().Ask(regmap::kFcHistory, kSensor1, kHistoryFields, kWholeHistory.bytes, kWindow);
  // Transaction id, protocol, length, unit, function, a 2-byte length, then the
  // count, the registers per record and the records.
  CheckAnswers(state, u.server(), 8 + 2 + 4 + kAnswerRecords * (4 + 2 * kHistoryFields));
}

void HistoryBare(benchmark::State& state, const std::string& args) {
  Unit& u = UnitOf(args);
  u.server().Ask(regmap::kFcHistory, kSensor1, kHistoryFields, kWholeHistory.bytes, kWindow);
  const std::string sql = LastHistoryQuery();
  if (sql.empty()) {
    state.SkipWithError("no history query in the trace log");
    return;
  }
  if (RunHistory(u.history(), sql, kAnswerRecords, kHistoryFields) < 0) {
    state.SkipWithError("the history query does not prepare");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(RunHistory(u.history(), sql, kAnswerRecords, kHistoryFields));
  bool index = false, sorted = false;
  PlanOf(u.history(), sql, &index, &sorted);
  state.counters["index_used"] = index ? 1 : 0;
  state.counters["sorted"] = sorted ? 1 : 0;
}

void BM_Fc41BareStatement1500(benchmark::State& state) { HistoryBare(state, HistoryArgs(kBaseHistoryRows, false)); }
void BM_Fc41Request1500(benchmark::State& state) { HistoryRequest(state, HistoryArgs(kBaseHistoryRows, false)); }

void BM_Fc41HistoryBare(benchmark::State& state) {
  HistoryBare(state, HistoryArgs(state.range(0), state.range(1) != 0));
}
void BM_Fc41History(benchmark::State& state) {
  HistoryRequest(state, HistoryArgs(state.range(0), state.range(1) != 0));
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
