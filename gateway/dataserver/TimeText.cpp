#include "gateway/dataserver/TimeText.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr int kHourSeconds = 3600;

// Whole numbers of a time text, as doubles truncate toward zero, kept inside int.
int to_int(double d) {
  if (!(d == d)) return 0;  // not a number
  if (d >= 2147483647.0) return 2147483647;
  if (d <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int>(d);
}

int clamp_int(long long v) {
  if (v > 2147483647LL) return 2147483647;
  if (v < -2147483648LL) return -2147483647 - 1;
  return static_cast<int>(v);
}

// The number of a time text's field (its first characters, at most 9): the decimal
// digits read directly, anything else (signs, a fraction, an exponent) as atof
// reads it.
constexpr size_t kFieldCharsMax = 9;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int field_number(const char* chars, size_t used) {
  int value = 0;
  for (size_t i = 0; i < used; ++i) {
    if (!is_digit(chars[i])) {
      char text[kFieldCharsMax + 1];
      memcpy(text, chars, used);
      text[used] = '\0';
      return to_int(atof(text));
    }
    value = value * 10 + (chars[i] - '0');  // at most 9 digits: below 10^9
  }
  return value;
}

bool is_time_separator(char c) { return c == '-' || c == ' ' || c == ':'; }

// The numbers of a text written as the main service writes every time,
// "YYYY-MM-DD HH:MM:SS"; false for any other text.
bool canonical_time_numbers(const char* t, size_t length, int numbers[6]) {
  static const char kPattern[] = "dddd-dd-dd dd:dd:dd";
  if (length != sizeof kPattern - 1) return false;
  for (size_t i = 0; i < length; ++i) {
    if (kPattern[i] == 'd' ? !is_digit(t[i]) : t[i] != kPattern[i]) return false;
  }
  auto two = [t](int at) { return (t[at] - '0') * 10 + (t[at + 1] - '0'); };
  numbers[0] = two(0) * 100 + two(2);
  numbers[1] = two(5);
  numbers[2] = two(8);
  numbers[3] = two(11);
  numbers[4] = two(14);
  numbers[5] = two(17);
  return true;
}

// The six numbers of a time text, split at '-', ' ' and ':'; only the first 9
// characters of a number count. Missing numbers keep what numbers[] holds.
void time_text_numbers(const char* text, size_t length, int numbers[6]) {
  if (canonical_time_numbers(text, length, numbers)) return;
  int stored = 0;
  size_t fieldStart = 0;
  for (size_t i = 0; i < length && stored < 6; ++i) {
    if (!is_time_separator(text[i])) continue;
    numbers[stored++] = field_number(text + fieldStart, std::min(i - fieldStart, kFieldCharsMax));
    fieldStart = i + 1;
  }
  if (stored < 6 && length > fieldStart) {
    numbers[stored] = field_number(text + fieldStart, std::min(length - fieldStart, kFieldCharsMax));
  }
}

// No zone sets its clock back by more than this (in seconds).
constexpr long long kClockSetBackMax = 3 * kHourSeconds;

bool same_clock(const struct tm& a, const struct tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
         a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

// The local time of the six numbers (year, month, day, hour, minute, second) as
// seconds since 1970; -1 when it cannot be converted or lies outside 32-bit seconds.
// A local time that repeats when the clock is set back is taken as the earlier of
// its two instants.
int local_to_utc(const int numbers[6]) {
  struct tm lt;
  memset(&lt, 0, sizeof lt);
  lt.tm_year = clamp_int(static_cast<long long>(numbers[0]) - 1900);
  lt.tm_mon = clamp_int(static_cast<long long>(numbers[1]) - 1);
  lt.tm_mday = numbers[2];
  lt.tm_hour = numbers[3];
  lt.tm_min = numbers[4];
  lt.tm_sec = numbers[5];

  struct tm any = lt;
  any.tm_isdst = -1;
  time_t result = mktime(&any);
  // A time outside the 32-bit seconds the answers carry fails as on the unit, whose
  // time_t has 32 bits (on a 64-bit machine it would otherwise wrap into another time).
  const long long wide = static_cast<long long>(result);
  if (result == -1 || wide > INT_MAX || wide < INT_MIN) return -1;
  // A wall-clock time that occurs twice (when the clock is set back at the end of
  // daylight saving: by an hour, or by half an hour in some zones) is taken as the
  // earlier of its two instants; the library returns either, depending on its own
  // earlier calls. Within a few hours before the instant found, a larger offset from
  // UTC means the clock was set back by the difference: the same clock then showed
  // that much earlier.
  if (wide - kClockSetBackMax >= INT_MIN) {
    const time_t before = result - kClockSetBackMax;
    struct tm then;
    memset(&then, 0, sizeof then);
    const long setBack = localtime_r(&before, &then) != nullptr ? then.tm_gmtoff - any.tm_gmtoff : 0;
    if (setBack > 0) {
      const time_t earlier = result - setBack;
      struct tm e;
      memset(&e, 0, sizeof e);
      if (localtime_r(&earlier, &e) != nullptr && same_clock(e, any)) result = earlier;
    }
  }
  return static_cast<int>(result);
}

}  // namespace

bool CTimeText::Hour::SameZone(const char* zone) const {
  // The environment's text of TZ stays where it is until TZ is set again.
  return valid && (zoneText == zone || this->zone == zone);
}

bool CTimeText::Hour::IsHour(int y, int mo, int d, int h) const {
  return year == y && month == mo && day == d && hour == h;
}

bool CTimeText::Hour::IsNextHour(int y, int mo, int d, int h) const {
  return year == y && month == mo && day == d && clamp_int(static_cast<long long>(hour) + 1) == h;
}

const char* CTimeText::CurrentZone() {
  const char* zone = getenv("TZ");
  return zone != nullptr ? zone : "";
}

int CTimeText::ToUtc(const char* text, size_t length, const char* zone) {
  int numbers[6] = {1970, 1, 1, 0, 0, 0};
  time_text_numbers(text, length, numbers);

  const bool plain = numbers[4] >= 0 && numbers[4] <= 59 && numbers[5] >= 0 && numbers[5] <= 59;
  if (!plain) return local_to_utc(numbers);
  const int offset = numbers[4] * 60 + numbers[5];  // < kHourSeconds
  const int y = numbers[0], mo = numbers[1], d = numbers[2], h = numbers[3];
  const int h1 = clamp_int(static_cast<long long>(h) + 1);
  const bool sameZone = m_hour.SameZone(zone);
  if (sameZone && m_hour.IsHour(y, mo, d, h)) return m_hour.start + offset;

  // Records come newest first or oldest first: the kept hour is often the next one
  // or the one before, whose start is already known.
  const int hourStart[6] = {y, mo, d, h, 0, 0};
  const int nextHour[6] = {y, mo, d, h1, 0, 0};
  const int start =
      sameZone && m_hour.IsNextHour(y, mo, d, h) ? m_hour.start + kHourSeconds : local_to_utc(hourStart);
  const int next = sameZone && m_hour.IsHour(y, mo, d, h1) ? m_hour.start : local_to_utc(nextHour);
  if (start == -1 || next == -1 || static_cast<long long>(next) - start != kHourSeconds) return local_to_utc(numbers);
  m_hour.valid = true;
  m_hour.year = y;
  m_hour.month = mo;
  m_hour.day = d;
  m_hour.hour = h;
  if (!sameZone) m_hour.zone = zone;
  m_hour.zoneText = zone;
  m_hour.start = start;
  return start + offset;  // start + 3599 < next <= INT_MAX
}
