#ifndef BENCH_BAREREADER_H
#define BENCH_BAREREADER_H

// The floor of the data server benchmarks: the SQLite reads of one request and
// nothing else, made as the daemon makes them. One read-only connection opened
// once; every statement compiled at its first use and kept by its text (reset
// after each run, as the daemon's statement cache does); and each request's
// statements inside one read transaction (a kept BEGIN and COMMIT), as the
// daemon's database use reads them. What the daemon does beyond this is its own
// work: the settings file, the trace log, the framing and packing of the answer
// and its send on the socket; none of these is here.
//
// Belongs to one thread; nothing here locks. db() is nullptr when the file did not
// open, and every read then gives -1.
#include <sqlite3.h>

#include <map>
#include <string>

#include "bench/BenchUnit.h"

namespace benchunit {

class BareReader {
public:
  explicit BareReader(const std::string& path) : m_db(OpenReadOnly(path)) {}
  ~BareReader() {
    for (auto& kept : m_kept) sqlite3_finalize(kept.second);
    sqlite3_close(m_db);
  }
  BareReader(const BareReader&) = delete;
  BareReader& operator=(const BareReader&) = delete;

  sqlite3* db() const { return m_db; }

  // Function 4 for sensor 1: its row and its detail rows, every column of every
  // row read (integers, the time column as text), in one read transaction.
  long Sensor1() {
    if (!Begin()) return -1;
    long sum = 0;
    for (const char* sql : {"select * from tbAnalog where SID=1", "select * from tbAnalogCal where SID=1",
                            "select * from tbAnalogLimit where SID=1"}) {
      sqlite3_stmt* stmt = Kept(sql);
      if (stmt == nullptr) return End(-1);
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        const int columns = sqlite3_column_count(stmt);
        for (int c = 0; c < columns; ++c) sum += c == kTimeColumn ? TimeText(stmt) : sqlite3_column_int(stmt, c);
      }
      sqlite3_reset(stmt);
    }
    return End(sum);
  }

  // The history read's statement `sql`: at most `rows` rows, each its time text and
  // value fields 0 .. fields - 1, as the data server reads them for its answer, in
  // one read transaction. -1 when it does not prepare.
  long History(const std::string& sql, int rows, int fields) {
    if (!Begin()) return -1;
    sqlite3_stmt* stmt = Kept(sql);
    if (stmt == nullptr) return End(-1);
    long sum = 0;
    for (int r = 0; r < rows && sqlite3_step(stmt) == SQLITE_ROW; ++r) {
      sum += TimeText(stmt);
      for (int k = 0; k < fields; ++k) sum += sqlite3_column_int(stmt, kValueBase + k);
    }
    sqlite3_reset(stmt);
    return End(sum);
  }

private:
  static long TimeText(sqlite3_stmt* stmt) {
    return sqlite3_column_bytes(stmt, kTimeColumn) + (sqlite3_column_text(stmt, kTimeColumn) != nullptr);
  }

  // The kept statement of `sql`, compiled now at its first use; nullptr when it
  // does not compile.
  sqlite3_stmt* Kept(const std::string& sql) {
    sqlite3_stmt*& stmt = m_kept[sql];
    if (stmt == nullptr && m_db != nullptr &&
        sqlite3_prepare_v3(m_db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      stmt = nullptr;
    }
    return stmt;
  }
  bool Run(const char* sql) {
    sqlite3_stmt* stmt = Kept(sql);
    if (stmt == nullptr) return false;
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    return rc == SQLITE_DONE;
  }
  bool Begin() { return Run("BEGIN"); }
  long End(long result) { return Run("COMMIT") ? result : -1; }

  sqlite3* m_db;
  std::map<std::string, sqlite3_stmt*> m_kept;
};

}  // namespace benchunit

#endif
