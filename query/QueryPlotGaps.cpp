#include "query/QueryPlotGaps.h"

#include <algorithm>

namespace query {

CPlotGaps::CPlotGaps(const std::vector<int64_t>& times) : m_times(times) {
  std::vector<int64_t> steps;
  for (size_t i = 1; i < times.size(); ++i) {
    if (times[i] > times[i - 1]) steps.push_back(times[i] - times[i - 1]);
  }
  if (steps.empty()) return;
  std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2), steps.end());
  m_median = steps[steps.size() / 2];
}

bool CPlotGaps::BreaksAfter(size_t i) const {
  if (m_median == 0 || i + 1 >= m_times.size()) return false;
  // Times are 32-bit seconds: the differences and 3 * median fit 64 bits.
  return m_times[i + 1] - m_times[i] > 3 * m_median;
}

}  // namespace query
