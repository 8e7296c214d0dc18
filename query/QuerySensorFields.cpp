#include "query/QuerySensorFields.h"

#include "query/QueryArgs.h"

namespace query {

std::string ParseSid(const std::string& command, const std::string& text, SensorFields& out) {
  return ParseArgument(command, "SID", "0 to 255", text, 0, 255, out.sid);
}

std::string ParseFieldRange(const std::string& command, const std::string& start, const std::string& count,
                            SensorFields& out) {
  std::string e = ParseArgument(command, "START", "0 to 255", start, 0, 255, out.start);
  if (!e.empty()) return e;
  return ParseArgument(command, "COUNT", "0 to 65535", count, 0, SensorFields::kAllFields, out.count);
}

// Outside the card log the same field number takes 2 bytes.
size_t FieldBytes(int64_t field, bool cardLog) { return cardLog && field == regmap::kCardLogTimeField ? 4 : 2; }

}  // namespace query
