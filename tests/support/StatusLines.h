#ifndef TESTS_SUPPORT_STATUSLINES_H
#define TESTS_SUPPORT_STATUSLINES_H

// The status snapshot that SIGUSR1 asks of the daemon: its "status: " lines in the
// trace log, taken and compared, and the signal mask of the daemon's threads.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "tests/support/Daemon.h"

namespace testsupport {

// The status lines logged from entry `mark` on, their line ends cut.
std::vector<std::string> StatusLines(const Daemon& d, size_t mark);
// One snapshot: SIGUSR1, then the `channels` lines it gives; empty when they did
// not come.
std::vector<std::string> Snapshot(Daemon& d, size_t channels);
// The line with every client's " since <time>" taken out.
std::string WithoutTimes(std::string line);
// The times of a line's clients, seconds since 1970.
std::vector<long> SinceTimes(const std::string& line);
// The counters reach the worker's atomics a moment after the bytes reach the peer:
// snapshots are taken until they show `expected` (the times taken out), and the
// last one is returned.
std::vector<std::string> SnapshotShowing(Daemon& d, const std::vector<std::string>& expected);
// gtest expectations: the lines, times taken out, are `expected`.
void ExpectLines(const std::vector<std::string>& expected, const std::vector<std::string>& got);
// Every client time of the lines lies between `from` and now.
void ExpectSinceWithin(const std::vector<std::string>& lines, long from);
// The signal mask of every thread of pid: the main thread takes SIGUSR1, every
// worker has it blocked, so that no pause or wait of a worker is cut short. Not
// looked at under an emulator or the thread sanitizer.
void ExpectOnlyMainTakesTheSignal(pid_t pid);

}  // namespace testsupport

#endif
