#ifndef DATABASE_STATEMENTCACHE_H
#define DATABASE_STATEMENTCACHE_H

#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <string>

// The compiled statements of one connection, kept by their SQL text so that a
// text run again is not compiled again. A statement belongs either to the cache
// (idle: reset, no bindings) or to one open query (taken); a taken one is never
// handed out a second time, so two open queries of one text each have their own.
// At most kSlots statements are kept; when all are in place, the one used least
// recently gives way. Statements that could find no place (every slot taken by an
// open query) are not kept: the caller finalizes them itself.
//
// Belongs to one connection and its thread; nothing here locks. Every statement
// must be finalized (Clear) before the connection closes.
class CStatementCache {
public:
  static constexpr int kSlots = 32;
  static constexpr int kNoSlot = -1;  // a statement the cache does not keep

  CStatementCache() = default;
  ~CStatementCache() { Clear(); }
  CStatementCache(const CStatementCache&) = delete;
  CStatementCache& operator=(const CStatementCache&) = delete;

  // A statement of sql for one query: an idle kept one (*reused true) or one
  // compiled now on db. *slot is where it is kept, or kNoSlot. Returns SQLite's
  // result; on a failure *stmt is null and nothing was kept.
  int Take(sqlite3* db, const char* sql, sqlite3_stmt** stmt, int* slot, bool* reused);
  // The query of slot has ended: its statement is reset and kept idle.
  void Give(int slot);
  // The query of slot failed: its statement is finalized, not kept.
  void Drop(int slot);
  // Finalizes every statement, idle or taken (the connection is about to close).
  void Clear();
  // Statements kept, idle or taken.
  int Count() const;

private:
  struct Slot {
    std::string sql;              // the text exactly as the caller gave it
    sqlite3_stmt* stmt = nullptr;  // null: the slot is free
    bool taken = false;            // held by an open query
    unsigned long long lastUse = 0;
  };
  int FindIdle(const char* sql, size_t length) const;
  int FreeSlot();  // a free slot, or the least recently used idle one emptied; kNoSlot

  std::array<Slot, kSlots> m_slots;
  unsigned long long m_tick = 0;  // counts takes and gives; orders the slots by last use
};

#endif
