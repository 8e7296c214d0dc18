#ifndef BENCH_UNITANSWERS_H
#define BENCH_UNITANSWERS_H

// The answers the benchmarks count, byte for byte, as the data server gives them for
// the fixture unit of scripts/make_unit.py (its values from tests/support/UnitValues.h,
// the MBAP head from tests/support/Frames.h). A benchmark compares every answer it
// counts with one of these and stops with an error at the first that differs: a
// faster but wrong answer must not pass.
#include <string>

#include "protocol/RegisterMap.h"
#include "tests/support/Frames.h"
#include "tests/support/Text.h"
#include "tests/support/UnitValues.h"

namespace unitanswers {

constexpr int kSensor1 = 1 << regmap::kSidShift;  // sensor 1 from value field 0
constexpr int kSensor1Fields = 6;                 // tbAnalog's value fields

// Function 3 at the sensor count's address: one register, the catalogue's size.
inline std::string SensorCount(int tid, int sensors) {
  return testsupport::Answer(tid, regmap::kFcReadHolding, testsupport::W(sensors));
}

// Function 4 for sensor 1, all its value fields: header, values, detail rows.
inline std::string Sensor1(int tid) {
  return testsupport::Answer(tid, regmap::kFcReadInput,
                             testsupport::RtHeader(1, 1) + testsupport::RtValues(1, 0, kSensor1Fields) +
                                 testsupport::DetailSid1());
}

// Function 0x41 for sensor 1: `count` records, newest first from record `newest`,
// value fields 0 .. fields - 1 (the count, the registers per record, the records).
inline std::string Sensor1History(int tid, int newest, int count, int fields) {
  std::string records = testsupport::W(count) + testsupport::W(2 + fields);
  for (int r = newest; r > newest - count; --r) records += testsupport::HistRecord(1, r, 0, fields);
  return testsupport::Answer41(tid, records);
}

// Where two answers first differ, for the error message ("" when they are the same).
inline std::string Difference(const std::string& got, const std::string& wanted) {
  if (got == wanted) return "";
  size_t at = 0;
  while (at < got.size() && at < wanted.size() && got[at] == wanted[at]) ++at;
  const size_t from = at < 8 ? 0 : at - 8;
  return "answer of " + std::to_string(got.size()) + " bytes, wanted " + std::to_string(wanted.size()) +
         "; first difference at byte " + std::to_string(at) + ": got " +
         testsupport::Hex(got.substr(from, 16)) + ", wanted " + testsupport::Hex(wanted.substr(from, 16));
}

}  // namespace unitanswers

#endif
