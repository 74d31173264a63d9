// platform/signal primitives per second. After our benchmarks the program runs reference.mjs
// (when Node and the reference package are there) and prints the reference library's figures
// for the same operations beside ours, with the ratios.

#include <vector>

#include "bench/signal/reference_table.hpp"
#include "platform/signal/aes_gcm_siv.hpp"
#include "platform/signal/curve.hpp"
#include "platform/signal/hash.hpp"
#include "platform/signal/random.hpp"

using namespace platform::signal;

namespace {

using bench_reference::record_rate;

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

// Verification under 64 keys in turn: more than verification remembers, so every key's Edwards
// form is made again (BM_Verify meets the same key each time).
void BM_VerifyManyKeys(benchmark::State& state) {
  auto message = random_bytes(100);
  std::vector<PublicKey> keys;
  std::vector<Signature> signatures;
  for (int i = 0; i < 64; ++i) {
    auto pair = KeyPair::generate();
    keys.push_back(pair.public_key);
    signatures.push_back(pair.private_key.calculate_signature(message));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(keys[i].verify_signature(message, signatures[i]));
    i = (i + 1) % keys.size();
  }
  record_rate(state);
}
BENCHMARK(BM_VerifyManyKeys);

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

}  // namespace

int main(int argc, char** argv) { return signal_bench::run_with_reference(argc, argv); }
