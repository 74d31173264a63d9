// Kyber-1024 key generation, encapsulation and decapsulation per second, and the same for
// ML-KEM-768, the post-quantum ratchet's KEM (which the reference does not expose: its rows are
// ours alone; its cost inside sessions shows in bench/signal). After our benchmarks the program
// runs reference.mjs (when Node and the reference package are present) and prints the reference
// library's figures beside ours, with the ratios.

#include <cstdio>
#include <string>

#include "bench/reference/reference_rates.hpp"
#include "platform/signal/kem/kem.hpp"
#include "platform/signal/kem/ml_kem768.hpp"

namespace kem = platform::signal::kem;

namespace {

using bench_reference::record_rate;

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

namespace mlkem = kem::ml_kem768;

void BM_MlKem768Keygen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mlkem::generate_key_pair());
  record_rate(state);
}
BENCHMARK(BM_MlKem768Keygen);

void BM_MlKem768Encapsulate(benchmark::State& state) {
  const auto pair = *mlkem::generate_key_pair();
  for (auto _ : state) benchmark::DoNotOptimize(mlkem::encapsulate(pair.encapsulation_key));
  record_rate(state);
}
BENCHMARK(BM_MlKem768Encapsulate);

void BM_MlKem768Decapsulate(benchmark::State& state) {
  const auto pair = *mlkem::generate_key_pair();
  const auto sent = *mlkem::encapsulate(pair.encapsulation_key);
  for (auto _ : state) benchmark::DoNotOptimize(mlkem::decapsulate(pair.decapsulation_key, sent.ciphertext));
  record_rate(state);
}
BENCHMARK(BM_MlKem768Decapsulate);

// The reference exposes encapsulation and decapsulation only inside a session set-up, so those
// two rows compare with a whole step of it and get no ratio.
void print_reference_table(const std::string& reference_line) {
  using bench_reference::json_number;
  const double ref_keygen = json_number(reference_line, "keygen");
  const double ref_initiate = json_number(reference_line, "initiate");
  const double ref_respond = json_number(reference_line, "respond");
  auto ours = [](const char* name) { return bench_reference::our_rates[name]; };
  std::printf("\n%-44s %14s %14s %8s\n", "operation (per second)", "ovla", "reference", "ratio");
  std::printf("%-44s %14.0f %14.0f %8.2f\n", "keygen", ours("BM_KemKeygen"), ref_keygen,
              ours("BM_KemKeygen") / ref_keygen);
  std::printf("%-44s %14.0f %14.0f %8s\n", "encapsulate (reference: whole bundle step)", ours("BM_KemEncapsulate"),
              ref_initiate, "-");
  std::printf("%-44s %14.0f %14.0f %8s\n", "decapsulate (reference: whole first decrypt)", ours("BM_KemDecapsulate"),
              ref_respond, "-");
  std::printf(
      "The reference exposes encapsulation and decapsulation only inside a session set-up;\n"
      "its figures there bound its KEM speed from below.\n");
  for (const char* name : {"BM_MlKem768Keygen", "BM_MlKem768Encapsulate", "BM_MlKem768Decapsulate"}) {
    std::printf("%-44s %14.0f %14s %8s\n", name + 3, ours(name), "-", "-");
  }
}

}  // namespace

int main(int argc, char** argv) { return bench_reference::run_and_compare(argc, argv, print_reference_table); }
