// CServiceSettings, the data server's zqSvr.ini read for every request, against
// real files in a scratch folder and the data server's own parse: the value kept
// while the file stays as it was, parsed again when it may have changed (another
// content of the same size and times, another inode, a time in the future, a file
// changed less than 2 s before the parse), the default when it is gone or a FIFO.
// The clock is never set: a file's times are set with utimensat, and a file old
// enough to be trusted is made by waiting until 2 s after its change.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/dataserver/ModbusDat0.h"
#include "gateway/dataserver/ServiceSettings.h"
#include "tests/support/BoundedCall.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace testsupport {
namespace {

// The parse the data server's channel gives the class.
int ParseDelay(const char* path, bool* refused) { return CModbusDat0::QueryDelayMs(path, nullptr, refused); }

std::string Settings(const char* delay) { return std::string("[ModbusDat0]\nQryDelayMs=") + delay + "\n"; }

timespec Now() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

double Seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; }

struct stat StatOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st;
}

// Sets the file's modification time (its change time becomes now).
bool SetModified(const std::string& path, const timespec& modified) {
  const timespec times[2] = {{0, UTIME_OMIT}, modified};
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// The file's content replaced in place (the same inode) by content of the same
// size, its modification time put back: only its change time tells.
bool RewriteKeepingTime(const std::string& path, const std::string& content) {
  const struct stat before = StatOf(path);
  WriteFile(path, content);
  return StatOf(path).st_size == before.st_size && SetModified(path, before.st_mtim);
}

// What Read gave, and the parses so far, as one line.
std::string Outcome(CServiceSettings& s) {
  bool refused = false;
  const int value = s.Read(&refused);
  return std::to_string(value) + (refused ? " refused" : "") + ", parses " + std::to_string(s.Parses());
}

// A file changed less than 2 s before the parse is parsed at every read; a rewrite
// of another value with the same size and modification time is seen at once.
TEST(ServiceSettingsTest, FileChangedWithinTwoSecondsIsParsedAtEveryRead) {
  TempDir dir;
  const std::string path = dir / "zqSvr.ini";
  WriteFile(path, Settings("45"));
  const double changed = Seconds(StatOf(path).st_ctim);
  CServiceSettings s(path.c_str(), &ParseDelay);
  EXPECT_EQ(45, s.Read());
  EXPECT_EQ(45, s.Read());
  EXPECT_EQ(45, s.Read());
  // A read that began 2 s after the change may keep the value: only a quicker run
  // shows the rule.
  if (Seconds(Now()) < changed + 2) {
    EXPECT_EQ(3u, s.Parses());
  }

  ASSERT_TRUE(RewriteKeepingTime(path, Settings("46")));
  EXPECT_EQ(46, s.Read());
  ASSERT_TRUE(RewriteKeepingTime(path, Settings("45")));
  EXPECT_EQ(45, s.Read());
}

// Files last changed more than 2 s before the first read: each row reads once,
// changes the file (or not) and reads again, in a child with a deadline (an open
// of a FIFO that waited would hold it for ever).
TEST(ServiceSettingsTest, TrustedFileIsParsedAgainOnlyWhenItMayHaveChanged) {
  struct Row {
    const char* what;
    std::function<bool(const std::string& path, CServiceSettings& s)> change;
    int reads;
    const char* outcome;
  };
  const std::vector<Row> rows = {
      {"unchanged: kept", [](const std::string&, CServiceSettings&) { return true; }, 3, "45, parses 1"},
      {"rewritten in place, same size and modification time",
       [](const std::string& p, CServiceSettings&) { return RewriteKeepingTime(p, Settings("46")); }, 1,
       "46, parses 2"},
      {"another value of another size",
       [](const std::string& p, CServiceSettings&) {
         WriteFile(p, Settings("1200"));
         return true;
       },
       1, "1200, parses 2"},
      {"modified in the future: parsed at every read",
       [](const std::string& p, CServiceSettings&) { return SetModified(p, timespec{Now().tv_sec + 3600, 0}); }, 3,
       "45, parses 4"},
      {"replaced by a rename (another inode), same size and times",
       [](const std::string& p, CServiceSettings&) {
         const std::string next = p + ".new";
         WriteFile(next, Settings("47"));
         return SetModified(next, StatOf(p).st_mtim) && rename(next.c_str(), p.c_str()) == 0;
       },
       1, "47, parses 2"},
      {"removed: the default, nothing to parse after",
       [](const std::string& p, CServiceSettings&) { return unlink(p.c_str()) == 0; }, 3, "300, parses 2"},
      {"removed, then back with another value",
       [](const std::string& p, CServiceSettings& s) {
         const bool gone = unlink(p.c_str()) == 0 && s.Read() == 300;
         WriteFile(p, Settings("48"));
         return gone;
       },
       1, "48, parses 3"},
      {"turned into a FIFO: the default, refused",
       [](const std::string& p, CServiceSettings&) { return unlink(p.c_str()) == 0 && mkfifo(p.c_str(), 0600) == 0; },
       1, "300 refused, parses 2"},
  };
  TempDir dir;
  double lastChange = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string path = dir / ("row" + std::to_string(i) + ".ini");
    WriteFile(path, Settings("45"));
    const double changed = Seconds(StatOf(path).st_ctim);
    if (changed > lastChange) lastChange = changed;
  }
  while (Seconds(Now()) < lastChange + 2.05) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.what);
    const std::string path = dir / ("row" + std::to_string(i) + ".ini");
    const std::string outcome = CallInChild([&] {
      CServiceSettings s(path.c_str(), &ParseDelay);
      const std::string first = Outcome(s);
      if (first != "45, parses 1") return "first read: " + first;
      if (!row.change(path, s)) return std::string("the change failed");
      std::string last;
      for (int r = 0; r < row.reads; ++r) last = Outcome(s);
      return last;
    });
    EXPECT_EQ(row.outcome, outcome);
  }
}

}  // namespace
}  // namespace testsupport
