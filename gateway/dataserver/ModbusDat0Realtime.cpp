// The data server's real-time block (function 4): a sensor's row and its detail
// rows; and the checks that open every sensor read, the history's too.
#include "gateway/dataserver/ModbusDat0.h"

#include <cstdio>
#include <cstring>

#include "database/CppSQLite3Exception.h"
#include "gateway/dataserver/SensorRead.h"
#include "zqPub/zqLog.h"

using sensorread::AnswerWriter;
using sensorread::error_answer;
using sensorread::kHeaderColumns;

namespace {

// Turns one sensor number into an answer block: the type is looked up by SID, the table by type,
// then the table's row is written as 16-bit and 32-bit values, followed by rows of its sub-tables
// if it has any. The steps before the query return 0 or an error code, and the first nonzero code
// becomes the answer. The database is opened only after the lookups succeed, and is closed on the
// normal and the exception path alike. The bytes written are reported through NoteWritten even
// when the read fails, because the next request's clearing depends on it.
const char kRealtimeRead[] = "GetDataWithSID";

}  // namespace

// Reads the zone again on each call, whereas the history read fetches it once per answer.
int CModbusDat0::TimeStr2UTC(std::string text) {
  return m_timeText.ToUtc(text.data(), text.size(), CTimeText::CurrentZone());
}

// Returns 0 with *type set, or an error code with *type left as it was, so callers must test the
// code before using the type. `who` only names the calling read in the log.
int CModbusDat0::FindSensorType(const char* who, uint16_t sid, int* type) {
  // Every listed SID has its type: the map answers "listed?" and "which type?" at once.
  auto sensor = m_sidType.find(sid);
  if (sensor == m_sidType.end()) {
    trace_log_as(TraceKind::kError, "RtLog", "[CModbusDat0::%s] Error! Can't found the sensor. sid: %d\n", who, sid);
    return regmap::kErrUnknownSensor;
  }
  *type = sensor->second;
  return 0;
}

int CModbusDat0::CheckSensorTable(const char* who, const char* table, uint16_t sid, int type) {
  if (table != nullptr) return 0;
  trace_log_as(TraceKind::kError, "RtLog", "[CModbusDat0::%s] Error! Can't found the sensor table. sid: %d, type: %d\n",
               who, sid, type);
  return regmap::kErrNoTable;
}

// A return of 0 leaves the database open, and closing it is then the caller's job, on its
// exception path too. After an error code the callers return without closing.
int CModbusDat0::OpenForRead(const char* who, IDbBase* db, const std::string& path) {
  if (db == nullptr) {
    trace_log_as(TraceKind::kError, "RtLog", "[CModbusDat0::%s] Error! database instence is not initialize\n", who);
    return regmap::kErrNoHandle;
  }
  if (!db->OpenDb(path.c_str(), 0)) {
    trace_log_as(TraceKind::kError, "RtLog", "[CModbusDat0::%s] Error! database open error. path: %s\n", who,
                 path.c_str());
    return regmap::kErrOpenFailed;
  }
  return 0;
}

// Returns the answer's length in bytes, which is an error answer's length if a check fails and 0
// after a database exception.
int CModbusDat0::GetDataWithSID(_sft& sft, uint16_t sid, uint16_t start, uint16_t quantity, uint8_t* out) {
  int type = 0;
  int code = FindSensorType(kRealtimeRead, sid, &type);
  const char* table = code == 0 ? GetTableNameWithType(type) : nullptr;
  if (code == 0) code = CheckSensorTable(kRealtimeRead, table, sid, type);
  char sqry[sensorread::kQueryBufferSize];
  if (code == 0) {
    int n = snprintf(sqry, sizeof sqry, "select * from %s where SID=%d", table, sid);
    // snprintf returns the length the full text needs, so a result equal to the buffer size
    // already means truncation. A shortened query could lose digits of the SID and read another
    // sensor's row.
    if (n < 0 || n >= static_cast<int>(sizeof sqry)) {
      trace_log_as(TraceKind::kError, "RtLog",
                   "[CModbusDat0::GetDataWithSID] Error! table name too long for the query. sid: %d, type: %d\n", sid,
                   type);
      code = regmap::kErrNoTable;
    }
  }
  if (code == 0) code = OpenForRead(kRealtimeRead, m_realtimeDb, m_realtimeDbPath);
  if (code != 0) return error_answer(sft, out, code);

  // Declared outside the try block so that the handler still knows how many bytes were written
  // before the exception.
  AnswerWriter w{out, kAnswerDataMax, 0, false};
  try {
    int iqry = m_realtimeDb->ExecQuery(sqry, -1);
    const bool ok = ReadRealtimeRow(sft, iqry, table, sid, start, quantity, &w);
    m_realtimeDb->Finalize(iqry);
    // Details follow only a complete row: after an error answer or a cut row they would land in
    // the wrong place. Testing with count() also keeps the operator[] in GetDataInDetail from
    // inserting an empty entry for a table without sub-tables.
    if (ok && !w.cut && m_subTables.count(table) != 0) {
      int detail = GetDataInDetail(out + w.pos, m_realtimeDb, table, sid, kAnswerDataMax - w.pos);
      if (detail > 0) w.pos += detail;
    }
    m_realtimeDb->CloseDb();
  } catch (const CppSQLite3Exception& e) {
    trace_log_as(TraceKind::kError, "RtLog", "[CModbusDat0::GetDataWithSID] exception: %d %s\r\n", e.errorCode(),
                 e.errorMessage());
    m_realtimeDb->CloseDb();
    NoteWritten(out, w.pos);
    return 0;
  }
  NoteWritten(out, w.pos);
  if (w.cut)
    trace_log_as(TraceKind::kError, "RtLog", "[CModbusDat0::GetDataWithSID] block of sid %d cut at %d bytes\n", sid,
                 w.pos);
  return w.pos;
}

// Writes the header columns, then value fields start to start + quantity - 1. On false, the writer
// already holds an error answer and its length; true can still mean a row cut for lack of room,
// which the caller sees in w->cut.
bool CModbusDat0::ReadRealtimeRow(_sft& sft, int iqry, const char* table, uint16_t sid, uint16_t start,
                                  uint16_t quantity, AnswerWriter* w) {
  if (m_realtimeDb->Eof(iqry)) {
    trace_log_as(TraceKind::kError, "RtLog",
                 "[CModbusDat0::GetDataWithSID] Error! database query error. sid: %d, table: %s\n", sid, table);
    w->pos = error_answer(sft, w->out, regmap::kErrNoRow);
    return false;
  }
  int columns = m_realtimeDb->FieldCount(iqry);
  if (columns < kHeaderColumns) {
    trace_log_as(TraceKind::kError, "RtLog",
                 "[CModbusDat0::GetDataWithSID] Error! read data error. sid: %d, table: %s\n", sid, table);
    w->pos = error_answer(sft, w->out, regmap::kErrNoFields);
    return false;
  }
  // The header columns are sent whatever start and quantity ask for; the time text among them
  // becomes one 32-bit value.
  for (int c = 0; c < kHeaderColumns; ++c) {
    if (c == sensorread::kTimeColumn) {
      w->Long(static_cast<uint32_t>(TimeStr2UTC(m_realtimeDb->GetTextField(iqry, c))));
    } else {
      w->Word(m_realtimeDb->GetIntField(iqry, c));
    }
  }
  const bool cardLog = strcmp(table, sensorread::kCardLogTable) == 0;
  int end = start + quantity;
  // Clips the range to the fields the row has: with start 2, quantity 10 and 8 value fields, end
  // drops from 12 to 8 and fields 2 to 7 are sent. A start beyond the last field sends the header
  // alone.
  if (end > columns - kHeaderColumns) end = columns - kHeaderColumns;
  for (int j = start; j < end && !w->cut; ++j) {
    if (cardLog && j == regmap::kCardLogTimeField) {
      w->Long(static_cast<uint32_t>(TimeStr2UTC(m_realtimeDb->GetTextField(iqry, kHeaderColumns + j))));
    } else {
      w->Word(m_realtimeDb->GetIntField(iqry, kHeaderColumns + j));
    }
  }
  return true;
}

// Writes at most `room` bytes at out and returns how many, counted from out itself, so the caller
// adds the result to its own position. The table must already be a key of m_subTables.
int CModbusDat0::GetDataInDetail(uint8_t* out, IDbBase* db, const std::string& table, int sid, int room) {
  SubTableTypeDef list = m_subTables[table];
  const int entries = list.size();
  trace_log("RtLog", "[CModbusDat0::GetDataInDetail] masterTable: %s, sid=%d, Size=%d\n", table.c_str(), sid,
            entries);
  AnswerWriter w{out, room, 0, false};
  try {
    DetailRows(db, list, sid, &w);
  } catch (...) {
    NoteWritten(out, w.pos);  // what the rows wrote before the error, for the next request's clearing
    // Passed on so that GetDataWithSID's handler logs the error and closes the database.
    throw;
  }
  NoteWritten(out, w.pos);
  if (w.cut)
    trace_log_as(TraceKind::kError, "RtLog", "[CModbusDat0::GetDataInDetail] detail rows of sid %d cut at %d bytes\n",
                 sid, w.pos);
  return w.pos;
}

// Appends the chosen columns of each matching row, sub-table after sub-table, with no separator or
// count between them. A sub-table without rows adds nothing, so what follows moves up.
void CModbusDat0::DetailRows(IDbBase* db, SubTableTypeDef& list, int sid, sensorread::AnswerWriter* writer) {
  AnswerWriter& w = *writer;
  const int entries = list.size();
  for (int idx = 0; idx < entries && !w.cut; ++idx) {
    std::string name;
    int start = 0, count = 0;
    list.at(idx, name, start, count);
    trace_log("RtLog", "[CModbusDat0::GetDataInDetail] idx: %d subTables: %s, start: %d, cnt: %d\n", idx,
              name.c_str(), start, count);
    char text[sensorread::kQueryBufferSize];
    int n = snprintf(text, sizeof text, "select * from %s where SID=%d", name.c_str(), sid);
    if (n < 0 || n >= static_cast<int>(sizeof text)) {
      trace_log_as(TraceKind::kError, "RtLog",
                   "[CModbusDat0::GetDataInDetail] Error! sub-table name too long for the query: %d\n", idx);
      continue;
    }
    int end = start + count;  // start >= 0 and count > 0 were checked at load; both came from ints
    int iqry = db->ExecQuery(text, -1);
    while (!db->Eof(iqry) && !w.cut) {
      int fields = db->FieldCount(iqry);
      if (start >= fields) {
        // The third number is the sub-table's index in its list.
        trace_log_as(TraceKind::kError, "RtLog", "[CModbusDat0::GetDataInDetail] start(%d)>=iFieldCount(%d): %d\n",
                     start, fields, idx);
        break;
      }
      // Here start counts from the row's first column, not from behind the header columns as in
      // ReadRealtimeRow. With start 3, count 5 and 6 fields, end becomes 6 and columns 3, 4 and 5
      // are written.
      if (fields < end) end = fields;
      // The write sits in the loop condition, so the row stops at the first value for which Word
      // returns false.
      for (int c = start; c < end && w.Word(db->GetIntField(iqry, c)); ++c) {
      }
      db->NextRow(iqry);
    }
    db->Finalize(iqry);
  }
}
