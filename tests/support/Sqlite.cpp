/*
 * Opens SQLite files for the tests, to run a text of SQL once or to keep an exclusive transaction
 * open.
 */
#include "tests/support/Sqlite.h"

namespace testsupport {

bool Sql(const std::string& path, const std::string& text) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  // sqlite3_open can leave a handle even when it fails, so the close runs in both cases.
  sqlite3_close(db);
  return ok;
}

DbLock::DbLock(const std::string& path) {
  sqlite3_open(path.c_str(), &m_db);
  m_locked = sqlite3_exec(m_db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
}

DbLock::~DbLock() {
  Release();
  sqlite3_close(m_db);
}

void DbLock::Release() {
  if (m_locked) sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
  m_locked = false;
}

}  // namespace testsupport
