#ifndef QUERY_QUERYPLOTSCALE_H
#define QUERY_QUERYPLOTSCALE_H

// One axis of a plot: a range of values (numbers, or seconds since 1970 UTC) laid
// onto a range of pixels, and the ticks to label it with: round numbers, or round
// local clock times and dates.

#include <stdint.h>

#include <string>
#include <vector>

namespace query {

struct Tick {
  double value = 0;
  std::string label;
  std::string date;  // time ticks: the local date, where it is new; else empty
};

class CPlotScale {
public:
  // Values lo .. hi onto pixels pixelLo .. pixelHi (either way round). A range of
  // no width is widened by 1 on both sides.
  CPlotScale(double lo, double hi, double pixelLo, double pixelHi);

  double lo() const { return m_lo; }
  double hi() const { return m_hi; }
  double At(double value) const;

  // At most about `most` ticks at whole multiples of 1, 2 or 5 times a power of
  // ten (at least 1: the values are whole numbers).
  std::vector<Tick> ValueTicks(int most) const;
  // At most about `most` ticks, the values read as seconds since 1970 UTC, at round
  // local times (seconds, minutes, hours, or local midnights for days and weeks),
  // labelled "hh:mm" ("hh:mm:ss" below a minute, the date for days).
  std::vector<Tick> TimeTicks(int most) const;

private:
  double m_lo;
  double m_hi;
  double m_pixelLo;
  double m_pixelHi;
};

}  // namespace query

#endif
