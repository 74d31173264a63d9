/*
 * Runs the SHA-3 functions through OpenSSL's EVP interface. The public functions get their
 * algorithm from a process-wide slot, absorb the input pieces in order and then finish either as a
 * fixed-length digest or as an output of the requested length. An OpenSSL failure at any of these
 * steps comes back as Sha3Failure. Shake128Stream keeps a copy of its input so that it can compute
 * a longer output later.
 */
#include "platform/signal/kem/sha3.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace platform::signal::kem {
namespace {

struct ContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Fetched once: an implicit fetch on every digest would cost more than the hashing of small inputs.
// A failed fetch is not kept, so the next call tries again.
const EVP_MD* fetched(std::atomic<EVP_MD*>& slot, const char* name) {
  // The acquire load pairs with the release in the exchange below, so a thread that sees the
  // pointer also sees the finished object behind it.
  if (EVP_MD* md = slot.load(std::memory_order_acquire)) return md;
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) return nullptr;
  EVP_MD* none = nullptr;
  // When the exchange fails, `none` receives the pointer already stored, and this thread's
  // duplicate is released.
  if (!slot.compare_exchange_strong(none, md, std::memory_order_acq_rel)) {
    EVP_MD_free(md);  // another thread fetched it first
    return none;
  }
  return md;
}

std::atomic<EVP_MD*> sha3_256_md{nullptr};
std::atomic<EVP_MD*> sha3_512_md{nullptr};
std::atomic<EVP_MD*> shake128_md{nullptr};
std::atomic<EVP_MD*> shake256_md{nullptr};

using Context = std::unique_ptr<EVP_MD_CTX, ContextDeleter>;

std::expected<Context, Sha3Failure> absorb(const EVP_MD* md, std::initializer_list<ByteSpan> input) {
  // A failed fetch arrives here as null, so callers can pass fetched()'s result straight in.
  if (md == nullptr) return std::unexpected(Sha3Failure{});
  Context ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return std::unexpected(Sha3Failure{});
  for (ByteSpan piece : input) {
    if (EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) != 1) return std::unexpected(Sha3Failure{});
  }
  return ctx;
}

Sha3Status digest(const EVP_MD* md, std::initializer_list<ByteSpan> input, std::span<std::uint8_t> out) {
  auto ctx = absorb(md, input);
  if (!ctx) return std::unexpected(ctx.error());
  unsigned int length = 0;
  // The length is compared only after the digest is written, so `out` must already have the
  // algorithm's size; the callers' fixed 32- and 64-byte spans ensure that.
  if (EVP_DigestFinal_ex(ctx->get(), out.data(), &length) != 1 || length != out.size()) {
    return std::unexpected(Sha3Failure{});
  }
  return {};
}

Sha3Status squeeze_xof(const EVP_MD* md, std::initializer_list<ByteSpan> input, std::span<std::uint8_t> out) {
  auto ctx = absorb(md, input);
  if (!ctx) return std::unexpected(ctx.error());
  if (EVP_DigestFinalXOF(ctx->get(), out.data(), out.size()) != 1) return std::unexpected(Sha3Failure{});
  return {};
}

}  // namespace

Sha3Status sha3_256(std::initializer_list<ByteSpan> input, std::span<std::uint8_t, 32> out) {
  return digest(fetched(sha3_256_md, "SHA3-256"), input, out);
}

Sha3Status sha3_512(std::initializer_list<ByteSpan> input, std::span<std::uint8_t, 64> out) {
  return digest(fetched(sha3_512_md, "SHA3-512"), input, out);
}

Sha3Status shake256(std::initializer_list<ByteSpan> input, std::span<std::uint8_t> out) {
  return squeeze_xof(fetched(shake256_md, "SHAKE256"), input, out);
}

std::expected<Shake128Stream, Sha3Failure> Shake128Stream::open(std::initializer_list<ByteSpan> input,
                                                                std::size_t initial_bytes) {
  Shake128Stream stream;
  // The pieces are copied because the caller's spans may be gone by the time a longer output is
  // needed.
  for (ByteSpan piece : input) stream.input_.insert(stream.input_.end(), piece.begin(), piece.end());
  if (auto squeezed = stream.squeeze(initial_bytes); !squeezed) return std::unexpected(squeezed.error());
  return stream;
}

Sha3Status Shake128Stream::squeeze(std::size_t length) {
  // Recomputes the output from its first byte and leaves position_ alone, so bytes already read
  // keep their places.
  output_.resize(length);
  return squeeze_xof(fetched(shake128_md, "SHAKE128"), {input_}, output_);
}

Sha3Status Shake128Stream::read_beyond(std::span<std::uint8_t> out) {
  // Doubling keeps repeated squeezes rare. After 672 bytes, a 3-byte read squeezes 2 * 675 = 1350
  // bytes and goes on at offset 672; the second read() then finds enough and doesn't come back
  // here.
  if (auto squeezed = squeeze(2 * (position_ + out.size())); !squeezed) return squeezed;
  return read(out);
}

}  // namespace platform::signal::kem
