// The status snapshot of SIGUSR1 as the tests read it (tests/support/StatusLines.h).
#include "tests/support/StatusLines.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include <gtest/gtest.h>

#include "tests/support/Constants.h"
#include "tests/support/Files.h"
#include "tests/support/LogEntries.h"
#include "tests/support/Programs.h"
#include "tests/support/Text.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {
namespace {

const char kStatus[] = "status: ";
const char kSince[] = " since ";
constexpr size_t kTimeText = 19;  // "2026-12-25 01:40:00"

}  // namespace

// The status lines logged from entry `mark` on, their line ends cut.
std::vector<std::string> StatusLines(const Daemon& d, size_t mark) {
  std::vector<std::string> out;
  const std::vector<LogEntry> entries = ParseLog(d.Log());
  for (size_t i = mark; i < entries.size(); ++i) {
    std::string m = entries[i].message;
    if (!StartsWith(m, kStatus)) continue;
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
    out.push_back(m);
  }
  return out;
}

// One snapshot: SIGUSR1, then the `channels` lines it gives; empty when they did
// not come.
std::vector<std::string> Snapshot(Daemon& d, size_t channels) {
  const size_t mark = ParseLog(d.Log()).size();
  if (kill(d.pid(), SIGUSR1) != 0) return {};
  std::vector<std::string> lines;
  WaitUntil([&] { return (lines = StatusLines(d, mark)).size() >= channels; }, kDeadline);
  if (lines.size() < channels) return {};
  lines.resize(channels);
  return lines;
}

// The line with every client's " since <time>" taken out.
std::string WithoutTimes(std::string line) {
  for (size_t at; (at = line.find(kSince)) != std::string::npos;) line.erase(at, strlen(kSince) + kTimeText);
  return line;
}

// The times of a line's clients, seconds since 1970.
std::vector<long> SinceTimes(const std::string& line) {
  std::vector<long> out;
  for (size_t at = line.find(kSince); at != std::string::npos; at = line.find(kSince, at + 1)) {
    struct tm tm = {};
    tm.tm_isdst = -1;
    if (strptime(line.substr(at + strlen(kSince), kTimeText).c_str(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr) {
      out.push_back(-1);
      continue;
    }
    out.push_back(static_cast<long>(mktime(&tm)));
  }
  return out;
}

// The counters reach the worker's atomics a moment after the bytes reach the peer:
// snapshots are taken until they show `expected` (the times taken out), and the
// last one is returned.
std::vector<std::string> SnapshotShowing(Daemon& d, const std::vector<std::string>& expected) {
  std::vector<std::string> lines;
  WaitUntil(
      [&] {
        lines = Snapshot(d, expected.size());
        if (lines.size() != expected.size()) return false;
        for (size_t i = 0; i < lines.size(); ++i) {
          if (WithoutTimes(lines[i]) != expected[i]) return false;
        }
        return true;
      },
      kDeadline);
  return lines;
}

void ExpectLines(const std::vector<std::string>& expected, const std::vector<std::string>& got) {
  std::vector<std::string> shown;
  for (const std::string& line : got) shown.push_back(WithoutTimes(line));
  EXPECT_EQ(expected, shown);
}

// Every client time of the lines lies between `from` and now.
void ExpectSinceWithin(const std::vector<std::string>& lines, long from) {
  const long now = static_cast<long>(time(nullptr));
  for (const std::string& line : lines) {
    for (long t : SinceTimes(line)) {
      EXPECT_GE(t, from - 1) << line;
      EXPECT_LE(t, now + 1) << line;
    }
  }
}

// The signal mask of every thread of pid: the main thread takes SIGUSR1, every
// worker has it blocked, so that no pause or wait of a worker is cut short.
void ExpectOnlyMainTakesTheSignal(pid_t pid) {
  if (UnderEmulator()) return;  // the emulator's own threads keep the host's mask, not the program's
#if defined(__SANITIZE_THREAD__)
  return;  // the thread sanitizer runs a thread of its own, made before main
#endif
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  const std::string list = RunCommand("ls " + task);
  int workers = 0;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find('\n', at);
    if (end == std::string::npos) end = list.size();
    const std::string tid = list.substr(at, end - at);
    at = end + 1;
    if (tid.empty()) continue;
    const std::string status = ReadFile(task + "/" + tid + "/status");
    const size_t blk = status.find("SigBlk:");
    ASSERT_NE(std::string::npos, blk) << status;
    const unsigned long long mask = strtoull(status.c_str() + blk + 7, nullptr, 16);
    const bool blocked = (mask >> (SIGUSR1 - 1)) & 1u;
    if (tid == std::to_string(pid)) {
      EXPECT_FALSE(blocked) << "the main thread blocks SIGUSR1: no snapshot would be written";
    } else {
      ++workers;
      EXPECT_TRUE(blocked) << "thread " << tid << " takes SIGUSR1: its pauses could be cut short";
    }
  }
  EXPECT_GE(workers, 1) << list;
}

}  // namespace testsupport
