// The bound on repeated trace lines, in-process: occurrences at chosen moments of
// the steady clock, the lines the limiter lets through and the summaries it writes.

#include "zqPub/RepeatLog.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/Files.h"
#include "tests/support/LogEntries.h"
#include "zqPub/zqLog.h"

namespace testsupport {
namespace {

using std::chrono::milliseconds;

// One step of a case: an occurrence from `source` at `ms`, or (source nullptr) a
// flush at `ms`. `written`: what Note must answer (a flush ignores it).
struct Step {
  int ms;
  const char* source;
  bool written;
};

struct Case {
  const char* what;
  std::vector<Step> steps;
  std::vector<std::string> summaries;  // the log's lines, in order
};

std::string Summary(int count, const char* last) {
  return "refused " + std::to_string(count) + " more connections in the last second, the last from " + last + "\n";
}

TEST(RepeatLogTest, FirstOfEachSecondPassesAndTheRestComeOutAsOneSummary) {
  const Case cases[] = {
      {"one alone: no summary", {{0, "a", true}, {5000, nullptr, false}}, {}},
      {"a burst: nothing before the second ends, then one summary with the last source",
       {{0, "a", true}, {10, "b", false}, {999, "c", false}, {999, nullptr, false}, {1000, nullptr, false},
        {3000, nullptr, false}},
       {Summary(2, "c")}},
      {"a flood without flushes: the next second's first writes the summary before its own line",
       {{0, "a", true}, {500, "a", false}, {1000, "b", true}, {1200, "c", false}, {1300, "d", false},
        {2000, "e", true}, {2100, nullptr, false}, {3000, nullptr, false}},
       {Summary(1, "a"), Summary(2, "d")}},
      {"a second with none counted: no summary line",
       {{0, "a", true}, {1000, "b", true}, {1999, "c", false}, {2999, nullptr, false}, {3000, nullptr, false}},
       {Summary(1, "c")}},
      {"a flushed second is over: the next occurrence is written",
       {{0, "a", true}, {100, "b", false}, {1100, nullptr, false}, {1150, "c", true}, {1200, "d", false},
        {2149, nullptr, false}, {2150, nullptr, false}},
       {Summary(1, "b"), Summary(1, "d")}},
      {"occurrences long apart are each written", {{0, "a", true}, {7000, "b", true}, {60000, "c", true}}, {}},
  };
  const CRepeatLog::Clock::time_point t0 = CRepeatLog::Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(filename);
    CRepeatLog limiter("refused", "connections");
    for (const Step& s : c.steps) {
      const CRepeatLog::Clock::time_point at = t0 + milliseconds(s.ms);
      if (s.source == nullptr) {
        limiter.Flush(at);
      } else {
        EXPECT_EQ(s.written, limiter.Note(s.source, at)) << "at " << s.ms << " ms";
      }
    }
    EXPECT_EQ(c.summaries, LogMessages(ReadFile(filename)));
  }
  unlink(filename);
}

TEST(RepeatLogTest, TellsWhenItsSummaryIsDueAndCutsLongTexts) {
  const CRepeatLog::Clock::time_point t0 = CRepeatLog::Clock::now();
  unlink(filename);
  CRepeatLog limiter("exception 0x06 to", "requests");
  EXPECT_FALSE(limiter.Pending());
  EXPECT_EQ(0, limiter.UsecUntilDue(t0));
  ASSERT_TRUE(limiter.Note("127.0.0.1", t0));
  EXPECT_FALSE(limiter.Pending()) << "nothing counted yet: no wait needed";
  ASSERT_FALSE(limiter.Note(std::string(100, 'x').c_str(), t0 + milliseconds(200)));
  EXPECT_TRUE(limiter.Pending());
  EXPECT_EQ(700000, limiter.UsecUntilDue(t0 + milliseconds(300)));
  EXPECT_EQ(0, limiter.UsecUntilDue(t0 + milliseconds(1500)));
  limiter.SetItems(std::string(100, 'r').c_str());
  limiter.Flush(t0 + milliseconds(1000));
  EXPECT_FALSE(limiter.Pending());
  const std::string cut(CRepeatLog::kTextMax - 1, 'x'), items(CRepeatLog::kTextMax - 1, 'r');
  EXPECT_EQ(std::vector<std::string>{"exception 0x06 to 1 more " + items + " in the last second, the last from " + cut +
                                     "\n"},
            LogMessages(ReadFile(filename)));
  unlink(filename);
}

}  // namespace
}  // namespace testsupport
