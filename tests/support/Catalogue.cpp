/*
 * Writes a sensor catalogue into an SQLite file and builds, byte by byte, the frames that ask for
 * it and answer with it. Rows from Sensor() or Sensors() go to WriteCatalogue(), and the same SIDs
 * go through Sids() into the data of an expected answer. The error and count answers are both made
 * by UnitAnswer(), so the frame layout is kept in one place.
 */
#include "tests/support/Catalogue.h"

#include <sqlite3.h>

#include <stdexcept>

#include "tests/support/Frames.h"

namespace testsupport {

namespace {

void Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message belongs to SQLite, so it is copied before it is freed and the exception is
    // thrown.
    std::string what = err != nullptr ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(std::string(sql) + ": " + what);
  }
}

// One prepared statement serves all rows: each turn binds the six values in column order, steps
// and resets. The ID is left out, so SQLite assigns it.
void InsertRows(sqlite3* db, const std::vector<SmRow>& rows) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "insert into tbSM(SID, Type, Name, State, DataMode, Kind) values(?,?,?,?,?,?)", -1, &st,
                     nullptr);
  for (const SmRow& r : rows) {
    std::string name = "S" + std::to_string(r.sid);
    sqlite3_bind_int64(st, 1, r.sid);
    sqlite3_bind_int64(st, 2, r.type);
    // The name lives for one turn of the loop only, so SQLITE_TRANSIENT makes SQLite take its own
    // copy.
    sqlite3_bind_text(st, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 4, r.state);
    sqlite3_bind_int(st, 5, r.dataMode);
    sqlite3_bind_int(st, 6, r.kind);
    if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error("insert failed");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
}

}  // namespace

SmRow Sensor(long long sid, long long type) { return {sid, type, 0, 1, 1}; }

std::vector<SmRow> Sensors(const std::vector<int>& sids, int type) {
  std::vector<SmRow> rows;
  for (int s : sids) rows.push_back(Sensor(s, type));
  return rows;
}

void WriteCatalogue(const std::string& path, const std::vector<SmRow>& rows, bool withTable) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + path);
  // Gives the file real database content even without tbSM, since opening alone writes nothing.
  Exec(db, "create table if not exists tbOther(ID integer primary key, Value integer)");
  if (withTable) {
    Exec(db,
         "create table if not exists tbSM(ID integer primary key, SID integer, Type integer, Name text, "
         "State integer, DataMode integer, Kind integer)");
    // One transaction for all rows saves a commit for each of them.
    Exec(db, "begin");
    InsertRows(db, rows);
    Exec(db, "commit");
  }
  sqlite3_close(db);
}

// Empty when first is above last.
std::vector<int> Range(int first, int last) {
  std::vector<int> v;
  for (int s = first; s <= last; ++s) v.push_back(s);
  return v;
}

const std::vector<int>& Twelve() {
  static const std::vector<int> twelve = Range(101, 112);
  return twelve;
}

std::string Sids(const std::vector<int>& sids) {
  std::string out;
  for (int s : sids) out += W(s);
  return out;
}

std::string Request(int tid, int unit, int function, int address, int quantity, int protocol) {
  // The length 6 counts what follows it: unit 1, function 1, address 2, quantity 2.
  return W(tid) + W(protocol) + W(6) + static_cast<char>(unit) + static_cast<char>(function) + W(address) +
         W(quantity);
}

std::string CountRequest(int tid, int unit) { return Request(tid, unit, 3, 0x8000, 1); }

std::string UnitAnswer(int tid, int unit, int function, const std::string& data) {
  // The MBAP length also counts the unit, the function and the count byte. For 300 bytes of data
  // it is 303, while the count byte keeps only the low 8 bits, 44.
  return W(tid) + W(0) + W(static_cast<int>(data.size()) + 3) + static_cast<char>(unit) +
         static_cast<char>(function) + static_cast<char>(data.size() & 0xFF) + data;
}

// Function 3 becomes 0x83, and the word 0xFFFF stands as ordinary data behind a count byte of 2.
std::string ErrorAnswer(int tid, int unit, int function) { return UnitAnswer(tid, unit, function | 0x80, W(0xFFFF)); }

std::string CountAnswer(int tid, int count, int unit) { return UnitAnswer(tid, unit, 3, W(count)); }

}  // namespace testsupport
