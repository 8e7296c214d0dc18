#include "query/QueryPlotScale.h"

#include <string.h>
#include <time.h>

#include <cmath>
#include <cstdio>

namespace query {

namespace {

constexpr int64_t kDay = 86400;
// Tick steps in seconds: each divides the next larger unit of the clock.
constexpr int64_t kTimeSteps[] = {1,    2,    5,    10,    15,    30,    60,    120,   300,    600,    900,
                                  1800, 3600, 7200, 10800, 21600, 43200, kDay, 2 * kDay, 7 * kDay, 14 * kDay};

std::string Local(int64_t seconds, const char* format) {
  time_t t = static_cast<time_t>(seconds);
  struct tm lt;
  if (localtime_r(&t, &lt) == nullptr) return "";
  char text[32];
  strftime(text, sizeof text, format, &lt);
  return text;
}

// Seconds east of UTC of local time at `seconds`.
int64_t LocalOffset(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm lt;
  if (localtime_r(&t, &lt) == nullptr) return 0;
  return lt.tm_gmtoff;
}

// The moment whose local clock shows `wall` (seconds since 1970 as if local time
// were UTC); false for a clock time that the change to daylight saving skips.
bool WallMoment(int64_t wall, int64_t& moment) {
  time_t w = static_cast<time_t>(wall);
  struct tm asked;
  if (gmtime_r(&w, &asked) == nullptr) return false;
  struct tm t = asked;
  t.tm_isdst = -1;
  moment = static_cast<int64_t>(mktime(&t));
  return t.tm_hour == asked.tm_hour && t.tm_min == asked.tm_min && t.tm_mday == asked.tm_mday;
}

// The first local midnight at or after `seconds`, then `days` later.
int64_t LocalMidnight(int64_t seconds, int64_t days) {
  time_t t = static_cast<time_t>(seconds);
  struct tm lt;
  if (localtime_r(&t, &lt) == nullptr) return seconds;
  const bool onMidnight = lt.tm_hour == 0 && lt.tm_min == 0 && lt.tm_sec == 0;
  lt.tm_hour = 0;
  lt.tm_min = 0;
  lt.tm_sec = 0;
  lt.tm_mday += static_cast<int>(days) + (onMidnight ? 0 : 1);
  lt.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&lt));
}

// The ticks' times from lo to hi, `step` apart, at round local times.
std::vector<int64_t> TickTimes(int64_t lo, int64_t hi, int64_t step) {
  std::vector<int64_t> out;
  if (step >= kDay) {
    for (int64_t n = 0;; n += step / kDay) {
      const int64_t t = LocalMidnight(lo, n);
      if (t > hi || (!out.empty() && t <= out.back())) break;
      out.push_back(t);
    }
    return out;
  }
  // Round local clock times: the steps below a day divide a day, and each tick is
  // placed by the local clock itself, so that the ticks stay on round times across
  // a change to or from daylight saving.
  const int64_t wallLo = lo + LocalOffset(lo);
  int64_t wall = (wallLo / step) * step;
  if (wall < wallLo) wall += step;
  // The offset changes by a few hours at most: a tick's moment lies within a day of
  // its clock time, so the walk ends.
  for (; wall <= hi + kDay; wall += step) {
    int64_t t = 0;
    if (!WallMoment(wall, t) || t < lo || (!out.empty() && t <= out.back())) continue;
    if (t > hi) break;
    out.push_back(t);
  }
  return out;
}

}  // namespace

CPlotScale::CPlotScale(double lo, double hi, double pixelLo, double pixelHi)
    : m_lo(lo), m_hi(hi), m_pixelLo(pixelLo), m_pixelHi(pixelHi) {
  if (!(m_hi > m_lo)) {
    m_lo -= 1;
    m_hi = m_lo + 2;
  }
}

double CPlotScale::At(double value) const { return m_pixelLo + (value - m_lo) / (m_hi - m_lo) * (m_pixelHi - m_pixelLo); }

std::vector<Tick> CPlotScale::ValueTicks(int most) const {
  const double raw = (m_hi - m_lo) / (most > 0 ? most : 1);
  const double power = std::pow(10.0, std::floor(std::log10(raw > 0 ? raw : 1)));
  double step = 10 * power;
  for (double m : {1.0, 2.0, 5.0}) {
    if (m * power >= raw) {
      step = m * power;
      break;
    }
  }
  if (step < 1) step = 1;
  std::vector<Tick> ticks;
  for (double v = std::ceil(m_lo / step) * step; v <= m_hi; v += step) {
    char text[32];
    snprintf(text, sizeof text, "%.0f", v);
    ticks.push_back({v, text, ""});
  }
  return ticks;
}

std::vector<Tick> CPlotScale::TimeTicks(int most) const {
  const int64_t lo = static_cast<int64_t>(std::ceil(m_lo));
  const int64_t hi = static_cast<int64_t>(std::floor(m_hi));
  const int64_t span = hi - lo;
  int64_t step = kTimeSteps[sizeof kTimeSteps / sizeof kTimeSteps[0] - 1];
  for (int64_t s : kTimeSteps) {
    if (span / s <= most) {
      step = s;
      break;
    }
  }
  while (span / step > most) step *= 2;  // windows of many weeks
  std::vector<Tick> ticks;
  std::string lastDate;
  for (int64_t t : TickTimes(lo, hi, step)) {
    const std::string date = Local(t, "%Y-%m-%d");
    if (step >= kDay) {
      ticks.push_back({static_cast<double>(t), date, ""});
      continue;
    }
    ticks.push_back({static_cast<double>(t), Local(t, step < 60 ? "%H:%M:%S" : "%H:%M"), date != lastDate ? date : ""});
    lastDate = date;
  }
  return ticks;
}

}  // namespace query
