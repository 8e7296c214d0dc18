#ifndef QUERY_QUERYSENSORFIELDS_H
#define QUERY_QUERYSENSORFIELDS_H

// The sensor and the value fields a block or history command asks for, and how
// many bytes a value field takes in the answer.

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "protocol/RegisterMap.h"

namespace query {

struct SensorFields {
  // The largest quantity: every value field the sensor has.
  static constexpr int64_t kAllFields = 0xFFFF;

  int64_t sid = 0;    // 0 to 255
  int64_t start = 0;  // the first value field, 0 to 255
  int64_t count = kAllFields;

  // The register of functions 4 and 0x41: the SID in the high byte, the first
  // value field in the low (both checked to fit a byte).
  int Address() const { return static_cast<int>((sid << regmap::kSidShift) | start); }
};

// SID from `text`. Returns "" or the usage error.
std::string ParseSid(const std::string& command, const std::string& text, SensorFields& out);

// START and COUNT from their texts. Returns "" or the usage error.
std::string ParseFieldRange(const std::string& command, const std::string& start, const std::string& count,
                            SensorFields& out);

// The bytes of value field `field`: 2, or 4 for the card log's time.
size_t FieldBytes(int64_t field, bool cardLog);

}  // namespace query

#endif
