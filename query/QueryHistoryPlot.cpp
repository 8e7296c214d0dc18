/*
 * Draws the series of a history read as one SVG document. Svg finds the smallest and largest value
 * over all series, makes one scale for time and one for value, and hands both to the axes and the
 * lines, so that ticks and curves agree. The helpers keep no state and append to the CSvg they are
 * given. The order of the calls is the order of painting: background, titles, grid and frame,
 * legend, then the lines on top.
 */
#include "query/QueryHistoryPlot.h"

#include <algorithm>
#include <utility>

#include "query/QueryPlotGaps.h"
#include "query/QueryPlotScale.h"

namespace query {

namespace {

constexpr int kWidth = 1000;
constexpr int kHeight = 560;
// The plot area inside the picture.
constexpr double kLeft = 80;
constexpr double kRight = kWidth - 30;
constexpr double kTop = 90;
// The 60 below the frame hold two rows of tick labels, at 518 the label and at 534 the date.
constexpr double kBottom = kHeight - 60;
constexpr double kLineWidth = 2.5;
constexpr double kDotRadius = 2.5;  // a record with no neighbour on its line
constexpr int kTicksMost = 8;

const char kFrame[] = "#333333";
const char kGrid[] = "#dddddd";
const char kBackground[] = "#ffffff";

// Colours far apart from each other, from the grid's grey and from white.
const char* const kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e",
                                "#9467bd", "#8c564b", "#e377c2", "#17becf"};

void Axes(CSvg& svg, const CPlotScale& x, const CPlotScale& y) {
  for (const Tick& t : y.ValueTicks(kTicksMost)) {
    const double py = y.At(t.value);
    svg.Line(kLeft, py, kRight, py, kGrid, 1);
    svg.Text(kLeft - 8, py + 4, t.label, CSvg::Anchor::End, 12);
  }
  for (const Tick& t : x.TimeTicks(kTicksMost)) {
    const double px = x.At(t.value);
    svg.Line(px, kTop, px, kBottom, kGrid, 1);
    svg.Text(px, kBottom + 18, t.label, CSvg::Anchor::Middle, 12);
    if (!t.date.empty()) svg.Text(px, kBottom + 34, t.date, CSvg::Anchor::Middle, 12);
  }
  // The frame comes after the grid, to cover the ends of its lines, and has no fill, which would
  // hide them.
  svg.Rect(kLeft, kTop, kRight - kLeft, kBottom - kTop, "none", kFrame);
}

void Legend(CSvg& svg, const std::vector<PlotSeries>& series) {
  double at = kLeft;
  for (size_t n = 0; n < series.size(); ++n) {
    svg.Line(at, kTop - 16, at + 24, kTop - 16, CHistoryPlot::Colour(n), 3);
    svg.Text(at + 30, kTop - 12, series[n].name, CSvg::Anchor::Start, 12);
    // The text is not measured: 7.5 a character stands for its width. "field 12" takes 40 + 60, so
    // the next entry starts at 180.
    at += 40 + 7.5 * static_cast<double>(series[n].name.size());
  }
}

// The series' line, one polyline for each stretch between gaps.
void Lines(CSvg& svg, const std::vector<int64_t>& times, const PlotSeries& s, const char* colour,
           const CPlotScale& x, const CPlotScale& y) {
  const CPlotGaps gaps(times);
  std::vector<std::pair<double, double>> points;
  for (size_t i = 0; i < times.size() && i < s.values.size(); ++i) {
    points.emplace_back(x.At(static_cast<double>(times[i])), y.At(s.values[i]));
    // A stretch goes on until a gap or the last time; with five records and a gap after index 2,
    // records 0 to 2 make one line and 3 to 4 another.
    if (i + 1 < times.size() && !gaps.BreaksAfter(i)) continue;
    // One point makes no visible line, so a lone record becomes a dot.
    if (points.size() == 1) {
      svg.Dot(points[0].first, points[0].second, kDotRadius, colour);
    } else {
      svg.Polyline(points, colour, kLineWidth);
    }
    points.clear();
  }
}

}  // namespace

CHistoryPlot::CHistoryPlot(std::string title, std::string subtitle)
    : m_title(std::move(title)), m_subtitle(std::move(subtitle)) {}

const char* CHistoryPlot::Colour(size_t n) { return kColours[n % (sizeof kColours / sizeof kColours[0])]; }

std::string CHistoryPlot::Svg(const std::vector<int64_t>& times, const std::vector<PlotSeries>& series) const {
  CSvg svg(kWidth, kHeight);
  svg.Rect(0, 0, kWidth, kHeight, kBackground);
  svg.Text(kWidth / 2.0, 26, m_title, CSvg::Anchor::Middle, 16, true);
  svg.Text(kWidth / 2.0, 46, m_subtitle, CSvg::Anchor::Middle, 12);
  double lo = 0, hi = 0;
  bool any = false;
  for (const PlotSeries& s : series) {
    for (double v : s.values) {
      // The first value sets both ends; starting from 0 would pull zero into the range of values
      // that lie far from it.
      lo = any ? std::min(lo, v) : v;
      hi = any ? std::max(hi, v) : v;
      any = true;
    }
  }
  // A margin of 5 % above and below, so that no line runs along the frame.
  const double margin = (hi - lo) * 0.05;
  // SVG's y grows downwards, so the low end is mapped to kBottom. Values from 20 to 22 give a
  // scale from 19.9 to 22.1.
  const CPlotScale y(lo - margin, hi + margin, kBottom, kTop);
  const double first = times.empty() ? 0 : static_cast<double>(times.front());
  const double last = times.empty() ? 0 : static_cast<double>(times.back());
  const CPlotScale x(first, last, kLeft, kRight);
  if (any) Axes(svg, x, y);
  Legend(svg, series);
  for (size_t n = 0; n < series.size(); ++n) Lines(svg, times, series[n], Colour(n), x, y);
  return svg.Document();
}

}  // namespace query
