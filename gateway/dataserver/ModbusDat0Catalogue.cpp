// The data server's sensor catalogue: the sensors of the real-time database, their
// types' tables and sub-tables from the settings file, and the sensor list.
#include "gateway/dataserver/ModbusDat0.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "database/CppSQLite3Exception.h"
#include "protocol/ByteOrder.h"
#include "zqPub/zqLog.h"

// Fills the in-memory catalogue from the rows of a database query and answers the sensor list from
// it. Each row adds its SID and type, and the settings file then gives the type's table and that
// table's sub-tables. Row order counts: the query sorts by type, then SID, and clients address the
// list by position. A start without sensors leaves m_catalogueMissing set, and RetryCatalogue does
// nothing unless it is. Every load begins by emptying the lists, so a failed one leaves no older
// sensors behind.
const char CModbusDat0::kCatalogueQuery[] =
    "select * from tbSM where State=0 and DataMode=1 and (Kind<3584 or Type>4095) order by Type,SID";

namespace {

constexpr int kCatalogueTries = 3;
constexpr useconds_t kCataloguePauseUsec = 500000;
constexpr std::chrono::seconds kCatalogueRetryFirst(2);
constexpr std::chrono::seconds kCatalogueRetryMax(60);
constexpr int kKeyBufferSize = 256;
constexpr int kKeyIndexChars = 10;   // ".<index>" of a sub-table key
constexpr int kSubTablesMax = 1024;  // sub-tables of one table read from [SMSubTables]

}  // namespace

void CModbusDat0::LoadCatalogueAtStart() {
  bool loaded = false;
  for (int attempt = 0; attempt < kCatalogueTries && !loaded; ++attempt) {
    // An empty result counts as a failure just as -1 does. Each failed try is followed by the
    // pause, the third too, so a start without sensors sleeps 1.5 s in all, besides the loads
    // themselves.
    loaded = LoadSMItems(kCatalogueQuery) > 0;
    if (!loaded) usleep(kCataloguePauseUsec);
  }
  if (loaded) return;
  trace_log_as(TraceKind::kError, "RtLog", "[CModbusDat0::start] Error: Can not load sm items!");
  // A load that broke off midway may have left the rows read before the error; they must not be
  // served as a whole catalogue.
  FreeSMItems();
  m_catalogueMissing = true;
  m_catalogueRetryPause = kCatalogueRetryFirst;
  m_catalogueRetryAt = std::chrono::steady_clock::now() + m_catalogueRetryPause;
}

void CModbusDat0::RetryCatalogue() {
  if (!m_catalogueMissing) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < m_catalogueRetryAt) return;
  if (LoadSMItems(kCatalogueQuery) > 0) {
    m_catalogueMissing = false;
    trace_log_as(TraceKind::kEvent, "RtLog", "[CModbusDat0::run] OK: sensor catalogue loaded, %d sensors\n",
                 static_cast<int>(m_sidList.size()));
    return;
  }
  FreeSMItems();
  // The pause doubles up to the cap: 2, 4, 8, 16, 32, then 60 s. It runs from the time taken
  // before the load, so a slow load uses up part of it.
  m_catalogueRetryPause = std::min<std::chrono::steady_clock::duration>(m_catalogueRetryPause * 2, kCatalogueRetryMax);
  m_catalogueRetryAt = now + m_catalogueRetryPause;
}

int CModbusDat0::GetSensorIDList(_sft&, uint16_t start, uint16_t quantity, uint8_t* out) {
  size_t end = static_cast<size_t>(start) + quantity;
  // With 5 SIDs listed, start 3 and quantity 10 give end 13, cut to 5: two SIDs, 4 bytes. A start
  // past the list leaves end below start, so the loop writes nothing and the result is 0.
  if (end > m_sidList.size()) end = m_sidList.size();
  // An answer holds at most 20478 data bytes: a longer list is cut after the last
  // whole SID that fits.
  size_t limit = static_cast<size_t>(start) + kAnswerDataMax / 2;
  if (end > limit) {
    trace_log_as(TraceKind::kError, "RtLog", "[CModbusDat0::GetSensorIDList] list cut to %d of %d sids\n",
                 kAnswerDataMax / 2, static_cast<int>(end - start));
    end = limit;
  }
  int k = 0;
  for (size_t i = start; i < end; ++i, ++k) byteorder::put16(out + 2 * k, m_sidList[i]);
  return 2 * k;
}

const char* CModbusDat0::GetTableNameWithType(int type) {
  auto it = m_typeTable.find(type);
  return it == m_typeTable.end() ? nullptr : it->second.c_str();
}

void CModbusDat0::FreeSMItems() {
  m_sidList.clear();
  m_sidType.clear();
  m_typeTable.clear();
}

int CModbusDat0::LoadSMItems(const char* sql) {
  FreeSMItems();
  if (m_realtimeDb == nullptr || !m_realtimeDb->OpenDb(nullptr, 0)) return -1;
  try {
    int iqry = m_realtimeDb->ExecQuery(sql, -1);
    while (!m_realtimeDb->Eof(iqry)) {
      int type = m_realtimeDb->GetIntField(iqry, "Type");
      int sid = m_realtimeDb->GetIntField(iqry, "SID");
      // SIDs and types are kept as their low 16 bits; the type table keeps the type whole.
      m_sidList.push_back(static_cast<uint16_t>(sid));
      // A SID that occurs twice stands twice in the list, but here the later row's type replaces
      // the earlier one.
      m_sidType[static_cast<uint16_t>(sid)] = static_cast<uint16_t>(type);
      const char* name = m_realtimeDb->GetTextField(iqry, "Name");
      trace_log_as(TraceKind::kEvent, "RtLog", "[CModbusDat0::LoadSMItems] sid=%d type=%d name=%s \n", sid, type, name);
      if (m_iniHandle != nullptr) {
        char key[kKeyBufferSize];
        snprintf(key, sizeof key, "%d", type);
        const char* table = m_iniHandle->GetValue("SMS", key, "");
        if (table != nullptr && table[0] != '\0') {
          m_typeTable[type] = table;
          trace_log_as(TraceKind::kEvent, "RtLog", "[CModbusDat0::LoadSMItems] sid=%d  table=%s \n", sid, table);
          LoadSubTables(sid, table);
        }
      }
      m_realtimeDb->NextRow(iqry);
    }
    m_realtimeDb->Finalize(iqry);
    m_realtimeDb->CloseDb();
  } catch (const CppSQLite3Exception& e) {
    trace_log_as(TraceKind::kError, "RtLog", "[CModbusDat0::UpdDat1] exception: %d %s\r\n", e.errorCode(),
                 e.errorMessage());
    // The rows read so far stay in the lists; the callers here clear them on any result that is
    // not above 0.
    m_realtimeDb->CloseDb();
    return -1;
  }
  return static_cast<int>(m_sidList.size());
}

void CModbusDat0::LoadSubTables(int sid, const std::string& table) {
  char key[kKeyBufferSize];
  // snprintf returns the length the whole key needs, even when it was cut, so the check below
  // catches names that are too long. A name of 243 characters gives 245 + 10 = 255 and passes; 244
  // gives 256 and is refused.
  int keyLen = snprintf(key, sizeof key, "%s.n", table.c_str());
  // The longest key is "<table>.<index>"; a name that cannot make it is refused.
  if (keyLen < 0 || keyLen + kKeyIndexChars >= kKeyBufferSize) {
    trace_log_as(TraceKind::kError, "RtLog",
                 "[CModbusDat0::LoadSMItems] Error! table name of %d characters too long for its keys, sid=%d\n",
                 static_cast<int>(table.size()), sid);
    return;
  }
  long n = m_iniHandle->GetLongValue("SMSubTables", key, 0);
  // A mistyped count must not keep the channel reading keys for ever.
  if (n > kSubTablesMax) {
    trace_log_as(TraceKind::kError, "RtLog",
                 "[CModbusDat0::LoadSMItems] Error! %s=%ld sub-tables, only the first %d are read\n", key, n,
                 kSubTablesMax);
    n = kSubTablesMax;
  }
  SubTableTypeDef list;
  // A count of zero or below reads nothing. Indexes run from 0, and a missing one is skipped
  // without ending the list.
  for (long i = 0; i < n; ++i) {
    snprintf(key, sizeof key, "%s.%ld", table.c_str(), i);
    const char* value = m_iniHandle->GetValue("SMSubTables", key, "");
    if (value == nullptr || value[0] == '\0') continue;
    // The name is taken whole, never cut into the numbers behind it.
    std::istringstream fields(value);
    std::string name;
    int start = 0;
    int count = 0;
    fields >> name;
    // A failed read leaves the stream failed, so the count then fails too: "T1 x 5" gives -1 and
    // 0, while "T1 4" keeps start 4 with count 0. Both are left out.
    if (!(fields >> start)) start = -1;
    if (!(fields >> count)) count = 0;
    trace_log_as(TraceKind::kEvent, "RtLog", "[CModbusDat0::LoadSMItems] \t\ttable=%s SubTable: %s, %d, %d\n",
                 table.c_str(), name.c_str(), start, count);
    if (!name.empty() && start >= 0 && count > 0) {
      list.push_back(name, start, count);
    } else {
      trace_log_as(TraceKind::kError, "RtLog", "[CModbusDat0::LoadSMItems] Error! sub-table entry %s=%s left out\n",
                   key, value);
    }
  }
  // Assigned, not appended: this runs for each sensor, so sensors sharing a table would otherwise
  // repeat its entries.
  if (list.size() > 0) m_subTables[table] = list;
}
