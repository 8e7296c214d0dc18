#ifndef DATABASE_DBMANAGER_H
#define DATABASE_DBMANAGER_H

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "database/IDbBase.h"

class CSqliteDb;

// The process's one register of databases: an index names a database file.
// Handles live as long as the process, so a worker may use one at any time.
class CDbManager {
public:
  static CDbManager* GetInstance();

  // Registers path under index (a later call for the same index changes its path
  // and keeps its handle). Returns 0, or -1 for a null path.
  int AttachDb(int index, const char* path, int flags);
  // The handle of index, or null when nothing is attached there.
  IDbBase* GetDb(int index, int flags);

private:
  CDbManager() = default;
  CDbManager(const CDbManager&) = delete;
  CDbManager& operator=(const CDbManager&) = delete;

  std::mutex m_lock;
  std::map<int, std::unique_ptr<CSqliteDb>> m_dbs;  // guarded by m_lock
};

#endif
