// history: a sensor's stored records in a time window through function 0x41, one
// line a record.

#include <vector>

#include "protocol/RegisterMap.h"
#include "query/QueryCommands.h"
#include "query/QuerySensorFields.h"
#include "query/QueryText.h"

namespace query {

namespace {

// The answer's data: the record count and the registers of one record, a word
// each, then the records; a record is its time (4 bytes) and its value fields.
constexpr size_t kHeadBytes = 4;
constexpr size_t kRecordsAt = 0;
constexpr size_t kRegistersAt = 2;
constexpr size_t kRecordTimeBytes = 4;

struct Window {
  int64_t from = 0;
  int64_t to = 0;
};

std::string ParseHistoryArgs(const std::vector<std::string>& args, SensorFields& f, Window& w) {
  std::string e = ParseSid("history", args[0], f);
  if (!e.empty()) return e;
  e = ParseTime(args[1], w.from);
  if (!e.empty()) return "history: FROM " + e;
  e = ParseTime(args[2], w.to);
  if (!e.empty()) return "history: TO " + e;
  return args.size() == 5 ? ParseFieldRange("history", args[3], args[4], f) : "";
}

// The record count and the bytes of one record, checked against the answer's size.
int CheckRecords(Run& r, const std::string& d, int& records, size_t& recordBytes) {
  const std::string size = Dec(static_cast<int64_t>(d.size()));
  if (d.size() < kHeadBytes) return r.Malformed("a history answer of " + size + " bytes");
  records = byteorder::get16(d, kRecordsAt);
  const int registers = byteorder::get16(d, kRegistersAt);
  recordBytes = 2 * static_cast<size_t>(registers);
  // Both factors are below 65536: the product fits a size_t.
  if (records > 0 && (registers < 2 || kHeadBytes + recordBytes * static_cast<size_t>(records) != d.size())) {
    return r.Malformed("a history answer of " + size + " bytes for " + Dec(records) + " records of " +
                       Dec(registers) + " registers");
  }
  if (records == 0 && d.size() != kHeadBytes) {
    return r.Malformed("a history answer with no record but " + size + " bytes");
  }
  return kExitOk;
}

// The value field columns behind the time, as the first record's layout gives
// them (all records have the same): their headers and their sizes.
std::vector<size_t> FieldColumns(const SensorFields& f, bool cardLog, size_t recordBytes,
                                 std::vector<std::string>& headers) {
  std::vector<size_t> sizes;
  size_t used = 0;
  for (int64_t j = f.start;; ++j) {
    const size_t size = FieldBytes(j, cardLog);
    if (kRecordTimeBytes + used + size > recordBytes) break;
    headers.push_back("field " + Dec(j));
    sizes.push_back(size);
    used += size;
  }
  return sizes;
}

// One row a record; `newest` and `oldest` are the first and last record's times.
void AddRecordRows(CTable& t, const std::string& d, int records, size_t recordBytes,
                   const std::vector<size_t>& sizes, int64_t& newest, int64_t& oldest) {
  for (int n = 0; n < records; ++n) {
    // CheckRecords: every record lies whole inside d.
    size_t at = kHeadBytes + recordBytes * static_cast<size_t>(n);
    const int64_t when = UnitTime(d, at);
    if (n == 0) newest = when;
    oldest = when;
    std::vector<std::string> row = {TimeText(when), Dec(when)};
    at += kRecordTimeBytes;
    for (size_t size : sizes) {
      row.push_back(size == 4 ? TimeText(UnitTime(d, at)) : Dec(byteorder::get16(d, at)));
      at += size;
    }
    t.Add(row);
  }
}

// Prints the records of answer data `d`.
void PrintRecords(Run& r, const SensorFields& f, const Window& w, const std::string& d, int records,
                  size_t recordBytes) {
  std::vector<std::string> headers = {"time", "seconds"};
  std::vector<size_t> sizes;
  if (records > 0) sizes = FieldColumns(f, r.opt.cardLog, recordBytes, headers);
  CTable t(headers);
  int64_t newest = 0, oldest = 0;
  AddRecordRows(t, d, records, recordBytes, sizes, newest, oldest);
  if (records == 0) {
    const std::string title = "sensor " + Dec(f.sid) + ": no records from " + TimeText(w.from) + " to " +
                              TimeText(w.to);
    if (r.table()) {
      printf("%s\n", title.c_str());
      return;
    }
    r.Print(t, title);
    return;
  }
  r.Print(t, "sensor " + Dec(f.sid) + ": " + Dec(records) + (records == 1 ? " record" : " records") + ", " +
                 TimeText(newest) + " back to " + TimeText(oldest));
  // The server sends at most 1500 records and 20478 bytes in one answer.
  if (records >= regmap::kHistoryRecordsMax || d.size() + recordBytes > regmap::kAnswerDataMax) {
    Complain("the answer is as long as the data server sends: older records of the window may be missing; ask "
             "again with TO before " + TimeText(oldest) + " (" + Dec(oldest) + ")");
  }
}

}  // namespace

int History(Run& r) {
  const std::vector<std::string>& args = r.opt.args;
  if (args.size() != 3 && args.size() != 5) return Usage("history needs SID FROM TO, or SID FROM TO START COUNT");
  SensorFields f;
  Window w;
  std::string e = ParseHistoryArgs(args, f, w);
  if (!e.empty()) return Usage(e);
  // ParseTime keeps both times within the unit's signed 32-bit times.
  const std::string body = Registers(f.Address(), static_cast<int>(f.count)) +
                           byteorder::str32(static_cast<uint32_t>(w.from)) +
                           byteorder::str32(static_cast<uint32_t>(w.to));
  Answer a;
  int rc = r.Ask(regmap::kFcHistory, body, a);
  if (rc != kExitOk) return rc;
  int records = 0;
  size_t recordBytes = 0;
  rc = CheckRecords(r, a.data, records, recordBytes);
  if (rc != kExitOk || r.raw()) return rc;
  PrintRecords(r, f, w, a.data, records, recordBytes);
  return kExitOk;
}

}  // namespace query
