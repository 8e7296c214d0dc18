/*
 * Computes the expected answer bytes from sensor, record and field numbers by fixed formulas, so
 * any slice of a row can be rebuilt alone. Every time goes through Local and so follows the
 * process's time zone.
 */
#include "tests/support/UnitValues.h"

#include <cstring>
#include <ctime>

#include "tests/support/Frames.h"

namespace testsupport {

long Local(int y, int mo, int d, int h, int mi, int s) {
  struct tm t;
  memset(&t, 0, sizeof t);
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // Lets mktime decide on daylight saving; the zero from memset would claim standard time.
  t.tm_isdst = -1;
  return static_cast<long>(mktime(&t));
}

long HistoryStart() { return Local(2024, 6, 10, 8, 0, 0); }

long At(int r) { return HistoryStart() + 60L * r; }

std::string RtHeader(int sid, int type) {
  return W(1000 + sid) + W(sid) + W(type) + W(0) + W(192) + L(Local(2024, 6, 10, 12, 0, sid % 60)) + W(sid % 2) +
         W(16);
}

std::string RtValues(int sid, int first, int last, bool cardLog) {
  std::string s;
  for (int j = first; j < last; ++j) s += (cardLog && j == 4) ? L(Local(2024, 6, 10, 11, 59, 30)) : W(sid * 100 + j);
  return s;
}

std::string DetailSid1() { return Words({0, 100, 500, 1, 101, 501, 2, 102, 502, 10, 90}); }

std::string HistRecord(int sid, int r, int first, int last, bool cardLog) {
  const long t = At(r);
  std::string s = L(t);
  // Wraps to 16 bits: sid 7, r 0, k 0 gives 70000, so 4464.
  for (int k = first; k < last; ++k) s += (cardLog && k == 4) ? L(t - 30) : W((sid * 10000L + r * 10 + k) % 65536);
  return s;
}

}  // namespace testsupport
