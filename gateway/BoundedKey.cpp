/*
 * Reads one number key and forces it into a range, handing back a warning text where the written
 * value was not used.
 */
#include "gateway/BoundedKey.h"

#include <climits>
#include <cstdio>

int read_bounded_key(const TelvorIni& ini, const char* section, const char* key, int lo, int hi, int fallback,
                     std::string* warning) {
  warning->clear();
  const char* text = ini.GetValue(section, key, nullptr);
  if (text == nullptr) return fallback;
  // No number the library reads is LONG_MIN but one far out of range anyway.
  const long value = ini.GetLongValue(section, key, LONG_MIN);
  if (value >= lo && value <= hi) return static_cast<int>(value);
  // With lo 1, hi 86400 and fallback 0, 90000 gives 86400, -5 gives 1 and abc gives 0.
  const int used = value == LONG_MIN ? fallback : (value < lo ? lo : hi);
  const std::string head = std::string("[") + section + "] " + key + "=" + text;
  char tail[96];
  snprintf(tail, sizeof tail, " is not a number from %d to %d; %d used", lo, hi, used);
  *warning = head + tail;
  return used;
}
