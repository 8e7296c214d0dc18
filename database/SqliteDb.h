#ifndef DATABASE_SQLITEDB_H
#define DATABASE_SQLITEDB_H

#include <sqlite3.h>
#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "database/IDbBase.h"
#include "database/StatementCache.h"

// A database file of the unit, opened read-only: the unit's main service owns and
// writes it, so nothing here ever creates or changes it. A thread's connection is
// kept between uses while the file stays the same (device, inode, size, time of
// change) and its last use had no database error; a file that was rewritten or
// replaced is opened afresh at the next use. The queries of one use (OpenDb to
// CloseDb) read in one read transaction: they see the file as it was at the first
// of them, and SQLite takes and gives back its shared lock once. Changes the main
// service makes through SQLite are seen at the next use in any case (SQLite checks
// the file's change counter at the start of every read).
//
// A kept connection keeps its compiled statements too: the read transaction's
// BEGIN and COMMIT, and the query texts run last (CStatementCache), so a text run
// again is only reset and stepped. A kept statement reads the file as it is at its
// step, and SQLite compiles it afresh by itself when the schema changed.
//
// Several data server channels share one handle from their own worker threads.
// Each thread has its own use (connection and queries): a use and its query
// handles belong to the thread that opened it, and threads never wait for each
// other here. m_lock guards only the table of uses; a use itself is touched only
// by its own thread.
class CSqliteDb : public IDbBase {
public:
  // A writer that holds the file locked makes a query fail after this long.
  static constexpr int kBusyTimeoutMs = 200;

  explicit CSqliteDb(std::string path);
  ~CSqliteDb() override;
  CSqliteDb(const CSqliteDb&) = delete;
  CSqliteDb& operator=(const CSqliteDb&) = delete;

  void SetPath(std::string path);

  bool OpenDb(const char* path, int flags) override;
  void CloseDb() override;
  int ExecQuery(const char* sql, int flags) override;
  bool Eof(int iqry) override;
  void NextRow(int iqry) override;
  void Finalize(int iqry) override;
  int FieldCount(int iqry) override;
  int GetIntField(int iqry, int column) override;
  int GetIntField(int iqry, const char* name) override;
  const char* GetTextField(int iqry, int column) override;
  const char* GetTextField(int iqry, const char* name) override;

  // The statements the calling thread's connection holds (kept, open and the read
  // transaction's), or -1 when it has none: for tests and diagnostics.
  int StatementCount();

private:
  struct Use;
  struct Query {
    Use* use = nullptr;  // the use it belongs to
    sqlite3_stmt* stmt = nullptr;
    int slot = CStatementCache::kNoSlot;  // where use->statements keeps stmt, if it does
    bool failed = false;                  // its step failed: stmt is not kept
    bool eof = true;
    int columns = 0;  // of the current row: a changed schema can change it at a step
  };
  // The file a connection was opened on, as it was then.
  struct FileId {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtimeNs = 0;
    bool operator==(const FileId& o) const {
      return path == o.path && dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs;
    }
  };
  struct Use {
    sqlite3* db = nullptr;  // kept between uses; null when none
    FileId file;            // what db was opened on
    bool open = false;      // between OpenDb and CloseDb
    bool failed = false;    // a database error since db was opened: not kept
    bool reading = false;   // in the use's read transaction
    sqlite3_stmt* begin = nullptr;   // the read transaction's, compiled at its first use on db
    sqlite3_stmt* commit = nullptr;
    CStatementCache statements;      // of db; all finalized before db closes
    int nextQuery = 1;
    std::map<int, Query> queries;
  };
  static bool IdentifyFile(const std::string& path, FileId* id);

  Use& CurrentUse();             // the calling thread's open use, or throws
  Query& FindQuery(int iqry);    // a query of the calling thread's use, or throws
  Query& LookUpQuery(int iqry);  // FindQuery without the shortcut
  void RememberQuery(Use& use, int iqry, Query& q);  // the shortcut to q, for its thread
  Query& CurrentRow(int iqry);   // as FindQuery, and it has a current row
  int ColumnIndex(Query& q, int column);
  int ColumnIndex(Query& q, const char* name);
  static int Advance(Query& q);  // one step; SQLite's result
  static void Step(Query& q);
  [[noreturn]] static void Fail(Query& q, int rc);  // q's step failed: q and its use are marked, and it throws
  // The statement of sql for q, kept or compiled now (*reused: a kept one), or throws.
  static void Compile(Use& use, const char* sql, Query* q, bool* reused);
  static void Release(Use& use, Query& q);
  static void EndQueries(Use& use);
  static void BeginReading(Use& use);
  static void CloseUse(Use& use);

  const unsigned long m_id;  // never given to another handle
  std::mutex m_lock;
  std::string m_path;                       // guarded by m_lock
  std::map<std::thread::id, Use> m_uses;    // guarded by m_lock (entries: their own thread)
};

#endif
