// Trace levels: which kinds of entries each level writes, and the numbers of what
// is written consecutive whatever the level leaves out. Every case writes into its
// own scratch directory through the process-wide `filename` and puts the level
// back to kAll at its end.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/Files.h"
#include "tests/support/LogEntries.h"
#include "tests/support/TempDir.h"
#include "zqPub/RepeatLog.h"
#include "zqPub/zqLog.h"

namespace testsupport {
namespace {

const char* const kParkedLog = "/nonexistent-telvor-zqLogLevelTest/zqtelvor.log.ini";

class TraceLevelTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_log = m_dir / "zqtelvor.log.ini";
    filename = m_log.c_str();
  }
  void TearDown() override {
    trace_set_level(TraceLevel::kAll);
    filename = kParkedLog;
  }

  TempDir m_dir;
  std::string m_log;
};

const char* LevelName(TraceLevel level) {
  switch (level) {
    case TraceLevel::kAll: return "all";
    case TraceLevel::kEvents: return "events";
    case TraceLevel::kErrors: return "errors";
  }
  return "?";
}

// Each level against the four kinds, in the order detail, event, error, status.
struct LevelCase {
  TraceLevel level;
  bool wanted[4];
};
const LevelCase kLevels[] = {
    {TraceLevel::kAll, {true, true, true, true}},
    {TraceLevel::kEvents, {false, true, true, true}},
    {TraceLevel::kErrors, {false, false, true, true}},
};
const TraceKind kKinds[] = {TraceKind::kDetail, TraceKind::kEvent, TraceKind::kError, TraceKind::kStatus};
const char* const kKindText[] = {"detail", "event", "error", "status"};

TEST_F(TraceLevelTest, EachLevelWritesItsKindsNumberedWithoutGaps) {
  for (const LevelCase& c : kLevels) {
    SCOPED_TRACE(LevelName(c.level));
    trace_set_level(c.level);
    EXPECT_EQ(c.level, trace_level());
    WriteFile(m_log, "");
    // Kinds interleaved, so that an entry left out between two written ones would
    // show as a gap in the numbers. trace_log is the detail kind.
    std::vector<std::string> expected;
    for (int round = 0; round < 3; ++round) {
      for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(c.wanted[k], trace_wanted(kKinds[k])) << kKindText[k];
        const std::string text = std::string(kKindText[k]) + " " + std::to_string(round) + "\n";
        const int result = k == 0 && round == 1 ? trace_log("RtLog", "%s", text.c_str())
                                                : trace_log_as(kKinds[k], "RtLog", "%s", text.c_str());
        EXPECT_EQ(1, result) << "a left-out entry is no failure";
        if (c.wanted[k]) expected.push_back(text);
      }
    }
    const std::string log = ReadFile(m_log);
    const std::vector<LogEntry> e = ParseLog(log);
    ASSERT_EQ(expected.size(), e.size()) << log;
    for (size_t i = 0; i < e.size(); ++i) {
      EXPECT_EQ(expected[i], e[i].message);
      EXPECT_EQ(e[0].number + static_cast<long>(i), e[i].number) << log;
    }
  }
}

TEST_F(TraceLevelTest, NullTagIsRefusedAtEveryLevelAndTakesNoNumber) {
  for (const LevelCase& c : kLevels) {
    SCOPED_TRACE(LevelName(c.level));
    trace_set_level(c.level);
    WriteFile(m_log, "");
    ASSERT_EQ(1, trace_log_as(TraceKind::kError, "RtLog", "before\n"));
    for (TraceKind kind : kKinds) EXPECT_EQ(-1, trace_log_as(kind, nullptr, "x\n"));
    EXPECT_EQ(-1, trace_log(nullptr, "x\n"));
    ASSERT_EQ(1, trace_log_as(TraceKind::kStatus, "RtLog", "after\n"));
    const std::vector<LogEntry> e = ParseLog(ReadFile(m_log));
    ASSERT_EQ(2u, e.size());
    EXPECT_EQ(e[0].number + 1, e[1].number);
  }
}

// The summary of repeated remote lines is an event: written at all and events, not
// at errors, where the first line of each second (an error) still is.
TEST_F(TraceLevelTest, RepeatSummaryIsWrittenAtEventsAndAbove) {
  using Clock = CRepeatLog::Clock;
  for (const LevelCase& c : kLevels) {
    SCOPED_TRACE(LevelName(c.level));
    trace_set_level(c.level);
    WriteFile(m_log, "");
    CRepeatLog repeats("busy:", "answers");
    const Clock::time_point t0 = Clock::now();
    ASSERT_TRUE(repeats.Note("10.0.0.1", t0));
    ASSERT_FALSE(repeats.Note("10.0.0.2", t0 + std::chrono::milliseconds(10)));
    repeats.Flush(t0 + CRepeatLog::kWindow);
    const int summaries = EntriesWith(ReadFile(m_log), "busy: 1 more answers in the last second, the last from 10.0.0.2");
    EXPECT_EQ(c.wanted[1] ? 1 : 0, summaries);
  }
}

}  // namespace
}  // namespace testsupport
