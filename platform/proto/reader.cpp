/*
 * Takes the wire-decoding steps that the inline fast paths hand over: longer or malformed varints
 * and keys, length prefixes and unknown fields. Each reading function moves the shared Reader past
 * what it accepted, so the next call starts on the next item. Failures are returned as false or a
 * DecodeError, and the position may then stand partway through a field.
 */
#include "platform/proto/reader.hpp"

#include "platform/text/utf8.hpp"

namespace platform::proto {

// Reads through a copy of the position, so r and out stay unchanged on failure. The lowest seven
// bits come first: 0x96 0x01 gives 0x16 | (1 << 7) = 150.
bool read_varint_slow(Reader& r, std::uint64_t& out) {
  std::uint64_t value = 0;
  const std::uint8_t* p = r.pos;
  for (int i = 0; i < 10; ++i) {
    if (p == r.end) return false;
    std::uint8_t b = *p++;
    // Nine bytes carry 63 bits, so the tenth can add just bit 63.
    if (i == 9 && b > 1) return false;
    value |= std::uint64_t{static_cast<std::uint8_t>(b & 0x7f)} << (7 * i);
    if (b < 0x80) {
      r.pos = p;
      out = value;
      return true;
    }
  }
  return false;
}

std::expected<Key, DecodeError> read_key_slow(Reader& r) {
  std::uint64_t key;
  if (!read_varint(r, key)) return fail(DecodeErrorKind::InvalidVarint);
  if (key > 0xffffffffu) return fail(DecodeErrorKind::InvalidKeyValue, key);
  std::uint64_t wire = key & 7;
  if (wire > 5) return fail(DecodeErrorKind::InvalidWireTypeValue, wire);
  std::uint32_t field = static_cast<std::uint32_t>(key >> 3);
  if (field == 0) return fail(DecodeErrorKind::InvalidTag);
  return Key{field, static_cast<WireType>(wire)};
}

Status read_length_delimited(Reader& r, const std::uint8_t*& data, std::size_t& len) {
  std::uint64_t n;
  if (!read_varint(r, n)) return fail(DecodeErrorKind::InvalidVarint);
  // Compared in 64 bits before narrowing, so a huge prefix cannot wrap into a small length.
  if (n > r.remaining()) return fail(DecodeErrorKind::BufferUnderflow);
  data = r.pos;
  len = static_cast<std::size_t>(n);
  r.pos += len;
  return {};
}

Status skip_field(Reader& r, Key key, int budget) {
  if (budget <= 0) return fail(DecodeErrorKind::RecursionLimitReached);
  std::uint64_t len = 0;
  switch (key.wire) {
    case WireType::Varint:
      if (!read_varint(r, len)) return fail(DecodeErrorKind::InvalidVarint);
      // The value is already consumed; left in len, it would be skipped again as a byte count
      // below.
      len = 0;
      break;
    case WireType::SixtyFourBit: len = 8; break;
    case WireType::ThirtyTwoBit: len = 4; break;
    case WireType::LengthDelimited:
      if (!read_varint(r, len)) return fail(DecodeErrorKind::InvalidVarint);
      break;
    case WireType::StartGroup:
      // A group has no length prefix, so its fields are skipped one by one until its own end key.
      for (;;) {
        auto inner = read_key(r);
        if (!inner) return std::unexpected(std::move(inner.error()));
        if (inner->wire == WireType::EndGroup) {
          if (inner->field != key.field) return fail(DecodeErrorKind::UnexpectedEndGroupTag);
          break;
        }
        if (auto s = skip_field(r, *inner, budget - 1); !s) return s;
      }
      break;
    case WireType::EndGroup: return fail(DecodeErrorKind::UnexpectedEndGroupTag);
  }
  if (len > r.remaining()) return fail(DecodeErrorKind::BufferUnderflow);
  r.pos += len;
  return {};
}

bool is_valid_utf8(const std::uint8_t* s, std::size_t len) {
  return platform::text::utf8_valid(std::string_view(reinterpret_cast<const char*>(s), len));
}

}  // namespace platform::proto
