#pragma once
// What the signal benchmarks share: our rates collected while Google Benchmark prints them, and
// the reference library's figures for the same benchmark names, read from a Node script
// (SIGNAL_BENCH_REFERENCE_SCRIPT of the target) and printed beside ours with the ratios.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>

namespace signal_bench {

inline std::map<std::string, double> our_rates;  // operations per second, by benchmark name

inline void record_rate(benchmark::State& state) {
  state.counters["per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Collects our rates from the finished runs while printing them as usual.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("per_second");
      if (it != run.counters.end()) our_rates[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// Reads one number of the reference script's JSON line.
inline double json_number(const std::string& line, const std::string& key) {
  auto at = line.find("\"" + key + "\":");
  return at == std::string::npos ? 0.0 : std::stod(line.substr(at + key.size() + 3));
}

inline void compare_with_reference() {
#if defined(SIGNAL_BENCH_NODE) && defined(SIGNAL_BENCH_REFERENCE_SCRIPT) && defined(SIGNAL_BENCH_REFERENCE_MODULES)
  if (!std::filesystem::exists(SIGNAL_BENCH_REFERENCE_MODULES)) {
    std::cout << "\nreference library not installed (" << SIGNAL_BENCH_REFERENCE_MODULES << "); no comparison\n";
    return;
  }
  std::string command = std::string("'") + SIGNAL_BENCH_NODE + "' '" + SIGNAL_BENCH_REFERENCE_SCRIPT + "' '" +
                        SIGNAL_BENCH_REFERENCE_MODULES + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return;
  std::string line;
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) line += buffer;
  if (pclose(pipe) != 0 || line.empty()) {
    std::cout << "\nthe reference benchmark failed; no comparison\n";
    return;
  }
  std::printf("\n%-24s %14s %14s %8s\n", "operation (per second)", "ovla", "reference", "ratio");
  for (const auto& [name, ours] : our_rates) {
    double reference = json_number(line, name);
    std::printf("%-24s %14.0f %14.0f %8.2f\n", name.c_str() + 3, ours, reference,
                reference > 0 ? ours / reference : 0.0);
  }
  std::printf("Reference figures include one JavaScript-to-native call per operation.\n");
#else
  std::cout << "\nNode was not found at configure time; no comparison with the reference\n";
#endif
}

// main() of a signal benchmark program.
inline int run_with_reference(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  compare_with_reference();
  return 0;
}

}  // namespace signal_bench
