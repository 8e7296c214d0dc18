// Trace log: the bytes of an entry at the bounds of its buffer. Each entry is
// compared with the one the log's earlier two-pass composition gave, rebuilt here:
// the message formatted alone into a cleared buffer and cut to 20479 characters,
// then the whole entry formatted again around it, cut to the buffer's 20481
// characters, and its length taken with strlen. Also: entries of all lengths from
// eight threads at once, each one whole and the numbering without a gap.

#include "zqPub/zqLog.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Files.h"
#include "tests/support/LogEntries.h"
#include "tests/support/TempDir.h"

namespace testsupport {
namespace {

constexpr long kEntriesPerFile = 20000;
constexpr size_t kBufferSize = 20482;
constexpr size_t kMessageBound = 20480;
const char* const kParkedLog = "/nonexistent-telvor-zqLogEntryTest/zqtelvor.log.ini";

// The entry numbered `number` at time t as the two-pass composition made it.
std::string OldEntry(long number, const char* tag, time_t t, const char* format, ...) {
  std::vector<char> buffer(kBufferSize, '\0');
  std::vector<char> message(kMessageBound);
  va_list ap;
  va_start(ap, format);
  vsnprintf(buffer.data(), kMessageBound, format, ap);
  va_end(ap);
  memcpy(message.data(), buffer.data(), kMessageBound);
  message[kMessageBound - 1] = '\0';
  struct tm lt;
  memset(&lt, 0, sizeof lt);
  localtime_r(&t, &lt);
  snprintf(buffer.data(), buffer.size(), "%ld=[%s][%d-%02d-%02d %02d:%02d:%02d] %s", number, tag,
           lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, message.data());
  return std::string(buffer.data(), strlen(buffer.data()));
}

std::string Letters(size_t length) {
  std::string s(length, 'a');
  for (size_t i = 0; i < length; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Length of "<n>=[<tag>][YYYY-MM-DD hh:mm:ss] ".
size_t PrefixLength(long number, size_t tagLength) { return std::to_string(number).size() + tagLength + 25; }

class TraceLogEntryTest : public ::testing::Test {
protected:
  void SetUp() override { m_log = m_dir / "zqtelvor.log.ini"; }
  void TearDown() override { filename = kParkedLog; }

  void UseLog(const std::string& path) {
    m_current = path;
    filename = m_current.c_str();
  }

  // Brings the process-wide counter to `next` (below 20000) by logging into a side
  // file, then points the log at m_log, which does not exist yet. For 0 the side
  // file is left full, so the first entry into m_log rotates first.
  void StartAt(long next) {
    UseLog(m_dir / "counter.log");
    ASSERT_EQ(1, trace_log("RtLog", "probe\n"));
    const std::vector<LogEntry> e = ParseLog(ReadFile(m_current));
    ASSERT_FALSE(e.empty());
    long count = e.back().number + 1;  // entries in the side file
    if (next == 0) next = kEntriesPerFile;  // a full file: the next entry rotates and is numbered 0
    if (count > next) {
      for (; count <= kEntriesPerFile; ++count) trace_log("RtLog", "p\n");  // the last one rotates
      count = 1;
    }
    for (; count < next; ++count) trace_log("RtLog", "p\n");
    UseLog(m_log);
  }

  // Logs one entry and checks the bytes it appended against the old composition at
  // each second the call may have read.
  template <typename... Args>
  void ExpectSameEntry(long number, const std::string& tag, const char* format, Args... args) {
    const size_t before = ReadFile(m_log).size();
    const time_t t0 = time(nullptr);
    ASSERT_EQ(1, trace_log(tag.c_str(), format, args...));
    const time_t t1 = time(nullptr);
    const std::string entry = ReadFile(m_log).substr(before);
    std::string expected;
    for (time_t t = t0; t <= t1 && expected != entry; ++t) expected = OldEntry(number, tag.c_str(), t, format, args...);
    ASSERT_EQ(expected.size(), entry.size());
    EXPECT_TRUE(expected == entry) << "entry " << number << " differs: " << entry.substr(0, 80);
  }

  TempDir m_dir;
  std::string m_log, m_current;
};

TEST_F(TraceLogEntryTest, EntriesAtTheMessageAndBufferBoundsAreAsTheTwoPassCompositionMadeThem) {
  // From 9990 on the number gains its fifth digit halfway through the table.
  const long first = 9990;
  ASSERT_NO_FATAL_FAILURE(StartAt(first));
  const std::string tags[] = {"RtLog", "", Letters(100)};
  long number = first;
  for (const std::string& tag : tags) {
    // The longest message kept whole for this tag (five digits stand for all).
    const size_t room = 20481 - PrefixLength(10000, tag.size());
    for (size_t length : {size_t{0}, size_t{1}, room - 2, room - 1, room, room + 1, room + 2, size_t{20478},
                          size_t{20479}, size_t{20480}, size_t{20481}, size_t{30000}}) {
      SCOPED_TRACE("tag of " + std::to_string(tag.size()) + ", message of " + std::to_string(length));
      const std::string message = Letters(length);
      ASSERT_NO_FATAL_FAILURE(ExpectSameEntry(number++, tag, "%s", message.c_str()));
    }
  }
  ASSERT_EQ(first + 36, number);
}

TEST_F(TraceLogEntryTest, LongTagsZeroBytesAndFailedFormatsGiveTheSameBytes) {
  ASSERT_NO_FATAL_FAILURE(StartAt(0));
  long number = 0;
  // With a one-digit number the prefix is the tag and 26 characters: tags that leave
  // the message a few bytes, one, none, or cut the prefix itself.
  for (size_t tagLength : {size_t{20440}, size_t{20450}, size_t{20454}, size_t{20455}, size_t{20456},
                           size_t{20457}, size_t{25000}}) {
    SCOPED_TRACE("tag of " + std::to_string(tagLength));
    const std::string tag = Letters(tagLength);
    ASSERT_NO_FATAL_FAILURE(ExpectSameEntry(number++, tag, "%s\n", "message"));
  }
  // A zero byte ends the message; the rest of it, and of the format, is lost.
  ASSERT_NO_FATAL_FAILURE(ExpectSameEntry(number++, "RtLog", "ab%ccd %d\n", 0, 5));
  ASSERT_NO_FATAL_FAILURE(ExpectSameEntry(number++, "RtLog", "%c", 0));
  // A wide text the C locale cannot write: the format fails after its head.
  ASSERT_NO_FATAL_FAILURE(ExpectSameEntry(number++, "RtLog", "head %ls tail\n", L"ok\u00e9"));
  ASSERT_NO_FATAL_FAILURE(ExpectSameEntry(number++, "RtLog", "%5d|%-3s|%%|%x\r\n", 42, "ab", 255u));
  // The entry after a long one is not followed by the long one's tail.
  const std::string longMessage = Letters(20000);
  ASSERT_NO_FATAL_FAILURE(ExpectSameEntry(number++, "RtLog", "%s", longMessage.c_str()));
  ASSERT_NO_FATAL_FAILURE(ExpectSameEntry(number++, "RtLog", "short"));
}

TEST_F(TraceLogEntryTest, EightThreadsOfAllLengthsGiveWholeEntriesNumberedWithoutAGap) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  ASSERT_NO_FATAL_FAILURE(StartAt(0));
  const size_t lengths[] = {0, 7, 300, 5000, 20300};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &lengths] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string pad(lengths[(t + i) % 5], static_cast<char>('a' + t));
        trace_log("RtLog", "thread %d entry %d %s\n", t, i, pad.c_str());
      }
    });
  }
  for (std::thread& th : threads) th.join();

  const std::vector<LogEntry> all = ParseLog(ReadFile(m_log));
  ASSERT_EQ(static_cast<size_t>(kThreads * kPerThread), all.size());
  std::vector<int> nextOf(kThreads, 0);
  for (size_t k = 0; k < all.size(); ++k) {
    ASSERT_EQ(static_cast<long>(k), all[k].number);
    int t = -1;
    int i = -1;
    ASSERT_EQ(2, sscanf(all[k].message.c_str(), "thread %d entry %d ", &t, &i)) << all[k].message.substr(0, 40);
    ASSERT_TRUE(t >= 0 && t < kThreads && i == nextOf[t]) << "entry " << k << " from thread " << t;
    nextOf[t] = i + 1;
    const std::string pad(lengths[(t + i) % 5], static_cast<char>('a' + t));
    ASSERT_EQ("thread " + std::to_string(t) + " entry " + std::to_string(i) + " " + pad + "\n", all[k].message)
        << "torn entry " << k;
  }
}

}  // namespace
}  // namespace testsupport
