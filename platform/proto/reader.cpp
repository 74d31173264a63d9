#include "platform/proto/reader.hpp"

#include <cstring>

namespace platform::proto {

bool read_varint_slow(Reader& r, std::uint64_t& out) {
  std::uint64_t value = 0;
  const std::uint8_t* p = r.pos;
  for (int i = 0; i < 10; ++i) {
    if (p == r.end) return false;
    std::uint8_t b = *p++;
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
      len = 0;
      break;
    case WireType::SixtyFourBit: len = 8; break;
    case WireType::ThirtyTwoBit: len = 4; break;
    case WireType::LengthDelimited:
      if (!read_varint(r, len)) return fail(DecodeErrorKind::InvalidVarint);
      break;
    case WireType::StartGroup:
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
  std::size_t i = 0;
  while (i < len) {
    // ASCII fast path, eight bytes at a time.
    if (i + 8 <= len) {
      std::uint64_t chunk;
      std::memcpy(&chunk, s + i, 8);
      if ((chunk & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
      need = 1;
    } else if (b >= 0xe0 && b <= 0xef) {
      need = 2;
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;  // no surrogates
    } else if (b >= 0xf0 && b <= 0xf4) {
      need = 3;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    if (len - i <= need) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k <= need; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
    }
    i += need + 1;
  }
  return true;
}

}  // namespace platform::proto
