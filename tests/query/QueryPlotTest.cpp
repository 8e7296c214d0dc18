// The parts of telvor-query's picture (history --plot), checked directly: the
// escaping of every text the SVG holds, the gap rule, and the axes' ticks: round
// numbers, and round local clock times in a zone with daylight saving, also across
// its change. (The whole picture, rendered: QueryToolsTest.)

#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query/QueryPlotGaps.h"
#include "query/QueryPlotScale.h"
#include "query/QuerySvg.h"
#include "tests/support/UnitValues.h"

namespace {

using query::CPlotGaps;
using query::CPlotScale;
using query::CSvg;
using query::Tick;

TEST(QueryPlotTest, SvgEscapesEveryText) {
  struct Case {
    const char* text;
    const char* written;
  } cases[] = {
      {"sensor 1: 08:00 to 09:00", "sensor 1: 08:00 to 09:00"},
      {"a<b>c", "a&lt;b&gt;c"},
      {"\"x\" & 'y'", "&quot;x&quot; &amp; &apos;y&apos;"},
      {"&amp;", "&amp;amp;"},
      {"bell\x07 and escape\x1b[7m", "bell and escape[7m"},  // no control characters in XML 1.0
      {"tab\tand\nline", "tab\tand\nline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.written, CSvg::Escape(c.text));
  }
  // Texts and attribute values alike.
  CSvg svg(10, 10);
  svg.Text(1, 2, "</text><script>", CSvg::Anchor::Start, 12);
  svg.Rect(0, 0, 1, 1, "red\" onload=\"x");
  const std::string doc = svg.Document();
  EXPECT_EQ(std::string::npos, doc.find("<script>"));
  EXPECT_NE(std::string::npos, doc.find(">&lt;/text&gt;&lt;script&gt;</text>"));
  EXPECT_NE(std::string::npos, doc.find("fill=\"red&quot; onload=&quot;x\""));
}

TEST(QueryPlotTest, GapsWhereAnIntervalPassesThreeMedians) {
  struct Case {
    const char* what;
    std::vector<int64_t> times;
    std::vector<size_t> breaks;  // after these records
  } cases[] = {
      {"even records", {0, 60, 120, 180, 240}, {}},
      {"three medians exactly: no gap", {0, 60, 120, 300, 360, 420}, {}},
      {"more than three medians", {0, 60, 120, 301, 361}, {2}},
      {"records sharing seconds leave the median alone", {0, 0, 0, 60, 60, 120, 120, 600}, {6}},
      {"two gaps", {0, 10, 20, 100, 110, 200, 210}, {2, 4}},
      {"one second only", {5, 5, 5}, {}},
      {"one record", {7}, {}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CPlotGaps gaps(c.times);
    std::vector<size_t> got;
    for (size_t i = 0; i < c.times.size(); ++i) {
      if (gaps.BreaksAfter(i)) got.push_back(i);
    }
    EXPECT_EQ(c.breaks, got);
  }
}

TEST(QueryPlotTest, ValueTicksAtRoundNumbers) {
  struct Case {
    double lo, hi;
    int most;
    std::vector<std::string> labels;
  } cases[] = {
      {950, 9050, 8, {"2000", "4000", "6000", "8000"}},  // 1012 a tick at least: steps of 2000
      {950, 9050, 10, {"1000", "2000", "3000", "4000", "5000", "6000", "7000", "8000", "9000"}},
      {-20, 20, 4, {"-20", "-10", "0", "10", "20"}},
      {0.5, 3.2, 8, {"1", "2", "3"}},  // whole numbers only: the values are words
      {5, 5, 8, {"4", "5", "6"}},      // no width: widened by 1 each way
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lo);
    std::vector<std::string> got;
    for (const Tick& t : CPlotScale(c.lo, c.hi, 0, 100).ValueTicks(c.most)) got.push_back(t.label);
    EXPECT_EQ(c.labels, got);
  }
  // Upside down, as the y axis is drawn.
  const CPlotScale y(0, 10, 500, 100);
  EXPECT_DOUBLE_EQ(500, y.At(0));
  EXPECT_DOUBLE_EQ(300, y.At(5));
  EXPECT_DOUBLE_EQ(100, y.At(10));
}

// Ticks in a zone with daylight saving: Berlin changed from +1 to +2 at
// 2024-03-31 02:00 local time.
class QueryPlotZoneTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    m_had = tz != nullptr;
    if (m_had) m_tz = tz;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override {
    if (m_had) {
      setenv("TZ", m_tz.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static int64_t Local(int y, int mo, int d, int h, int mi, int s) { return testsupport::Local(y, mo, d, h, mi, s); }

private:
  bool m_had = false;
  std::string m_tz;
};

TEST_F(QueryPlotZoneTest, TimeTicksAtRoundLocalTimes) {
  struct Case {
    const char* what;
    int64_t lo, hi;
    std::vector<std::string> labels;  // "label/date"
  } cases[] = {
      {"minutes", Local(2024, 6, 10, 8, 0, 0), Local(2024, 6, 10, 8, 49, 0),
       {"08:00/2024-06-10", "08:10/", "08:20/", "08:30/", "08:40/"}},
      {"seconds", Local(2024, 6, 10, 8, 0, 7), Local(2024, 6, 10, 8, 0, 37),
       {"08:00:10/2024-06-10", "08:00:15/", "08:00:20/", "08:00:25/", "08:00:30/", "08:00:35/"}},
      {"across the change to summer time: 02:00 does not exist", Local(2024, 3, 30, 21, 0, 0),
       Local(2024, 3, 31, 9, 0, 0), {"22:00/2024-03-30", "00:00/2024-03-31", "04:00/", "06:00/", "08:00/"}},
      {"days: local midnights", Local(2024, 6, 10, 0, 0, 0), Local(2024, 6, 14, 12, 0, 0),
       {"2024-06-10/", "2024-06-11/", "2024-06-12/", "2024-06-13/", "2024-06-14/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> got;
    for (const Tick& t : CPlotScale(static_cast<double>(c.lo), static_cast<double>(c.hi), 0, 1000).TimeTicks(8)) {
      got.push_back(t.label + "/" + t.date);
    }
    EXPECT_EQ(c.labels, got);
  }
}

}  // namespace
