/*
 * Encodes varints, keys and fixed-width values onto the end of a vector that the caller owns and
 * must keep alive while the Writer is used. Callers have to know a nested value's length
 * beforehand, since its prefix goes in before its content.
 */
#pragma once
// Appending the wire format to a growable buffer, front to back; nothing is patched afterwards.

#include <cstddef>
#include <cstdint>
#include <bit>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/proto/wire.hpp"

namespace platform::proto {

class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

  void byte(std::uint8_t b) { out_.push_back(b); }

  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      // The cast keeps the low eight bits: seven of value plus the continuation flag, so 150
      // becomes 0x96, then 0x01.
      out_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(v));
  }

  void key(std::uint32_t field, WireType wire) {
    varint((std::uint64_t{field} << 3) | static_cast<std::uint8_t>(wire));
  }

  void raw(const void* data, std::size_t len) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out_.insert(out_.end(), p, p + len);
  }

  template <class T>
  void little_endian(T v) {
    std::uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &v, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) {
      for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
    }
    raw(bytes, sizeof(T));
  }

 private:
  std::vector<std::uint8_t>& out_;
};

}  // namespace platform::proto
