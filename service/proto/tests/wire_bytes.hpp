#pragma once
// Small helpers that spell protobuf bytes in tests: raw values, keys and whole fields.

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <variant>
#include <vector>

namespace brenik::proto::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes raw(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes varint(std::uint64_t v) {
  Bytes out;
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

inline Bytes key(std::uint64_t field, int wire) { return varint(field << 3 | static_cast<std::uint64_t>(wire)); }

// A varint field (wire type 0).
inline Bytes vfield(std::uint64_t field, std::uint64_t value) { return cat({key(field, 0), varint(value)}); }

// A length-delimited field (wire type 2).
inline Bytes lfield(std::uint64_t field, const Bytes& body) { return cat({key(field, 2), varint(body.size()), body}); }

// A Content holding a DataMessage with these fields.
inline Bytes in_data_message(const Bytes& fields) { return lfield(1, fields); }

// Bytes that are not UTF-8.
inline Bytes not_utf8() { return raw({0xff, 0xfe}); }

}  // namespace brenik::proto::testing

namespace brenik::proto::testing {

// Whether a oneof (std::optional<std::variant<...>>) holds exactly this member value.
template <class Oneof, class Member>
bool holds(const Oneof& oneof, const Member& member) {
  return oneof && std::holds_alternative<Member>(*oneof) && std::get<Member>(*oneof) == member;
}

}  // namespace brenik::proto::testing
