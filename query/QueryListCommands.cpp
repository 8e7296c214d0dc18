// count and list: the unit's sensor list through function 3.

#include <cstdio>
#include <vector>

#include "protocol/RegisterMap.h"
#include "query/QueryCommands.h"
#include "query/QueryText.h"

namespace query {

namespace {

constexpr int kCountRegisters = 1;
// One answer holds at most this many SIDs, 2 bytes each.
constexpr int kListChunk = regmap::kAnswerDataMax / 2;

int ReadCount(Run& r, int& count) {
  Answer a;
  int rc = r.Ask(regmap::kFcReadHolding, Registers(regmap::kRegSensorCount, kCountRegisters), a);
  if (rc != kExitOk) return rc;
  rc = r.ExpectData(a, 2, "the sensor count");
  if (rc != kExitOk) return rc;
  count = byteorder::get16(a.data, 0);
  return kExitOk;
}

// The SIDs at list positions 0 to readable - 1, in as many answers as they need.
int ReadSids(Run& r, int readable, std::vector<int>& sids) {
  while (static_cast<int>(sids.size()) < readable) {
    int from = static_cast<int>(sids.size());
    int want = readable - from < kListChunk ? readable - from : kListChunk;
    Answer a;
    int rc = r.Ask(regmap::kFcReadHolding, Registers(from, want), a);
    if (rc != kExitOk) return rc;
    if (a.data.empty() || a.data.size() % 2 != 0 || a.data.size() > 2u * static_cast<size_t>(want)) {
      return r.Malformed("a sensor list answer of " + Dec(static_cast<int64_t>(a.data.size())) + " bytes for " +
                         Dec(want) + " sensors");
    }
    for (size_t i = 0; i + 1 < a.data.size(); i += 2) sids.push_back(byteorder::get16(a.data, i));
  }
  return kExitOk;
}

}  // namespace

int Count(Run& r) {
  int count = 0;
  int rc = ReadCount(r, count);
  if (rc != kExitOk) return rc;
  CTable t({"sensors"});
  t.Add({Dec(count)});
  r.Print(t);
  return kExitOk;
}

int List(Run& r) {
  int count = 0;
  int rc = ReadCount(r, count);
  if (rc != kExitOk) return rc;
  // Addresses from 0x8000 on are the count and clock registers, not list positions.
  const int readable = count < regmap::kRegSensorCount ? count : regmap::kRegSensorCount;
  std::vector<int> sids;
  rc = ReadSids(r, readable, sids);
  if (rc != kExitOk) return rc;
  if (count > readable) {
    Complain("the unit lists " + Dec(count) + " sensors; positions from 32768 on cannot be read (their addresses "
             "are the count and clock registers)");
  }
  if (r.table() && sids.empty()) {
    printf("the unit lists no sensors\n");
    return kExitOk;
  }
  CTable t({"position", "sid", "register"});
  for (size_t i = 0; i < sids.size(); ++i) {
    // The block of a sensor is addressed by its SID in the address's high byte.
    const bool addressable = sids[i] <= (0xFFFF >> regmap::kSidShift);
    t.Add({Dec(static_cast<int64_t>(i)), Dec(sids[i]), addressable ? HexWord(sids[i] << regmap::kSidShift) : "-"});
  }
  r.Print(t);
  return kExitOk;
}

}  // namespace query
