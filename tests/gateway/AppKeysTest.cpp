// The [App] keys that shape the start: trace, keeplog and reuse, as the start reads
// them (a table of texts) and as the real daemon logs a word out of its set; the
// previous run's log kept aside or removed; a log folder that is missing.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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

// What lies at a path after a start: nothing, a regular file with its bytes, or
// something else.
std::string What(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "none";
  if (!S_ISREG(st.st_mode)) return "other";
  return ReadFile(path);
}

// A start over what the previous run left: with keeplog=1 the log and its backup
// are kept aside byte for byte as ".prev" and ".bak.prev", replacing older ones,
// and the kept two are of one run; a folder or a link at the log path goes as
// without the key (a link's target untouched); without the key the log goes and
// the rest stays.
TEST(AppKeysTest, KeptLogOfThePreviousRun) {
  const std::string oldLog = "41=[RtLog][2001-02-03 04:05:06] left from the run before\nJUNK";
  const std::string oldBak = "19999=[RtLog][2001-02-03 04:00:00] its backup\n";
  const std::string older = "older\n";
  enum class At { kFile, kFolder, kLink };
  struct Case {
    const char* name;
    const char* keeplog;  // "" for no key
    At at;
    bool backup;
    std::string prev, bakPrev, bak;  // afterwards
  };
  const Case cases[] = {
      {"kept, replacing older ones", "1", At::kFile, true, oldLog, oldBak, "none"},
      {"kept without a backup: the older backup goes", "1", At::kFile, false, oldLog, "none", "none"},
      {"a folder is removed, the older ones stay", "1", At::kFolder, false, older, older, "none"},
      {"a link is removed, not followed", "1", At::kLink, true, older, oldBak, "none"},
      {"keeplog=0: removed as without the key", "0", At::kFile, true, older, older, oldBak},
      {"no key: removed, the backup left alone", "", At::kFile, true, older, older, oldBak},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    ASSERT_EQ(mkdir((t / "flash").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((t / "flash/tmp").c_str(), 0755), 0);
    const std::string log = t / "flash/tmp/zqtelvor.log.ini";
    const std::string target = t / "target";
    WriteFile(target, oldLog);
    if (c.at == At::kFile) WriteFile(log, oldLog);
    if (c.at == At::kFolder) {
      ASSERT_EQ(mkdir(log.c_str(), 0755), 0);
      WriteFile(log + "/inside", "x");
    }
    if (c.at == At::kLink) {
      ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
    }
    if (c.backup) WriteFile(log + ".bak", oldBak);
    WriteFile(log + ".prev", older);
    WriteFile(log + ".bak.prev", older);
    std::string ini = "[App]\ncount=0\n";
    if (*c.keeplog != '\0') ini += std::string("keeplog=") + c.keeplog + "\n";
    WriteFile(t / "Telvor.ini", ini);

    Daemon d(t.path());
    ASSERT_EQ(d.Wait(kDeadline), 0) << d.Ending();
    EXPECT_EQ(What(log + ".prev"), c.prev);
    EXPECT_EQ(What(log + ".bak.prev"), c.bakPrev);
    EXPECT_EQ(What(log + ".bak"), c.bak);
    EXPECT_EQ(ReadFile(target), oldLog);
    const std::vector<LogEntry> entries = ParseLog(What(log));
    ASSERT_FALSE(entries.empty()) << What(log);
    EXPECT_EQ(entries.front().number, 0);
    EXPECT_EQ(entries.back().message, "main: size=0\r\n");
  }
}

// A log folder that is not there: one line on standard error says that no log is
// written, before the start's own line.
TEST(AppKeysTest, MissingLogFolderIsOneLineOnStandardError) {
  TempDir t;
  WriteFile(t / "Telvor.ini", "[App]\ncount=0\n");
  Daemon d(t.path(), {}, {{"TELVOR_FLASH_ROOT", t / "gone"}});
  ASSERT_EQ(d.Wait(kDeadline), 0) << d.Ending();
  const std::string err = d.Stderr();
  const std::string line = "telvor: the trace log folder " + (t / "gone/tmp") + " is missing: no trace log is written\n";
  ASSERT_EQ(err.compare(0, line.size(), line), 0) << err;
  EXPECT_EQ(err.find("telvor: no channel to run: "), line.size()) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_FALSE(FileExists(t / "gone"));
}

}  // namespace
}  // namespace testsupport
