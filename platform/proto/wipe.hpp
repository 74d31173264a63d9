#pragma once
// Clearing secrets out of decoded or about-to-be-encoded messages. Generated code gives every
// message proto_wipe_secrets(m), which zeroes the bytes of each field marked
// [(platform.proto.secret) = true], in nested messages too, so a key copied into a message for
// encoding, or left in one after decoding, does not linger in freed memory.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace platform::proto {

// Overwrites `len` bytes with zeros in a way the compiler keeps.
void wipe_memory(void* data, std::size_t len);

inline void wipe_secret(std::vector<std::uint8_t>& v) { wipe_memory(v.data(), v.size()); }
inline void wipe_secret(std::string& v) { wipe_memory(v.data(), v.size()); }
template <class T>
requires std::is_arithmetic_v<T>
void wipe_secret(T& v) { wipe_memory(&v, sizeof v); }
template <class T>
void wipe_secret(std::optional<T>& v) {
  if (v) wipe_secret(*v);
}
template <class T>
void wipe_secret(std::vector<T>& v) {
  for (auto& e : v) wipe_secret(e);
}

// A nested message, found by argument-dependent lookup.
template <class M>
void wipe_nested(M& m) {
  proto_wipe_secrets(m);
}
template <class M>
void wipe_nested(std::optional<M>& m) {
  if (m) proto_wipe_secrets(*m);
}
template <class M>
void wipe_nested(std::vector<M>& m) {
  for (auto& e : m) proto_wipe_secrets(e);
}

}  // namespace platform::proto
