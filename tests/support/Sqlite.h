#ifndef TESTS_SUPPORT_SQLITE_H
#define TESTS_SUPPORT_SQLITE_H

// The main service's side of the unit's databases, as the tests play it.
#include <sqlite3.h>

#include <string>

namespace testsupport {

// Runs SQL on a database file (as a writer); false when it could not.
bool Sql(const std::string& path, const std::string& text);

// Holds a database's exclusive lock, as a writer of the main service would, until
// released: readers then fail with "database is locked".
class DbLock {
public:
  explicit DbLock(const std::string& path);
  ~DbLock();
  DbLock(const DbLock&) = delete;
  DbLock& operator=(const DbLock&) = delete;
  bool locked() const { return m_locked; }
  void Release();

private:
  sqlite3* m_db = nullptr;
  bool m_locked = false;
};

}  // namespace testsupport

#endif
