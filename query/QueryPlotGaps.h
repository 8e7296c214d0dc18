#ifndef QUERY_QUERYPLOTGAPS_H
#define QUERY_QUERYPLOTGAPS_H

// Where a plotted line breaks: between two neighbouring records that lie more than
// three times the median interval apart, so that a stretch without records shows
// as a gap and is not bridged by a straight line. The median is that of the
// intervals between records of different seconds (records sharing a second do not
// make every later interval a gap).

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace query {

class CPlotGaps {
public:
  // `times` in ascending order.
  explicit CPlotGaps(const std::vector<int64_t>& times);

  // The line breaks between record i and record i + 1.
  bool BreaksAfter(size_t i) const;
  int64_t median() const { return m_median; }

private:
  const std::vector<int64_t>& m_times;  // the caller's; it outlives this object
  int64_t m_median = 0;                  // 0 when no two records lie apart
};

}  // namespace query

#endif
