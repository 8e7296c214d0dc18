#include "database/DbManager.h"

#include "database/SqliteDb.h"

CDbManager* CDbManager::GetInstance() {
  // Never destroyed: channel workers may still read while the process runs its
  // exit handlers.
  static CDbManager* instance = new CDbManager();
  return instance;
}

int CDbManager::AttachDb(int index, const char* path, int) {
  if (path == nullptr) return -1;
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_dbs.find(index);
  if (it == m_dbs.end()) {
    m_dbs.emplace(index, std::unique_ptr<CSqliteDb>(new CSqliteDb(path)));
  } else {
    it->second->SetPath(path);
  }
  return 0;
}

IDbBase* CDbManager::GetDb(int index, int) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_dbs.find(index);
  return it == m_dbs.end() ? nullptr : it->second.get();
}
