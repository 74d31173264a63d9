/*
 * Converts between bytes and Base64 text. Both base64_encode overloads share one template that
 * turns three bytes into four symbols. base64_decode checks the whole text first, symbols, then
 * length, then padding, and collects bytes only afterwards, so its decoding loop can use
 * value_of() without testing for -1. The check on leftover bits comes last, because they are known
 * only then.
 */
#include "platform/base/base64.hpp"

#include <cstdio>

namespace platform::base {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

template <class Byte>
std::string encode(std::span<const Byte> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  // The step through uint8_t keeps a negative char from spreading its sign bit into the other
  // bytes of n.
  auto at = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])); };
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = at(i) << 16;
    if (i + 1 < bytes.size()) n |= at(i + 1) << 8;
    if (i + 2 < bytes.size()) n |= at(i + 2);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
  }
  return out;
}

std::string hex_byte(std::uint8_t byte) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "0x%02x", unsigned(byte));
  return buffer;
}

}  // namespace

std::string Base64Error::text() const {
  switch (kind) {
    case Kind::InvalidByte: return "invalid byte " + hex_byte(byte) + " at offset " + std::to_string(offset);
    case Kind::InvalidLength: return "invalid length";
    case Kind::InvalidPadding: return "invalid padding";
    case Kind::InvalidLastSymbol:
      return "invalid last symbol " + hex_byte(byte) + " at offset " + std::to_string(offset);
  }
  return "invalid Base64";
}

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes); }
std::string base64_encode(std::string_view bytes) { return encode(std::span<const char>(bytes.data(), bytes.size())); }

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text, Base64Padding padding) {
  using Kind = Base64Error::Kind;
  // A third "=" stays in the body and is reported there: "====" gives InvalidPadding at offset 0.
  std::size_t pad = 0;
  while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  const std::string_view body = text.substr(0, text.size() - pad);
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '=') return std::unexpected(Base64Error{Kind::InvalidPadding, i, '='});
    if (value_of(body[i]) < 0) {
      return std::unexpected(Base64Error{Kind::InvalidByte, i, static_cast<std::uint8_t>(body[i])});
    }
  }
  // One symbol beyond whole groups holds six bits, too few for a byte.
  if (body.size() % 4 == 1) return std::unexpected(Base64Error{Kind::InvalidLength, body.size()});
  // Two symbols beyond whole groups need two "=", three need one.
  const std::size_t needed = (4 - body.size() % 4) % 4;
  const bool padding_ok = padding == Base64Padding::Required ? pad == needed : (pad == 0 || pad == needed);
  if (!padding_ok) return std::unexpected(Base64Error{Kind::InvalidPadding, body.size()});

  std::vector<std::uint8_t> out;
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    acc = (acc << 6) | static_cast<std::uint32_t>(value_of(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // "TQ==" holds 19 and 16: 12 bits, of which 8 make 77 ("M") and the last 4 are zero. "TR==" ends
  // in 17, leaves a 1 bit and fails at offset 1.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    const std::size_t last = body.size() - 1;
    return std::unexpected(Base64Error{Kind::InvalidLastSymbol, last, static_cast<std::uint8_t>(body[last])});
  }
  return out;
}

}  // namespace platform::base
