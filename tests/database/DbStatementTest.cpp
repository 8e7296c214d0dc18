// The database layer's kept statements: the compiled query texts a kept connection
// holds between uses (CStatementCache) and the read transaction's BEGIN and COMMIT.
// Every database is a real SQLite file. A writer that changes rows or the schema
// between two uses works in WAL mode and stays open, so the database file itself
// keeps its identity and the layer keeps its connection: what the layer then reads
// comes from its kept statements.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database/CppSQLite3Exception.h"
#include "database/SqliteDb.h"
#include "database/StatementCache.h"
#include "tests/support/Sqlite.h"
#include "tests/support/TempDir.h"

namespace testsupport {
namespace {

// Statements of the read transaction, on every kept connection.
constexpr int kTransaction = 2;
constexpr int kSlots = CStatementCache::kSlots;

// Rows of `tbValue (SID, Value)`: SID i + 1 holds values[i].
std::string ValueRows(const std::vector<int>& values) {
  std::string sql;
  for (size_t i = 0; i < values.size(); ++i) {
    sql += "INSERT INTO tbValue VALUES (" + std::to_string(i + 1) + ", " + std::to_string(values[i]) + ");";
  }
  return sql;
}

std::string ValueTable(const std::vector<int>& values) {
  return "CREATE TABLE tbValue (SID INTEGER, Value INTEGER);" + ValueRows(values);
}

std::string ValueOf(int sid) { return "select Value from tbValue where SID=" + std::to_string(sid); }

// The main service's writer, in WAL mode and held open (see the top).
class WalWriter {
public:
  explicit WalWriter(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &m_db), SQLITE_OK);
    Run("PRAGMA journal_mode=WAL");
  }
  ~WalWriter() { sqlite3_close(m_db); }
  WalWriter(const WalWriter&) = delete;
  WalWriter& operator=(const WalWriter&) = delete;
  void Run(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err != nullptr ? err : "") << " in: " << sql;
    sqlite3_free(err);
  }

private:
  sqlite3* m_db = nullptr;
};

class DbStatementTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(Sql(m_path, ValueTable({10, 20, 30}))); }
  void TearDown() override { m_db.CloseDb(); }

  // The WAL writer, opened before the layer's first use: its change of journal
  // mode is the one write that changes the database file itself.
  void StartWriter() { m_writer.reset(new WalWriter(m_path)); }
  void Write(const std::string& sql) {
    ASSERT_TRUE(m_writer) << "StartWriter first";
    m_writer->Run(sql);
  }

  // The first column of every row of sql, in one use; `kept` gets the statement
  // count of the connection after the use.
  std::vector<int> Read(const std::string& sql, int* kept = nullptr) {
    std::vector<int> out;
    EXPECT_TRUE(m_db.OpenDb(nullptr, 0));
    int q = m_db.ExecQuery(sql.c_str(), -1);
    for (; !m_db.Eof(q); m_db.NextRow(q)) out.push_back(m_db.GetIntField(q, 0));
    m_db.Finalize(q);
    m_db.CloseDb();
    if (kept != nullptr) *kept = m_db.StatementCount();
    return out;
  }
  // The exception of a use that runs sql.
  CppSQLite3Exception Failure(const std::string& sql) {
    EXPECT_TRUE(m_db.OpenDb(nullptr, 0));
    try {
      m_db.ExecQuery(sql.c_str(), -1);
    } catch (const CppSQLite3Exception& e) {
      m_db.CloseDb();
      return e;
    }
    ADD_FAILURE() << "no exception for " << sql;
    m_db.CloseDb();
    return CppSQLite3Exception(0, "");
  }

  TempDir m_dir;
  std::string m_path = m_dir / "dbDat0.db3";
  CSqliteDb m_db{m_path};  // before any other SQLite call of the process
  std::unique_ptr<WalWriter> m_writer;
};

TEST_F(DbStatementTest, KeptStatementsReadRowsWrittenBetweenUses) {
  StartWriter();
  EXPECT_TRUE(m_db.OpenDb(nullptr, 0));
  m_db.CloseDb();
  EXPECT_EQ(m_db.StatementCount(), kTransaction);  // BEGIN and COMMIT, kept
  int kept = 0;
  const std::string all = "select Value from tbValue order by SID";
  EXPECT_EQ(Read(all), (std::vector<int>{10, 20, 30}));
  EXPECT_EQ(Read(ValueOf(2), &kept), (std::vector<int>{20}));
  EXPECT_EQ(kept, kTransaction + 2);

  Write("UPDATE tbValue SET Value=Value+1; INSERT INTO tbValue VALUES (4, 41); DELETE FROM tbValue WHERE SID=1");
  EXPECT_EQ(Read(all, &kept), (std::vector<int>{21, 31, 41}));
  EXPECT_EQ(kept, kTransaction + 2) << "the same connection, its statements run again";
  EXPECT_EQ(Read(ValueOf(2), &kept), (std::vector<int>{21}));
  EXPECT_EQ(kept, kTransaction + 2);
  // Memory statistics are off: SQLite counts none of its allocations.
  EXPECT_EQ(sqlite3_memory_used(), 0);
}

TEST_F(DbStatementTest, KeptStatementsFollowSchemaChanges) {
  StartWriter();
  const std::string star = "select * from tbValue where SID=2";
  EXPECT_EQ(Read(star), (std::vector<int>{2}));

  // A column added: the kept `select *` reads it.
  Write("ALTER TABLE tbValue ADD COLUMN Extra INTEGER DEFAULT 7");
  ASSERT_TRUE(m_db.OpenDb(nullptr, 0));
  int q = m_db.ExecQuery(star.c_str(), -1);
  EXPECT_EQ(m_db.FieldCount(q), 3);
  EXPECT_EQ(m_db.GetIntField(q, "Extra"), 7);
  m_db.CloseDb();

  // The table dropped and made again with other columns in another order.
  Write("DROP TABLE tbValue; CREATE TABLE tbValue (Note TEXT, SID INTEGER, Value INTEGER);"
                "INSERT INTO tbValue VALUES ('two', 2, 222)");
  ASSERT_TRUE(m_db.OpenDb(nullptr, 0));
  q = m_db.ExecQuery(star.c_str(), -1);
  EXPECT_EQ(m_db.FieldCount(q), 3);
  EXPECT_STREQ(m_db.GetTextField(q, 0), "two");
  EXPECT_EQ(m_db.GetIntField(q, "Value"), 222);
  m_db.CloseDb();
  EXPECT_EQ(Read(ValueOf(2)), (std::vector<int>{222}));

  // The table gone: the query fails as on a connection that never ran it.
  Write("DROP TABLE tbValue");
  CppSQLite3Exception kept = Failure(star);
  CSqliteDb fresh(m_path);
  ASSERT_TRUE(fresh.OpenDb(nullptr, 0));
  try {
    fresh.ExecQuery(star.c_str(), -1);
    ADD_FAILURE() << "no exception on a fresh connection";
  } catch (const CppSQLite3Exception& e) {
    EXPECT_EQ(kept.errorCode(), e.errorCode());
    EXPECT_STREQ(kept.errorMessage(), e.errorMessage());
    EXPECT_STREQ(kept.errorMessage(), "query failed: no such table: tbValue");
  }
  fresh.CloseDb();

  Write(ValueTable({5, 6}));
  EXPECT_EQ(Read(star), (std::vector<int>{2}));
  EXPECT_EQ(Read(ValueOf(2)), (std::vector<int>{6}));
}

TEST_F(DbStatementTest, ReplacedFileStartsWithoutKeptStatements) {
  int kept = 0;
  Read(ValueOf(1));
  EXPECT_EQ(Read(ValueOf(2), &kept), (std::vector<int>{20}));
  EXPECT_EQ(kept, kTransaction + 2);
  // Another database renamed over the path: a new inode, a new connection; the old
  // one closed with every statement it kept (a leak would show under ASan).
  const std::string fresh = m_dir / "dbDat0.db3.new";
  ASSERT_TRUE(Sql(fresh, ValueTable({7, 8, 9})));
  ASSERT_EQ(std::rename(fresh.c_str(), m_path.c_str()), 0);
  EXPECT_EQ(Read(ValueOf(2), &kept), (std::vector<int>{8}));
  EXPECT_EQ(kept, kTransaction + 1);
}

TEST_F(DbStatementTest, OpenQueriesOfOneTextEachHaveTheirOwnStatement) {
  const std::string all = "select Value from tbValue order by SID";
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(m_db.OpenDb(nullptr, 0));
    int a = m_db.ExecQuery(all.c_str(), -1);
    m_db.NextRow(a);
    int b = m_db.ExecQuery(all.c_str(), -1);
    int c = m_db.ExecQuery(all.c_str(), -1);  // left open: CloseDb gives it back
    EXPECT_EQ(m_db.GetIntField(a, 0), 20);
    EXPECT_EQ(m_db.GetIntField(b, 0), 10);
    m_db.NextRow(b);
    m_db.NextRow(a);
    EXPECT_EQ(m_db.GetIntField(a, 0), 30);
    EXPECT_EQ(m_db.GetIntField(b, 0), 20);
    EXPECT_EQ(m_db.GetIntField(c, 0), 10);
    m_db.Finalize(a);
    int d = m_db.ExecQuery(all.c_str(), -1);  // a's statement, from its first row again
    EXPECT_EQ(m_db.GetIntField(d, 0), 10);
    EXPECT_EQ(m_db.GetIntField(b, 0), 20);
    m_db.Finalize(b);
    m_db.Finalize(d);
    m_db.CloseDb();
    EXPECT_EQ(m_db.StatementCount(), kTransaction + 3) << "round " << round;
  }
}

TEST_F(DbStatementTest, FailedStatementIsNotKept) {
  StartWriter();
  const std::string absolute = "select abs(Value) from tbValue where SID=1";
  int kept = 0;
  EXPECT_EQ(Read(absolute), (std::vector<int>{10}));
  EXPECT_EQ(Read(ValueOf(3), &kept), (std::vector<int>{30}));
  EXPECT_EQ(kept, kTransaction + 2);

  // The kept statement's step fails (no 64-bit absolute value of the least integer).
  Write("UPDATE tbValue SET Value=-9223372036854775807-1 WHERE SID=1");
  CppSQLite3Exception e = Failure(absolute);
  EXPECT_EQ(e.errorCode(), SQLITE_ERROR);
  EXPECT_STREQ(e.errorMessage(), "step failed: integer overflow");
  EXPECT_EQ(m_db.StatementCount(), kTransaction + 1) << "the failed one finalized, the other kept";
  EXPECT_EQ(Failure("select * from tbNone").errorCode(), SQLITE_ERROR);

  // Good queries after them, in the same use as a failed one and in later uses.
  Write("UPDATE tbValue SET Value=-11 WHERE SID=1");
  ASSERT_TRUE(m_db.OpenDb(nullptr, 0));
  EXPECT_THROW(m_db.ExecQuery("select nothing from tbValue", -1), CppSQLite3Exception);
  int q = m_db.ExecQuery(absolute.c_str(), -1);
  EXPECT_EQ(m_db.GetIntField(q, 0), 11);
  m_db.CloseDb();
  EXPECT_EQ(Read(absolute), (std::vector<int>{11}));
  EXPECT_EQ(Read(ValueOf(3), &kept), (std::vector<int>{30}));
  EXPECT_EQ(kept, kTransaction + 2);
}

TEST_F(DbStatementTest, ManyTextsKeepABoundedNumber) {
  StartWriter();
  std::vector<int> values;
  for (int i = 0; i < 3 * kSlots; ++i) values.push_back(1000 + i);
  Write("DELETE FROM tbValue;" + ValueRows(values));
  for (int sid = 1; sid <= 3 * kSlots; ++sid) {
    int kept = 0;
    ASSERT_EQ(Read(ValueOf(sid), &kept), (std::vector<int>{999 + sid})) << sid;
    EXPECT_EQ(kept, kTransaction + std::min(sid, kSlots)) << sid;
  }
  // More open at once than can be kept: the ones beyond are finalized at their end.
  ASSERT_TRUE(m_db.OpenDb(nullptr, 0));
  std::vector<int> open;
  for (int sid = 1; sid <= kSlots + 5; ++sid) open.push_back(m_db.ExecQuery(ValueOf(sid).c_str(), -1));
  EXPECT_EQ(m_db.StatementCount(), kTransaction + kSlots + 5);
  for (size_t i = 0; i < open.size(); ++i) EXPECT_EQ(m_db.GetIntField(open[i], 0), 1000 + static_cast<int>(i));
  m_db.CloseDb();
  EXPECT_EQ(m_db.StatementCount(), kTransaction + kSlots);
}

// Threads sharing one handle each keep their own statements on their own
// connection, read their own results and stay within the bound.
TEST_F(DbStatementTest, ThreadsKeepStatementsOfTheirOwn) {
  constexpr int kThreads = 4;
  std::vector<std::string> failures(kThreads);
  auto worker = [&](int t) {
    for (int round = 0; round < 60 && failures[t].empty(); ++round) {
      const int sid = 1 + (round + t) % 3;
      const std::string text = round % 4 == 3 ? ValueOf(sid) + " and " + std::to_string(round) + "=" +
                                                    std::to_string(round)
                                              : ValueOf(sid);
      if (!m_db.OpenDb(nullptr, 0)) {
        failures[t] = "open failed";
        break;
      }
      try {
        int a = m_db.ExecQuery(text.c_str(), -1);
        int b = m_db.ExecQuery(text.c_str(), -1);
        if (m_db.GetIntField(a, 0) != 10 * sid || m_db.GetIntField(b, 0) != 10 * sid) failures[t] = "wrong value";
        m_db.Finalize(a);
        m_db.Finalize(b);
      } catch (const CppSQLite3Exception& e) {
        failures[t] = e.errorMessage();
      }
      m_db.CloseDb();
      const int kept = m_db.StatementCount();
      if (kept < kTransaction + 2 || kept > kTransaction + kSlots) failures[t] = "kept " + std::to_string(kept);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_EQ(m_db.StatementCount(), -1) << "the main thread has no connection of its own";
}

// The cache itself, on a connection of its own: which statement gives way when
// every slot is in place, and what a statement given back is reset to.
TEST(StatementCacheTest, LeastRecentlyUsedGivesWayAndTakenOnesStay) {
  TempDir dir;
  const std::string path = dir / "cache.db3";
  ASSERT_TRUE(Sql(path, ValueTable({1})));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  CStatementCache cache;
  sqlite3_stmt* stmt = nullptr;
  int slot = 0;
  bool reused = false;
  auto take = [&](const std::string& sql) {
    EXPECT_EQ(cache.Take(db, sql.c_str(), &stmt, &slot, &reused), SQLITE_OK) << sql;
    return reused;
  };
  auto text = [](int i) { return "select " + std::to_string(i); };
  for (int i = 0; i < kSlots; ++i) {
    EXPECT_FALSE(take(text(i)));
    cache.Give(slot);
  }
  EXPECT_TRUE(take(text(0)));  // text 0 used last now; text 1 is the oldest
  cache.Give(slot);
  EXPECT_FALSE(take(text(kSlots)));
  cache.Give(slot);
  EXPECT_EQ(cache.Count(), kSlots);
  EXPECT_TRUE(take(text(0)));
  cache.Give(slot);
  EXPECT_FALSE(take(text(1)));
  cache.Give(slot);

  // A statement given back starts from its first row and has no bindings.
  EXPECT_FALSE(take("select ?1 union all select 2"));
  ASSERT_EQ(sqlite3_bind_int(stmt, 1, 5), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 5);
  cache.Give(slot);
  EXPECT_TRUE(take("select ?1 union all select 2"));
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_type(stmt, 0), SQLITE_NULL);

  // Every slot taken: a further statement is compiled but not kept.
  const int heldBefore = 1;
  for (int i = heldBefore; i < kSlots; ++i) take(text(100 + i));
  EXPECT_EQ(cache.Count(), kSlots);
  EXPECT_FALSE(take(text(0)));
  EXPECT_EQ(slot, CStatementCache::kNoSlot);
  ASSERT_NE(stmt, nullptr);
  sqlite3_finalize(stmt);
  EXPECT_NE(cache.Take(db, "select * from tbNone", &stmt, &slot, &reused), SQLITE_OK);
  EXPECT_EQ(stmt, nullptr);
  cache.Clear();
  EXPECT_EQ(sqlite3_next_stmt(db, nullptr), nullptr);
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

}  // namespace
}  // namespace testsupport
