#pragma once
// SHA-2, HMAC-SHA256 and HKDF-SHA256 over OpenSSL.

#include <array>
#include <memory>

#include "platform/signal/bytes.hpp"
#include "platform/signal/error.hpp"

namespace platform::signal {

std::array<std::uint8_t, 32> sha256(ByteView data);
std::array<std::uint8_t, 64> sha512(ByteView data);
std::array<std::uint8_t, 64> sha512(std::initializer_list<ByteView> parts);

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data);

// Incremental HMAC-SHA256, for MACs over several pieces.
class HmacSha256 {
 public:
  explicit HmacSha256(ByteView key);
  ~HmacSha256();
  HmacSha256(HmacSha256&&) noexcept;
  HmacSha256& operator=(HmacSha256&&) noexcept;

  void update(ByteView data);
  std::array<std::uint8_t, 32> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// RFC 5869 with SHA-256; an empty salt means the all-zero salt. At most 255 * 32 bytes;
// a length of 0 gives an empty result.
Result<Bytes> hkdf_sha256(ByteView input_key, ByteView salt, ByteView info, std::size_t length);

}  // namespace platform::signal
