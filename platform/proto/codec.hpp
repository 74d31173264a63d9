#pragma once
// Field codecs and the merge rules the generated decoders and encoders are made of.
//
// A codec describes one schema type: its C++ value `type`, its `wire` type, whether a repeated
// field of it may arrive `packable`, `read` (decode one value into an existing one), `len` (bytes
// of one value as written, without a key) and `write`. The merge helpers apply the protobuf merge
// rules to singular, implicit-presence, repeated and oneof fields.

#include <cstdint>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/proto/decode_error.hpp"
#include "platform/proto/reader.hpp"
#include "platform/proto/wire.hpp"
#include "platform/proto/writer.hpp"

namespace platform::proto {

using Bytes = std::vector<std::uint8_t>;

inline std::unexpected<DecodeError> wrong_wire_type(WireType actual, WireType expected) {
  return std::unexpected(DecodeError::wrong_wire_type(actual, expected));
}

namespace codec {

// Varint-carried numbers. `From` converts the 64-bit varint into the value kept (e.g. the low
// 32 bits), `To` the value into the varint written (e.g. sign-extended).
template <class T, T (*From)(std::uint64_t), std::uint64_t (*To)(T)>
struct VarintNumber {
  using type = T;
  static constexpr WireType wire = WireType::Varint;
  static constexpr bool packable = true;
  static Status read(Reader& r, T& v, int) {
    std::uint64_t raw;
    if (!read_varint(r, raw)) return fail(DecodeErrorKind::InvalidVarint);
    v = From(raw);
    return {};
  }
  static std::size_t len(T v) { return varint_len(To(v)); }
  static void write(Writer& w, T v) { w.varint(To(v)); }
};

namespace detail {
inline std::uint32_t u32_from(std::uint64_t v) { return static_cast<std::uint32_t>(v); }
inline std::uint64_t u32_to(std::uint32_t v) { return v; }
inline std::int32_t i32_from(std::uint64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }
inline std::uint64_t i32_to(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }
inline std::uint64_t u64_from(std::uint64_t v) { return v; }
inline std::uint64_t u64_to(std::uint64_t v) { return v; }
inline std::int64_t i64_from(std::uint64_t v) { return static_cast<std::int64_t>(v); }
inline std::uint64_t i64_to(std::int64_t v) { return static_cast<std::uint64_t>(v); }
inline bool bool_from(std::uint64_t v) { return v != 0; }
inline std::uint64_t bool_to(bool v) { return v ? 1 : 0; }
inline std::int32_t s32_from(std::uint64_t v) { return unzigzag32(static_cast<std::uint32_t>(v)); }
inline std::uint64_t s32_to(std::int32_t v) { return zigzag32(v); }
inline std::int64_t s64_from(std::uint64_t v) { return unzigzag64(v); }
inline std::uint64_t s64_to(std::int64_t v) { return zigzag64(v); }
}  // namespace detail

using UInt32 = VarintNumber<std::uint32_t, detail::u32_from, detail::u32_to>;
using Int32 = VarintNumber<std::int32_t, detail::i32_from, detail::i32_to>;
using Enum = Int32;  // enums are open: any 32-bit number is kept
using UInt64 = VarintNumber<std::uint64_t, detail::u64_from, detail::u64_to>;
using Int64 = VarintNumber<std::int64_t, detail::i64_from, detail::i64_to>;
using Bool = VarintNumber<bool, detail::bool_from, detail::bool_to>;
using SInt32 = VarintNumber<std::int32_t, detail::s32_from, detail::s32_to>;
using SInt64 = VarintNumber<std::int64_t, detail::s64_from, detail::s64_to>;

// Fixed-width little-endian values (fixed32/64, sfixed32/64, float, double).
template <class T, WireType Wire>
struct FixedWidth {
  using type = T;
  static constexpr WireType wire = Wire;
  static constexpr bool packable = true;
  static Status read(Reader& r, T& v, int) {
    if (r.remaining() < sizeof(T)) return fail(DecodeErrorKind::BufferUnderflow);
    std::uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, r.pos, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) {
      for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
    }
    std::memcpy(&v, bytes, sizeof(T));
    r.pos += sizeof(T);
    return {};
  }
  static std::size_t len(T) { return sizeof(T); }
  static void write(Writer& w, T v) { w.little_endian(v); }
};

using Fixed32 = FixedWidth<std::uint32_t, WireType::ThirtyTwoBit>;
using SFixed32 = FixedWidth<std::int32_t, WireType::ThirtyTwoBit>;
using Float = FixedWidth<float, WireType::ThirtyTwoBit>;
using Fixed64 = FixedWidth<std::uint64_t, WireType::SixtyFourBit>;
using SFixed64 = FixedWidth<std::int64_t, WireType::SixtyFourBit>;
using Double = FixedWidth<double, WireType::SixtyFourBit>;

// UTF-8 text. A value that is not UTF-8 leaves the field empty and fails.
struct String {
  using type = std::string;
  static constexpr WireType wire = WireType::LengthDelimited;
  static constexpr bool packable = false;
  static Status read(Reader& r, std::string& v, int) {
    const std::uint8_t* data;
    std::size_t len;
    if (auto s = read_length_delimited(r, data, len); !s) return s;
    if (!is_valid_utf8(data, len)) {
      v.clear();
      return fail(DecodeErrorKind::InvalidString);
    }
    if (auto s = charge_decoded(r, len); !s) return s;
    v.assign(reinterpret_cast<const char*>(data), len);
    return {};
  }
  static std::size_t len(const std::string& v) { return varint_len(v.size()) + v.size(); }
  static void write(Writer& w, const std::string& v) {
    w.varint(v.size());
    w.raw(v.data(), v.size());
  }
};

struct BytesCodec {
  using type = Bytes;
  static constexpr WireType wire = WireType::LengthDelimited;
  static constexpr bool packable = false;
  static Status read(Reader& r, Bytes& v, int) {
    const std::uint8_t* data;
    std::size_t len;
    if (auto s = read_length_delimited(r, data, len); !s) return s;
    if (auto s = charge_decoded(r, len); !s) return s;
    v.assign(data, data + len);
    return {};
  }
  static std::size_t len(const Bytes& v) { return varint_len(v.size()) + v.size(); }
  static void write(Writer& w, const Bytes& v) {
    w.varint(v.size());
    w.raw(v.data(), v.size());
  }
};

// A nested message: the generated functions proto_merge_field, proto_encoded_len and
// proto_write_fields of M are found by argument-dependent lookup. `budget` is that of the
// enclosing message's fields; the nested fields are read with one less.
template <class M>
struct Message {
  using type = M;
  static constexpr WireType wire = WireType::LengthDelimited;
  static constexpr bool packable = false;
  static Status read(Reader& r, M& m, int budget) {
    std::uint64_t n;
    if (!read_varint(r, n)) return fail(DecodeErrorKind::InvalidVarint);
    if (n > r.remaining()) return fail(DecodeErrorKind::BufferUnderflow);
    const std::uint8_t* limit = r.pos + n;
    while (r.pos < limit) {
      auto key = read_key(r);
      if (!key) return std::unexpected(std::move(key.error()));
      if (auto s = proto_merge_field(m, *key, r, budget - 1); !s) return s;
    }
    if (r.pos != limit) return fail(DecodeErrorKind::DelimitedLengthExceeded);
    return {};
  }
  static std::size_t len(const M& m) {
    std::size_t n = proto_encoded_len(m);
    return varint_len(n) + n;
  }
  static void write(Writer& w, const M& m) {
    w.varint(proto_encoded_len(m));
    proto_write_fields(m, w);
  }
};

}  // namespace codec

// A singular field with presence: the first occurrence makes it present, every occurrence is
// read into it (a number or text is replaced, a message merged into).
template <class C>
Status merge_optional(std::optional<typename C::type>& field, WireType wire, Reader& r, int budget) {
  if (wire != C::wire) return wrong_wire_type(wire, C::wire);
  if (!field) {
    if (auto s = charge_decoded(r, sizeof(typename C::type)); !s) return s;
    field.emplace();
  }
  return C::read(r, *field, budget);
}

// A singular field without presence (proto3 implicit presence).
template <class C>
Status merge_plain(typename C::type& field, WireType wire, Reader& r, int budget) {
  if (wire != C::wire) return wrong_wire_type(wire, C::wire);
  return C::read(r, field, budget);
}

// Charges the room one more element of `field` takes: nothing while the list has spare capacity,
// else all the capacity it grows by, so the budget covers what the list holds, spare room included.
template <class T>
Status charge_append(Reader& r, std::vector<T>& field) {
  if (field.size() < field.capacity()) return {};
  const std::size_t grown = field.capacity() == 0 ? 1 : 2 * field.capacity();
  if (auto s = charge_decoded(r, (grown - field.capacity()) * sizeof(T)); !s) return s;
  field.reserve(grown);
  return {};
}

// A repeated field: each occurrence appends one element, or a packed run of numbers appends all of
// its elements. An element that fails is not appended.
template <class C>
Status merge_repeated(std::vector<typename C::type>& field, WireType wire, Reader& r, int budget) {
  if constexpr (C::packable) {
    if (wire == WireType::LengthDelimited) {
      std::uint64_t n;
      if (!read_varint(r, n)) return fail(DecodeErrorKind::InvalidVarint);
      if (n > r.remaining()) return fail(DecodeErrorKind::BufferUnderflow);
      const std::uint8_t* limit = r.pos + n;
      while (r.pos < limit) {
        if (auto s = charge_append(r, field); !s) return s;
        typename C::type value{};
        if (auto s = C::read(r, value, budget); !s) return s;
        field.push_back(value);
      }
      if (r.pos != limit) return fail(DecodeErrorKind::DelimitedLengthExceeded);
      return {};
    }
  }
  if (wire != C::wire) return wrong_wire_type(wire, C::wire);
  if (auto s = charge_append(r, field); !s) return s;
  typename C::type value{};
  if (auto s = C::read(r, value, budget); !s) return s;
  field.push_back(std::move(value));
  return {};
}

// A member W (a struct holding `value`) of a oneof held as std::optional<std::variant<...>>: the
// member already held is read into; another member is decoded into a fresh value that replaces
// the held one only when it decoded without error.
template <class W, class C, class Oneof>
Status merge_oneof(Oneof& oneof, WireType wire, Reader& r, int budget) {
  if (wire != C::wire) return wrong_wire_type(wire, C::wire);
  if (oneof) {
    if (auto* held = std::get_if<W>(&*oneof)) return C::read(r, held->value, budget);
  }
  if (auto s = charge_decoded(r, sizeof(W)); !s) return s;
  W fresh{};
  if (auto s = C::read(r, fresh.value, budget); !s) return s;
  oneof.emplace(std::move(fresh));
  return {};
}

// Whether a field without presence holds its default, and so is not written.
template <class T>
bool is_default(const T& v) {
  if constexpr (std::is_floating_point_v<T>) {
    return v == 0 && !std::signbit(v);
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else {
    return v.empty();
  }
}

}  // namespace platform::proto
