#pragma once
// What the benchmarks that compare with the reference library share: our rates, collected while
// Google Benchmark prints them, and the reference's figures, read as one JSON line from a Node
// script. Each benchmark program prints its own table from the two. The target's compile
// definitions (bench/reference/reference.cmake) name Node, the script and the installed modules.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <expected>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace bench_reference {

inline std::map<std::string, double> our_rates;  // operations per second, by benchmark name

// Called at the end of a benchmark so its rate reaches our_rates.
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

// Reads one number of the reference script's JSON line; 0 when the key is missing.
inline double json_number(const std::string& line, const std::string& key) {
  auto at = line.find("\"" + key + "\":");
  return at == std::string::npos ? 0.0 : std::stod(line.substr(at + key.size() + 3));
}

// Runs the reference script and returns its JSON line, or why there is no comparison.
inline std::expected<std::string, std::string> run_reference_script() {
#if defined(BENCH_REFERENCE_NODE) && defined(BENCH_REFERENCE_SCRIPT) && defined(BENCH_REFERENCE_MODULES)
  if (!std::filesystem::exists(BENCH_REFERENCE_MODULES)) {
    return std::unexpected(std::string("reference library not installed (") + BENCH_REFERENCE_MODULES +
                           "); no comparison");
  }
  std::string command =
      std::string("'") + BENCH_REFERENCE_NODE + "' '" + BENCH_REFERENCE_SCRIPT + "' '" + BENCH_REFERENCE_MODULES + "'";
  const std::string failed = "the reference benchmark failed; no comparison";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::unexpected(failed);
  std::string line;
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) line += buffer;
  if (pclose(pipe) != 0 || line.empty()) return std::unexpected(failed);
  return line;
#else
  return std::unexpected(std::string("Node was not found at configure time; no comparison with the reference"));
#endif
}

// main() of a benchmark program that compares with the reference: runs our benchmarks, then the
// reference script, and hands its JSON line to print_table (our figures are in our_rates).
inline int run_and_compare(int argc, char** argv, void (*print_table)(const std::string& reference_line)) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto line = run_reference_script();
  if (line) {
    print_table(*line);
  } else {
    std::cout << "\n" << line.error() << "\n";
  }
  return 0;
}

}  // namespace bench_reference
