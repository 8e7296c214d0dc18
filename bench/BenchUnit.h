#ifndef BENCH_BENCHUNIT_H
#define BENCH_BENCHUNIT_H

// What the data server benchmarks share: the fixture units of scripts/make_unit.py
// (built once and kept in a cache folder, or built for the run), the plan and the
// text of the history statement; the bare reads themselves are bench/BareReader.h.
//
// With TELVOR_BENCH_FIXTURES=DIR the units are kept in DIR (one folder per set of
// arguments) and built only when missing or when make_unit.py changed; without it
// each is built in a scratch folder under /tmp, removed when the program ends.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tests/support/Files.h"
#include "tests/support/Programs.h"
#include "tests/support/TempDir.h"

namespace benchunit {

constexpr int kBaseHistoryRows = 1600;  // more than one answer takes: the 1500 cap applies
constexpr int kAnswerRecords = 1500;
// Value fields 0..3 of tbAnalog: records of 4 + 4 * 2 = 12 bytes, so 1500 of them
// (18004 bytes) fit the answer and the record cap, not the byte bound, ends it.
constexpr int kHistoryFields = 4;
constexpr int kValueBase = 8;  // first value column of tbAnalog
constexpr int kTimeColumn = 5;

inline std::string HistoryArgs(long rows, bool index) {
  return "--history-rows " + std::to_string(rows) + (index ? " --index" : "");
}

// The folder of the fixture unit made with `args`: the cached one, or one built in
// *scratch. Stops the program when make_unit.py fails (`who` names it).
inline std::string UnitDir(const std::string& args, const char* who,
                           std::unique_ptr<testsupport::TempDir>* scratch) {
  auto fail = [who](const std::string& why) {
    fprintf(stderr, "%s: %s\n", who, why.c_str());
    exit(1);
  };
  const char* cache = getenv("TELVOR_BENCH_FIXTURES");
  if (cache == nullptr || *cache == '\0') {
    scratch->reset(new testsupport::TempDir());
    if (testsupport::MakeUnit((*scratch)->path(), args).empty()) fail("make_unit.py " + args + " failed");
    return (*scratch)->path();
  }
  // The folder name says the arguments; a stamp file says what built it.
  std::string key;
  for (char c : args) key += isalnum(static_cast<unsigned char>(c)) ? c : '_';
  const std::string dir = std::string(cache) + "/unit" + key;
  const std::string script = testsupport::SourceDir() + "/scripts/make_unit.py";
  struct stat st;
  std::string stamp = args + "\n";
  if (stat(script.c_str(), &st) == 0) {
    stamp += std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "\n";
  }
  if (testsupport::FileExists(dir + "/stamp") && testsupport::ReadFile(dir + "/stamp") == stamp) return dir;
  testsupport::RunCommand("mkdir -p '" + std::string(cache) + "' && rm -rf '" + dir + "' '" + dir + ".new'");
  fprintf(stderr, "%s: building the fixture unit %s (%s)\n", who, dir.c_str(), args.c_str());
  if (testsupport::MakeUnit(dir + ".new", args).empty()) fail("make_unit.py " + args + " failed");
  testsupport::WriteFile(dir + ".new/stamp", stamp);
  if (rename((dir + ".new").c_str(), dir.c_str()) != 0) fail("cannot move the fixture into " + dir);
  return dir;
}

// What SQLite's plan for the statement says: whether an index serves it, and
// whether the rows are sorted after they are found (a temporary B-tree).
inline void PlanOf(sqlite3* db, const std::string& sql, bool* index, bool* sorted) {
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

// The last history query a data server wrote to the trace log at `logPath`.
inline std::string LastHistoryQuery(const std::string& logPath) {
  const std::string log = testsupport::ReadFile(logPath);
  const std::string mark = "[CModbusDat0::GetHistDataWithSID]sql=";
  size_t at = log.rfind(mark);
  if (at == std::string::npos) return "";
  at += mark.size();
  size_t end = log.find('\n', at);
  return log.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// A read-only connection to a database file (nullptr when it does not open); the
// caller closes it.
inline sqlite3* OpenReadOnly(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) return db;
  sqlite3_close(db);
  return nullptr;
}

}  // namespace benchunit

#endif
