// Trace log: entry layout, numbering, rotation into the single backup, the
// failure cases, the length bound, many threads logging at once and what stands
// at the log path (the old log's removal at start: RemoveTreeTest). Every test
// writes into its own scratch directory through the process-wide `filename`.

#include "zqPub/zqLog.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <new>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/Constants.h"
#include "tests/support/Files.h"
#include "tests/support/LogEntries.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {
namespace {

constexpr long kEntriesPerFile = 20000;
// The entry buffer holds 20482 bytes with the terminating zero.
constexpr size_t kEntryMax = 20481;

// Where the log points between tests: a directory that does not exist, so a stray
// call (or a rotation) can touch nothing. Never a device such as /dev/null, which
// a rotation would rename.
const char* const kParkedLog = "/nonexistent-telvor-zqLogTest/zqtelvor.log.ini";

std::vector<LogEntry> Entries(const std::string& path) { return ParseLog(ReadFile(path)); }

// Length of "<n>=[<tag>][YYYY-MM-DD hh:mm:ss] ".
size_t PrefixLength(long number, const std::string& tag) {
  return std::to_string(number).size() + 1 + tag.size() + 2 + 21 + 1;
}

std::string LocalStamp(time_t t) {
  struct tm lt;
  localtime_r(&t, &lt);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &lt);
  return text;
}

// Letters only: a cut message must not end in a digit, or the next entry's number
// would run into it and the head could not be told apart.
std::string Letters(size_t length) {
  std::string s(length, 'a');
  for (size_t i = 0; i < length; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Sets the process's time zone for the life of the object (the machine's clock is
// left alone) and puts the previous one back afterwards.
class ScopedTimeZone {
public:
  explicit ScopedTimeZone(const std::string& tz) {
    const char* old = getenv("TZ");
    if (old != nullptr) {
      m_hadOld = true;
      m_old = old;
    }
    setenv("TZ", tz.c_str(), 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (m_hadOld)
      setenv("TZ", m_old.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

private:
  bool m_hadOld = false;
  std::string m_old;
};

class TraceLogTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_log = m_dir / "zqtelvor.log.ini";
    m_bak = m_log + ".bak";
    m_counterLog = m_dir / "counter.log";
  }
  void TearDown() override { filename = kParkedLog; }

  void UseLog(const std::string& path) {
    m_current = path;
    filename = m_current.c_str();
  }

  // The entry counter lives for the whole process. This brings it to a known state
  // by logging into a side file: afterwards the next entry written is numbered
  // `next`. For 0 the counter is left at a full file, so the next call rotates
  // first. The log is left pointing at the side file, whose last entry is then
  // numbered 19999 (or next-1).
  void PrimeCounter(long next) {
    UseLog(m_counterLog);
    ASSERT_EQ(1, trace_log("RtLog", "probe\n"));
    std::vector<LogEntry> e = Entries(m_counterLog);
    ASSERT_FALSE(e.empty());
    long count = e.back().number + 1;
    const long target = next == 0 ? kEntriesPerFile : next;
    if (count > target) {
      for (; count < kEntriesPerFile; ++count) trace_log("RtLog", "p\n");
      trace_log("RtLog", "p\n");  // rotates the side file
      count = 1;
    }
    for (; count < target; ++count) trace_log("RtLog", "p\n");
    e = Entries(m_counterLog);
    ASSERT_FALSE(e.empty());
    ASSERT_EQ(target - 1, e.back().number);
  }

  // Logs one entry into the side file and returns its number; the log is left
  // pointing there. Two of these around a call tell whether the call wrote its
  // entry (the numbers differ by 2) or dropped it (by 1).
  long Witness() {
    UseLog(m_counterLog);
    trace_log("RtLog", "witness\n");
    const std::vector<LogEntry> e = Entries(m_counterLog);
    return e.empty() ? -1 : e.back().number;
  }

  TempDir m_dir;
  std::string m_log, m_bak, m_counterLog, m_current;
};

TEST_F(TraceLogTest, StampIsLocalTimeWithFourDigitYearAndTwoDigitFields) {
  ASSERT_NO_FATAL_FAILURE(PrimeCounter(0));
  UseLog(m_log);

  // A zone in which the local time of day is just past 01:02:00 right now, so the
  // hour, the minute and (for the next ten seconds) the second need a leading zero.
  const time_t now = time(nullptr);
  const long want = 1 * 3600 + 2 * 60;
  const long west = ((static_cast<long>(now % 86400) - want) % 86400 + 86400) % 86400;
  char tz[48];
  snprintf(tz, sizeof tz, "TLV+%02ld:%02ld:%02ld", west / 3600, west / 60 % 60, west % 60);
  ScopedTimeZone zone(tz);

  const std::string before = LocalStamp(time(nullptr));
  ASSERT_EQ(1, trace_log("RtLog", "main: size=%d\r\n", 2));
  const std::string after = LocalStamp(time(nullptr));
  ASSERT_EQ("01:02:0", before.substr(11, 7)) << "time zone " << tz << " did not take";

  const std::string text = ReadFile(m_log);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, std::regex(R"(0=\[RtLog\]\[(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})\] main: size=2\r\n)")))
      << text;
  const std::string stamp = m[1];
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(before.substr(0, 4), stamp.substr(0, 4));
}

TEST_F(TraceLogTest, EntriesAreNumberedInOrderAndCarryOnlyTheFormattedMessage) {
  ASSERT_NO_FATAL_FAILURE(PrimeCounter(0));
  UseLog(m_log);

  ASSERT_EQ(1, trace_log("RtLog", "main: size=%d\r\n", 2));
  // The message is formatted once; its text is never taken as a format again.
  ASSERT_EQ(1, trace_log("Dat0", "%s\n", "100% %s %n done"));
  ASSERT_EQ(1, trace_log("RtLog", "no line end"));
  ASSERT_EQ(1, trace_log("RtLog", "%s", ""));
  ASSERT_EQ(1, trace_log("RtLog", "[CModbusDat0::run] recv data size: %d, %s\n", 12, "ok"));

  const std::string text = ReadFile(m_log);
  const std::vector<LogEntry> e = ParseLog(text);
  ASSERT_EQ(5u, e.size()) << text;
  for (size_t i = 0; i < e.size(); ++i) EXPECT_EQ(static_cast<long>(i), e[i].number);
  // Nothing is added around the message: the entry without a line end runs on
  // into the next one on the same line, the empty one is its head alone.
  const std::string expected = "0=[RtLog][" + e[0].time + "] main: size=2\r\n" +
                               "1=[Dat0][" + e[1].time + "] 100% %s %n done\n" +
                               "2=[RtLog][" + e[2].time + "] no line end" +
                               "3=[RtLog][" + e[3].time + "] " +
                               "4=[RtLog][" + e[4].time + "] [CModbusDat0::run] recv data size: 12, ok\n";
  EXPECT_EQ(expected, text);
}

TEST_F(TraceLogTest, FullFileMovesToTheOneBackupAndNumberingRestarts) {
  ASSERT_NO_FATAL_FAILURE(PrimeCounter(0));
  UseLog(m_log);

  for (long i = 0; i < kEntriesPerFile; ++i) ASSERT_EQ(1, trace_log("RtLog", "entry %ld\n", i));
  WriteFile(m_bak, "older backup\n");

  const std::string full = ReadFile(m_log);
  const std::vector<LogEntry> e = ParseLog(full);
  ASSERT_EQ(static_cast<size_t>(kEntriesPerFile), e.size());
  for (long i = 0; i < kEntriesPerFile; ++i) {
    ASSERT_EQ(i, e[i].number);
    ASSERT_EQ("entry " + std::to_string(i) + "\n", e[i].message);
  }
  EXPECT_EQ("older backup\n", ReadFile(m_bak)) << "the full file must not rotate before the next entry";

  ASSERT_EQ(1, trace_log("RtLog", "after rotation\n"));
  EXPECT_EQ(full, ReadFile(m_bak)) << "the backup must be replaced by the full file";
  std::vector<LogEntry> fresh = Entries(m_log);
  ASSERT_EQ(1u, fresh.size());
  EXPECT_EQ(0, fresh[0].number);
  EXPECT_EQ("after rotation\n", fresh[0].message);

  ASSERT_EQ(1, trace_log("RtLog", "second\n"));
  fresh = Entries(m_log);
  ASSERT_EQ(2u, fresh.size());
  EXPECT_EQ(1, fresh[1].number);
  EXPECT_EQ(full, ReadFile(m_bak));
}

TEST_F(TraceLogTest, RotationThatCannotMoveTheFileStillRestartsNumbering) {
  ASSERT_NO_FATAL_FAILURE(PrimeCounter(0));  // the side file is full, up to entry 19999
  // A non-empty directory where the backup goes: neither removed nor replaced.
  const std::string bak = m_counterLog + ".bak";
  std::remove(bak.c_str());
  ASSERT_EQ(0, mkdir(bak.c_str(), 0755));
  WriteFile(bak + "/keep", "x");

  ASSERT_EQ(1, trace_log("RtLog", "kept in place\n"));
  ASSERT_EQ(1, trace_log("RtLog", "then one\n"));

  // Both entries are appended to the file that stayed in place, numbered afresh.
  const std::vector<LogEntry> e = Entries(m_counterLog);
  ASSERT_GE(e.size(), 3u);
  const size_t n = e.size();
  EXPECT_EQ(kEntriesPerFile - 1, e[n - 3].number);
  EXPECT_EQ(0, e[n - 2].number);
  EXPECT_EQ("kept in place\n", e[n - 2].message);
  EXPECT_EQ(1, e[n - 1].number);
  EXPECT_EQ("then one\n", e[n - 1].message);
  EXPECT_EQ("x", ReadFile(bak + "/keep"));
}

// A log pointed at a device is never moved aside (as root, renaming /dev/null would
// break the machine), nor written: only a regular file takes entries. Shown through
// a link to it, which a rotation would move.
TEST_F(TraceLogTest, LogThatIsADeviceIsNeverMovedAside) {
  ASSERT_NO_FATAL_FAILURE(PrimeCounter(0));  // the next entry rotates
  const std::string link = m_dir.path() + "/to-null";
  ASSERT_EQ(0, symlink("/dev/null", link.c_str()));
  UseLog(link);
  ASSERT_EQ(1, trace_log("RtLog", "to the device\n"));
  struct stat st;
  EXPECT_EQ(0, lstat(link.c_str(), &st)) << "the link was moved";
  EXPECT_FALSE(FileExists(link + ".bak"));
  UseLog(m_counterLog);
  ASSERT_EQ(1, trace_log("RtLog", "numbered afresh\n"));
  EXPECT_EQ(0, Entries(m_counterLog).back().number) << "the entry the device did not take was counted";
}

TEST_F(TraceLogTest, NullTagWritesNothingAndLeavesTheNumbering) {
  ASSERT_NO_FATAL_FAILURE(PrimeCounter(0));
  // The counter stands at a full file: a null tag must not even rotate it.
  const std::string counterText = ReadFile(m_counterLog);
  EXPECT_EQ(-1, trace_log(nullptr, "dropped\n"));
  EXPECT_EQ(counterText, ReadFile(m_counterLog));
  EXPECT_FALSE(FileExists(m_counterLog + ".bak"));

  UseLog(m_log);
  ASSERT_EQ(1, trace_log("RtLog", "first\n"));
  EXPECT_EQ(-1, trace_log(nullptr, "dropped %d\n", 1));
  EXPECT_EQ(-1, trace_log(nullptr, "%s", "dropped"));
  ASSERT_EQ(1, trace_log("RtLog", "second\n"));

  const std::vector<LogEntry> e = Entries(m_log);
  ASSERT_EQ(2u, e.size());
  EXPECT_EQ(0, e[0].number);
  EXPECT_EQ("first\n", e[0].message);
  EXPECT_EQ(1, e[1].number);
  EXPECT_EQ("second\n", e[1].message);
}

TEST_F(TraceLogTest, MissingDirectoryDropsTheEntryQuietlyAndKeepsTheNumbering) {
  ASSERT_NO_FATAL_FAILURE(PrimeCounter(0));
  UseLog(m_log);
  ASSERT_EQ(1, trace_log("RtLog", "a\n"));
  ASSERT_EQ(1, trace_log("RtLog", "b\n"));

  const std::string missingDir = m_dir / "missing";
  UseLog(missingDir + "/zqtelvor.log.ini");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int results[3];
  for (int& r : results) r = trace_log("RtLog", "lost\n");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  for (int r : results) EXPECT_EQ(1, r);
  EXPECT_EQ("", out);
  EXPECT_EQ("", err);
  struct stat st;
  EXPECT_NE(0, stat(missingDir.c_str(), &st)) << "the directory must not be made";

  UseLog(m_log);
  ASSERT_EQ(1, trace_log("RtLog", "c\n"));
  const std::vector<LogEntry> e = Entries(m_log);
  ASSERT_EQ(3u, e.size());
  EXPECT_EQ(2, e[2].number) << "dropped entries must not be counted";
  EXPECT_EQ("c\n", e[2].message);
}

TEST_F(TraceLogTest, LongMessagesAreCutSoTheEntryFitsItsBuffer) {
  ASSERT_NO_FATAL_FAILURE(PrimeCounter(0));
  UseLog(m_log);

  // Entries 0 to 5 all have a one-digit number, so one prefix length serves them.
  const size_t room = kEntryMax - PrefixLength(0, "RtLog");  // the longest message kept whole
  const std::vector<size_t> lengths = {100, room, room + 1, 20479, 20480, 30000};
  std::vector<std::string> messages;
  for (size_t length : lengths) {
    messages.push_back(Letters(length));
    ASSERT_EQ(1, trace_log("RtLog", "%s", messages.back().c_str()));
  }
  ASSERT_EQ(1, trace_log("RtLog", "after\n"));

  const std::vector<LogEntry> e = Entries(m_log);
  ASSERT_EQ(lengths.size() + 1, e.size());
  for (size_t i = 0; i < lengths.size(); ++i) {
    SCOPED_TRACE("message of " + std::to_string(lengths[i]) + " characters");
    EXPECT_EQ(static_cast<long>(i), e[i].number);
    EXPECT_EQ("RtLog", e[i].tag);
    const std::string& kept = e[i].message;
    EXPECT_LE(PrefixLength(e[i].number, e[i].tag) + kept.size(), kEntryMax);
    if (lengths[i] <= room) {
      EXPECT_EQ(messages[i], kept);
    } else {
      EXPECT_LT(kept.size(), lengths[i]);
      EXPECT_EQ(messages[i].substr(0, kept.size()), kept) << "only the tail may be lost";
      EXPECT_GT(kept.size(), 20000u) << "the head of the message must stay";
    }
  }
  EXPECT_EQ(static_cast<long>(lengths.size()), e.back().number);
  EXPECT_EQ("after\n", e.back().message);
}

TEST_F(TraceLogTest, EightThreadsAcrossARotationNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 250;
  constexpr long kFirst = kEntriesPerFile - 1000;  // rotation halfway through
  ASSERT_NO_FATAL_FAILURE(PrimeCounter(kFirst));
  UseLog(m_log);

  // Long messages, so that an entry written without the lock would show torn.
  const std::string pad = Letters(300);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &pad] {
      for (int i = 0; i < kPerThread; ++i) trace_log("RtLog", "thread %d entry %d %s\n", t, i, pad.c_str());
    });
  }
  for (std::thread& th : threads) th.join();

  const std::string older = ReadFile(m_bak);
  const std::string newer = ReadFile(m_log);
  std::vector<LogEntry> all = ParseLog(older);
  const size_t inBackup = all.size();
  for (LogEntry& e : ParseLog(newer)) all.push_back(std::move(e));
  ASSERT_EQ(static_cast<size_t>(kThreads * kPerThread), all.size());
  ASSERT_EQ(static_cast<size_t>(kEntriesPerFile - kFirst), inBackup);

  // Every line is one whole entry.
  size_t lines = 0;
  for (char c : older + newer) lines += c == '\n';
  EXPECT_EQ(all.size(), lines);

  const std::regex shape("thread ([0-7]) entry ([0-9]+) " + pad + "\n");
  std::vector<int> nextOf(kThreads, 0);
  std::set<std::pair<int, int>> seen;
  for (size_t k = 0; k < all.size(); ++k) {
    const long expected = k < inBackup ? kFirst + static_cast<long>(k) : static_cast<long>(k - inBackup);
    ASSERT_EQ(expected, all[k].number) << "at entry " << k;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(all[k].message, m, shape)) << "torn entry " << k << ": " << all[k].message;
    const int t = std::stoi(m[1]);
    const int i = std::stoi(m[2]);
    EXPECT_TRUE(seen.insert({t, i}).second) << "entry " << t << "/" << i << " twice";
    EXPECT_EQ(nextOf[t], i) << "thread " << t << " out of its own order";
    nextOf[t] = i + 1;
  }
  EXPECT_EQ(static_cast<size_t>(kThreads * kPerThread), seen.size());
}

// ---------------------------------------------------------------------------
// What stands at the log path. A link is followed only when it is the process's
// own; another user's link, which could make root append to or create any file,
// gets nothing, and neither does anything that is not a regular file.

constexpr uid_t kOtherUser = 65534;  // nobody

TEST_F(TraceLogTest, LinkAtTheLogPathIsFollowedOnlyWhenItIsTheProcesssOwn) {
  struct Case {
    const char* name;
    bool foreign;        // the link belongs to another user
    bool absolute;       // the link names its target by the full path, else relative
    const char* target;  // relative to the link's folder
    bool written;
  };
  const Case cases[] = {
      {"another user's link to a root-only file", true, true, "secret", false},
      {"another user's relative link to a root-only file", true, false, "secret", false},
      {"another user's link to where nothing is", true, true, "made.log", false},
      {"own link to a root-only file", false, true, "secret", true},
      {"own relative link into a folder beside it", false, false, "sub/kept.log", true},
      {"own link to where nothing is", false, true, "made.log", true},
      {"own link to a folder", false, true, "sub", false},
  };
  ASSERT_NO_FATAL_FAILURE(PrimeCounter(1));
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = m_dir / ("case" + std::to_string(index++));
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    ASSERT_EQ(0, mkdir((folder + "/sub").c_str(), 0755));
    WriteFile(folder + "/secret", "root only\n");
    ASSERT_EQ(0, chmod((folder + "/secret").c_str(), 0600));
    WriteFile(folder + "/sub/kept.log", "kept\n");
    const std::string target = folder + "/" + c.target;
    const bool existed = FileExists(target);
    const std::string before = existed ? ReadFile(target) : "";
    const std::string link = folder + "/zqtelvor.log.ini";
    ASSERT_EQ(0, symlink(c.absolute ? target.c_str() : c.target, link.c_str()));
    if (c.foreign && lchown(link.c_str(), kOtherUser, kOtherUser) != 0) {
      GTEST_SKIP() << "the machine refuses to give a link to another user (needs root): " << strerror(errno);
    }

    const long first = Witness();
    UseLog(link);
    ASSERT_EQ(1, trace_log("RtLog", "through the link\n"));
    EXPECT_EQ(c.written ? 2 : 1, Witness() - first) << "the numbering must count written entries only";

    struct stat st;
    if (!c.written) {
      EXPECT_EQ(existed, lstat(target.c_str(), &st) == 0) << "something was made at the target";
      if (existed && S_ISREG(st.st_mode)) {
        EXPECT_EQ(before, ReadFile(target));
      }
      EXPECT_EQ("kept\n", ReadFile(folder + "/sub/kept.log"));
      continue;
    }
    const std::string text = ReadFile(target);
    ASSERT_EQ(before, text.substr(0, before.size())) << "the target's old content must stay";
    const std::vector<LogEntry> e = ParseLog(text.substr(before.size()));
    ASSERT_EQ(1u, e.size()) << text;
    EXPECT_EQ("through the link\n", e[0].message);
    ASSERT_EQ(0, lstat(link.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link itself was replaced";
  }
}

// A FIFO put at the log path takes nothing and never holds up the caller, with a
// reader at its other end or without one (the whole process would stop at the lock).
TEST_F(TraceLogTest, FifoAtTheLogPathGetsNothingAndNeverBlocks) {
  ASSERT_NO_FATAL_FAILURE(PrimeCounter(1));
  ASSERT_EQ(0, mkfifo(m_log.c_str(), 0600));
  const int reader = open(m_log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const long first = Witness();
  UseLog(m_log);
  ASSERT_EQ(1, trace_log("RtLog", "into the fifo\n"));
  EXPECT_EQ(1, Witness() - first);
  char c;
  EXPECT_LE(read(reader, &c, 1), 0) << "the FIFO got an entry";  // a written entry would wait there
  close(reader);

  // Without a reader: in a child, so that a call that blocks cannot stop this test.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    filename = m_log.c_str();
    _exit(trace_log("RtLog", "into the fifo\n") == 1 ? 0 : 1);
  }
  int status = -1;
  const bool ended =
      WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, Millis(5000));
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  EXPECT_TRUE(ended) << "trace_log blocked on a FIFO without a reader";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace testsupport
