#pragma once
// The post-quantum ratchet's symmetric key chain: one link per epoch whose secret has been agreed
// (epoch 0 comes from the session's PQXDH output), each with a sending and a receiving
// half-chain that yield one 32-byte key per message. A message labelled with ratchet epoch E is
// keyed from chain epoch E - 1, at the index it carries.
//
// Bounds: a receiving half-chain moves at most `max_jump` keys ahead in one message and keeps
// the keys it skips only within `max_ooo` of the newest index (trimmed once it holds more than
// about 1.1 × max_ooo); sending in a new epoch drops all but one older link.

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <string>
#include <vector>

#include "platform/signal/bytes.hpp"

namespace platform::signal::spqr {

using Key = std::array<std::uint8_t, 32>;

// A failure of the ratchet, with the text the reference library uses for it.
struct Error {
  std::string text;
  bool corrupt_state = false;  // the stored state did not decode (not the peer's doing)
};
template <typename T>
using Expected = std::expected<T, Error>;

enum class Direction : std::uint8_t { A2B = 0, B2A = 1 };

struct ChainParams {
  static constexpr std::uint32_t kDefaultMaxJump = 25000;
  static constexpr std::uint32_t kDefaultMaxOoo = 2000;
  std::uint32_t max_jump = kDefaultMaxJump;
  std::uint32_t max_ooo = kDefaultMaxOoo;
  bool operator==(const ChainParams&) const = default;
};

struct HalfChain {
  std::uint32_t ctr = 0;
  Bytes next;  // 32 bytes, or empty once erased
  std::vector<std::pair<std::uint32_t, Key>> skipped;
  ~HalfChain();
  HalfChain() = default;
  HalfChain(const HalfChain&) = default;
  HalfChain(HalfChain&&) = default;
  HalfChain& operator=(const HalfChain&) = default;
  HalfChain& operator=(HalfChain&&) = default;
};

struct Link {
  HalfChain send;
  HalfChain recv;
};

struct Chain {
  Direction direction = Direction::A2B;
  std::uint64_t current_epoch = 0;
  std::deque<Link> links;  // oldest first; the last is current_epoch
  Bytes next_root;
  std::uint64_t send_epoch = 0;
  ChainParams params;

  // Epoch 0 from the session's 32-byte ratchet key.
  static Chain start(ByteView auth_key, Direction direction, ChainParams params);
  // Appends the link of epoch current_epoch + 1 from that epoch's secret.
  void add_epoch(ByteView epoch_secret);
  // The next sending key of chain epoch `epoch`, and its index.
  Expected<std::pair<std::uint32_t, Key>> send_key(std::uint64_t epoch);
  // The receiving key of chain epoch `epoch` at `index`.
  Expected<Key> recv_key(std::uint64_t epoch, std::uint32_t index);

 private:
  Link* link(std::uint64_t epoch);
};

}  // namespace platform::signal::spqr
