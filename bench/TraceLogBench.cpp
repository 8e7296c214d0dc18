// Cost of the trace log: entries per second through trace_log from 1 and from 8
// threads, against the bare loop that the log's design cannot beat: open the file
// for appending, write the same entry, flush, close (one lock around it when
// threads share the file, as the log's one lock does). Counter rate_pct: trace_log's
// rate as a percentage of the bare loop's at the same thread count.
//
//   build/bin/TraceLogBench [--benchmark_repetitions=3] [--benchmark_out=FILE]
//
// The log file lives in a scratch folder under /tmp (TELVOR_BENCH_TMP to choose
// another); it is emptied before every run, and trace_log rotates it as it does
// on the unit (20000 entries, then .bak).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ftw.h>
#include <mutex>
#include <string>

#include "bench/BenchReport.h"
#include "zqPub/zqLog.h"

const char* filename = nullptr;  // the trace log's path, set in main

namespace {

std::string g_dir;
std::string g_path;
std::mutex g_bareLock;

// A typical entry of a data server request.
constexpr const char* kFormat = "[CModbusDat0::run] recv data size: %d\n";
constexpr int kValue = 12;

// The entry trace_log writes, formatted once: the bare loop writes these bytes.
std::string Entry() {
  char message[128];
  snprintf(message, sizeof message, kFormat, kValue);
  time_t now = time(nullptr);
  struct tm lt;
  localtime_r(&now, &lt);
  char entry[256];
  snprintf(entry, sizeof entry, "%ld=[%s][%d-%02d-%02d %02d:%02d:%02d] %s", 12345L, "RtLog", lt.tm_year + 1900,
           lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, message);
  return entry;
}

void EmptyLog(const benchmark::State&) {
  remove(g_path.c_str());
  remove((g_path + ".bak").c_str());
}

void BM_TraceLogBareLoop(benchmark::State& state) {
  const std::string entry = Entry();
  const bool shared = state.threads() > 1;
  for (auto _ : state) {
    std::unique_lock<std::mutex> guard(g_bareLock, std::defer_lock);
    if (shared) guard.lock();
    FILE* f = fopen(g_path.c_str(), "a+");
    if (f == nullptr) {
      state.SkipWithError("the log file cannot be opened");
      break;
    }
    fwrite(entry.data(), 1, entry.size(), f);
    fflush(f);
    fclose(f);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TraceLog(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(trace_log("RtLog", kFormat, kValue));
  }
  state.SetItemsProcessed(state.iterations());
}

// Each pair one after the other, so that both see the same load of the machine.
BENCHMARK(BM_TraceLogBareLoop)->Setup(EmptyLog)->Threads(1)->UseRealTime();
BENCHMARK(BM_TraceLog)->Setup(EmptyLog)->Threads(1)->UseRealTime();
BENCHMARK(BM_TraceLogBareLoop)->Setup(EmptyLog)->Threads(8)->UseRealTime();
BENCHMARK(BM_TraceLog)->Setup(EmptyLog)->Threads(8)->UseRealTime();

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
  int rc = benchreport::Main(argc, argv, {{"BM_TraceLog", "BM_TraceLogBareLoop", "rate_pct", benchreport::Compare::kRate}});
  nftw(g_dir.c_str(), RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
  return rc;
}
