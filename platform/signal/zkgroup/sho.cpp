/*
 * Turns absorbed bytes into pseudo-random output of any length, in two variants: one over
 * HMAC-SHA256, one over doubled SHA-256. Absorbing only fills pending_; a ratchet folds that
 * buffer into the 32-byte chaining value cv_, and a squeeze ratchets first, hashes cv_ with a
 * counter for each 32-byte block, then replaces cv_. The output therefore depends on the whole
 * call sequence, including where ratchets fell and how many bytes each squeeze asked for.
 */
#include "platform/signal/zkgroup/sho.hpp"

#include <algorithm>

#include "platform/signal/hash.hpp"

namespace platform::signal::zkgroup {

namespace {
std::array<std::uint8_t, 9> counter_block(std::uint64_t value, std::uint8_t tag) {
  std::array<std::uint8_t, 9> out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  out[8] = tag;
  return out;
}
}  // namespace

ShoHmacSha256::ShoHmacSha256(ByteView label) {
  absorb(label);
  ratchet();
}

ShoHmacSha256::ShoHmacSha256(ByteView label, ByteView data) : ShoHmacSha256(label) { absorb_and_ratchet(data); }

ShoHmacSha256::~ShoHmacSha256() {
  secure_wipe(cv_);
  secure_wipe(pending_);
}

void ShoHmacSha256::absorb(ByteView data) {
  absorbing_ = true;
  pending_.insert(pending_.end(), data.begin(), data.end());
}

void ShoHmacSha256::ratchet() {
  if (!absorbing_) return;
  // The closing 0x00 keeps absorbed input apart from the counter blocks, which end in 0x01 or
  // 0x02. Even an empty absorb therefore changes cv_.
  pending_.push_back(0x00);
  cv_ = hmac_sha256(cv_, pending_);
  secure_wipe(pending_);
  pending_.clear();
  absorbing_ = false;
}

Bytes ShoHmacSha256::squeeze_and_ratchet(std::size_t n) {
  ratchet();
  Bytes out;
  out.reserve(n + 32);
  for (std::uint64_t i = 0; out.size() < n; ++i) {
    auto block = hmac_sha256(cv_, counter_block(i, 0x01));
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(n);
  // Hashing n in makes squeezes of 64 and 65 bytes agree on their first 64 bytes yet leave
  // different states.
  cv_ = hmac_sha256(cv_, counter_block(n, 0x02));
  return out;
}

ShoSha256::ShoSha256(ByteView label) {
  absorb(label);
  ratchet();
}

ShoSha256::~ShoSha256() {
  secure_wipe(cv_);
  secure_wipe(pending_);
}

void ShoSha256::absorb(ByteView data) {
  if (!absorbing_) {
    // One full SHA-256 block of zeros; squeeze inputs carry 0x01 or 0x02 in byte 63 instead.
    pending_.assign(64, 0);
    pending_.insert(pending_.end(), cv_.begin(), cv_.end());
    absorbing_ = true;
  }
  pending_.insert(pending_.end(), data.begin(), data.end());
}

void ShoSha256::ratchet() {
  if (!absorbing_) return;
  auto inner = sha256(pending_);
  cv_ = sha256(inner);
  secure_wipe(pending_);
  pending_.clear();
  absorbing_ = false;
}

Bytes ShoSha256::squeeze_and_ratchet(std::size_t n) {
  ratchet();
  auto block_input = [&](std::uint8_t tag, std::uint64_t value) {
    Bytes in(63, 0);
    in.push_back(tag);
    in.insert(in.end(), cv_.begin(), cv_.end());
    for (int k = 0; k < 8; ++k) in.push_back(static_cast<std::uint8_t>(value >> (56 - 8 * k)));
    return in;
  };
  Bytes out;
  for (std::uint64_t i = 0; out.size() < n; ++i) {
    auto block = sha256(block_input(0x01, i));
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(n);
  cv_ = sha256(block_input(0x02, n));
  return out;
}

}  // namespace platform::signal::zkgroup
