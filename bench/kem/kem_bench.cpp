// Kyber-1024 key generation, encapsulation and decapsulation per second. After our benchmarks the
// program runs reference.mjs (when Node and the reference package are present) and prints the
// reference library's figures beside ours, with the ratios.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>

#include "platform/signal/kem/kem.hpp"

namespace kem = platform::signal::kem;

namespace {

std::map<std::string, double> our_rates;  // operations per second, by benchmark name


void record_rate(benchmark::State& state) {
  state.counters["per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_KemKeygen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kem::generate_key_pair());
  record_rate(state);
}
BENCHMARK(BM_KemKeygen);

void BM_KemEncapsulate(benchmark::State& state) {
  const auto pair = *kem::generate_key_pair();
  for (auto _ : state) benchmark::DoNotOptimize(kem::encapsulate(pair.public_key));
  record_rate(state);
}
BENCHMARK(BM_KemEncapsulate);

void BM_KemDecapsulate(benchmark::State& state) {
  const auto pair = *kem::generate_key_pair();
  const auto sent = *kem::encapsulate(pair.public_key);
  for (auto _ : state) benchmark::DoNotOptimize(kem::decapsulate(pair.secret_key, sent.ciphertext));
  record_rate(state);
}
BENCHMARK(BM_KemDecapsulate);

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

// Reads one number of the reference script's JSON line, e.g. "keygen".
double json_number(const std::string& line, const std::string& key) {
  auto at = line.find("\"" + key + "\":");
  return at == std::string::npos ? 0.0 : std::stod(line.substr(at + key.size() + 3));
}

void compare_with_reference() {
#if defined(KEM_BENCH_NODE) && defined(KEM_BENCH_REFERENCE_SCRIPT) && defined(KEM_BENCH_REFERENCE_MODULES)
  if (!std::filesystem::exists(KEM_BENCH_REFERENCE_MODULES)) {
    std::cout << "\nreference library not installed (" << KEM_BENCH_REFERENCE_MODULES << "); no comparison\n";
    return;
  }
  std::string command = std::string("'") + KEM_BENCH_NODE + "' '" + KEM_BENCH_REFERENCE_SCRIPT + "' '" +
                        KEM_BENCH_REFERENCE_MODULES + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return;
  std::string line;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) line += buffer;
  if (pclose(pipe) != 0 || line.empty()) {
    std::cout << "\nthe reference benchmark failed; no comparison\n";
    return;
  }
  const double ref_keygen = json_number(line, "keygen");
  const double ref_initiate = json_number(line, "initiate");
  const double ref_respond = json_number(line, "respond");
  auto ours = [](const char* name) { return our_rates[name]; };
  std::printf("\n%-44s %14s %14s %8s\n", "operation (per second)", "ovla", "reference", "ratio");
  std::printf("%-44s %14.0f %14.0f %8.2f\n", "keygen", ours("BM_KemKeygen"), ref_keygen,
              ours("BM_KemKeygen") / ref_keygen);
  std::printf("%-44s %14.0f %14.0f %8s\n", "encapsulate (reference: whole bundle step)", ours("BM_KemEncapsulate"),
              ref_initiate, "-");
  std::printf("%-44s %14.0f %14.0f %8s\n", "decapsulate (reference: whole first decrypt)",
              ours("BM_KemDecapsulate"), ref_respond, "-");
  std::printf("The reference exposes encapsulation and decapsulation only inside a session set-up;\n"
              "its figures there bound its KEM speed from below.\n");
#else
  std::cout << "\nNode was not found at configure time; no comparison with the reference\n";
#endif
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  compare_with_reference();
  return 0;
}
