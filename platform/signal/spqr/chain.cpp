/*
 * Derives per-message keys for the post-quantum ratchet from a root that HKDF renews at each
 * epoch. Chain::start makes epoch 0 and add_epoch appends one link at a time, each taking the next
 * root and two directional seeds from one 96-byte expansion. send_key and recv_key find the
 * epoch's link and step its half-chain through next_key, which replaces the seed so that earlier
 * keys cannot be derived again. Keys passed over while receiving wait in the skipped list.
 */
#include "platform/signal/spqr/chain.hpp"

#include <algorithm>
#include <string_view>

#include "platform/signal/hash.hpp"

namespace platform::signal::spqr {

namespace {

// The labels are HKDF input, both spaces before Start included, so changing one changes the
// derived keys and breaks agreement with the peer.
constexpr std::string_view kStartLabel = "Signal PQ Ratchet V1 Chain  Start";
constexpr std::string_view kNextLabel = "Signal PQ Ratchet V1 Chain Next";
constexpr std::string_view kAddEpochLabel = "Signal PQ Ratchet V1 Chain Add Epoch";

// Sets up the link from a 96-byte expansion: next root, then the A2B and B2A seeds.
Link link_from(const Bytes& okm, Direction direction, Bytes& next_root) {
  next_root.assign(okm.begin(), okm.begin() + 32);
  Bytes a2b(okm.begin() + 32, okm.begin() + 64), b2a(okm.begin() + 64, okm.begin() + 96);
  Link link;
  // The two sides use opposite directions, so one side's sending seed is the other's receiving
  // seed.
  link.send.next = direction == Direction::A2B ? a2b : b2a;
  link.recv.next = direction == Direction::A2B ? b2a : a2b;
  secure_wipe(a2b);
  secure_wipe(b2a);
  return link;
}

// Advances a half-chain by one key: the key of index ctr + 1.
Key next_key(HalfChain& half) {
  // The counter goes up before the derivation, so a fresh half-chain's first key has index 1.
  const std::uint32_t c = half.ctr + 1;
  const std::uint8_t counter[4] = {static_cast<std::uint8_t>(c >> 24), static_cast<std::uint8_t>(c >> 16),
                                   static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)};
  const Bytes info = concat({counter, as_bytes(kNextLabel)});
  auto okm = hkdf_sha256(half.next, {}, info, 64);  // fails only for lengths over 8160
  Key key;
  std::copy(okm->begin() + 32, okm->end(), key.begin());
  secure_wipe(half.next);
  half.next.assign(okm->begin(), okm->begin() + 32);
  secure_wipe(*okm);
  half.ctr = c;
  return key;
}

}  // namespace

HalfChain::~HalfChain() {
  secure_wipe(next);
  for (auto& entry : skipped) secure_wipe(entry.second);
}

Chain Chain::start(ByteView auth_key, Direction direction, ChainParams params) {
  Chain chain;
  chain.direction = direction;
  chain.params = params;
  auto okm = hkdf_sha256(auth_key, {}, as_bytes(kStartLabel), 96);
  chain.links.push_back(link_from(*okm, direction, chain.next_root));
  secure_wipe(*okm);
  return chain;
}

void Chain::add_epoch(ByteView epoch_secret) {
  // Mixing in the old root makes the new link depend on the earlier epoch secrets too.
  auto okm = hkdf_sha256(epoch_secret, next_root, as_bytes(kAddEpochLabel), 96);
  secure_wipe(next_root);
  links.push_back(link_from(*okm, direction, next_root));
  secure_wipe(*okm);
  current_epoch += 1;
}

Link* Chain::link(std::uint64_t epoch) {
  // With current_epoch 3 and two links, first is 2: epoch 2 maps to links[0] and epoch 1 gives
  // null.
  const std::uint64_t first = current_epoch + 1 - links.size();
  if (epoch > current_epoch || epoch < first) return nullptr;
  return &links[static_cast<std::size_t>(epoch - first)];
}

Expected<std::pair<std::uint32_t, Key>> Chain::send_key(std::uint64_t epoch) {
  if (epoch < send_epoch)
    return std::unexpected(
        Error{"Send key epoch decreased (" + std::to_string(send_epoch) + " > " + std::to_string(epoch) + ")"});
  if (epoch > send_epoch) {
    // With links for epochs 0 to 3, send_key(3) drops 0 and 1 together with their receiving
    // halves. Epoch 2 stays for late messages but loses its sending seed.
    send_epoch = epoch;
    // Keep at most one link older than `epoch`, and never send in the older ones again.
    while (links.size() > 1 && current_epoch + 1 - links.size() + 1 < epoch) links.pop_front();
    const std::uint64_t first = current_epoch + 1 - links.size();
    for (std::size_t i = 0; i < links.size() && first + i < epoch; ++i) {
      secure_wipe(links[i].send.next);
      links[i].send.next.clear();
    }
  }
  Link* l = link(epoch);
  if (!l || l->send.next.empty()) return std::unexpected(Error{"epoch not in valid range: " + std::to_string(epoch)});
  Key key = next_key(l->send);
  return std::pair{l->send.ctr, key};
}

Expected<Key> Chain::recv_key(std::uint64_t epoch, std::uint32_t index) {
  Link* l = link(epoch);
  if (!l) return std::unexpected(Error{"epoch not in valid range: " + std::to_string(epoch)});
  HalfChain& half = l->recv;
  const std::uint32_t ctr = half.ctr;
  const std::uint64_t max_ooo = params.max_ooo;
  if (index > ctr) {
    if (index - ctr > params.max_jump) {
      return std::unexpected(Error{"Key jump: " + std::to_string(ctr) + " - " + std::to_string(index)});
    }
    if (half.next.empty()) return std::unexpected(Error{"epoch not in valid range: " + std::to_string(epoch)});
    // The keys held so far would all be too old after this jump. With ctr 10, index 3000 and
    // max_ooo 2000, they are wiped, then the loop derives 11 to 2999 and stores only 1000 to 2999.
    if (std::uint64_t{index} > ctr + max_ooo) {
      for (auto& entry : half.skipped) secure_wipe(entry.second);
      half.skipped.clear();
    }
    while (half.ctr + 1 < index) {
      Key skipped = next_key(half);
      if (std::uint64_t{half.ctr} + max_ooo >= index) half.skipped.emplace_back(half.ctr, skipped);
      secure_wipe(skipped);
    }
    // For max_ooo 2000 this is 2201, so old keys are cleared in batches and not on each message.
    // The age check further down refuses expired keys that are still stored.
    const std::size_t trim = static_cast<std::size_t>(max_ooo * 11 / 10 + 1);
    if (half.skipped.size() >= trim) {
      const std::int64_t oldest = static_cast<std::int64_t>(index) - 1 - static_cast<std::int64_t>(max_ooo);
      std::erase_if(half.skipped, [&](auto& entry) {
        if (static_cast<std::int64_t>(entry.first) >= oldest) return false;
        secure_wipe(entry.second);
        return true;
      });
    }
    return next_key(half);
  }
  if (index < ctr) {
    if (std::uint64_t{index} + max_ooo < ctr) return std::unexpected(Error{"Key trimmed: " + std::to_string(index)});
    auto it = std::find_if(half.skipped.begin(), half.skipped.end(), [&](auto& entry) { return entry.first == index; });
    if (it == half.skipped.end()) return std::unexpected(Error{"Key already requested: " + std::to_string(index)});
    Key key = it->second;
    // Removed by moving the last entry into its place, as the reference does.
    secure_wipe(it->second);
    *it = half.skipped.back();
    half.skipped.pop_back();
    return key;
  }
  // Here index equals ctr: that key was the last one derived, or the half-chain is fresh and index
  // 0 was asked for.
  return std::unexpected(Error{"Key already requested: " + std::to_string(index)});
}

}  // namespace platform::signal::spqr
