// The [App] keys that shape the start: trace, keeplog and reuse, as the start reads
// them (a table of texts) and as the real daemon logs a word out of its set.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/AppKeys.h"
#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/LogEntries.h"
#include "tests/support/TempDir.h"

namespace testsupport {
namespace {

// Each key's words, and what a start takes from the texts around them.
TEST(AppKeysTest, ReadsEachWordAndFallsBackOnAnyOther) {
  struct Case {
    const char* app;  // the [App] lines
    TraceLevel trace;
    bool keepLog, reuse;
    size_t warnings;
  };
  const Case cases[] = {
      {"", TraceLevel::kAll, false, false, 0},
      {"trace=all\nkeeplog=0\nreuse=0\n", TraceLevel::kAll, false, false, 0},
      {"trace=events\nkeeplog=1\n", TraceLevel::kEvents, true, false, 0},
      {"TRACE = errors\nREUSE=1\n", TraceLevel::kErrors, false, true, 0},
      {"trace=\nkeeplog=01\nreuse=true\n", TraceLevel::kAll, false, false, 3},
      {"trace=Errors\nkeeplog=1 ; kept\nreuse=1\n", TraceLevel::kAll, false, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app);
    const std::string text = std::string("[App]\ncount=1\n") + c.app;
    TelvorIni ini(false, false, false);
    ASSERT_EQ(ini.LoadData(text.data(), text.size()), SI_OK);
    const CAppKeys keys = CAppKeys::Read(ini);
    EXPECT_EQ(keys.Trace(), c.trace);
    EXPECT_EQ(keys.KeepLog(), c.keepLog);
    EXPECT_EQ(keys.Reuse(), c.reuse);
    EXPECT_EQ(keys.Warnings().size(), c.warnings);
  }
}

// The real start: each word out of its set is the first entries of the fresh log,
// naming the key, the value and the default used; at trace=errors they are all
// the log holds of a start with nothing to run.
TEST(AppKeysTest, StartLogsAWordOutOfItsSet) {
  struct Case {
    const char* trace;
    std::vector<std::string> first;  // the first entries' messages
    bool startLines;                 // the start's own lines follow
  };
  const Case cases[] = {
      {"loud",
       {"ERROR main: [App] trace=loud is not one of all, events, errors; all used\n",
        "ERROR main: [App] keeplog=2 is not one of 0, 1; 0 used\n",
        "ERROR main: [App] reuse=yes is not one of 0, 1; 0 used\n"},
       true},
      {"errors",
       {"ERROR main: [App] keeplog=2 is not one of 0, 1; 0 used\n",
        "ERROR main: [App] reuse=yes is not one of 0, 1; 0 used\n"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    TempDir t;
    WriteFile(t / "Telvor.ini", std::string("[App]\ncount=0\ntrace=") + c.trace + "\nkeeplog=2\nreuse=yes\n");
    Daemon d(t.path());
    ASSERT_EQ(d.Wait(kDeadline), 0) << d.Ending();
    const std::vector<LogEntry> entries = ParseLog(d.Log());
    ASSERT_GE(entries.size(), c.first.size()) << d.Log();
    for (size_t i = 0; i < c.first.size(); ++i) {
      EXPECT_EQ(entries[i].number, static_cast<long>(i));
      EXPECT_EQ(entries[i].message, c.first[i]);
    }
    EXPECT_EQ(entries.size() > c.first.size(), c.startLines) << d.Log();
    EXPECT_EQ(EntriesWith(d.Log(), "main: size=0"), c.startLines ? 1 : 0);
  }
}

}  // namespace
}  // namespace testsupport
