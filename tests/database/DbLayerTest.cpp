// The database layer: reads of real SQLite files through IDbBase and the manager.
// Every database is a real file in a scratch directory, written by the test with
// the SQLite C API (as the unit's main service writes them); writers that lock or
// replace a file run beside the layer's own read-only connections.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "database/CppSQLite3Exception.h"
#include "database/DbManager.h"
#include "database/IDbBase.h"
#include "database/SqliteDb.h"
#include "tests/support/BoundedCall.h"
#include "tests/support/Files.h"
#include "tests/support/Programs.h"
#include "tests/support/TempDir.h"

namespace testsupport {
namespace {

constexpr int kLayer = CppSQLite3Exception::kLayerError;

// Runs `sql` (one or more statements) on a connection that may create the file.
void Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string what = err != nullptr ? err : "";
  sqlite3_free(err);
  ASSERT_EQ(rc, SQLITE_OK) << what << " in: " << sql;
}

// A writer's connection, as the main service holds one.
class Writer {
public:
  explicit Writer(const std::string& path) {
    int rc = sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    EXPECT_EQ(rc, SQLITE_OK) << path;
  }
  ~Writer() { sqlite3_close(m_db); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  void Run(const std::string& sql) { Exec(m_db, sql); }
  // The result code of sql, for statements that may be refused.
  int Try(const std::string& sql) { return sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr); }

private:
  sqlite3* m_db = nullptr;
};

void MakeDb(const std::string& path, const std::string& sql) {
  Writer w(path);
  w.Run(sql);
}

// A small real-time table: 8 header columns, an integer value, a text note.
// SID 2 has NULL in both value columns.
const char* const kAnalog =
    "CREATE TABLE tbAnalog (ID INTEGER, SID INTEGER, Type INTEGER, State INTEGER, Quality INTEGER,"
    " DateUpd TEXT, Alarm INTEGER, Flags INTEGER, Value INTEGER, Note TEXT);"
    "INSERT INTO tbAnalog VALUES (1001, 1, 1, 0, 192, '2024-06-10 12:00:01', 1, 16, 100, 'inlet');"
    "INSERT INTO tbAnalog VALUES (1002, 2, 1, 0, 192, '2024-06-10 12:00:02', 0, 16, NULL, NULL);"
    "INSERT INTO tbAnalog VALUES (1003, 3, 1, 0, 192, '2024-06-10 12:00:03', 1, 16, 300, 'tank');"
    "CREATE TABLE tbAnalogCal (ID INTEGER, SID INTEGER, Point INTEGER, Gain INTEGER);"
    "INSERT INTO tbAnalogCal VALUES (1, 1, 0, 100);"
    "INSERT INTO tbAnalogCal VALUES (2, 1, 1, 101);"
    "INSERT INTO tbAnalogCal VALUES (3, 1, 2, 102);"
    "INSERT INTO tbAnalogCal VALUES (4, 2, 0, 200);";

// One table `tbValue (SID, Value)` holding the given values for SIDs 1, 2, ...
std::string ValueDb(const std::vector<int>& values) {
  std::string sql = "CREATE TABLE tbValue (SID INTEGER, Value INTEGER);";
  for (size_t i = 0; i < values.size(); ++i) {
    sql += "INSERT INTO tbValue VALUES (" + std::to_string(i + 1) + ", " + std::to_string(values[i]) + ");";
  }
  return sql;
}

// The values of "select Value from tbValue order by SID" in one use of db.
std::vector<int> ReadValues(IDbBase& db, const char* path) {
  std::vector<int> out;
  EXPECT_TRUE(db.OpenDb(path, 0));
  int q = db.ExecQuery("select Value from tbValue order by SID", -1);
  for (; !db.Eof(q); db.NextRow(q)) out.push_back(db.GetIntField(q, 0));
  db.Finalize(q);
  db.CloseDb();
  return out;
}

// Manager indexes that no other test of this process has used (the manager lives
// as long as the process), far from the daemon's 0 and 1.
int FreshIndexes(int count) {
  static int next = 7000;
  int first = next;
  next += count;
  return first;
}

// Runs f and returns the exception it threw; fails the test when it threw none.
CppSQLite3Exception Thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const CppSQLite3Exception& e) {
    return e;
  }
  ADD_FAILURE() << "no CppSQLite3Exception";
  return CppSQLite3Exception(0, "");
}

class DbLayerTest : public ::testing::Test {
protected:
  void SetUp() override { MakeDb(m_path, kAnalog); }
  void TearDown() override { m_db.CloseDb(); }

  TempDir m_dir;
  std::string m_path = m_dir / "dbDat0.db3";
  CSqliteDb m_db{m_path};
  IDbBase& db = m_db;
};

TEST_F(DbLayerTest, ReadsRowsByPositionAndByName) {
  ASSERT_TRUE(db.OpenDb(nullptr, 0));
  int q = db.ExecQuery("select * from tbAnalog order by SID", -1);
  ASSERT_FALSE(db.Eof(q));
  EXPECT_EQ(db.FieldCount(q), 10);

  // Row 1: by position, by name in any case, an integer column read as text.
  EXPECT_EQ(db.GetIntField(q, 0), 1001);
  EXPECT_EQ(db.GetIntField(q, 1), 1);
  EXPECT_EQ(db.GetIntField(q, "SID"), 1);
  EXPECT_EQ(db.GetIntField(q, "sid"), 1);
  EXPECT_EQ(db.GetIntField(q, "qUaLiTy"), 192);
  EXPECT_STREQ(db.GetTextField(q, 5), "2024-06-10 12:00:01");
  EXPECT_STREQ(db.GetTextField(q, "dateupd"), "2024-06-10 12:00:01");
  EXPECT_STREQ(db.GetTextField(q, "NOTE"), "inlet");
  EXPECT_STREQ(db.GetTextField(q, 8), "100");
  EXPECT_EQ(db.GetIntField(q, "Value"), 100);

  // A text stays valid while the other columns of the row are read.
  const char* when = db.GetTextField(q, 5);
  const char* note = db.GetTextField(q, "Note");
  for (int c = 0; c < 10; ++c) {
    if (c == 5 || c == 9) continue;
    db.GetIntField(q, c);
    db.GetTextField(q, c);
  }
  EXPECT_STREQ(when, "2024-06-10 12:00:01");
  EXPECT_STREQ(note, "inlet");

  // Row 2: NULL reads as 0 and as "".
  db.NextRow(q);
  ASSERT_FALSE(db.Eof(q));
  EXPECT_EQ(db.GetIntField(q, "SID"), 2);
  EXPECT_EQ(db.GetIntField(q, 8), 0);
  EXPECT_STREQ(db.GetTextField(q, 8), "");
  EXPECT_STREQ(db.GetTextField(q, "Note"), "");
  EXPECT_EQ(db.GetIntField(q, "Note"), 0);

  db.NextRow(q);
  ASSERT_FALSE(db.Eof(q));
  EXPECT_EQ(db.GetIntField(q, 1), 3);
  EXPECT_STREQ(db.GetTextField(q, 9), "tank");

  // Past the last row: Eof, and it stays so.
  db.NextRow(q);
  EXPECT_TRUE(db.Eof(q));
  db.NextRow(q);
  EXPECT_TRUE(db.Eof(q));
  EXPECT_EQ(db.FieldCount(q), 10);
  EXPECT_EQ(Thrown([&] { db.GetIntField(q, 0); }).errorCode(), kLayer);
  db.Finalize(q);
  db.CloseDb();
}

TEST_F(DbLayerTest, QueryWithoutRowsIsEofAtOnce) {
  ASSERT_TRUE(db.OpenDb(nullptr, 0));
  int q = db.ExecQuery("select * from tbAnalog where SID=99", -1);
  EXPECT_TRUE(db.Eof(q));
  EXPECT_EQ(db.FieldCount(q), 10);
  db.Finalize(q);
}

TEST_F(DbLayerTest, SeveralQueriesOpenInOneUse) {
  ASSERT_TRUE(db.OpenDb(nullptr, 0));
  int master = db.ExecQuery("select SID, Value from tbAnalog order by SID", -1);
  int detail = db.ExecQuery("select * from tbAnalogCal where SID=1 order by Point", -1);
  int count = db.ExecQuery("select count(*) from tbAnalogCal", -1);
  EXPECT_NE(master, detail);
  EXPECT_NE(detail, count);
  EXPECT_NE(master, count);
  EXPECT_EQ(db.FieldCount(master), 2);
  EXPECT_EQ(db.FieldCount(detail), 4);
  EXPECT_EQ(db.GetIntField(count, 0), 4);

  // Interleaved steps: each query keeps its own position.
  std::vector<int> gains;
  std::vector<int> sids;
  while (!db.Eof(master) || !db.Eof(detail)) {
    if (!db.Eof(master)) {
      sids.push_back(db.GetIntField(master, "SID"));
      db.NextRow(master);
    }
    if (!db.Eof(detail)) {
      gains.push_back(db.GetIntField(detail, "Gain"));
      db.NextRow(detail);
    }
  }
  EXPECT_EQ(sids, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(gains, (std::vector<int>{100, 101, 102}));

  // Finalizing one leaves the others usable; the finalized handle is gone.
  db.Finalize(master);
  EXPECT_EQ(db.GetIntField(count, 0), 4);
  EXPECT_EQ(Thrown([&] { db.Eof(master); }).errorCode(), kLayer);
  db.Finalize(master);  // again: nothing to release
  db.Finalize(detail);
  db.Finalize(count);
  db.CloseDb();
}

struct ErrorCase {
  const char* name;
  std::function<void(IDbBase&, int)> op;  // gets a query on "select * from tbAnalog"
  int code;
  std::vector<const char*> inMessage;
};

TEST_F(DbLayerTest, ErrorsCarryTheirCodeAndMessage) {
  const std::vector<ErrorCase> cases = {
      {"syntax error", [](IDbBase& d, int) { d.ExecQuery("selec * from tbAnalog", -1); },
       SQLITE_ERROR, {"syntax error", "selec"}},
      {"missing table", [](IDbBase& d, int) { d.ExecQuery("select * from tbNone where SID=1", -1); },
       SQLITE_ERROR, {"no such table", "tbNone"}},
      {"missing column", [](IDbBase& d, int) { d.ExecQuery("select Speed from tbAnalog", -1); },
       SQLITE_ERROR, {"no such column", "Speed"}},
      {"error on a later row",
       [](IDbBase& d, int) {
         int q = d.ExecQuery(
             "select case when SID=2 then abs(-9223372036854775807-1) else SID end from tbAnalog order by SID", -1);
         d.NextRow(q);
       },
       SQLITE_ERROR, {"integer overflow"}},
      {"column index = count", [](IDbBase& d, int q) { d.GetIntField(q, 10); }, kLayer, {"10"}},
      {"negative column index", [](IDbBase& d, int q) { d.GetTextField(q, -1); }, kLayer, {"-1"}},
      {"unknown column name", [](IDbBase& d, int q) { d.GetIntField(q, "Speed"); }, kLayer, {"Speed"}},
      {"unknown column name as text", [](IDbBase& d, int q) { d.GetTextField(q, "Date Upd"); }, kLayer,
       {"Date Upd"}},
      {"null column name", [](IDbBase& d, int q) { d.GetIntField(q, static_cast<const char*>(nullptr)); },
       kLayer, {}},
      {"unknown query handle", [](IDbBase& d, int) { d.GetIntField(4242, 0); }, kLayer, {"4242"}},
      {"Eof of an unknown handle", [](IDbBase& d, int) { d.Eof(-7); }, kLayer, {"-7"}},
      {"NextRow of an unknown handle", [](IDbBase& d, int) { d.NextRow(12345); }, kLayer, {"12345"}},
      {"FieldCount of an unknown handle", [](IDbBase& d, int) { d.FieldCount(0); }, kLayer, {}},
      {"a null query text", [](IDbBase& d, int) { d.ExecQuery(nullptr, -1); }, kLayer, {}},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db.OpenDb(nullptr, 0));
    int q = db.ExecQuery("select * from tbAnalog order by SID", -1);
    CppSQLite3Exception e = Thrown([&] { c.op(db, q); });
    EXPECT_EQ(e.errorCode(), c.code) << e.errorMessage();
    for (const char* part : c.inMessage) EXPECT_NE(std::strstr(e.errorMessage(), part), nullptr) << e.errorMessage();
    EXPECT_GT(std::strlen(e.errorMessage()), 0u);
    // The use goes on after the error: the open query and a new one still read.
    EXPECT_EQ(db.GetIntField(q, "SID"), 1);
    int again = db.ExecQuery("select count(*) from tbAnalog", -1);
    EXPECT_EQ(db.GetIntField(again, 0), 3);
    db.CloseDb();
  }
}

TEST_F(DbLayerTest, OperationsWithoutAnOpenUseThrow) {
  // Never opened, and after CloseDb: every query operation is refused.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "never opened" : "after CloseDb");
    if (round == 1) {
      ASSERT_TRUE(db.OpenDb(nullptr, 0));
      db.ExecQuery("select * from tbAnalog", -1);
      db.CloseDb();
    }
    CppSQLite3Exception e = Thrown([&] { db.ExecQuery("select * from tbAnalog", -1); });
    EXPECT_EQ(e.errorCode(), kLayer);
    EXPECT_NE(std::strstr(e.errorMessage(), "not open"), nullptr) << e.errorMessage();
    EXPECT_EQ(Thrown([&] { db.Eof(1); }).errorCode(), kLayer);
    EXPECT_EQ(Thrown([&] { db.NextRow(1); }).errorCode(), kLayer);
    EXPECT_EQ(Thrown([&] { db.GetIntField(1, 0); }).errorCode(), kLayer);
    EXPECT_EQ(Thrown([&] { db.GetTextField(1, "SID"); }).errorCode(), kLayer);
    db.CloseDb();  // closing what is not open is harmless
  }
}

TEST_F(DbLayerTest, MissingFileIsNotOpenedNorCreated) {
  const std::string missing = m_dir / "nothere.db3";
  const std::string inMissingDir = m_dir / "nodir/dbData.db3";
  EXPECT_FALSE(db.OpenDb(missing.c_str(), 0));
  EXPECT_FALSE(db.OpenDb(inMissingDir.c_str(), 0));
  EXPECT_FALSE(FileExists(missing));
  EXPECT_FALSE(FileExists(missing + "-journal"));
  EXPECT_FALSE(FileExists(m_dir / "nodir"));
  EXPECT_EQ(Thrown([&] { db.ExecQuery("select 1", -1); }).errorCode(), kLayer);

  // A handle attached with a missing path fails the same way, and opens once the file is there.
  CSqliteDb later(missing);
  EXPECT_FALSE(later.OpenDb(nullptr, 0));
  EXPECT_FALSE(FileExists(missing));
  MakeDb(missing, ValueDb({7}));
  EXPECT_EQ(ReadValues(later, nullptr), std::vector<int>{7});

  // A failed open ends the use that was open before it.
  ASSERT_TRUE(db.OpenDb(nullptr, 0));
  db.ExecQuery("select * from tbAnalog", -1);
  EXPECT_FALSE(db.OpenDb(inMissingDir.c_str(), 0));
  EXPECT_EQ(Thrown([&] { db.ExecQuery("select 1", -1); }).errorCode(), kLayer);
}

TEST_F(DbLayerTest, FileThatIsNoDatabaseFailsItsQuery) {
  const std::string junk = m_dir / "junk.db3";
  WriteFile(junk, std::string(4096, 'x'));
  if (db.OpenDb(junk.c_str(), 0)) {
    CppSQLite3Exception e = Thrown([&] { db.ExecQuery("select * from tbSM", -1); });
    EXPECT_EQ(e.errorCode(), SQLITE_NOTADB) << e.errorMessage();
    db.CloseDb();
  }
  EXPECT_EQ(ReadFile(junk), std::string(4096, 'x'));
}

// What is not a regular file at a database's path is no database, as a missing
// file is not: a FIFO (its open would wait for a writer for ever), a link to
// /dev/zero (it would pass for an empty database), a folder. A FIFO at the
// journal's path fails the query instead of holding it. Each open runs in a child
// with a deadline.
TEST_F(DbLayerTest, PathThatIsNoRegularFileIsMissingAndNeverWaits) {
  auto openAndCount = [&] {
    return CallInChild([&] {
      if (!db.OpenDb(nullptr, 0)) return std::string("missing");
      try {
        int q = db.ExecQuery("select count(*) from tbAnalog", -1);
        return "rows " + std::to_string(db.GetIntField(q, 0));
      } catch (const CppSQLite3Exception& e) {
        return "error " + std::to_string(e.errorCode());
      }
    });
  };
  const std::string away = m_path + ".away";
  struct Case {
    const char* what;
    std::function<int(const char*)> make;
  } cases[] = {
      {"FIFO", [](const char* p) { return mkfifo(p, 0600); }},
      {"link to /dev/zero", [](const char* p) { return symlink("/dev/zero", p); }},
      {"folder", [](const char* p) { return mkdir(p, 0755); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, rename(m_path.c_str(), away.c_str()));
    ASSERT_EQ(0, c.make(m_path.c_str()));
    EXPECT_EQ("missing", openAndCount());
    ASSERT_EQ(0, remove(m_path.c_str()));
    ASSERT_EQ(0, rename(away.c_str(), m_path.c_str()));
    EXPECT_EQ("rows 3", openAndCount());
  }
  const std::string journal = m_path + "-journal";
  ASSERT_EQ(0, mkfifo(journal.c_str(), 0600));
  EXPECT_EQ("error " + std::to_string(SQLITE_READONLY), openAndCount());  // taken for a hot journal
  ASSERT_EQ(0, unlink(journal.c_str()));
  EXPECT_EQ("rows 3", openAndCount());
}

TEST_F(DbLayerTest, FileIsNeverChanged) {
  const std::string before = ReadFile(m_path);
  struct stat st0;
  ASSERT_EQ(stat(m_path.c_str(), &st0), 0);

  const char* writes[] = {
      "insert into tbAnalog (SID, Value) values (9, 9)",
      "update tbAnalog set Value=0",
      "delete from tbAnalog",
      "create table tbNew (A INTEGER)",
      "drop table tbAnalogCal",
  };
  ASSERT_TRUE(db.OpenDb(nullptr, 0));
  for (const char* sql : writes) {
    SCOPED_TRACE(sql);
    CppSQLite3Exception e = Thrown([&] { db.ExecQuery(sql, -1); });
    EXPECT_EQ(e.errorCode(), SQLITE_READONLY) << e.errorMessage();
    EXPECT_NE(std::strstr(e.errorMessage(), "readonly"), nullptr) << e.errorMessage();
  }
  int q = db.ExecQuery("select count(*) from tbAnalog where Value is not null", -1);
  EXPECT_EQ(db.GetIntField(q, 0), 2);
  db.CloseDb();

  struct stat st1;
  ASSERT_EQ(stat(m_path.c_str(), &st1), 0);
  EXPECT_EQ(ReadFile(m_path), before);
  EXPECT_EQ(st1.st_mtim.tv_sec, st0.st_mtim.tv_sec);
  EXPECT_EQ(st1.st_mtim.tv_nsec, st0.st_mtim.tv_nsec);
  EXPECT_FALSE(FileExists(m_path + "-journal"));
}

TEST_F(DbLayerTest, LockedFileFailsBusyThenReadsTheCommit) {
  Writer w(m_path);
  w.Run("PRAGMA journal_mode=DELETE; BEGIN EXCLUSIVE; UPDATE tbAnalog SET Value=999 WHERE SID=1;");

  // The read runs on its own thread so that a hang is seen, and ended by the commit.
  std::atomic<bool> released{false};
  struct Outcome {
    int code = -1;
    std::string message;
    bool beforeRelease = false;
  };
  std::promise<Outcome> promise;
  std::future<Outcome> result = promise.get_future();
  std::thread reader([&] {
    Outcome out;
    try {
      if (!db.OpenDb(nullptr, 0)) {
        out.message = "OpenDb failed";
      } else {
        int q = db.ExecQuery("select Value from tbAnalog where SID=1", -1);
        out.code = 0;
        out.message = std::string("read ") + db.GetTextField(q, 0);
      }
    } catch (const CppSQLite3Exception& e) {
      out.code = e.errorCode();
      out.message = e.errorMessage();
    }
    out.beforeRelease = !released.load();
    db.CloseDb();
    promise.set_value(out);
  });
  bool done = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  released = true;
  w.Run("COMMIT;");
  reader.join();
  Outcome out = result.get();
  EXPECT_TRUE(done) << "the read waited for the writer";
  EXPECT_TRUE(out.beforeRelease);
  EXPECT_EQ(out.code, SQLITE_BUSY) << out.message;
  EXPECT_NE(out.message.find("locked"), std::string::npos) << out.message;

  // The next use reads the committed value.
  ASSERT_TRUE(db.OpenDb(nullptr, 0));
  int q = db.ExecQuery("select Value from tbAnalog where SID=1", -1);
  EXPECT_EQ(db.GetIntField(q, 0), 999);
  db.CloseDb();
}

TEST_F(DbLayerTest, ReplacedFileIsReadAfresh) {
  const std::string path = m_dir / "dbData.db3";
  MakeDb(path, ValueDb({1, 2, 3}));
  EXPECT_EQ(ReadValues(db, path.c_str()), (std::vector<int>{1, 2, 3}));

  // Written under another name and renamed over the path (the old inode is gone).
  const std::string fresh = m_dir / "dbData.db3.new";
  MakeDb(fresh, ValueDb({10, 20}) + "CREATE TABLE tbOnlyInNew (A INTEGER); INSERT INTO tbOnlyInNew VALUES (42);");
  ASSERT_EQ(std::rename(fresh.c_str(), path.c_str()), 0);
  EXPECT_EQ(ReadValues(db, path.c_str()), (std::vector<int>{10, 20}));
  ASSERT_TRUE(db.OpenDb(path.c_str(), 0));
  int q = db.ExecQuery("select A from tbOnlyInNew", -1);
  EXPECT_EQ(db.GetIntField(q, 0), 42);
  db.CloseDb();

  // Changed in place by a writer.
  {
    Writer w(path);
    w.Run("UPDATE tbValue SET Value=Value+1; INSERT INTO tbValue VALUES (3, 31);");
  }
  EXPECT_EQ(ReadValues(db, path.c_str()), (std::vector<int>{11, 21, 31}));

  // Overwritten in place with the bytes of another database (same inode, new schema).
  const std::string other = m_dir / "other.db3";
  MakeDb(other, "CREATE TABLE tbPad (A TEXT);" + ValueDb({5, 6, 7, 8}));
  WriteFile(path, ReadFile(other));
  EXPECT_EQ(ReadValues(db, path.c_str()), (std::vector<int>{5, 6, 7, 8}));

  // Removed: the connection kept from the last use is not used for a file that is gone.
  ASSERT_EQ(0, unlink(path.c_str()));
  EXPECT_FALSE(db.OpenDb(path.c_str(), 0));
  EXPECT_FALSE(FileExists(path));
}

TEST_F(DbLayerTest, CloseDbReleasesQueriesLeftOpen) {
  // A query positioned on a row holds the file's shared lock: a writer cannot
  // take it exclusively until the query is released.
  Writer w(m_path);
  ASSERT_TRUE(db.OpenDb(nullptr, 0));
  int a = db.ExecQuery("select * from tbAnalog order by SID", -1);
  int b = db.ExecQuery("select * from tbAnalogCal", -1);
  EXPECT_EQ(Thrown([&] { db.ExecQuery("select * from tbNone", -1); }).errorCode(), SQLITE_ERROR);
  EXPECT_EQ(Thrown([&] { db.ExecQuery("select abs(-9223372036854775807-1) from tbAnalog", -1); }).errorCode(),
            SQLITE_ERROR);
  ASSERT_FALSE(db.Eof(a));
  ASSERT_FALSE(db.Eof(b));
  EXPECT_EQ(w.Try("BEGIN EXCLUSIVE"), SQLITE_BUSY);
  db.CloseDb();
  EXPECT_EQ(w.Try("BEGIN EXCLUSIVE"), SQLITE_OK);
  w.Run("UPDATE tbAnalog SET Value=777 WHERE SID=3; COMMIT;");

  // The old handles are gone; a new use works and sees the write.
  EXPECT_EQ(Thrown([&] { db.Eof(a); }).errorCode(), kLayer);
  ASSERT_TRUE(db.OpenDb(nullptr, 0));
  EXPECT_EQ(Thrown([&] { db.GetIntField(b, 0); }).errorCode(), kLayer);
  int q = db.ExecQuery("select Value from tbAnalog where SID=3", -1);
  EXPECT_EQ(db.GetIntField(q, 0), 777);
  db.CloseDb();
}

TEST_F(DbLayerTest, OpenDbWhileInUseStartsAFreshUse) {
  Writer w(m_path);
  ASSERT_TRUE(db.OpenDb(nullptr, 0));
  int a = db.ExecQuery("select * from tbAnalog", -1);
  ASSERT_FALSE(db.Eof(a));
  ASSERT_TRUE(db.OpenDb(nullptr, 0));  // the earlier use and its query end here
  EXPECT_EQ(Thrown([&] { db.Eof(a); }).errorCode(), kLayer);
  EXPECT_EQ(w.Try("BEGIN EXCLUSIVE"), SQLITE_OK);
  EXPECT_EQ(w.Try("COMMIT"), SQLITE_OK);
  int q = db.ExecQuery("select count(*) from tbAnalog", -1);
  EXPECT_EQ(db.GetIntField(q, 0), 3);
  db.CloseDb();
}

// The queries of one use read one state of the file: the shared lock is held from
// the first read to CloseDb, and given back there also after a failed query.
TEST_F(DbLayerTest, QueriesOfOneUseReadOneStateUntilCloseDb) {
  Writer w(m_path);
  ASSERT_TRUE(db.OpenDb(nullptr, 0));
  int a = db.ExecQuery("select Value from tbAnalog where SID=1", -1);
  EXPECT_EQ(db.GetIntField(a, 0), 100);
  db.Finalize(a);
  EXPECT_EQ(w.Try("BEGIN EXCLUSIVE"), SQLITE_BUSY);  // no change between the use's reads
  int b = db.ExecQuery("select count(*) from tbAnalogCal where SID=1", -1);
  EXPECT_EQ(db.GetIntField(b, 0), 3);
  EXPECT_EQ(Thrown([&] { db.ExecQuery("select * from tbNone", -1); }).errorCode(), SQLITE_ERROR);
  db.CloseDb();
  ASSERT_EQ(w.Try("BEGIN EXCLUSIVE"), SQLITE_OK);
  w.Run("UPDATE tbAnalog SET Value=101 WHERE SID=1; COMMIT;");

  // A use that failed is ended as well; the next one sees the write.
  ASSERT_TRUE(db.OpenDb(nullptr, 0));
  EXPECT_EQ(Thrown([&] { db.ExecQuery("select * from tbNone", -1); }).errorCode(), SQLITE_ERROR);
  db.CloseDb();
  ASSERT_EQ(w.Try("BEGIN EXCLUSIVE"), SQLITE_OK);
  w.Run("COMMIT;");
  ASSERT_TRUE(db.OpenDb(nullptr, 0));
  int c = db.ExecQuery("select Value from tbAnalog where SID=1", -1);
  EXPECT_EQ(db.GetIntField(c, 0), 101);
  db.CloseDb();
  EXPECT_EQ(w.Try("BEGIN EXCLUSIVE"), SQLITE_OK);
  EXPECT_EQ(w.Try("COMMIT"), SQLITE_OK);
}

TEST(DbManagerTest, RegistersHandlesByIndex) {
  TempDir dir;
  const std::string pathA = dir / "a.db3";
  const std::string pathB = dir / "b.db3";
  MakeDb(pathA, ValueDb({1}));
  MakeDb(pathB, ValueDb({2, 2}));

  CDbManager* mgr = CDbManager::GetInstance();
  ASSERT_NE(mgr, nullptr);
  EXPECT_EQ(CDbManager::GetInstance(), mgr);
  CDbManager* fromThread = nullptr;
  std::thread([&] { fromThread = CDbManager::GetInstance(); }).join();
  EXPECT_EQ(fromThread, mgr);

  const int i1 = FreshIndexes(3), i2 = i1 + 1, unused = i1 + 2;
  EXPECT_EQ(mgr->GetDb(i1, 0), nullptr);
  EXPECT_EQ(mgr->AttachDb(i1, nullptr, 0), -1);
  EXPECT_EQ(mgr->GetDb(i1, 0), nullptr);

  EXPECT_EQ(mgr->AttachDb(i1, pathA.c_str(), 0), 0);
  EXPECT_EQ(mgr->AttachDb(i2, pathB.c_str(), 0), 0);
  IDbBase* h1 = mgr->GetDb(i1, 0);
  IDbBase* h2 = mgr->GetDb(i2, 0);
  ASSERT_NE(h1, nullptr);
  ASSERT_NE(h2, nullptr);
  EXPECT_NE(h1, h2);
  EXPECT_EQ(mgr->GetDb(i1, 0), h1);
  EXPECT_EQ(mgr->GetDb(unused, 0), nullptr);
  EXPECT_EQ(ReadValues(*h1, nullptr), std::vector<int>{1});
  EXPECT_EQ(ReadValues(*h2, nullptr), (std::vector<int>{2, 2}));

  // A null path leaves the registration as it was.
  EXPECT_EQ(mgr->AttachDb(i1, nullptr, 0), -1);
  EXPECT_EQ(mgr->GetDb(i1, 0), h1);
  EXPECT_EQ(ReadValues(*h1, nullptr), std::vector<int>{1});

  // A second attach of an index moves it to the new path and keeps its handle.
  EXPECT_EQ(mgr->AttachDb(i1, pathB.c_str(), 0), 0);
  EXPECT_EQ(mgr->GetDb(i1, 0), h1);
  EXPECT_EQ(ReadValues(*h1, nullptr), (std::vector<int>{2, 2}));
  // An explicit path opens that file, and the attached path stays the default.
  EXPECT_EQ(ReadValues(*h1, pathA.c_str()), std::vector<int>{1});
  EXPECT_EQ(ReadValues(*h1, nullptr), (std::vector<int>{2, 2}));

  // The attached path may name a file that is not there yet.
  const std::string pathC = dir / "c.db3";
  EXPECT_EQ(mgr->AttachDb(i2, pathC.c_str(), 0), 0);
  EXPECT_EQ(mgr->GetDb(i2, 0), h2);
  EXPECT_FALSE(h2->OpenDb(nullptr, 0));
  EXPECT_FALSE(FileExists(pathC));
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    size_t a = item.find_first_not_of(" \"");
    size_t b = item.find_last_not_of(" \"");
    out.push_back(a == std::string::npos ? "" : item.substr(a, b - a + 1));
  }
  return out;
}

// The unit that scripts/make_unit.py builds, read back through the layer: the
// catalogue query lists what its summary says, in that order, and every listed
// sensor's row holds what the summary gives for it.
TEST(UnitFixtureTest, BuiltUnitReadsAsItsSummarySays) {
  TempDir dir;
  const std::string json = MakeUnit(dir.path(), "--port 30999 --history-rows 37 --index");
  ASSERT_FALSE(json.empty()) << "scripts/make_unit.py failed";
  std::smatch m;
  ASSERT_TRUE(std::regex_search(json, m, std::regex("\"sids\": \\[([^\\]]*)\\]"))) << json;
  const std::vector<std::string> sids = SplitList(m[1]);
  ASSERT_TRUE(std::regex_search(json, m, std::regex("\"excluded_sids\": \\[([^\\]]*)\\]")));
  const std::vector<std::string> excluded = SplitList(m[1]);
  ASSERT_FALSE(sids.empty());
  ASSERT_FALSE(excluded.empty());
  EXPECT_NE(ReadFile(dir / "Telvor.ini").find("port=30999"), std::string::npos);

  CSqliteDb rt(dir / "flash/tmp/dbDat0.db3");
  ASSERT_TRUE(rt.OpenDb(nullptr, 0));
  int q = rt.ExecQuery("select * from tbSM where State=0 and DataMode=1 and (Kind<3584 or Type>4095) order by Type,SID",
                       -1);
  std::vector<std::string> listed;
  for (; !rt.Eof(q); rt.NextRow(q)) listed.push_back(std::to_string(rt.GetIntField(q, "SID")));
  EXPECT_EQ(listed, sids);
  for (const std::string& sid : excluded) {
    EXPECT_EQ(std::find(listed.begin(), listed.end(), sid), listed.end()) << sid;
  }

  const std::regex sensor(
      "\\{\"sid\": (\\d+), \"type\": (\\d+), \"table\": (null|\"(\\w+)\"), \"name\": \"[^\"]*\", "
      "\"row\": (null|\\[([^\\]]*)\\])\\}");
  int rows = 0;
  for (auto it = std::sregex_iterator(json.begin(), json.end(), sensor); it != std::sregex_iterator(); ++it) {
    const std::smatch& s = *it;
    if (s[5] == "null") continue;
    SCOPED_TRACE("sid " + s[1].str());
    const std::vector<std::string> want = SplitList(s[6]);
    int r = rt.ExecQuery(("select * from " + s[4].str() + " where SID=" + s[1].str()).c_str(), -1);
    ASSERT_FALSE(rt.Eof(r));
    ASSERT_EQ(rt.FieldCount(r), static_cast<int>(want.size()));
    for (int c = 0; c < rt.FieldCount(r); ++c) EXPECT_EQ(rt.GetTextField(r, c), want[static_cast<size_t>(c)]) << c;
    rt.Finalize(r);
    ++rows;
  }
  EXPECT_GE(rows, 10);
  rt.CloseDb();

  CSqliteDb hist(dir / "flash/dbData.db3");
  ASSERT_TRUE(hist.OpenDb(nullptr, 0));
  int h = hist.ExecQuery("select count(*) from tbAnalog where SID=1", -1);
  EXPECT_EQ(hist.GetIntField(h, 0), 37);
  int dio = hist.ExecQuery("select * from tbDio", -1);
  EXPECT_EQ(hist.FieldCount(dio), 12);
  int idx = hist.ExecQuery("select count(*) from sqlite_master where type='index' and sql like '%SID, DateUpd%'", -1);
  EXPECT_GT(hist.GetIntField(idx, 0), 0);
  hist.CloseDb();
}

// Several workers share one handle, as the data server channels do: each runs
// whole uses (open, queries, close) over and over, on the attached file and on a
// file of its own, with failing queries among them, and must see only its own data.
TEST(DbSharedHandleTest, ThreadsUsingOneHandleGetTheirOwnResults) {
  TempDir dir;
  constexpr int kThreads = 4;
  constexpr int kRounds = 150;
  const std::string common = dir / "common.db3";
  MakeDb(common, std::string(kAnalog) + ValueDb({3, 1, 4, 1, 5}));
  std::vector<std::string> own;
  std::vector<std::vector<int>> ownValues;
  for (int t = 0; t < kThreads; ++t) {
    own.push_back(dir / ("own" + std::to_string(t) + ".db3"));
    ownValues.push_back(std::vector<int>(static_cast<size_t>(t + 2), 100 * (t + 1)));
    MakeDb(own.back(), ValueDb(ownValues.back()));
  }

  CDbManager* mgr = CDbManager::GetInstance();
  const int index = FreshIndexes(5);
  ASSERT_EQ(mgr->AttachDb(index, common.c_str(), 0), 0);
  IDbBase* shared = mgr->GetDb(index, 0);
  ASSERT_NE(shared, nullptr);

  std::mutex failLock;
  std::vector<std::string> failures;
  auto fail = [&](int t, int round, const std::string& what) {
    std::lock_guard<std::mutex> g(failLock);
    if (failures.size() < 20) failures.push_back("thread " + std::to_string(t) + " round " + std::to_string(round) + ": " + what);
  };

  auto worker = [&](int t) {
    IDbBase& db = *shared;
    for (int round = 0; round < kRounds; ++round) {
      try {
        if (round % 3 == 2) {
          // Its own file, by explicit path.
          if (!db.OpenDb(own[t].c_str(), 0)) {
            fail(t, round, "open of own file failed");
            continue;
          }
          std::vector<int> got;
          int q = db.ExecQuery("select Value from tbValue order by SID", -1);
          for (; !db.Eof(q); db.NextRow(q)) got.push_back(db.GetIntField(q, "value"));
          db.Finalize(q);
          db.CloseDb();
          if (got != ownValues[t]) fail(t, round, "own file read " + std::to_string(got.size()) + " values");
          continue;
        }
        if (!db.OpenDb(nullptr, 0)) {
          fail(t, round, "open of the attached file failed");
          continue;
        }
        // Two queries open at once, stepped in turn.
        int master = db.ExecQuery("select SID, DateUpd from tbAnalog order by SID", -1);
        int values = db.ExecQuery("select Value from tbValue order by SID", -1);
        int sum = 0;
        int sids = 0;
        std::string lastTime;
        while (!db.Eof(master) || !db.Eof(values)) {
          if (!db.Eof(master)) {
            sids += db.GetIntField(master, 0);
            lastTime = db.GetTextField(master, "DateUpd");
            db.NextRow(master);
          }
          if (!db.Eof(values)) {
            sum += db.GetIntField(values, 0);
            db.NextRow(values);
          }
        }
        if (sum != 14 || sids != 6 || lastTime != "2024-06-10 12:00:03") {
          fail(t, round, "attached file read sum " + std::to_string(sum) + ", sids " + std::to_string(sids));
        }
        db.Finalize(values);
        if (round % 5 == 0) {
          // A failing query, left open as the data server leaves it; CloseDb releases it.
          try {
            db.ExecQuery("select * from tbMissing", -1);
            fail(t, round, "query of a missing table succeeded");
          } catch (const CppSQLite3Exception& e) {
            if (e.errorCode() != SQLITE_ERROR) fail(t, round, e.errorMessage());
          }
        }
        db.CloseDb();
        if (round % 7 == 0 && db.OpenDb((dir / "missing.db3").c_str(), 0)) fail(t, round, "missing file opened");
      } catch (const CppSQLite3Exception& e) {
        fail(t, round, std::string("exception ") + std::to_string(e.errorCode()) + " " + e.errorMessage());
        db.CloseDb();
      }
    }
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  // Meanwhile the main thread registers and looks up other indexes.
  for (int i = 0; i < 200; ++i) {
    mgr->AttachDb(index + 1 + i % 4, common.c_str(), 0);
    if (mgr->GetDb(index, 0) != shared) fail(-1, i, "the shared handle changed");
  }
  for (auto& th : threads) th.join();
  for (const std::string& f : failures) ADD_FAILURE() << f;
  EXPECT_TRUE(failures.empty());
  EXPECT_FALSE(FileExists(dir / "missing.db3"));
}

}  // namespace
}  // namespace testsupport
