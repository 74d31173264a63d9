#pragma once
// The operations every generated message type offers:
//   decode<M>(bytes)        a top-level decode (recursion budget 100, decoded-size budget
//                           decoded_budget(bytes)); all or nothing
//   merge(m, bytes)         a top-level merge into an existing value
//   encoded_len(m)          the bytes encode(m) produces
//   encode(m)               the encoding, allocated once at its exact size; cannot fail
//   debug(m) / debug_alternate(m)   the compact and the multi-line debug rendering, whole: for
//                           tests and tools, never for a log line
//   debug_log_safe(m[, n])  the compact rendering without what people wrote, for log lines:
//                           lists, byte strings and texts cut to their first n elements
//                           (platform::base::kHeadElements unless given)
//   wipe_secrets(m)         zeroes the fields marked secret, nested ones too

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "platform/proto/codec.hpp"
#include "platform/proto/debug.hpp"
#include "platform/proto/wipe.hpp"

namespace platform::proto {

template <class M>
Status merge(M& m, std::span<const std::uint8_t> bytes) {
  Reader r{bytes.data(), bytes.data() + bytes.size(), decoded_budget(bytes.size())};
  while (r.pos < r.end) {
    auto key = read_key(r);
    if (!key) return std::unexpected(std::move(key.error()));
    if (auto s = proto_merge_field(m, *key, r, kTopLevelBudget); !s) return s;
  }
  return {};
}

template <class M>
std::expected<M, DecodeError> decode(std::span<const std::uint8_t> bytes) {
  M m{};
  if (auto s = merge(m, bytes); !s) return std::unexpected(std::move(s.error()));
  return m;
}

template <class M>
std::size_t encoded_len(const M& m) {
  return proto_encoded_len(m);
}

template <class M>
std::vector<std::uint8_t> encode(const M& m) {
  std::vector<std::uint8_t> out;
  std::size_t n = proto_encoded_len(m);
  if (n == 0) return out;
  out.reserve(n);
  Writer w(out);
  proto_write_fields(m, w);
  return out;
}

template <class M>
void wipe_secrets(M& m) {
  proto_wipe_secrets(m);
}

template <class M>
std::string debug(const M& m) {
  Debug d(false);
  render(d, m);
  return d.take();
}

template <class M>
std::string debug_log_safe(const M& m, std::size_t value_limit = base::kHeadElements) {
  Debug d(false, true, value_limit);
  render(d, m);
  return d.take();
}

template <class M>
std::string debug_alternate(const M& m) {
  Debug d(true);
  render(d, m);
  return d.take();
}

}  // namespace platform::proto
