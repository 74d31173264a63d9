#pragma once
// Reading and writing the library's protobuf messages (proto/*.proto) so that the secrets they
// carry do not outlive the call: a Scrubbed message zeroes its secret fields when it goes,
// whether it was filled for encoding or by a decoding that failed half-way.

#include "platform/proto/message.hpp"
#include "platform/signal/bytes.hpp"

namespace platform::signal {

template <class M>
class Scrubbed {
 public:
  Scrubbed() = default;
  Scrubbed(const Scrubbed&) = delete;
  Scrubbed& operator=(const Scrubbed&) = delete;
  ~Scrubbed() { platform::proto::wipe_secrets(m); }

  M m{};
};

// Decodes `bytes` into `out.m` (all of it, under the decoder's recursion and size budgets);
// false when they are not a valid encoding.
template <class M>
bool decode_into(Scrubbed<M>& out, ByteView bytes) {
  return platform::proto::merge(out.m, bytes).has_value();
}

// The encoding of `m` after the bytes of `prefix`, with room left for `suffix_size` more.
template <class M>
Bytes encode_after(ByteView prefix, const M& m, std::size_t suffix_size = 0) {
  Bytes out;
  out.reserve(prefix.size() + platform::proto::encoded_len(m) + suffix_size);
  out.insert(out.end(), prefix.begin(), prefix.end());
  platform::proto::Writer w(out);
  proto_write_fields(m, w);
  return out;
}

inline Bytes to_bytes(ByteView v) { return Bytes(v.begin(), v.end()); }

}  // namespace platform::signal
