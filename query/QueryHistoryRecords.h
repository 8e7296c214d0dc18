#ifndef QUERY_QUERYHISTORYRECORDS_H
#define QUERY_QUERYHISTORYRECORDS_H

// The records of history answers (function 0x41), taken apart, and the columns
// and cell texts that history prints and plots them by.

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "query/QueryRun.h"
#include "query/QuerySensorFields.h"

namespace query {

struct HistoryRecord {
  int64_t when = 0;    // the record's time, seconds since 1970 UTC
  std::string fields;  // its value fields as they came, behind the time
};

struct HistoryAnswer {
  std::vector<HistoryRecord> records;  // newest first, as the server sends them
  size_t recordBytes = 0;              // time and fields of one record
  // As long as the server sends one answer (1500 records, or no room for one
  // more within 20478 bytes): older records of the window may be missing.
  bool full = false;
};

// Takes the data of history answer `d` apart into `out`; kExitOk, or
// kExitMalformed (reported) when its counts do not fit its size.
int TakeHistoryAnswer(Run& r, const std::string& d, HistoryAnswer& out);

// One value field of a record: where it lies behind the time and how long it is.
struct FieldColumn {
  int64_t field = 0;
  size_t at = 0;
  size_t bytes = 2;  // 2, or 4 for the card log's time
};

// The value fields of records of `recordBytes` bytes, from f.start on.
std::vector<FieldColumn> FieldColumns(const SensorFields& f, bool cardLog, size_t recordBytes);

// A word of a value field as history shows it: unsigned, or with --signed the
// signed 16-bit number (0xFFFF is -1).
int64_t WordValue(int word, bool signedWords);

// The cell of field `c` of record `rec`: its number, or the local time of a time.
std::string FieldCell(const HistoryRecord& rec, const FieldColumn& c, bool signedWords);

}  // namespace query

#endif
