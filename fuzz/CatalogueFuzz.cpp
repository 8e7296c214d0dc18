// Fuzz target: the data server's catalogue sections of Telvor.ini ([SMS] and
// [SMSubTables]) as the channel reads them when it starts (LoadSMItems), and the
// real-time reads that use them (GetDataWithSID with its detail sub-tables).
//
// Input: the text of Telvor.ini (at most 64 KiB), parsed as the channel manager
// parses it. The sensors themselves come from the fixture unit's catalogue table
// (scripts/make_unit.py), so every input lists the same 13 sensors; the input
// decides their tables and sub-tables. Every sensor is then read with all its
// value fields, into a buffer of exactly the dispatcher's size.
//
// Checked: the load lists every sensor of the table; only valid sub-table entries
// are kept (a name, start 0 or more, count 1 or more); a read gives a block of at
// least the 18 header bytes and at most one answer's data, a 2-byte error code,
// or 0 after a database error.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "gateway/dataserver/ModbusDat0.h"
#include "protocol/RegisterMap.h"

const char* filename = nullptr;

namespace {

constexpr size_t kInputMax = 64 * 1024;
constexpr int kFixtureSensors = 13;

class FuzzedCatalogue : public CModbusDat0 {
public:
  explicit FuzzedCatalogue(const std::string& dir) {
    setHistDataPath(dir + "/flash/dbData.db3");
    m_dbManager = CDbManager::GetInstance();
    m_dbManager->AttachDb(0, m_realtimeDbPath.c_str(), 0);
    m_dbManager->AttachDb(1, m_histDbPath.c_str(), 0);
    m_realtimeDb = m_dbManager->GetDb(0, 0);
    m_histDb = m_dbManager->GetDb(1, 0);
  }

  void Run(const uint8_t* data, size_t size) {
    TelvorIni ini(false, false, false);  // as CAppDummy makes it
    if (ini.LoadData(reinterpret_cast<const char*>(data), size) < 0) ini.Reset();
    setIniFileHandle(&ini);
    m_subTables.clear();  // a load keeps the lists of tables it does not name again

    int listed = LoadSMItems(kCatalogueQuery);
    FUZZ_CHECK(listed == kFixtureSensors, "the load listed %d sensors, the table holds %d", listed, kFixtureSensors);
    for (auto& entry : m_subTables) {
      SubTableTypeDef& list = entry.second;
      const int n = list.size();
      FUZZ_CHECK(n > 0, "table %s kept with no sub-table", entry.first.c_str());
      for (int i = 0; i < n; ++i) {
        std::string name;
        int start = -1, count = 0;
        list.at(i, name, start, count);
        FUZZ_CHECK(!name.empty() && start >= 0 && count > 0, "table %s keeps sub-table [%s] %d %d", entry.first.c_str(),
                   name.c_str(), start, count);
      }
    }
    for (uint16_t sid : std::vector<uint16_t>(m_sidList)) {
      _sft sft{1, regmap::kFcReadInput, 1};
      memset(m_out.get(), 0, kModbusFrameMax);
      int len = GetDataWithSID(sft, sid, 0, 0xFFFF, m_out.get());
      if (sft.function & regmap::kExceptionBit) {
        FUZZ_CHECK(len == 2, "error answer of %d bytes for sid %d", len, sid);
      } else {
        FUZZ_CHECK(len == 0 || (len >= regmap::kBlockHeaderBytes && len <= regmap::kAnswerDataMax),
                   "block of %d bytes for sid %d", len, sid);
      }
    }
    FreeSMItems();
    setIniFileHandle(nullptr);
  }

private:
  std::unique_ptr<uint8_t[]> m_out{new uint8_t[kModbusFrameMax]};
};

FuzzedCatalogue* g_catalogue = nullptr;
fuzzsupport::TraceLog* g_log = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string dir = fuzzsupport::MakeUnit("catalogue");
  g_log = new fuzzsupport::TraceLog(dir);
  g_catalogue = new FuzzedCatalogue(dir);  // lives as long as the process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kInputMax) return 0;
  g_log->Reset();
  g_catalogue->Run(data, size);
  return 0;
}
