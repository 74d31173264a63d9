#pragma once
// Reading the wire format from a borrowed buffer. Nested messages are read from the same reader:
// their end is a limit checked after their last field, so a field that runs past it is reported as
// "delimited length exceeded" when the buffer still has the bytes.

#include <cstddef>
#include <cstdint>
#include <expected>

#include "platform/proto/decode_error.hpp"
#include "platform/proto/wire.hpp"

namespace platform::proto {

// The recursion budget of a top-level decode.
inline constexpr int kTopLevelBudget = 100;

// What a top-level decode may allocate for the values it creates (message, number and text values,
// counted by their in-memory size, lists with their spare capacity): this many bytes per input byte,
// plus a floor, so a peer's message cannot cost far more memory than its own size.
inline constexpr std::size_t kDecodedBytesPerInputByte = 32;
inline constexpr std::size_t kDecodedBytesFloor = std::size_t{1} << 20;

inline std::size_t decoded_budget(std::size_t input_len) {
  return kDecodedBytesFloor + input_len * kDecodedBytesPerInputByte;
}

struct Reader {
  const std::uint8_t* pos;
  const std::uint8_t* end;
  // Bytes of decoded values still allowed; each value a field creates is charged against it.
  std::size_t decoded_left = static_cast<std::size_t>(-1);

  std::size_t remaining() const { return static_cast<std::size_t>(end - pos); }
};

// Charges `n` decoded bytes; fails with MessageTooLargeWhenDecoded once the budget is spent.
inline Status charge_decoded(Reader& r, std::size_t n) {
  if (n > r.decoded_left) {
    r.decoded_left = 0;
    return fail(DecodeErrorKind::MessageTooLargeWhenDecoded);
  }
  r.decoded_left -= n;
  return {};
}

struct Key {
  std::uint32_t field;
  WireType wire;
};

bool read_varint_slow(Reader& r, std::uint64_t& out);

// False for a varint over 10 bytes, a tenth byte above 1, or one cut off by the end.
inline bool read_varint(Reader& r, std::uint64_t& out) {
  if (r.pos < r.end && *r.pos < 0x80) {
    out = *r.pos++;
    return true;
  }
  return read_varint_slow(r, out);
}

inline std::expected<std::uint64_t, DecodeError> read_varint_value(Reader& r) {
  std::uint64_t v;
  if (!read_varint(r, v)) return fail(DecodeErrorKind::InvalidVarint);
  return v;
}

std::expected<Key, DecodeError> read_key_slow(Reader& r);

inline std::expected<Key, DecodeError> read_key(Reader& r) {
  if (r.pos < r.end) {
    std::uint8_t b = *r.pos;
    // One-byte keys of fields 1 to 15 with wire types 0 to 5.
    if (b < 0x80 && (b & 7) <= 5 && (b >> 3) != 0) {
      ++r.pos;
      return Key{static_cast<std::uint32_t>(b >> 3), static_cast<WireType>(b & 7)};
    }
  }
  return read_key_slow(r);
}

// Reads a length prefix and checks it against the bytes left; on success `data` points at the
// value, which has been stepped over.
Status read_length_delimited(Reader& r, const std::uint8_t*& data, std::size_t& len);

// Skips a field the schema does not declare. `budget` is that of the message being read.
Status skip_field(Reader& r, Key key, int budget);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(const std::uint8_t* data, std::size_t len);

}  // namespace platform::proto
