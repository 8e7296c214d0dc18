#include "database/SqliteDb.h"

#include <strings.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "database/CppSQLite3Exception.h"
#include "zqPub/RegularFile.h"

namespace {

[[noreturn]] void throw_layer(const std::string& what) {
  throw CppSQLite3Exception(CppSQLite3Exception::kLayerError, what);
}

[[noreturn]] void throw_sqlite(sqlite3* db, int code, const char* what) {
  std::string message = what;
  message += ": ";
  message += db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  throw CppSQLite3Exception(code, message);
}

// The last use a thread opened and the query it used last, so that the row-by-row
// calls of a query (one per field) find it without the lock or a look-up. A use
// stays where it is in the table until its own thread erases it (a failed open) or
// the handle goes, and a query until its own thread ends it; handles are told apart
// by a number never given twice, so a new handle at a freed one's address is never
// taken for it.
std::atomic<unsigned long> s_nextHandleId{1};
struct LastUse {
  unsigned long handle = 0;
  void* use = nullptr;
  int queryId = 0;
  void* query = nullptr;  // a query of use, null when none
};
thread_local LastUse t_last;

// The open of SQLite's unix files: only a regular file, and never a wait. A FIFO at
// a database's path (or its journal's) would hold the opening thread for ever in
// open, a device such as /dev/zero would pass for an empty database. Put in place
// of the system call itself, so the file checked is the file SQLite reads, also
// when the path is swapped between the check of OpenDb and the open.
int open_regular_only(const char* path, int flags, int mode) {
  return open_regular(path, flags, static_cast<mode_t>(mode));
}

// SQLite's memory statistics cost a process-wide lock at every allocation and are
// read by nobody here. They can be turned off only before SQLite first starts, so
// this runs before the layer's first connection (every handle is made first).
// SQLite seeds its random numbers from /dev/urandom once, at their first use: that
// is done before the open is replaced, which refuses a device.
void configure_sqlite_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);  // refused when SQLite already runs
    sqlite3_initialize();
    unsigned char seed = 0;
    sqlite3_randomness(sizeof seed, &seed);
    sqlite3_vfs* unix_vfs = sqlite3_vfs_find(nullptr);
    if (unix_vfs != nullptr && unix_vfs->iVersion >= 3 && unix_vfs->xSetSystemCall != nullptr)
      unix_vfs->xSetSystemCall(unix_vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(open_regular_only));
  });
}

// Runs one of the read transaction's statements, compiling it at its first use on
// db. SQLITE_OK, or SQLite's result.
int run_kept(sqlite3* db, sqlite3_stmt** stmt, const char* sql) {
  if (*stmt == nullptr) {
    int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(*stmt);
      *stmt = nullptr;
      return rc;
    }
  }
  int rc = sqlite3_step(*stmt);
  sqlite3_reset(*stmt);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace

CSqliteDb::CSqliteDb(std::string path) : m_id(s_nextHandleId++), m_path(std::move(path)) { configure_sqlite_once(); }

CSqliteDb::~CSqliteDb() {
  for (auto& entry : m_uses) CloseUse(entry.second);
}

void CSqliteDb::SetPath(std::string path) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_path = std::move(path);
}

// A statement the query took from the connection's cache goes back to it, unless
// its step failed.
void CSqliteDb::Release(Use& use, Query& q) {
  if (q.slot == CStatementCache::kNoSlot) {
    sqlite3_finalize(q.stmt);
  } else if (q.failed) {
    use.statements.Drop(q.slot);
  } else {
    use.statements.Give(q.slot);
  }
  q.stmt = nullptr;
  q.slot = CStatementCache::kNoSlot;
}

void CSqliteDb::EndQueries(Use& use) {
  for (auto& q : use.queries) Release(use, q.second);
  use.queries.clear();
  if (t_last.use == &use) t_last.query = nullptr;
  use.open = false;
  if (use.reading) {
    use.reading = false;
    // Ends the read and gives the shared lock back; a connection that cannot is
    // not kept (closing it gives the lock back).
    if (run_kept(use.db, &use.commit, "COMMIT") != SQLITE_OK) use.failed = true;
  }
}

// The use's queries read in one transaction; without it (it could not begin) each
// query reads on its own, as SQLite does by itself.
void CSqliteDb::BeginReading(Use& use) {
  use.reading = run_kept(use.db, &use.begin, "BEGIN") == SQLITE_OK;
}

void CSqliteDb::CloseUse(Use& use) {
  EndQueries(use);
  // Every statement goes before the connection: SQLite closes none that has one.
  use.statements.Clear();
  sqlite3_finalize(use.begin);
  sqlite3_finalize(use.commit);
  use.begin = use.commit = nullptr;
  if (use.db != nullptr) sqlite3_close(use.db);
  use.db = nullptr;
  use.failed = false;
}

bool CSqliteDb::IdentifyFile(const std::string& path, FileId* id) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;  // no database there
  id->path = path;
  id->dev = st.st_dev;
  id->ino = st.st_ino;
  id->size = st.st_size;
  id->mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return true;
}

bool CSqliteDb::OpenDb(const char* path, int) {
  std::string file;
  Use* use;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    file = path != nullptr ? path : m_path;
    use = &m_uses[std::this_thread::get_id()];
  }
  EndQueries(*use);  // a use left open is ended: every use starts without queries
  FileId now;
  const bool present = IdentifyFile(file, &now);
  t_last.handle = m_id;
  t_last.use = use;
  t_last.query = nullptr;
  if (present && use->db != nullptr && !use->failed && use->file == now) {
    use->open = true;
    BeginReading(*use);
    return true;
  }
  CloseUse(*use);
  // Read-only and never created: the file belongs to the main service.
  sqlite3* db = nullptr;
  int rc = present ? sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr)
                   : SQLITE_CANTOPEN;
  if (rc != SQLITE_OK) {
    sqlite3_close(db);
    t_last.use = nullptr;
    std::lock_guard<std::mutex> guard(m_lock);
    m_uses.erase(std::this_thread::get_id());
    return false;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  use->db = db;
  use->file = now;
  use->open = true;
  BeginReading(*use);
  return true;
}

void CSqliteDb::CloseDb() {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_uses.find(std::this_thread::get_id());
  if (it == m_uses.end()) return;
  // The queries end (and with them the read); the connection is kept for the next use.
  EndQueries(it->second);
}

CSqliteDb::Use& CSqliteDb::CurrentUse() {
  const LastUse& last = t_last;
  if (last.handle == m_id && last.use != nullptr) {
    Use& use = *static_cast<Use*>(last.use);
    if (use.db != nullptr && use.open) return use;
  }
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_uses.find(std::this_thread::get_id());
  if (it == m_uses.end() || it->second.db == nullptr || !it->second.open) throw_layer("database not open");
  return it->second;
}

CSqliteDb::Query& CSqliteDb::FindQuery(int iqry) {
  const LastUse& last = t_last;
  if (last.handle == m_id && last.query != nullptr && last.queryId == iqry) return *static_cast<Query*>(last.query);
  return LookUpQuery(iqry);
}

CSqliteDb::Query& CSqliteDb::LookUpQuery(int iqry) {
  Use& use = CurrentUse();
  auto it = use.queries.find(iqry);
  if (it == use.queries.end()) throw_layer("invalid query handle " + std::to_string(iqry));
  RememberQuery(use, iqry, it->second);
  return it->second;
}

void CSqliteDb::RememberQuery(Use& use, int iqry, Query& q) {
  if (t_last.handle != m_id || t_last.use != &use) return;
  t_last.queryId = iqry;
  t_last.query = &q;
}

CSqliteDb::Query& CSqliteDb::CurrentRow(int iqry) {
  Query& q = FindQuery(iqry);
  if (q.eof) throw_layer("no current row");
  return q;
}

int CSqliteDb::Advance(Query& q) {
  int rc = sqlite3_step(q.stmt);
  q.columns = sqlite3_column_count(q.stmt);
  q.eof = rc != SQLITE_ROW;
  return rc;
}

void CSqliteDb::Step(Query& q) {
  int rc = Advance(q);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail(q, rc);
}

void CSqliteDb::Fail(Query& q, int rc) {
  q.failed = true;
  q.use->failed = true;
  throw_sqlite(q.use->db, rc, "step failed");
}

void CSqliteDb::Compile(Use& use, const char* sql, Query* q, bool* reused) {
  int rc = use.statements.Take(use.db, sql, &q->stmt, &q->slot, reused);
  if (rc != SQLITE_OK) {
    use.failed = true;
    throw_sqlite(use.db, rc, "query failed");
  }
  if (q->stmt == nullptr) throw_layer("empty query");
}

int CSqliteDb::ExecQuery(const char* sql, int) {
  Use& use = CurrentUse();
  if (sql == nullptr) throw_layer("no query text");
  Query fresh;
  bool reused = false;
  Compile(use, sql, &fresh, &reused);
  const int iqry = use.nextQuery++;
  Query& q = use.queries[iqry];
  q = fresh;
  q.use = &use;
  RememberQuery(use, iqry, q);
  // A kept statement whose first step fails with an error of its text (its table
  // gone, a column no longer there) is compiled afresh, so that the query fails or
  // runs exactly as one never run before. Each round drops a kept statement.
  int rc = Advance(q);
  while (reused && (rc == SQLITE_ERROR || rc == SQLITE_SCHEMA)) {
    use.statements.Drop(q.slot);
    q.stmt = nullptr;
    q.slot = CStatementCache::kNoSlot;
    Compile(use, sql, &q, &reused);
    rc = Advance(q);
  }
  // On a failure the query stays listed; CloseDb releases it.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail(q, rc);
  return iqry;
}

bool CSqliteDb::Eof(int iqry) { return FindQuery(iqry).eof; }

void CSqliteDb::NextRow(int iqry) {
  Query& q = FindQuery(iqry);
  if (q.eof) return;
  Step(q);
}

void CSqliteDb::Finalize(int iqry) {
  Use& use = CurrentUse();
  auto it = use.queries.find(iqry);
  if (it == use.queries.end()) return;
  Release(use, it->second);
  if (t_last.query == &it->second) t_last.query = nullptr;
  use.queries.erase(it);
}

int CSqliteDb::FieldCount(int iqry) { return FindQuery(iqry).columns; }

int CSqliteDb::ColumnIndex(Query& q, int column) {
  if (column < 0 || column >= q.columns) {
    throw_layer("invalid field index requested: " + std::to_string(column));
  }
  return column;
}

int CSqliteDb::ColumnIndex(Query& q, const char* name) {
  for (int i = 0; name != nullptr && i < q.columns; ++i) {
    const char* col = sqlite3_column_name(q.stmt, i);
    // SQL names compare without regard to case.
    if (col != nullptr && strcasecmp(col, name) == 0) return i;
  }
  throw_layer(std::string("invalid field name requested: ") + (name != nullptr ? name : "(null)"));
}

int CSqliteDb::GetIntField(int iqry, int column) {
  Query& q = CurrentRow(iqry);
  return sqlite3_column_int(q.stmt, ColumnIndex(q, column));
}

int CSqliteDb::GetIntField(int iqry, const char* name) {
  Query& q = CurrentRow(iqry);
  return sqlite3_column_int(q.stmt, ColumnIndex(q, name));
}

const char* CSqliteDb::GetTextField(int iqry, int column) {
  Query& q = CurrentRow(iqry);
  const unsigned char* text = sqlite3_column_text(q.stmt, ColumnIndex(q, column));
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

const char* CSqliteDb::GetTextField(int iqry, const char* name) {
  Query& q = CurrentRow(iqry);
  const unsigned char* text = sqlite3_column_text(q.stmt, ColumnIndex(q, name));
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

int CSqliteDb::StatementCount() {
  sqlite3* db = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_uses.find(std::this_thread::get_id());
    if (it != m_uses.end()) db = it->second.db;
  }
  if (db == nullptr) return -1;
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s)) ++n;
  return n;
}
