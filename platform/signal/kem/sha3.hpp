#pragma once
// The SHA-3 family the KEM is built from (SHA3-256, SHA3-512, SHAKE128, SHAKE256), over OpenSSL's
// EVP interface. A failure of the backend (only possible when memory runs out) throws
// `BackendFailure`, which the KEM's public functions turn into an error value.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace platform::signal::kem {

struct BackendFailure {};

using ByteSpan = std::span<const std::uint8_t>;

// Each hash takes its input as the concatenation of the given pieces.
void sha3_256(std::initializer_list<ByteSpan> input, std::span<std::uint8_t, 32> out);
void sha3_512(std::initializer_list<ByteSpan> input, std::span<std::uint8_t, 64> out);
void shake256(std::initializer_list<ByteSpan> input, std::span<std::uint8_t> out);

// A SHAKE128 output stream read a few bytes at a time. OpenSSL 3.0 squeezes an XOF only once, so
// the stream squeezes a generous block up front and, in the rare case more is read, squeezes a
// longer output from the start and continues where it left off (the XOF's output of a longer
// length begins with the shorter one).
class Shake128Stream {
 public:
  explicit Shake128Stream(std::initializer_list<ByteSpan> input, std::size_t initial_bytes);
  // Copies the next `out.size()` bytes of the stream into `out`.
  void read(std::span<std::uint8_t> out);

 private:
  void squeeze(std::size_t length);

  std::vector<std::uint8_t> input_;
  std::vector<std::uint8_t> output_;
  std::size_t position_ = 0;
};

}  // namespace platform::signal::kem
