// Group credentials per second: creating an auth credential presentation, decrypting a service
// id and decrypting a 64-byte attribute blob. After our benchmarks the program runs reference.mjs
// (when Node and the reference package are present) and prints the reference library's figures
// for the same inputs beside ours, with the ratios.

#include <cstdio>
#include <string>

#include "bench/reference/reference_rates.hpp"
#include "platform/signal/zkgroup/auth_credential.hpp"
#include "platform/signal/zkgroup/tests/auth_vectors.hpp"

using namespace platform::signal;
using namespace platform::signal::zkgroup;

namespace {

using bench_reference::record_rate;

Bytes unhex(std::string_view text) {
  Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nib(text[i]) * 16 + nib(text[i + 1])));
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> counting(int start) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(start + i);
  return out;
}

// The server, credential and group of the known-answer vectors (the reference script uses the same).
struct Fixture {
  ServerPublicParams server = ServerPublicParams::deserialize(unhex(kServerPublicParamsHex)).value();
  AuthCredentialWithPni credential = AuthCredentialWithPni::deserialize(unhex(kAuthCredentialHex)).value();
  GroupSecretParams group = GroupSecretParams::derive_from_master_key(counting<32>(100));
};

void BM_Presentation(benchmark::State& state) {
  Fixture f;
  const auto randomness = counting<32>(3);
  for (auto _ : state) benchmark::DoNotOptimize(f.credential.present(f.server, f.group, randomness));
  record_rate(state);
}
BENCHMARK(BM_Presentation);

void BM_DecryptServiceId(benchmark::State& state) {
  Fixture f;
  const auto ciphertext = f.group.encrypt_service_id(ServiceId::aci(counting<16>(0)));
  for (auto _ : state) benchmark::DoNotOptimize(f.group.decrypt_service_id(ciphertext));
  record_rate(state);
}
BENCHMARK(BM_DecryptServiceId);

void BM_DecryptBlob(benchmark::State& state) {
  Fixture f;
  const auto plain = counting<64>(0);
  const auto blob = f.group.encrypt_blob(plain, counting<32>(200)).value();
  for (auto _ : state) benchmark::DoNotOptimize(f.group.decrypt_blob(blob));
  record_rate(state);
}
BENCHMARK(BM_DecryptBlob);

void print_reference_table(const std::string& reference_line) {
  using bench_reference::json_number;
  struct Row {
    const char* label;
    const char* ours;
    const char* key;
  } rows[] = {{"auth credential presentation", "BM_Presentation", "present"},
              {"service id decryption", "BM_DecryptServiceId", "decryptServiceId"},
              {"blob decryption (64 bytes)", "BM_DecryptBlob", "decryptBlob"}};
  std::printf("\n%-44s %14s %14s %8s\n", "operation (per second)", "ovla", "reference", "ratio");
  for (const auto& r : rows) {
    const double ours = bench_reference::our_rates[r.ours];
    const double theirs = json_number(reference_line, r.key);
    std::printf("%-44s %14.0f %14.0f %8.2f\n", r.label, ours, theirs, theirs > 0 ? ours / theirs : 0.0);
  }
}

}  // namespace

int main(int argc, char** argv) { return bench_reference::run_and_compare(argc, argv, print_reference_table); }
