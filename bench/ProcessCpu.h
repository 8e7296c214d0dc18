#ifndef BENCH_PROCESSCPU_H
#define BENCH_PROCESSCPU_H

// CPU time for the benchmarks: a whole process's (all its threads, from the
// scheduler's own count in /proc/PID/task/*/schedstat, nanoseconds, so that short
// stretches are not rounded to clock ticks as utime/stime are) and the calling
// thread's (CLOCK_THREAD_CPUTIME_ID). Header only, with no other dependency, so any
// benchmark can include it.

#include <dirent.h>
#include <sys/types.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace processcpu {

// Nanoseconds of CPU a thread has run so far, from its schedstat file (first
// field), or 0 when the file cannot be read (the thread has ended).
inline unsigned long long TaskNanoseconds(const std::string& schedstat) {
  FILE* f = fopen(schedstat.c_str(), "r");
  if (f == nullptr) return 0;
  char line[128] = {0};
  const bool read = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  return read ? strtoull(line, nullptr, 10) : 0;
}

// CPU time of all threads of process `pid` so far, nanoseconds (0 when the
// process is gone). A thread that ended between two readings takes its time with
// it: compare readings of a process whose threads live through the stretch.
inline unsigned long long ProcessNanoseconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  unsigned long long total = 0;
  while (struct dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    total += TaskNanoseconds(tasks + "/" + e->d_name + "/schedstat");
  }
  closedir(dir);
  return total;
}

inline double ProcessSeconds(pid_t pid) { return static_cast<double>(ProcessNanoseconds(pid)) * 1e-9; }

// CPU time of the calling thread so far, nanoseconds.
inline unsigned long long ThreadNanoseconds() {
  struct timespec t = {0, 0};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return 0;
  return static_cast<unsigned long long>(t.tv_sec) * 1000000000ULL + static_cast<unsigned long long>(t.tv_nsec);
}

inline double ThreadSeconds() { return static_cast<double>(ThreadNanoseconds()) * 1e-9; }

}  // namespace processcpu

#endif
