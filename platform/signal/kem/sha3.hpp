#pragma once
// The SHA-3 family the KEM is built from (SHA3-256, SHA3-512, SHAKE128, SHAKE256), over OpenSSL's
// EVP interface. A failure of the backend (only possible when memory runs out or the algorithm
// can't be fetched) comes back as `Sha3Failure`, which the KEM's public functions turn into
// KemError::backend_failure.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <vector>

namespace platform::signal::kem {

struct Sha3Failure {
  bool operator==(const Sha3Failure&) const = default;
};

using Sha3Status = std::expected<void, Sha3Failure>;

using ByteSpan = std::span<const std::uint8_t>;

// Each hash takes its input as the concatenation of the given pieces.
[[nodiscard]] Sha3Status sha3_256(std::initializer_list<ByteSpan> input, std::span<std::uint8_t, 32> out);
[[nodiscard]] Sha3Status sha3_512(std::initializer_list<ByteSpan> input, std::span<std::uint8_t, 64> out);
[[nodiscard]] Sha3Status shake256(std::initializer_list<ByteSpan> input, std::span<std::uint8_t> out);

// A SHAKE128 output stream read a few bytes at a time. OpenSSL 3.0 squeezes an XOF only once, so
// the stream squeezes a generous block up front and, in the rare case more is read, squeezes a
// longer output from the start and continues where it left off (the XOF's output of a longer
// length begins with the shorter one).
class Shake128Stream {
 public:
  // The stream of the input's concatenation, its first `initial_bytes` squeezed.
  [[nodiscard]] static std::expected<Shake128Stream, Sha3Failure> open(std::initializer_list<ByteSpan> input,
                                                                       std::size_t initial_bytes);
  // Copies the next `out.size()` bytes of the stream into `out`.
  [[nodiscard]] Sha3Status read(std::span<std::uint8_t> out) {
    if (position_ + out.size() > output_.size()) return read_beyond(out);
    std::copy_n(output_.begin() + static_cast<std::ptrdiff_t>(position_), out.size(), out.begin());
    position_ += out.size();
    return {};
  }

 private:
  Shake128Stream() = default;
  Sha3Status squeeze(std::size_t length);
  Sha3Status read_beyond(std::span<std::uint8_t> out);

  std::vector<std::uint8_t> input_;
  std::vector<std::uint8_t> output_;
  std::size_t position_ = 0;
};

}  // namespace platform::signal::kem
