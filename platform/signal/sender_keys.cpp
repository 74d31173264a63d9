/*
 * Gives each group message its own key from a one-way HMAC chain, and builds and parses the
 * messages involved. A sender creates a chain and hands out its current position in a distribution
 * message; receivers store that, and both sides then step the same chain. Encryption uses the
 * first state of a record, decryption finds the state by chain id. The operations load a record,
 * change a local copy and write it back through the store, so a refused message changes nothing
 * stored. Calls for the same sender and distribution id must not overlap, since each works from
 * the record it loaded.
 */
#include "platform/signal/sender_keys.hpp"

#include <algorithm>

#include "platform/base/uuid.hpp"
#include "platform/signal/aes.hpp"
#include "platform/signal/hash.hpp"
#include "platform/signal/random.hpp"
#include "platform/signal/proto/wire.pb.hpp"
#include "platform/signal/proto_codec.hpp"

namespace platform::signal {

namespace {

constexpr std::size_t kChainKeySize = 32;
// HMAC over two different bytes draws two separate values from one chain key: the seed of one
// message's keys and the next chain key. Someone who holds a message seed cannot compute later
// chain keys from it.
constexpr std::uint8_t kMessageKeySeed = 0x01;
constexpr std::uint8_t kChainKeySeed = 0x02;

Bytes chain_hmac(ByteView chain_key, std::uint8_t what) {
  auto mac = hmac_sha256(chain_key, ByteView(&what, 1));
  return Bytes(mac.begin(), mac.end());
}

// The length test comes first because it makes reading the first byte valid and keeps the callers'
// later subtractions from going below zero. Only the upper four bits are compared: 0x33 >> 4 is 3
// and passes, 0x23 gives 2 and is legacy, 0x43 gives 4 and is unrecognized.
Result<std::uint8_t> check_version(ByteView serialized, std::size_t minimum) {
  if (serialized.size() < minimum) return std::unexpected(SignalError::ciphertext_too_short(serialized.size()));
  const std::uint8_t version = serialized[0] >> 4;
  if (version < kSenderKeyMessageVersion) return std::unexpected(SignalError::legacy_ciphertext_version(version));
  if (version > kSenderKeyMessageVersion) return std::unexpected(SignalError::unrecognized_ciphertext_version(version));
  return version;
}

// The distribution id of either message: exactly 16 bytes.
std::optional<DistributionId> distribution_id_from(const std::optional<Bytes>& bytes) {
  // The size test must precede the copy, which writes as many bytes as the input has and does no
  // bounds check of its own.
  if (!bytes || bytes->size() != 16) return std::nullopt;
  DistributionId id;
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

// The message's version goes in the upper four bits and the version this code speaks in the lower
// four: (3 << 4) | 3 is 0x33. check_version reads back only the upper half.
std::uint8_t version_byte(std::uint8_t message_version) {
  return static_cast<std::uint8_t>((message_version << 4) | kSenderKeyMessageVersion);
}

std::string sender_key_error_type() { return "SenderKey"; }

// Turns "nothing stored" into an empty record, so creating or adding a state needs no separate
// case. It returns a value on both paths, which is why callers use value() without a test.
// Encryption and decryption do not use it, because there a missing record is an error.
Result<SenderKeyRecord> load_record(std::optional<SenderKeyRecord> loaded) {
  return loaded ? std::move(*loaded) : SenderKeyRecord{};
}

}  // namespace

std::string distribution_id_text(const DistributionId& id) { return platform::base::uuid_text(id); }

SenderMessageKeys SenderMessageKeys::derive(ByteView seed) {
  auto okm = hkdf_sha256(seed, {}, as_bytes("WhisperGroup"), 48);
  SenderMessageKeys keys;
  // The 48 derived bytes are split by position: 0 to 15 are the IV, 16 to 47 the 32-byte key. Both
  // depend only on the seed, so using a seed for two messages would repeat key and IV together.
  keys.iv.assign(okm->begin(), okm->begin() + 16);
  keys.cipher_key.assign(okm->begin() + 16, okm->end());
  secure_wipe(*okm);
  return keys;
}

// ----- SenderKeyDistributionMessage

SenderKeyDistributionMessage SenderKeyDistributionMessage::create(std::uint8_t message_version,
                                                                  const DistributionId& distribution_id,
                                                                  std::uint32_t chain_id, std::uint32_t iteration,
                                                                  ByteView chain_key, const PublicKey& signing_key) {
  SenderKeyDistributionMessage m(signing_key);
  m.version_ = message_version;
  m.distribution_id_ = distribution_id;
  m.chain_id_ = chain_id;
  m.iteration_ = iteration;
  m.chain_key_.assign(chain_key.begin(), chain_key.end());
  // The protobuf struct holds a copy of the chain key, hence the wrapper; SenderKeyMessage::create
  // uses a plain struct, as its fields are not secret.
  Scrubbed<proto::SenderKeyDistributionMessage> p;
  p.m.distribution_uuid = Bytes(distribution_id.begin(), distribution_id.end());
  p.m.chain_id = chain_id;
  p.m.iteration = iteration;
  p.m.chain_key = m.chain_key_;
  p.m.signing_key = signing_key.serialize();
  const std::uint8_t version = version_byte(message_version);
  m.serialized_ = encode_after(ByteView(&version, 1), p.m);
  return m;
}

Result<SenderKeyDistributionMessage> SenderKeyDistributionMessage::deserialize(ByteView serialized) {
  // This message has no signature, yet the shared minimum refuses no complete one: the id, chain
  // key and signing key alone take 16 + 32 + 33 = 81 bytes.
  auto version = check_version(serialized, 1 + kSignatureSize);
  if (!version) return std::unexpected(version.error());
  Scrubbed<proto::SenderKeyDistributionMessage> p;
  if (!decode_into(p, serialized.subspan(1))) return std::unexpected(SignalError::invalid_protobuf());
  auto distribution_id = distribution_id_from(p.m.distribution_uuid);
  // These tests ask whether a field is present, not whether it is nonzero, so an explicit
  // iteration of 0 is accepted while a missing one is refused. The chain key's size is read last,
  // after its presence is known.
  if (!distribution_id || !p.m.chain_id || !p.m.iteration || !p.m.chain_key || !p.m.signing_key ||
      p.m.chain_key->size() != kChainKeySize) {
    return std::unexpected(SignalError::invalid_protobuf());
  }
  auto signing_key = PublicKey::deserialize(*p.m.signing_key);
  if (!signing_key) return std::unexpected(signing_key.error());
  SenderKeyDistributionMessage m(*signing_key);
  m.version_ = *version;
  m.distribution_id_ = *distribution_id;
  m.chain_id_ = *p.m.chain_id;
  m.iteration_ = *p.m.iteration;
  m.chain_key_ = std::move(*p.m.chain_key);
  m.serialized_.assign(serialized.begin(), serialized.end());
  return m;
}

// ----- SenderKeyMessage

SenderKeyMessage SenderKeyMessage::create(std::uint8_t message_version, const DistributionId& distribution_id,
                                          std::uint32_t chain_id, std::uint32_t iteration, ByteView ciphertext,
                                          const PrivateKey& signing_key) {
  SenderKeyMessage m;
  m.version_ = message_version;
  m.distribution_id_ = distribution_id;
  m.chain_id_ = chain_id;
  m.iteration_ = iteration;
  m.ciphertext_.assign(ciphertext.begin(), ciphertext.end());
  proto::SenderKeyMessage p;
  p.distribution_uuid = Bytes(distribution_id.begin(), distribution_id.end());
  p.chain_id = chain_id;
  p.iteration = iteration;
  p.ciphertext = m.ciphertext_;
  const std::uint8_t version = version_byte(message_version);
  Bytes out = encode_after(ByteView(&version, 1), p, kSignatureSize);
  // The signature covers the version byte and the protobuf, so it must be computed before it is
  // appended to the same buffer.
  const auto signature = signing_key.calculate_signature(out);
  out.insert(out.end(), signature.begin(), signature.end());
  m.serialized_ = std::move(out);
  return m;
}

Result<SenderKeyMessage> SenderKeyMessage::deserialize(ByteView serialized) {
  auto version = check_version(serialized, 1 + kSignatureSize);
  if (!version) return std::unexpected(version.error());
  // Leaves out the version byte in front and the signature at the end. check_version has ensured
  // that the length cannot go negative; at exactly the minimum size the protobuf part is empty and
  // the field tests below refuse it. The signature is not checked here, as the key for it is in
  // the stored state: callers must call verify_signature.
  auto p =
      platform::proto::decode<proto::SenderKeyMessage>(serialized.subspan(1, serialized.size() - 1 - kSignatureSize));
  if (!p) return std::unexpected(SignalError::invalid_protobuf());
  auto distribution_id = distribution_id_from(p->distribution_uuid);
  if (!distribution_id || !p->chain_id || !p->iteration || !p->ciphertext) {
    return std::unexpected(SignalError::invalid_protobuf());
  }
  SenderKeyMessage m;
  m.version_ = *version;
  m.distribution_id_ = *distribution_id;
  m.chain_id_ = *p->chain_id;
  m.iteration_ = *p->iteration;
  m.ciphertext_ = std::move(*p->ciphertext);
  // Keeps the bytes as received, because the signature is verified over them and a fresh encoding
  // might differ.
  m.serialized_.assign(serialized.begin(), serialized.end());
  return m;
}

// The subtraction relies on serialized_ being longer than a signature, which both create and
// deserialize ensure.
bool SenderKeyMessage::verify_signature(const PublicKey& signing_key) const {
  const ByteView all(serialized_);
  return signing_key.verify_signature(all.first(all.size() - kSignatureSize), all.last(kSignatureSize));
}

// ----- Operations

boost::asio::awaitable<Result<SenderKeyDistributionMessage>> create_sender_key_distribution_message(
    const ProtocolAddress& sender, const DistributionId& distribution_id, SenderKeyStore& store) {
  auto loaded = co_await store.load_sender_key(sender, distribution_id);
  if (!loaded) co_return std::unexpected(loaded.error());
  SenderKeyRecord record = load_record(std::move(*loaded)).value();
  // An existing chain is reused, so repeated calls hand out the same chain at its current
  // iteration. A member who gets it later can read from that iteration on, but not earlier
  // messages.
  if (record.states().empty()) {
    std::uint32_t chain_id = 0;
    random_fill(std::span(reinterpret_cast<std::uint8_t*>(&chain_id), sizeof chain_id));
    chain_id >>= 1;  // 31 bits, as older clients expect
    const auto signing = KeyPair::generate();
    SenderKeyState state;
    state.chain_id = chain_id;
    state.chain_key = SenderChainKey{0, random_bytes(kChainKeySize)};
    state.signing_key = SenderSigningKey{signing.public_key.serialize(), signing.private_key.serialize()};
    state.message_version = kSenderKeyMessageVersion;
    record.states().push_back(std::move(state));
    // The new chain is stored before the distribution message is built, so a chain that failed to
    // save is never handed out.
    auto stored = co_await store.store_sender_key(sender, distribution_id, record);
    if (!stored) co_return std::unexpected(stored.error());
  }
  const SenderKeyState& state = record.states().front();
  if (!state.chain_key || !state.signing_key) {
    co_return std::unexpected(SignalError::invalid_sender_key_session(distribution_id_text(distribution_id)));
  }
  auto signing_key = PublicKey::deserialize(state.signing_key->public_key);
  if (!signing_key) co_return std::unexpected(signing_key.error());
  // A state version of 0, the field's default, counts as version 3. Encryption and decryption
  // apply the same rule and must stay in step with it.
  const std::uint32_t version = state.message_version == 0 ? kSenderKeyMessageVersion : state.message_version;
  co_return SenderKeyDistributionMessage::create(static_cast<std::uint8_t>(version), distribution_id, state.chain_id,
                                                 state.chain_key->iteration, state.chain_key->seed, *signing_key);
}

boost::asio::awaitable<Result<void>> process_sender_key_distribution_message(
    const ProtocolAddress& sender, const SenderKeyDistributionMessage& message, SenderKeyStore& store) {
  auto loaded = co_await store.load_sender_key(sender, message.distribution_id());
  if (!loaded) co_return std::unexpected(loaded.error());
  SenderKeyRecord record = load_record(std::move(*loaded)).value();
  auto& states = record.states();
  const Bytes signing_key = message.signing_key().serialize();

  // A known chain is set aside whole, with its position and skipped keys. Overwriting it from a
  // repeated distribution message could move it back, making used iterations acceptable again, and
  // would lose the keys of messages still on their way.
  std::optional<SenderKeyState> kept;
  for (auto it = states.begin(); it != states.end(); ++it) {
    if (it->chain_id == message.chain_id() && it->signing_key &&
        constant_time_equal(it->signing_key->public_key, signing_key)) {
      kept = std::move(*it);
      states.erase(it);
      break;
    }
  }
  // Removes what is left under this chain id, such as a state with another signing key. Decryption
  // looks a state up by chain id alone, so an id must occur once in the record.
  std::erase_if(states, [&](const SenderKeyState& s) { return s.chain_id == message.chain_id(); });
  if (!kept) {
    SenderKeyState state;
    state.chain_id = message.chain_id();
    state.chain_key = SenderChainKey{message.iteration(), message.chain_key()};
    // The private key stays empty: a receiver can verify this chain's messages but has nothing to
    // sign with.
    state.signing_key = SenderSigningKey{signing_key, {}};
    state.message_version = message.message_version();
    kept = std::move(state);
  }
  while (states.size() >= kMaxSenderKeyStates) states.pop_back();
  // The trim above leaves at most four states, so adding this one makes at most five. The front
  // position marks it as newest and puts it last in line to be dropped.
  states.insert(states.begin(), std::move(*kept));
  co_return co_await store.store_sender_key(sender, message.distribution_id(), record);
}

boost::asio::awaitable<Result<Bytes>> group_encrypt(const ProtocolAddress& sender,
                                                    const DistributionId& distribution_id, ByteView plaintext,
                                                    SenderKeyStore& store) {
  const std::string id_text = distribution_id_text(distribution_id);
  auto loaded = co_await store.load_sender_key(sender, distribution_id);
  if (!loaded) co_return std::unexpected(loaded.error());
  if (!*loaded || (*loaded)->states().empty()) co_return std::unexpected(SignalError::no_sender_key_state(id_text));
  SenderKeyRecord record = std::move(**loaded);
  SenderKeyState& state = record.states().front();
  // Checked before any key is derived, since a deserialized record may lack either key or hold a
  // chain key of another length.
  if (!state.chain_key || !state.signing_key || state.chain_key->seed.size() != kChainKeySize) {
    co_return std::unexpected(SignalError::invalid_sender_key_session(id_text));
  }
  auto signing_key = PrivateKey::deserialize(state.signing_key->private_key);
  if (!signing_key) co_return std::unexpected(SignalError::invalid_sender_key_session(id_text));
  const std::uint32_t iteration = state.chain_key->iteration;
  // At this value iteration + 1 would wrap to 0 and the chain would start reusing iteration
  // numbers.
  if (iteration == UINT32_MAX) {
    co_return std::unexpected(SignalError::invalid_state("group_encrypt", "sender chain is too long"));
  }
  Bytes seed = chain_hmac(state.chain_key->seed, kMessageKeySeed);
  auto keys = SenderMessageKeys::derive(seed);
  secure_wipe(seed);
  auto ciphertext = aes256_cbc_encrypt(keys.cipher_key, keys.iv, plaintext);
  secure_wipe(keys.cipher_key);
  if (!ciphertext) co_return std::unexpected(ciphertext.error());
  const std::uint32_t version = state.message_version == 0 ? kSenderKeyMessageVersion : state.message_version;
  auto message = SenderKeyMessage::create(static_cast<std::uint8_t>(version), distribution_id, state.chain_id,
                                          iteration, *ciphertext, *signing_key);
  // The next chain key comes from the current one, so it must be computed before the wipe on the
  // following line. Once that key is gone, the stored state can no longer produce this message's
  // seed.
  Bytes next = chain_hmac(state.chain_key->seed, kChainKeySeed);
  secure_wipe(state.chain_key->seed);
  state.chain_key = SenderChainKey{iteration + 1, std::move(next)};
  // The advanced chain must be saved before the ciphertext is released. If saving fails, the
  // caller gets an error and no message; otherwise the next call could encrypt another plaintext
  // with the same key and IV.
  auto stored = co_await store.store_sender_key(sender, distribution_id, record);
  if (!stored) co_return std::unexpected(stored.error());
  co_return message.serialized();
}

boost::asio::awaitable<Result<Bytes>> group_decrypt(ByteView serialized, const ProtocolAddress& sender,
                                                    SenderKeyStore& store) {
  auto message = SenderKeyMessage::deserialize(serialized);
  if (!message) co_return std::unexpected(message.error());
  const std::string id_text = distribution_id_text(message->distribution_id());
  auto loaded = co_await store.load_sender_key(sender, message->distribution_id());
  if (!loaded) co_return std::unexpected(loaded.error());
  if (!*loaded) co_return std::unexpected(SignalError::no_sender_key_state(id_text));
  SenderKeyRecord record = std::move(**loaded);
  auto state_it = std::find_if(record.states().begin(), record.states().end(),
                               [&](const SenderKeyState& s) { return s.chain_id == message->chain_id(); });
  if (state_it == record.states().end()) co_return std::unexpected(SignalError::no_sender_key_state(id_text));
  SenderKeyState& state = *state_it;
  const std::uint32_t state_version = state.message_version == 0 ? kSenderKeyMessageVersion : state.message_version;
  // check_version lets only version 3 through, so in effect this refuses states stored with a
  // version other than 3 or 0.
  if (message->message_version() != state_version) {
    co_return std::unexpected(SignalError::invalid_message(sender_key_error_type(), "message version mismatch"));
  }
  if (!state.signing_key || !state.chain_key || state.chain_key->seed.size() != kChainKeySize) {
    co_return std::unexpected(SignalError::invalid_sender_key_session(id_text));
  }
  auto signing_key = PublicKey::deserialize(state.signing_key->public_key);
  if (!signing_key) co_return std::unexpected(SignalError::invalid_sender_key_session(id_text));
  // Verified before the chain is touched, so a message not signed by the chain's owner cannot
  // cause thousands of HMAC steps or push skipped keys out.
  if (!message->verify_signature(*signing_key)) co_return std::unexpected(SignalError::signature_validation_failed());

  const std::uint32_t current = state.chain_key->iteration;
  const std::uint32_t wanted = message->iteration();
  Bytes seed;
  // The chain has already passed this iteration, so only a key kept when it was skipped can help.
  // The key is taken out on use, so a second copy of the message finds none and is reported as
  // duplicated.
  if (wanted < current) {
    auto it = std::find_if(state.message_keys.begin(), state.message_keys.end(),
                           [&](const SenderMessageKey& k) { return k.iteration == wanted; });
    if (it == state.message_keys.end()) co_return std::unexpected(SignalError::duplicated_message(current, wanted));
    seed = std::move(it->seed);
    state.message_keys.erase(it);
  } else {
    // The subtraction cannot wrap, because this branch has wanted >= current. The limit bounds the
    // work of the loop below: 25000 steps ahead is accepted, 25001 is not.
    if (wanted - current > kMaxSenderKeyForwardJumps) {
      co_return std::unexpected(
          SignalError::invalid_message(sender_key_error_type(), "message from too far into the future"));
    }
    if (wanted == UINT32_MAX) {
      co_return std::unexpected(SignalError::invalid_state("group_decrypt", "sender chain is too long"));
    }
    Bytes chain = state.chain_key->seed;
    // Stores a key for each iteration passed over. With current 5 and wanted 7 it keeps the seeds
    // of 5 and 6 and leaves chain at 7; the message uses 7, and the state moves on to 8. With
    // wanted equal to current the loop does not run.
    for (std::uint32_t i = current; i < wanted; ++i) {
      state.message_keys.push_back(SenderMessageKey{i, chain_hmac(chain, kMessageKeySeed)});
      Bytes next = chain_hmac(chain, kChainKeySeed);
      secure_wipe(chain);
      chain = std::move(next);
    }
    // Keys are appended in rising order, so those at the front are the oldest. A jump from 0 to
    // 2500 on an empty list adds 2500 keys and drops the first 500, iterations 0 to 499; a late
    // message for one of those then gets the duplicated error. The current message's seed is not
    // in the list and cannot be dropped.
    if (state.message_keys.size() > kMaxSenderMessageKeys) {
      const auto excess = static_cast<std::ptrdiff_t>(state.message_keys.size() - kMaxSenderMessageKeys);
      for (auto it = state.message_keys.begin(); it != state.message_keys.begin() + excess; ++it) {
        secure_wipe(it->seed);
      }
      state.message_keys.erase(state.message_keys.begin(), state.message_keys.begin() + excess);
    }
    seed = chain_hmac(chain, kMessageKeySeed);
    Bytes next = chain_hmac(chain, kChainKeySeed);
    secure_wipe(chain);
    secure_wipe(state.chain_key->seed);
    state.chain_key = SenderChainKey{wanted + 1, std::move(next)};
  }
  auto keys = SenderMessageKeys::derive(seed);
  secure_wipe(seed);
  auto plaintext = aes256_cbc_decrypt(keys.cipher_key, keys.iv, message->ciphertext());
  secure_wipe(keys.cipher_key);
  // Returning here discards the local record, so a skipped key removed above, or a chain moved
  // forward, remains as it was in the store.
  if (!plaintext) co_return std::unexpected(SignalError::invalid_message(sender_key_error_type(), "decryption failed"));
  auto stored = co_await store.store_sender_key(sender, message->distribution_id(), record);
  if (!stored) co_return std::unexpected(stored.error());
  co_return std::move(*plaintext);
}

}  // namespace platform::signal
