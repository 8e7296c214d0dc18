#ifndef BENCH_BENCHREPORT_H
#define BENCH_BENCHREPORT_H

// The benchmarks' own main: runs Google Benchmark as BENCHMARK_MAIN does, and adds
// to every run of a benchmark that has a baseline (a bare loop, a bare statement) a
// counter that compares the two, computed from the baseline run of the same
// arguments, thread count and repetition (or the same aggregate: mean, median, min).
// The runs are reported when all have run, in the order of registration, so the
// comparison holds also when repetitions run interleaved in random order
// (--benchmark_enable_random_interleaving=true).
//
//   kRate: counter = the run's items_per_second as a percentage of the baseline's
//          (100 = as fast as the bare loop; more is better).
//   kTime: counter = the run's real time per iteration as a percentage of the
//          baseline's (100 = as cheap as the bare statement; less is better).
//
// The counter appears in the console table and in a JSON file given with
// --benchmark_out=FILE (always JSON, whatever --benchmark_out_format says).
//
// A run that stopped with an error (SkipWithError: an answer missing or not the
// one expected, a log entry wrong) makes Main return 1, so that a script running
// the benchmarks sees the failure; the other runs are reported all the same.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace benchreport {

enum class Compare { kRate, kTime };

struct Pair {
  std::string subject;   // function name of the benchmark, e.g. "BM_TraceLog"
  std::string baseline;  // function name of its baseline, e.g. "BM_TraceLogBareLoop"
  std::string counter;   // name of the counter added to the subject's runs
  Compare compare;
};

namespace detail {

inline std::string RunKey(const benchmark::BenchmarkReporter::Run& run, const std::string& function) {
  benchmark::BenchmarkName name = run.run_name;
  name.function_name = function;
  std::string key = name.str();
  if (run.run_type == benchmark::BenchmarkReporter::Run::RT_Aggregate) {
    key += "_" + run.aggregate_name;
  } else {
    key += "#" + std::to_string(run.repetition_index);
  }
  return key;
}

inline double Figure(const benchmark::BenchmarkReporter::Run& run, Compare compare) {
  if (compare == Compare::kTime) return run.GetAdjustedRealTime();
  auto it = run.counters.find("items_per_second");
  return it == run.counters.end() ? 0.0 : it->second.value;
}

// Ratios only make sense for single runs and for the mean, median and fastest run.
inline bool Comparable(const benchmark::BenchmarkReporter::Run& run) {
  if (run.error_occurred) return false;
  if (run.run_type != benchmark::BenchmarkReporter::Run::RT_Aggregate) return true;
  return run.aggregate_name == "mean" || run.aggregate_name == "median" || run.aggregate_name == "min";
}

template <class Base>
class WithRatios : public Base {
public:
  template <class... A>
  WithRatios(const std::vector<Pair>& pairs, A... args) : Base(args...), m_pairs(pairs) {}

  void ReportRuns(const std::vector<benchmark::BenchmarkReporter::Run>& runs) override {
    if (!runs.empty()) m_held.push_back(runs);
    for (const auto& run : runs) m_failed = m_failed || run.error_occurred;
    for (const auto& run : runs) {
      if (!Comparable(run)) continue;
      const std::string& function = run.run_name.function_name;
      for (const Pair& p : m_pairs) {
        if (p.baseline == function) m_baseline[RunKey(run, function)] = Figure(run, p.compare);
      }
    }
  }

  void Finalize() override {
    // In the order of registration; a benchmark's repetitions before its aggregates.
    std::stable_sort(m_held.begin(), m_held.end(), [](const Runs& a, const Runs& b) {
      const auto& x = a.front();
      const auto& y = b.front();
      if (x.family_index != y.family_index) return x.family_index < y.family_index;
      if (x.per_family_instance_index != y.per_family_instance_index) {
        return x.per_family_instance_index < y.per_family_instance_index;
      }
      return x.run_type < y.run_type;
    });
    for (Runs& runs : m_held) {
      for (auto& run : runs) AddRatios(run);
      Base::ReportRuns(runs);
    }
    m_held.clear();
    Base::Finalize();
  }

  bool failed() const { return m_failed; }

private:
  using Runs = std::vector<benchmark::BenchmarkReporter::Run>;

  void AddRatios(benchmark::BenchmarkReporter::Run& run) const {
    if (!Comparable(run)) return;
    for (const Pair& p : m_pairs) {
      if (p.subject != run.run_name.function_name) continue;
      auto base = m_baseline.find(RunKey(run, p.baseline));
      const double mine = Figure(run, p.compare);
      if (base == m_baseline.end() || base->second <= 0.0 || mine <= 0.0) continue;
      run.counters[p.counter] = benchmark::Counter(100.0 * mine / base->second);
    }
  }

  std::vector<Pair> m_pairs;
  std::map<std::string, double> m_baseline;
  std::vector<Runs> m_held;
  bool m_failed = false;  // a run ended with an error
};

// The value of --name=value in argv, or "" (the library removes its flags, so
// this looks before it does).
inline std::string FlagValue(int argc, char** argv, const char* name) {
  std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
  }
  return "";
}

}  // namespace detail

// Runs the benchmarks to the display and, when `out` is given, to that JSON file.
// True when a run there ended with an error.
inline bool RunAll(benchmark::BenchmarkReporter* display, const std::string& out, const std::vector<Pair>& pairs) {
  if (out.empty()) {
    benchmark::RunSpecifiedBenchmarks(display);
    return false;
  }
  detail::WithRatios<benchmark::JSONReporter> file(pairs);
  benchmark::RunSpecifiedBenchmarks(display, &file);
  return file.failed();
}

inline int Main(int argc, char** argv, const std::vector<Pair>& pairs) {
  const std::string out = detail::FlagValue(argc, argv, "benchmark_out");
  const std::string format = detail::FlagValue(argc, argv, "benchmark_format");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  std::unique_ptr<benchmark::BenchmarkReporter> display;
  bool failed = false;
  if (format == "json") {
    auto* json = new detail::WithRatios<benchmark::JSONReporter>(pairs);
    display.reset(json);
    failed = RunAll(display.get(), out, pairs) || json->failed();
  } else {
    auto options = isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                         : benchmark::ConsoleReporter::OO_Tabular;
    auto* console = new detail::WithRatios<benchmark::ConsoleReporter>(pairs, options);
    display.reset(console);
    failed = RunAll(display.get(), out, pairs) || console->failed();
  }
  benchmark::Shutdown();
  if (failed) fprintf(stderr, "%s: a benchmark stopped with an error (see its error_message)\n", argv[0]);
  return failed ? 1 : 0;
}

}  // namespace benchreport

#endif
