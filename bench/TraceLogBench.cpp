// Cost of the trace log: entries per second through trace_log from 1 and from 8
// threads, against the bare loop that opening the file for every entry allows:
// open(O_WRONLY | O_APPEND | O_CREAT), one write of the same formatted entry, close
// (one lock around the three calls when threads share the file, as the log's one
// lock does). Counter rate_pct: trace_log's rate as a percentage of that loop's at
// the same thread count. The stdio loop (fopen "a+", fwrite, fflush, fclose) is kept
// beside it, as the log wrote before (counter stdio_pct: trace_log against it).
//
//   build/bin/TraceLogBench [--benchmark_repetitions=3] [--benchmark_out=FILE]
//
// After every run the log file is read back: the number of entries must be the
// number written, and every entry its exact bytes (for trace_log: its number in
// order, a time of the run, the message); otherwise the run stops with an error.
// The log file lives in a scratch folder under /tmp (TELVOR_BENCH_TMP to choose
// another); it is emptied before every run, and trace_log rotates it as it does on
// the unit (20000 entries, then .bak), which the check follows.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ftw.h>
#include <mutex>
#include <string>
#include <vector>

#include "bench/BenchReport.h"
#include "zqPub/zqLog.h"

const char* filename = nullptr;  // the trace log's path, set in main

namespace {

std::string g_dir;
std::string g_path;
std::mutex g_bareLock;
// Entries trace_log has written in this process so far: its numbering is this
// count modulo kEntriesPerFile. Touched by thread 0 of a run only, outside the loop.
long long g_logged = 0;
constexpr long long kEntriesPerFile = 20000;

// A typical entry of a data server request.
constexpr const char* kFormat = "[CModbusDat0::run] recv data size: %d\n";
constexpr int kValue = 12;
constexpr const char* kTag = "RtLog";

// An entry as trace_log writes it: number, tag, local time, message.
std::string EntryAt(long number, time_t when) {
  char message[128];
  snprintf(message, sizeof message, kFormat, kValue);
  struct tm lt;
  localtime_r(&when, &lt);
  char entry[256];
  snprintf(entry, sizeof entry, "%ld=[%s][%d-%02d-%02d %02d:%02d:%02d] %s", number, kTag, lt.tm_year + 1900,
           lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, message);
  return entry;
}

// The bare loops write these bytes.
std::string Entry() { return EntryAt(12345L, time(nullptr)); }

std::string ReadAll(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  fclose(f);
  return out;
}

void EmptyLog() {
  remove(g_path.c_str());
  remove((g_path + ".bak").c_str());
}

// The bare loops' file: `count` times the entry, nothing else. "" or what is wrong.
std::string CheckBare(const std::string& entry, long long count) {
  const std::string text = ReadAll(g_path);
  if (text.size() != entry.size() * static_cast<size_t>(count)) {
    return "the log holds " + std::to_string(text.size()) + " bytes, not " + std::to_string(count) + " entries of " +
           std::to_string(entry.size());
  }
  for (size_t at = 0; at < text.size(); at += entry.size()) {
    if (text.compare(at, entry.size(), entry) != 0) return "entry at byte " + std::to_string(at) + " differs";
  }
  return "";
}

// trace_log's entries of global numbers first .. last - 1 in `text`, in order, each
// stamped with a second from `from` to `to`. "" or what is wrong.
std::string CheckLogged(const std::string& text, long long first, long long last, time_t from, time_t to) {
  size_t at = 0;
  for (long long g = first; g < last; ++g) {
    bool found = false;
    for (time_t t = from; t <= to && !found; ++t) {
      const std::string want = EntryAt(static_cast<long>(g % kEntriesPerFile), t);
      found = text.compare(at, want.size(), want) == 0;
      if (found) at += want.size();
    }
    if (!found) {
      return "entry " + std::to_string(g - first) + " (number " + std::to_string(g % kEntriesPerFile) +
             ") is not the one written: " + text.substr(at, 80);
    }
  }
  if (at != text.size()) return std::to_string(text.size() - at) + " bytes beyond the last entry";
  return "";
}

// The log file and its .bak after trace_log wrote entries start .. end - 1 (global
// numbers) from an empty log: the file holds those since the last rotation, the
// .bak (if a rotation came) the 20000 before, as far as they are of this run.
std::string CheckTraceLog(long long start, long long end, time_t from, time_t to) {
  if (end == start) return "";
  const long long fileFirst = std::max(start, (end - 1) / kEntriesPerFile * kEntriesPerFile);
  std::string wrong = CheckLogged(ReadAll(g_path), fileFirst, end, from, to);
  if (wrong.empty() && fileFirst > start) {
    wrong = CheckLogged(ReadAll(g_path + ".bak"), std::max(start, fileFirst - kEntriesPerFile), fileFirst, from, to);
    if (!wrong.empty()) wrong = ".bak: " + wrong;
  }
  return wrong;
}

// One bare entry through plain system calls: open, write, close.
bool WriteBare(const std::string& entry) {
  const int fd = open(g_path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (fd < 0) return false;
  const bool whole = write(fd, entry.data(), entry.size()) == static_cast<ssize_t>(entry.size());
  close(fd);
  return whole;
}

// One bare entry through a stdio stream, as the log wrote before.
bool WriteStdio(const std::string& entry) {
  FILE* f = fopen(g_path.c_str(), "a+");
  if (f == nullptr) return false;
  const bool whole = fwrite(entry.data(), 1, entry.size(), f) == entry.size() && fflush(f) == 0;
  fclose(f);
  return whole;
}

// A bare loop: `write` per entry, under one lock when threads share the file.
void BareLoop(benchmark::State& state, bool (*write)(const std::string&)) {
  const std::string entry = Entry();
  const bool shared = state.threads() > 1;
  if (state.thread_index() == 0) EmptyLog();  // before the loop's start, which all threads wait for
  bool failed = false;
  for (auto _ : state) {
    std::unique_lock<std::mutex> guard(g_bareLock, std::defer_lock);
    if (shared) guard.lock();
    if (!write(entry)) {
      failed = true;
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (failed) {
    state.SkipWithError("the log file cannot be written");
  } else if (state.thread_index() == 0) {  // every thread has ended its loop here
    const std::string wrong = CheckBare(entry, static_cast<long long>(state.iterations()) * state.threads());
    if (!wrong.empty()) state.SkipWithError(wrong.c_str());
  }
}

void BM_TraceLogBareLoop(benchmark::State& state) { BareLoop(state, WriteBare); }
void BM_TraceLogStdioLoop(benchmark::State& state) { BareLoop(state, WriteStdio); }

void BM_TraceLog(benchmark::State& state) {
  const long long start = g_logged;
  const time_t from = time(nullptr);
  if (state.thread_index() == 0) EmptyLog();
  for (auto _ : state) {
    benchmark::DoNotOptimize(trace_log(kTag, kFormat, kValue));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() != 0) return;
  const long long end = start + static_cast<long long>(state.iterations()) * state.threads();
  g_logged = end;
  const std::string wrong = CheckTraceLog(start, end, from, time(nullptr));
  if (!wrong.empty()) state.SkipWithError(wrong.c_str());
}

// Each set one after the other, so that all see the same load of the machine.
BENCHMARK(BM_TraceLogStdioLoop)->Threads(1)->UseRealTime();
BENCHMARK(BM_TraceLogBareLoop)->Threads(1)->UseRealTime();
BENCHMARK(BM_TraceLog)->Threads(1)->UseRealTime();
BENCHMARK(BM_TraceLogStdioLoop)->Threads(8)->UseRealTime();
BENCHMARK(BM_TraceLogBareLoop)->Threads(8)->UseRealTime();
BENCHMARK(BM_TraceLog)->Threads(8)->UseRealTime();

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}  // namespace

int main(int argc, char** argv) {
  const char* base = getenv("TELVOR_BENCH_TMP");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/telvor-tracelog-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  g_dir = pattern;
  g_path = g_dir + "/zqtelvor.log.ini";
  filename = g_path.c_str();
  // The zone named as the daemon names it at its start (unless TZ is set), so the
  // local-time conversion of every entry costs what it costs in the daemon.
  setenv("TZ", ":/etc/localtime", 0);
  int rc = benchreport::Main(argc, argv,
                             {{"BM_TraceLog", "BM_TraceLogBareLoop", "rate_pct", benchreport::Compare::kRate},
                              {"BM_TraceLog", "BM_TraceLogStdioLoop", "stdio_pct", benchreport::Compare::kRate}});
  nftw(g_dir.c_str(), RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
  return rc;
}
