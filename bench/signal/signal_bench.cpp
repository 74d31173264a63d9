// platform/signal primitives per second. After our benchmarks the program runs reference.mjs
// (when Node and the reference package are there) and prints the reference library's figures
// for the same operations beside ours, with the ratios.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>

#include "platform/signal/aes_gcm_siv.hpp"
#include "platform/signal/curve.hpp"
#include "platform/signal/hash.hpp"
#include "platform/signal/random.hpp"

using namespace platform::signal;

namespace {

std::map<std::string, double> our_rates;  // operations per second, by benchmark name

void record_rate(benchmark::State& state) {
  state.counters["per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Sign(benchmark::State& state) {
  auto key = PrivateKey::generate();
  auto message = random_bytes(100);
  for (auto _ : state) benchmark::DoNotOptimize(key.calculate_signature(message));
  record_rate(state);
}
BENCHMARK(BM_Sign);

void BM_Verify(benchmark::State& state) {
  auto pair = KeyPair::generate();
  auto message = random_bytes(100);
  auto signature = pair.private_key.calculate_signature(message);
  for (auto _ : state) benchmark::DoNotOptimize(pair.public_key.verify_signature(message, signature));
  record_rate(state);
}
BENCHMARK(BM_Verify);

void BM_Agreement(benchmark::State& state) {
  auto key = PrivateKey::generate();
  auto peer = KeyPair::generate().public_key;
  for (auto _ : state) benchmark::DoNotOptimize(key.calculate_agreement(peer));
  record_rate(state);
}
BENCHMARK(BM_Agreement);

void BM_KeyGeneration(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(KeyPair::generate());
  record_rate(state);
}
BENCHMARK(BM_KeyGeneration);

void BM_GcmSivEncrypt1KiB(benchmark::State& state) {
  auto siv = *Aes256GcmSiv::create(random_bytes(32));
  Bytes nonce(12), ad(16), plaintext = random_bytes(1024);
  for (auto _ : state) benchmark::DoNotOptimize(siv.encrypt(plaintext, nonce, ad));
  record_rate(state);
}
BENCHMARK(BM_GcmSivEncrypt1KiB);

void BM_GcmSivDecrypt1KiB(benchmark::State& state) {
  auto siv = *Aes256GcmSiv::create(random_bytes(32));
  Bytes nonce(12), ad(16);
  auto sealed = *siv.encrypt(random_bytes(1024), nonce, ad);
  for (auto _ : state) benchmark::DoNotOptimize(siv.decrypt(sealed, nonce, ad));
  record_rate(state);
}
BENCHMARK(BM_GcmSivDecrypt1KiB);

void BM_Hkdf64(benchmark::State& state) {
  auto ikm = random_bytes(32), info = random_bytes(16);
  for (auto _ : state) benchmark::DoNotOptimize(hkdf_sha256(ikm, {}, info, 64));
  record_rate(state);
}
BENCHMARK(BM_Hkdf64);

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
double json_number(const std::string& line, const std::string& key) {
  auto at = line.find("\"" + key + "\":");
  return at == std::string::npos ? 0.0 : std::stod(line.substr(at + key.size() + 3));
}

void compare_with_reference() {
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
