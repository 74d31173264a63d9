#include "platform/signal/kem/sha3.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace platform::signal::kem {
namespace {

struct ContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Fetched once: an implicit fetch on every digest would cost more than the hashing of small inputs.
const EVP_MD* fetched(const char* name) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) throw BackendFailure{};
  return md;
}

const EVP_MD* md_sha3_256() {
  static const EVP_MD* md = fetched("SHA3-256");
  return md;
}
const EVP_MD* md_sha3_512() {
  static const EVP_MD* md = fetched("SHA3-512");
  return md;
}
const EVP_MD* md_shake128() {
  static const EVP_MD* md = fetched("SHAKE128");
  return md;
}
const EVP_MD* md_shake256() {
  static const EVP_MD* md = fetched("SHAKE256");
  return md;
}

std::unique_ptr<EVP_MD_CTX, ContextDeleter> absorb(const EVP_MD* md, std::initializer_list<ByteSpan> input) {
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw BackendFailure{};
  for (ByteSpan piece : input) {
    if (EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) != 1) throw BackendFailure{};
  }
  return ctx;
}

void digest(const EVP_MD* md, std::initializer_list<ByteSpan> input, std::span<std::uint8_t> out) {
  auto ctx = absorb(md, input);
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &length) != 1 || length != out.size()) throw BackendFailure{};
}

void squeeze_xof(const EVP_MD* md, std::initializer_list<ByteSpan> input, std::span<std::uint8_t> out) {
  auto ctx = absorb(md, input);
  if (EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) != 1) throw BackendFailure{};
}

}  // namespace

void sha3_256(std::initializer_list<ByteSpan> input, std::span<std::uint8_t, 32> out) {
  digest(md_sha3_256(), input, out);
}

void sha3_512(std::initializer_list<ByteSpan> input, std::span<std::uint8_t, 64> out) {
  digest(md_sha3_512(), input, out);
}

void shake256(std::initializer_list<ByteSpan> input, std::span<std::uint8_t> out) {
  squeeze_xof(md_shake256(), input, out);
}

Shake128Stream::Shake128Stream(std::initializer_list<ByteSpan> input, std::size_t initial_bytes) {
  for (ByteSpan piece : input) input_.insert(input_.end(), piece.begin(), piece.end());
  squeeze(initial_bytes);
}

void Shake128Stream::squeeze(std::size_t length) {
  output_.resize(length);
  squeeze_xof(md_shake128(), {input_}, output_);
}

void Shake128Stream::read(std::span<std::uint8_t> out) {
  if (position_ + out.size() > output_.size()) squeeze(2 * (position_ + out.size()));
  std::copy_n(output_.begin() + static_cast<std::ptrdiff_t>(position_), out.size(), out.begin());
  position_ += out.size();
}

}  // namespace platform::signal::kem
