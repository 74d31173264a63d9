/*
 * Derives the ratchet's keys with HKDF and HMAC-SHA256 and wipes intermediate secrets once they
 * are copied out. A root step yields a chain key; that chain key then gives a message-key seed,
 * which MessageKeys::derive expands, and the next chain key.
 */
#include "platform/signal/ratchet_keys.hpp"

#include <algorithm>

#include "platform/signal/hash.hpp"

namespace platform::signal {

MessageKeys::~MessageKeys() {
  secure_wipe(cipher_key);
  secure_wipe(mac_key);
  secure_wipe(iv);
}

MessageKeys MessageKeys::derive(ByteView seed, ByteView salt) {
  MessageKeys keys;
  auto okm = hkdf_sha256(seed, salt, as_bytes("WhisperMessageKeys"), 80);
  // HKDF fails only for lengths over 8160 bytes.
  std::copy_n(okm->begin(), 32, keys.cipher_key.begin());
  std::copy_n(okm->begin() + 32, 32, keys.mac_key.begin());
  std::copy_n(okm->begin() + 64, 16, keys.iv.begin());
  secure_wipe(*okm);
  return keys;
}

namespace {
// The label keeps the two outputs apart, so a message-key seed does not reveal the next chain key.
Bytes chain_hmac(ByteView chain_key, std::uint8_t label) {
  const std::uint8_t data[1] = {label};
  auto mac = hmac_sha256(chain_key, data);
  Bytes out(mac.begin(), mac.end());
  secure_wipe(mac);
  return out;
}
}  // namespace

Bytes chain_message_seed(ByteView chain_key) { return chain_hmac(chain_key, 0x01); }
Bytes chain_next_key(ByteView chain_key) { return chain_hmac(chain_key, 0x02); }

RootStep::~RootStep() {
  secure_wipe(root_key);
  secure_wipe(chain_key);
}

Result<RootStep> root_create_chain(ByteView root_key, const PublicKey& their_ratchet_key,
                                   const PrivateKey& our_ratchet_key) {
  auto shared = our_ratchet_key.calculate_agreement(their_ratchet_key);
  if (!shared) return std::unexpected(shared.error());
  auto okm = hkdf_sha256(*shared, root_key, as_bytes("WhisperRatchet"), 64);
  // Wiped before the HKDF result is looked at, so the failing path leaves no shared secret in this
  // buffer.
  secure_wipe(*shared);
  if (!okm) return std::unexpected(okm.error());
  RootStep step;
  step.root_key.assign(okm->begin(), okm->begin() + 32);
  step.chain_key.assign(okm->begin() + 32, okm->end());
  secure_wipe(*okm);
  return step;
}

}  // namespace platform::signal
