#include "query/QueryHistoryRecords.h"

#include "protocol/ByteOrder.h"
#include "protocol/RegisterMap.h"
#include "query/QueryText.h"

namespace query {

namespace {

// The answer's data: the record count and the registers of one record, a word
// each, then the records; a record is its time (4 bytes) and its value fields.
constexpr size_t kHeadBytes = 4;
constexpr size_t kRecordsAt = 0;
constexpr size_t kRegistersAt = 2;
constexpr size_t kRecordTimeBytes = 4;

}  // namespace

int TakeHistoryAnswer(Run& r, const std::string& d, HistoryAnswer& out) {
  out = HistoryAnswer();
  const std::string size = Dec(static_cast<int64_t>(d.size()));
  if (d.size() < kHeadBytes) return r.Malformed("a history answer of " + size + " bytes");
  const int records = byteorder::get16(d, kRecordsAt);
  const int registers = byteorder::get16(d, kRegistersAt);
  const size_t recordBytes = 2 * static_cast<size_t>(registers);
  // Both factors are below 65536: the product fits a size_t.
  if (records > 0 && (registers < 2 || kHeadBytes + recordBytes * static_cast<size_t>(records) != d.size())) {
    return r.Malformed("a history answer of " + size + " bytes for " + Dec(records) + " records of " +
                       Dec(registers) + " registers");
  }
  if (records == 0 && d.size() != kHeadBytes) {
    return r.Malformed("a history answer with no record but " + size + " bytes");
  }
  out.recordBytes = recordBytes;
  for (int n = 0; n < records; ++n) {
    // Checked above: every record lies whole inside d.
    const size_t at = kHeadBytes + recordBytes * static_cast<size_t>(n);
    HistoryRecord rec;
    rec.when = UnitTime(d, at);
    rec.fields = d.substr(at + kRecordTimeBytes, recordBytes - kRecordTimeBytes);
    out.records.push_back(rec);
  }
  // The server sends at most 1500 records and 20478 bytes in one answer.
  out.full = records > 0 && (records >= regmap::kHistoryRecordsMax || d.size() + recordBytes > regmap::kAnswerDataMax);
  return kExitOk;
}

std::vector<FieldColumn> FieldColumns(const SensorFields& f, bool cardLog, size_t recordBytes) {
  std::vector<FieldColumn> columns;
  size_t used = 0;
  for (int64_t j = f.start;; ++j) {
    const size_t size = FieldBytes(j, cardLog);
    if (kRecordTimeBytes + used + size > recordBytes) break;
    columns.push_back({j, used, size});
    used += size;
  }
  return columns;
}

int64_t WordValue(int word, bool signedWords) { return signedWords && word >= 0x8000 ? word - 0x10000 : word; }

std::string FieldCell(const HistoryRecord& rec, const FieldColumn& c, bool signedWords) {
  // FieldColumns keeps every column inside the record's fields.
  if (c.bytes == 4) return TimeText(UnitTime(rec.fields, c.at));
  return Dec(WordValue(byteorder::get16(rec.fields, c.at), signedWords));
}

}  // namespace query
