/*
 * Take scans the slots for an idle statement with the same text and compiles only when there is
 * none, placing the new statement in the slot FreeSlot yields. The caller ends each slot it was
 * given with Give or Drop. Takes and gives both advance one tick, which decides the idle statement
 * to evict.
 */
#include "database/StatementCache.h"

#include <cstring>

int CStatementCache::Take(sqlite3* db, const char* sql, sqlite3_stmt** stmt, int* slot, bool* reused) {
  *stmt = nullptr;
  *slot = kNoSlot;
  *reused = false;
  const size_t length = strlen(sql);
  int found = FindIdle(sql, length);
  if (found != kNoSlot) {
    Slot& s = m_slots[found];
    s.taken = true;
    s.lastUse = ++m_tick;
    *stmt = s.stmt;
    *slot = found;
    *reused = true;
    return SQLITE_OK;
  }
  // Compiled for keeping: SQLite then takes its memory from the heap rather than
  // from the connection's small lookaside pool.
  int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr);
  // Blank or comment-only text compiles to SQLITE_OK with a null statement, so the caller must
  // test *stmt too.
  if (rc != SQLITE_OK || *stmt == nullptr) {
    sqlite3_finalize(*stmt);
    *stmt = nullptr;
    return rc;
  }
  // Sought only after compiling succeeded, so a faulty text evicts nothing.
  found = FreeSlot();
  if (found == kNoSlot) return SQLITE_OK;
  Slot& s = m_slots[found];
  s.sql.assign(sql, length);
  s.stmt = *stmt;
  s.taken = true;
  s.lastUse = ++m_tick;
  *slot = found;
  return SQLITE_OK;
}

void CStatementCache::Give(int slot) {
  if (slot < 0 || slot >= kSlots || m_slots[slot].stmt == nullptr) return;
  Slot& s = m_slots[slot];
  // The result of its last step was already reported; reset only readies it.
  sqlite3_reset(s.stmt);
  // sqlite3_reset leaves bindings in place.
  sqlite3_clear_bindings(s.stmt);
  s.taken = false;
  s.lastUse = ++m_tick;
}

void CStatementCache::Drop(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  Slot& s = m_slots[slot];
  // Finalizing null does nothing, so Clear can drop free slots too.
  sqlite3_finalize(s.stmt);
  s.stmt = nullptr;
  s.taken = false;
}

void CStatementCache::Clear() {
  for (int i = 0; i < kSlots; ++i) Drop(i);
}

int CStatementCache::Count() const {
  int n = 0;
  for (const Slot& s : m_slots) n += s.stmt != nullptr;
  return n;
}

int CStatementCache::FindIdle(const char* sql, size_t length) const {
  for (int i = 0; i < kSlots; ++i) {
    const Slot& s = m_slots[i];
    // Bytes must match: "select 1" and "SELECT 1" occupy separate slots.
    if (s.stmt != nullptr && !s.taken && s.sql.size() == length && memcmp(s.sql.data(), sql, length) == 0) return i;
  }
  return kNoSlot;
}

int CStatementCache::FreeSlot() {
  int oldest = kNoSlot;
  for (int i = 0; i < kSlots; ++i) {
    const Slot& s = m_slots[i];
    if (s.stmt == nullptr) return i;
    // With idle ticks 7, 4 and 9, the slot at 4 goes.
    if (!s.taken && (oldest == kNoSlot || s.lastUse < m_slots[oldest].lastUse)) oldest = i;
  }
  if (oldest != kNoSlot) Drop(oldest);
  return oldest;
}
