// Attachment encryption and decryption of a 10 MB file, and what bounds them: AES-256-CBC and
// HMAC-SHA256 over the same bytes. Throughput is reported as bytes per second of plaintext.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <vector>

#include "service/attachments/attachment_cipher.hpp"

namespace {

// Times the two attachment calls on whole buffers, then the bare OpenSSL cipher and MAC calls on
// input of the same length, so the difference shows what the attachment code adds. Each benchmark
// prepares its input before the timed loop from the same fixed key and byte pattern, which keeps
// runs comparable. The attachment calls overwrite their buffer, so their loops also pay for one
// copy of the input per iteration.
constexpr std::size_t kSize = 10 * 1000 * 1000;

brenik::AttachmentKey key() {
  brenik::AttachmentKey k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = std::uint8_t(i * 31 + 7);
  return k;
}

std::vector<std::uint8_t> plaintext() {
  std::vector<std::uint8_t> v(kSize);
  // The product is shifted before the cast, so bits 24 to 31 are kept: i = 1 gives 0x9E, i = 2
  // gives 0x3C.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::uint8_t(i * 2654435761u >> 24);
  return v;
}

void BM_AttachmentEncrypt(benchmark::State& state) {
  auto source = plaintext();
  std::vector<std::uint8_t> buffer;
  // Room for the ciphertext to outgrow the plaintext, so that the vector need not reallocate while
  // timed.
  buffer.reserve(kSize + 64);
  brenik::AttachmentIv iv{};
  for (auto _ : state) {
    buffer.assign(source.begin(), source.end());
    brenik::attachment_encrypt_in_place(iv, key(), buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kSize));
}
BENCHMARK(BM_AttachmentEncrypt)->Unit(benchmark::kMillisecond);

void BM_AttachmentDecrypt(benchmark::State& state) {
  auto blob = plaintext();
  brenik::AttachmentIv iv{};
  // Decryption is given no IV, only the key and this blob, which stays untouched as the source for
  // each iteration.
  brenik::attachment_encrypt_in_place(iv, key(), blob);
  std::vector<std::uint8_t> buffer;
  buffer.reserve(blob.size());
  for (auto _ : state) {
    buffer.assign(blob.begin(), blob.end());
    if (!brenik::attachment_decrypt_in_place(key(), buffer)) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kSize));
}
BENCHMARK(BM_AttachmentDecrypt)->Unit(benchmark::kMillisecond);

void BM_Aes256CbcEncryptOnly(benchmark::State& state) {
  auto source = plaintext();
  // kSize is exactly 625,000 blocks of 16 bytes, so padding adds a whole block and the output is
  // 10,000,016 bytes.
  std::vector<std::uint8_t> out(kSize + 16);
  auto k = key();
  std::uint8_t iv[16] = {};
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k.data(), iv);
    EVP_EncryptUpdate(ctx, out.data(), &n1, source.data(), int(source.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kSize));
}
BENCHMARK(BM_Aes256CbcEncryptOnly)->Unit(benchmark::kMillisecond);

void BM_Aes256CbcDecryptOnly(benchmark::State& state) {
  auto source = plaintext();
  std::vector<std::uint8_t> out(kSize + 16);
  auto k = key();
  std::uint8_t iv[16] = {};
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n1 = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k.data(), iv);
    // The input is not real ciphertext, so its last block holds no valid padding. Whole blocks
    // with padding off need no final call.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, out.data(), &n1, source.data(), int(source.size()));
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kSize));
}
BENCHMARK(BM_Aes256CbcDecryptOnly)->Unit(benchmark::kMillisecond);

void BM_HmacSha256Only(benchmark::State& state) {
  auto source = plaintext();
  auto k = key();
  unsigned char tag[32];
  unsigned int len = 0;
  for (auto _ : state) {
    // The cipher benchmarks use the first 32 key bytes; the MAC takes the next 32.
    HMAC(EVP_sha256(), k.data() + 32, 32, source.data(), source.size(), tag, &len);
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kSize));
}
BENCHMARK(BM_HmacSha256Only)->Unit(benchmark::kMillisecond);

}  // namespace
