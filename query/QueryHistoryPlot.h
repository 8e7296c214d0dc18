#ifndef QUERY_QUERYHISTORYPLOT_H
#define QUERY_QUERYHISTORYPLOT_H

// The picture of history --plot: value fields over time, one coloured line per
// field with a legend, local date and time ticks on the x axis, the numbers of the
// fields on the y axis, a title; the lines break where the records have a gap
// (CPlotGaps). Its scale is CPlotScale, its text CSvg.

#include <stdint.h>

#include <string>
#include <vector>

#include "query/QuerySvg.h"

namespace query {

struct PlotSeries {
  std::string name;           // the legend's text
  std::vector<double> values;  // one a record, in the order of the times
};

class CHistoryPlot {
public:
  CHistoryPlot(std::string title, std::string subtitle);

  // The SVG document of `series` over `times` (ascending seconds since 1970 UTC).
  std::string Svg(const std::vector<int64_t>& times, const std::vector<PlotSeries>& series) const;

  // The colour of the n-th line (they repeat after eight).
  static const char* Colour(size_t n);

private:
  std::string m_title;
  std::string m_subtitle;
};

}  // namespace query

#endif
