#include "platform/signal/sender_keys.hpp"

#include <algorithm>

#include "platform/base/uuid.hpp"
#include "platform/signal/aes.hpp"
#include "platform/signal/hash.hpp"
#include "platform/signal/random.hpp"
#include "platform/signal/wire.hpp"

namespace platform::signal {

namespace {

constexpr std::size_t kChainKeySize = 32;
constexpr std::uint8_t kMessageKeySeed = 0x01;
constexpr std::uint8_t kChainKeySeed = 0x02;

Bytes chain_hmac(ByteView chain_key, std::uint8_t what) {
  auto mac = hmac_sha256(chain_key, ByteView(&what, 1));
  return Bytes(mac.begin(), mac.end());
}

void put_varint_field(wire::Writer& w, std::uint32_t field, std::uint64_t value) {
  w.key(field, wire::Varint);  // proto2: written even when zero
  w.varint(value);
}

Result<std::uint8_t> check_version(ByteView serialized, std::size_t minimum) {
  if (serialized.size() < minimum) return std::unexpected(SignalError::ciphertext_too_short(serialized.size()));
  const std::uint8_t version = serialized[0] >> 4;
  if (version < kSenderKeyMessageVersion) return std::unexpected(SignalError::legacy_ciphertext_version(version));
  if (version > kSenderKeyMessageVersion) return std::unexpected(SignalError::unrecognized_ciphertext_version(version));
  return version;
}

// The fields both messages share: distribution id, chain id, iteration and one byte string
// (field 4); the distribution message adds its signing key (field 5).
struct CommonFields {
  std::optional<DistributionId> distribution_id;
  std::optional<std::uint32_t> chain_id;
  std::optional<std::uint32_t> iteration;
  std::optional<Bytes> payload;
  std::optional<Bytes> signing_key;
};

Result<CommonFields> decode_common(ByteView body) {
  CommonFields out;
  wire::Reader r(body);
  auto bad = [] { return std::unexpected(SignalError::invalid_protobuf()); };
  while (auto f = r.next()) {
    switch (f->number) {
      case 1:
        if (f->type != wire::Length || f->bytes.size() != 16) return bad();
        out.distribution_id.emplace();
        std::copy(f->bytes.begin(), f->bytes.end(), out.distribution_id->begin());
        break;
      case 2:
      case 3:
        if (f->type != wire::Varint) return bad();
        (f->number == 2 ? out.chain_id : out.iteration) = static_cast<std::uint32_t>(f->value);
        break;
      case 4:
      case 5:
        if (f->type != wire::Length) return bad();
        (f->number == 4 ? out.payload : out.signing_key) = Bytes(f->bytes.begin(), f->bytes.end());
        break;
      default:
        break;
    }
  }
  if (r.failed() || !out.distribution_id || !out.chain_id || !out.iteration || !out.payload) return bad();
  return out;
}

std::string sender_key_error_type() { return "SenderKey"; }

Result<SenderKeyRecord> load_record(std::optional<SenderKeyRecord> loaded) {
  return loaded ? std::move(*loaded) : SenderKeyRecord{};
}

}  // namespace

std::string distribution_id_text(const DistributionId& id) { return platform::base::uuid_text(id); }

SenderMessageKeys SenderMessageKeys::derive(ByteView seed) {
  auto okm = hkdf_sha256(seed, {}, as_bytes("WhisperGroup"), 48);
  SenderMessageKeys keys;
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
  wire::Writer w;
  w.bytes().push_back(static_cast<std::uint8_t>((message_version << 4) | kSenderKeyMessageVersion));
  w.message_field(1, distribution_id);
  put_varint_field(w, 2, chain_id);
  put_varint_field(w, 3, iteration);
  w.message_field(4, chain_key);
  w.message_field(5, signing_key.serialize());
  m.serialized_ = w.take();
  return m;
}

Result<SenderKeyDistributionMessage> SenderKeyDistributionMessage::deserialize(ByteView serialized) {
  auto version = check_version(serialized, 1 + kSignatureSize);
  if (!version) return std::unexpected(version.error());
  auto fields = decode_common(serialized.subspan(1));
  if (!fields) return std::unexpected(fields.error());
  if (!fields->signing_key || fields->payload->size() != kChainKeySize) {
    return std::unexpected(SignalError::invalid_protobuf());
  }
  auto signing_key = PublicKey::deserialize(*fields->signing_key);
  if (!signing_key) return std::unexpected(signing_key.error());
  SenderKeyDistributionMessage m(*signing_key);
  m.version_ = *version;
  m.distribution_id_ = *fields->distribution_id;
  m.chain_id_ = *fields->chain_id;
  m.iteration_ = *fields->iteration;
  m.chain_key_ = std::move(*fields->payload);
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
  wire::Writer w;
  w.bytes().push_back(static_cast<std::uint8_t>((message_version << 4) | kSenderKeyMessageVersion));
  w.message_field(1, distribution_id);
  put_varint_field(w, 2, chain_id);
  put_varint_field(w, 3, iteration);
  w.message_field(4, ciphertext);
  const auto signature = signing_key.calculate_signature(w.bytes());
  w.bytes().insert(w.bytes().end(), signature.begin(), signature.end());
  m.serialized_ = w.take();
  return m;
}

Result<SenderKeyMessage> SenderKeyMessage::deserialize(ByteView serialized) {
  auto version = check_version(serialized, 1 + kSignatureSize);
  if (!version) return std::unexpected(version.error());
  auto fields = decode_common(serialized.subspan(1, serialized.size() - 1 - kSignatureSize));
  if (!fields) return std::unexpected(fields.error());
  SenderKeyMessage m;
  m.version_ = *version;
  m.distribution_id_ = *fields->distribution_id;
  m.chain_id_ = *fields->chain_id;
  m.iteration_ = *fields->iteration;
  m.ciphertext_ = std::move(*fields->payload);
  m.serialized_.assign(serialized.begin(), serialized.end());
  return m;
}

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
    auto stored = co_await store.store_sender_key(sender, distribution_id, record);
    if (!stored) co_return std::unexpected(stored.error());
  }
  const SenderKeyState& state = record.states().front();
  if (!state.chain_key || !state.signing_key) {
    co_return std::unexpected(SignalError::invalid_sender_key_session(distribution_id_text(distribution_id)));
  }
  auto signing_key = PublicKey::deserialize(state.signing_key->public_key);
  if (!signing_key) co_return std::unexpected(signing_key.error());
  const std::uint32_t version = state.message_version == 0 ? kSenderKeyMessageVersion : state.message_version;
  co_return SenderKeyDistributionMessage::create(static_cast<std::uint8_t>(version), distribution_id,
                                                 state.chain_id, state.chain_key->iteration, state.chain_key->seed,
                                                 *signing_key);
}

boost::asio::awaitable<Result<void>> process_sender_key_distribution_message(
    const ProtocolAddress& sender, const SenderKeyDistributionMessage& message, SenderKeyStore& store) {
  auto loaded = co_await store.load_sender_key(sender, message.distribution_id());
  if (!loaded) co_return std::unexpected(loaded.error());
  SenderKeyRecord record = load_record(std::move(*loaded)).value();
  auto& states = record.states();
  const Bytes signing_key = message.signing_key().serialize();

  std::optional<SenderKeyState> kept;
  for (auto it = states.begin(); it != states.end(); ++it) {
    if (it->chain_id == message.chain_id() && it->signing_key &&
        constant_time_equal(it->signing_key->public_key, signing_key)) {
      kept = std::move(*it);
      states.erase(it);
      break;
    }
  }
  std::erase_if(states, [&](const SenderKeyState& s) { return s.chain_id == message.chain_id(); });
  if (!kept) {
    SenderKeyState state;
    state.chain_id = message.chain_id();
    state.chain_key = SenderChainKey{message.iteration(), message.chain_key()};
    state.signing_key = SenderSigningKey{signing_key, {}};
    state.message_version = message.message_version();
    kept = std::move(state);
  }
  while (states.size() >= kMaxSenderKeyStates) states.pop_back();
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
  if (!state.chain_key || !state.signing_key || state.chain_key->seed.size() != kChainKeySize) {
    co_return std::unexpected(SignalError::invalid_sender_key_session(id_text));
  }
  auto signing_key = PrivateKey::deserialize(state.signing_key->private_key);
  if (!signing_key) co_return std::unexpected(SignalError::invalid_sender_key_session(id_text));
  const std::uint32_t iteration = state.chain_key->iteration;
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
  Bytes next = chain_hmac(state.chain_key->seed, kChainKeySeed);
  secure_wipe(state.chain_key->seed);
  state.chain_key = SenderChainKey{iteration + 1, std::move(next)};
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
  if (message->message_version() != state_version) {
    co_return std::unexpected(SignalError::invalid_message(sender_key_error_type(), "message version mismatch"));
  }
  if (!state.signing_key || !state.chain_key || state.chain_key->seed.size() != kChainKeySize) {
    co_return std::unexpected(SignalError::invalid_sender_key_session(id_text));
  }
  auto signing_key = PublicKey::deserialize(state.signing_key->public_key);
  if (!signing_key) co_return std::unexpected(SignalError::invalid_sender_key_session(id_text));
  if (!message->verify_signature(*signing_key)) co_return std::unexpected(SignalError::signature_validation_failed());

  const std::uint32_t current = state.chain_key->iteration;
  const std::uint32_t wanted = message->iteration();
  Bytes seed;
  if (wanted < current) {
    auto it = std::find_if(state.message_keys.begin(), state.message_keys.end(),
                           [&](const SenderMessageKey& k) { return k.iteration == wanted; });
    if (it == state.message_keys.end()) co_return std::unexpected(SignalError::duplicated_message(current, wanted));
    seed = std::move(it->seed);
    state.message_keys.erase(it);
  } else {
    if (wanted - current > kMaxSenderKeyForwardJumps) {
      co_return std::unexpected(
          SignalError::invalid_message(sender_key_error_type(), "message from too far into the future"));
    }
    if (wanted == UINT32_MAX) {
      co_return std::unexpected(SignalError::invalid_state("group_decrypt", "sender chain is too long"));
    }
    Bytes chain = state.chain_key->seed;
    for (std::uint32_t i = current; i < wanted; ++i) {
      state.message_keys.push_back(SenderMessageKey{i, chain_hmac(chain, kMessageKeySeed)});
      Bytes next = chain_hmac(chain, kChainKeySeed);
      secure_wipe(chain);
      chain = std::move(next);
    }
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
  if (!plaintext) co_return std::unexpected(SignalError::invalid_message(sender_key_error_type(), "decryption failed"));
  auto stored = co_await store.store_sender_key(sender, message->distribution_id(), record);
  if (!stored) co_return std::unexpected(stored.error());
  co_return std::move(*plaintext);
}

}  // namespace platform::signal
