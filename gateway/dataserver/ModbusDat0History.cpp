// The data server's history read (function 0x41): a sensor's records in a time
// window, newest first, in steps: the window, the query text, the record loop and
// the answer's count words.
#include "gateway/dataserver/ModbusDat0.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "database/CppSQLite3Exception.h"
#include "gateway/dataserver/SensorRead.h"
#include "protocol/ByteOrder.h"
#include "zqPub/zqLog.h"

using sensorread::AnswerWriter;
using sensorread::error_answer;

namespace {

const char kHistoryRead[] = "GetHistDataWithSID";
// The history tables of type 0x900 end in 21 columns that are no value fields,
// those of the types above it up to 0x9FF in 16.
constexpr int kWideType = 0x900;
constexpr int kWideTypeLast = 0x9FF;
constexpr int kWideTypeCut = 21;
constexpr int kWideFamilyCut = 16;
constexpr int kCountBytes = 4;  // the answer begins with the record count and the registers per record
constexpr int kTimeRegisters = 2;

// One history answer being read: the request, where its value fields are, and what
// the records gave.
struct HistoryRead {
  uint16_t sid;
  int type;
  const char* table;
  int start;     // the value fields asked for
  int quantity;
  char sql[sensorread::kQueryBufferSize];
  IDbBase* db;
  CTimeText* times;
  const char* zone;  // TZ, read once per answer: it does not change while one is made
  int base;          // the column of value field 0
  int cutColumns;    // the columns at the row's end that are no value fields
  bool cardLog;      // the card log: its value field kCardLogTimeField is a time text
  int records;       // records written
  int fieldMax;      // the value fields of the last record read end here
  bool noFields;     // a row had no value field
  int reach;         // bytes of the answer data written, a record left out included
};

// The request's window (two 32-bit times at req) as local times, logged.
void read_window(const uint8_t* req, struct tm window[2]) {
  static const char* const kWhich[2] = {"start", "end"};
  for (int k = 0; k < 2; ++k) {
    const int seconds = byteorder::get32s(req + 4 * k);  // req holds kHistoryWindowBytes
    time_t t = seconds;
    memset(&window[k], 0, sizeof window[k]);
    localtime_r(&t, &window[k]);
    trace_log("RtLog", "[CModbusDat0::GetHistDataWithSID] %s time: %d, %d-%02d-%02d %02d:%02d:%02d\n", kWhich[k],
              seconds, window[k].tm_year + 1900, window[k].tm_mon + 1, window[k].tm_mday, window[k].tm_hour,
              window[k].tm_min, window[k].tm_sec);
  }
}

// The records' query in h.sql; false (logged) when the table's name does not fit.
bool history_query(HistoryRead& h, const struct tm window[2]) {
  const struct tm& a = window[0];
  const struct tm& b = window[1];
  int n = snprintf(h.sql, sizeof h.sql,
                   "select * from %s where SID=%d and DateUpd>='%d-%02d-%02d %02d:%02d:%02d' and "
                   "DateUpd<='%d-%02d-%02d %02d:%02d:%02d' order by DateUpd desc",
                   h.table, h.sid, a.tm_year + 1900, a.tm_mon + 1, a.tm_mday, a.tm_hour, a.tm_min, a.tm_sec,
                   b.tm_year + 1900, b.tm_mon + 1, b.tm_mday, b.tm_hour, b.tm_min, b.tm_sec);
  if (n >= 0 && n < static_cast<int>(sizeof h.sql)) return true;
  trace_log_as(TraceKind::kError, "RtLog",
               "[CModbusDat0::GetHistDataWithSID] Error! table name too long for the query. sid: %d\n", h.sid);
  return false;
}

int record_time(HistoryRead& h, const char* text) { return h.times->ToUtc(text, strlen(text), h.zone); }

// One record of the current row: its time and value fields. False when the row has
// no value field, or the record does not fit whole (then it is left out: w is
// back where the record began, and marked cut).
bool read_record(HistoryRead& h, int iqry, AnswerWriter& w) {
  const int recordStart = w.pos;
  const int columns = h.db->FieldCount(iqry) - h.cutColumns;
  if (columns <= h.base) {
    h.noFields = true;
    return false;
  }
  w.Long(static_cast<uint32_t>(record_time(h, h.db->GetTextField(iqry, sensorread::kTimeColumn))));
  h.fieldMax = h.start + h.quantity;
  if (h.fieldMax > columns - h.base) h.fieldMax = columns - h.base;
  for (int k = h.start; k < h.fieldMax && !w.cut; ++k) {
    if (h.cardLog && k == regmap::kCardLogTimeField) {
      w.Long(static_cast<uint32_t>(record_time(h, h.db->GetTextField(iqry, h.base + k))));
    } else {
      w.Word(h.db->GetIntField(iqry, h.base + k));
    }
  }
  if (!w.cut) return true;
  if (w.pos > h.reach) h.reach = w.pos;
  w.pos = recordStart;
  return false;
}

// The records, at most 1500 and as many as fit. False after a database error.
bool read_records(HistoryRead& h, AnswerWriter& w) {
  try {
    int iqry = h.db->ExecQuery(h.sql, -1);
    trace_log("RtLog", "[CModbusDat0::GetHistDataWithSID]sid=%d, type=%d, iqry=%d,table=%s\n", h.sid, h.type, iqry,
              h.table);
    trace_log("RtLog", "[CModbusDat0::GetHistDataWithSID]sql=%s\n", h.sql);
    while (!h.db->Eof(iqry)) {
      if (!read_record(h, iqry, w)) break;
      if (++h.records >= regmap::kHistoryRecordsMax) break;
      h.db->NextRow(iqry);
    }
    h.db->Finalize(iqry);
    h.db->CloseDb();
  } catch (const CppSQLite3Exception& e) {
    trace_log_as(TraceKind::kError, "RtLog", "[CModbusDat0::GetHistDataWithSID] exception: %d %s\r\n", e.errorCode(),
                 e.errorMessage());
    h.db->CloseDb();
    return false;
  }
  return true;
}

// The count words in front of the records; the answer's length.
int finish_answer(_sft& sft, const HistoryRead& h, const AnswerWriter& w) {
  // Registers per record: the time (2), the value fields sent, and one more when
  // the card log's time field is among them. Never less than the time's 2.
  const int fieldsSent = h.fieldMax > h.start ? h.fieldMax - h.start : 0;
  const bool widened = h.cardLog && h.start <= regmap::kCardLogTimeField && regmap::kCardLogTimeField < h.fieldMax;
  const int registers = h.records == 0 ? 0 : fieldsSent + kTimeRegisters + (widened ? 1 : 0);
  trace_log("RtLog", "[CModbusDat0::GetHistDataWithSID] icount:%d 0x%.2X, iFieldMax:%d 0x%.2X\n", h.records,
            h.records, h.fieldMax, h.fieldMax);
  if (h.noFields) return error_answer(sft, w.out, regmap::kErrNoFields);
  byteorder::put16(w.out, static_cast<uint32_t>(h.records));
  byteorder::put16(w.out + 2, static_cast<uint32_t>(registers));
  return w.pos;
}

int cut_columns(int type) {
  if (type == kWideType) return kWideTypeCut;
  return type > kWideType && type <= kWideTypeLast ? kWideFamilyCut : 0;
}

}  // namespace

int CModbusDat0::GetHistDataWithSID(_sft& sft, const uint8_t* req, uint16_t sid, uint16_t start, uint16_t quantity,
                                    uint8_t* out) {
  trace_log("RtLog", "[CModbusDat0::GetHistDataWithSID] sid: %d reg:%d\n", sid, start);
  HistoryRead h{};
  h.sid = sid;
  int code = FindSensorType(kHistoryRead, sid, &h.type);
  if (code == 0 && req == nullptr) {
    trace_log_as(TraceKind::kError, "RtLog", "[CModbusDat0::GetHistDataWithSID] Error! the data buffer not define\n");
    code = regmap::kErrNoWindow;
  }
  if (code != 0) return error_answer(sft, out, code);
  struct tm window[2];
  read_window(req, window);
  h.table = GetTableNameWithType(h.type);
  trace_log("RtLog", "[CModbusDat0::GetHistDataWithSID] tablename: %s \n", h.table != nullptr ? h.table : "");
  code = CheckSensorTable(kHistoryRead, h.table, sid, h.type);
  if (code == 0 && !history_query(h, window)) code = regmap::kErrNoTable;
  if (code == 0) code = OpenForRead(kHistoryRead, m_histDb, m_histDbPath);
  if (code != 0) return error_answer(sft, out, code);

  h.start = start;
  h.quantity = quantity;
  h.db = m_histDb;
  h.times = &m_timeText;
  h.zone = CTimeText::CurrentZone();
  h.cardLog = strcmp(h.table, sensorread::kCardLogTable) == 0;
  h.base = sensorread::kHeaderColumns + (strcmp(h.table, sensorread::kDioTable) == 0 ? 1 : 0);
  h.cutColumns = cut_columns(h.type);
  AnswerWriter w{out, kAnswerDataMax, kCountBytes, false};
  const bool read = read_records(h, w);
  NoteWritten(out, h.reach > w.pos ? h.reach : w.pos);
  if (!read) return 0;
  return finish_answer(sft, h, w);
}
