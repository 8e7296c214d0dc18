// Cost of the data server's answers inside the process: one function 4 request and
// one 0x41 request of 1500 records through the dispatcher (settings read, database
// use, packing, the answer written to a socket), against the bare SQLite statements
// that fetch the same rows through an already open connection.
//
//   build/bin/DataServerBench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "gateway/ModbusDat0.h"
#include "tests/support/TestSupport.h"

const char* filename = "/dev/null";

namespace {

constexpr int kHistoryRecords = 1600;  // more than one answer takes: the 1500 cap applies

// A data server without its socket and worker: the catalogue and databases of a
// fixture unit, answers written to a socket pair whose other end is drained.
class BenchServer : public CModbusDat0 {
public:
  explicit BenchServer(const std::string& dir) {
    setHistDataPath(dir + "/flash/dbData.db3");
    m_ini.LoadFile((dir + "/Telvor.ini").c_str());
    setIniFileHandle(&m_ini);
    m_dbManager = CDbManager::GetInstance();
    m_dbManager->AttachDb(0, m_realtimeDbPath.c_str(), 0);
    m_dbManager->AttachDb(1, m_histDbPath.c_str(), 0);
    m_realtimeDb = m_dbManager->GetDb(0, 0);
    m_histDb = m_dbManager->GetDb(1, 0);
    LoadSMItems(kCatalogueQuery);
    socketpair(AF_UNIX, SOCK_STREAM, 0, m_pair);
    m_ctx = modbus_new_tcp("127.0.0.1", 1502);
    modbus_set_socket(m_ctx, m_pair[0]);
    m_drain = std::thread([this] {
      char buf[65536];
      while (read(m_pair[1], buf, sizeof buf) > 0) {
      }
    });
  }
  ~BenchServer() override {
    shutdown(m_pair[0], SHUT_RDWR);
    m_drain.join();
    close(m_pair[0]);
    close(m_pair[1]);
  }
  int Sensors() const { return static_cast<int>(m_sidList.size()); }
  void Ask(int function, int address, int quantity, const uint8_t* rest, int restLength) {
    _sft sft{1, function, 1};
    m_restAvail = restLength;
    OnModbusTcpMsg(sft, address, quantity, rest);
  }

private:
  TelvorIni m_ini;
  int m_pair[2] = {-1, -1};
  std::thread m_drain;
};

struct Fixture {
  testsupport::TempDir dir;
  std::unique_ptr<BenchServer> server;
  sqlite3* realtime = nullptr;
  sqlite3* history = nullptr;
  uint8_t window[8];

  Fixture() {
    setenv("TELVOR_FLASH_ROOT", (dir.path() + "/flash").c_str(), 1);
    std::string summary = testsupport::MakeUnit(dir.path(), "--history-rows " + std::to_string(kHistoryRecords));
    if (summary.empty() || chdir(dir.path().c_str()) != 0) abort();  // zqSvr.ini is read from here
    testsupport::WriteFile(dir / "zqSvr.ini", "[ModbusDat0]\nQryDelayMs=0\n");
    static std::string log = dir / "trace.log";
    filename = log.c_str();
    server.reset(new BenchServer(dir.path()));
    sqlite3_open_v2((dir / "flash/tmp/dbDat0.db3").c_str(), &realtime, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_open_v2((dir / "flash/dbData.db3").c_str(), &history, SQLITE_OPEN_READONLY, nullptr);
    // The whole history: from 1970 to 2038.
    uint32_t from = 0, to = 0x7FFFFFFF;
    for (int i = 0; i < 4; ++i) {
      window[i] = static_cast<uint8_t>(from >> (24 - 8 * i));
      window[4 + i] = static_cast<uint8_t>(to >> (24 - 8 * i));
    }
  }
};

Fixture& Unit() {
  static Fixture* f = new Fixture();
  return *f;
}

// Runs one statement to its end, reading every column of every row as the
// daemon does (integers, and the time column as text).
long RunStatement(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  long sum = 0;
  sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    int columns = sqlite3_column_count(stmt);
    for (int c = 0; c < columns; ++c) {
      if (c == 5) {
        sum += sqlite3_column_bytes(stmt, c) + (sqlite3_column_text(stmt, c) != nullptr);
      } else {
        sum += sqlite3_column_int(stmt, c);
      }
    }
  }
  sqlite3_finalize(stmt);
  return sum;
}

// Sensor 1 (tbAnalog, 6 value fields, detail rows in tbAnalogCal and tbAnalogLimit).
void BM_Fc4Request(benchmark::State& state) {
  Fixture& f = Unit();
  for (auto _ : state) f.server->Ask(4, 0x0100, 6, nullptr, 0);
}
BENCHMARK(BM_Fc4Request);

void BM_Fc4BareStatements(benchmark::State& state) {
  Fixture& f = Unit();
  for (auto _ : state) {
    long sum = RunStatement(f.realtime, "select * from tbAnalog where SID=1");
    sum += RunStatement(f.realtime, "select * from tbAnalogCal where SID=1");
    sum += RunStatement(f.realtime, "select * from tbAnalogLimit where SID=1");
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_Fc4BareStatements);

// Sensor 1's history, 6 value fields, 1500 records (the cap).
void BM_Fc41Request1500(benchmark::State& state) {
  Fixture& f = Unit();
  for (auto _ : state) f.server->Ask(0x41, 0x0100, 6, f.window, 8);
}
BENCHMARK(BM_Fc41Request1500);

void BM_Fc41BareStatement1500(benchmark::State& state) {
  Fixture& f = Unit();
  for (auto _ : state) {
    benchmark::DoNotOptimize(RunStatement(
        f.history,
        "select * from tbAnalog where SID=1 and DateUpd>='1970-01-01 01:00:00' and "
        "DateUpd<='2038-01-19 04:14:07' order by DateUpd desc limit 1500"));
  }
}
BENCHMARK(BM_Fc41BareStatement1500);

}  // namespace

BENCHMARK_MAIN();
