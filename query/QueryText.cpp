#include "query/QueryText.h"

#include <cstdio>

#include "protocol/ByteOrder.h"
#include "query/QueryArgs.h"

namespace query {

std::string Dec(int64_t v) { return std::to_string(static_cast<long long>(v)); }

std::string HexWord(int v) {
  char t[16];
  snprintf(t, sizeof t, "0x%04X", v & 0xFFFF);
  return t;
}

std::string HexLong(int64_t v) {
  char t[16];
  snprintf(t, sizeof t, "0x%08X", static_cast<unsigned>(static_cast<uint32_t>(v)));
  return t;
}

// The database stores -1 where its time text could not be read.
std::string TimeText(int64_t seconds) {
  if (seconds == -1) return "no valid time";
  std::string t = LocalTimeText(seconds);
  return t.empty() ? "not a local time here" : t;
}

// Two's complement: 0xFFFF is 65535, and 65535 - 65536 gives -1.
std::string SignedText(int word) { return word >= 0x8000 ? "signed " + Dec(word - 0x10000) : ""; }

// The cast keeps the sign, so 0xFFFFFFFF becomes the -1 that TimeText reports as no valid time.
int64_t UnitTime(const std::string& s, size_t at) { return static_cast<int32_t>(byteorder::get32(s, at)); }

}  // namespace query
