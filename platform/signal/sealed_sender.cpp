/*
 * Hides who sent a message: the sender's certificate travels inside the encryption together with a
 * session message. Version 1 seals to one recipient in two layers, the first hiding the sender's
 * identity key and the second the content; version 2 encrypts the content once and adds a small
 * part per recipient. Sealing and unsealing must derive their keys from the same inputs in the
 * same order. Unsealing alone does not validate the certificate: sealed_sender_decrypt does that
 * next, then refuses self-sends, and only then passes the inner message to the session or group
 * code.
 */
#include "platform/signal/sealed_sender.hpp"

#include <algorithm>

#include "platform/base/hex.hpp"
#include "platform/base/uuid.hpp"
#include "platform/signal/aes.hpp"
#include "platform/signal/aes_gcm_siv.hpp"
#include "platform/signal/hash.hpp"
#include "platform/signal/random.hpp"
#include "platform/signal/sender_keys.hpp"
#include "platform/signal/service_id.hpp"
#include "platform/signal/session.hpp"
#include "platform/signal/session_state.hpp"
#include "platform/signal/proto/sealed_sender.pb.hpp"
#include "platform/signal/proto_codec.hpp"

namespace platform::signal {

namespace {

constexpr std::size_t kSealedMacSize = 10;
// Reading looks only at the high nibble of the version byte: 0x11 gives 1, and both 0x22 and 0x23
// give 2.
constexpr std::uint8_t kSealedV1Version = 0x11;
constexpr std::uint8_t kSealedV2SentVersion = 0x23;
constexpr std::uint8_t kSealedV2ReceivedVersion = 0x22;
// The labels for r and K draw two unrelated outputs from the same m, one for the ephemeral key and
// one for the content key. Changing a label makes messages unreadable to peers.
constexpr std::string_view kV2LabelR = "Sealed Sender v2: r (2023-08)";
constexpr std::string_view kV2LabelK = "Sealed Sender v2: K";
constexpr std::string_view kV2LabelDh = "Sealed Sender v2: DH";
constexpr std::string_view kV2LabelDhSender = "Sealed Sender v2: DH-sender";

auto bad_protobuf() { return std::unexpected(SignalError::invalid_protobuf()); }
auto invalid_sealed(std::string text) {
  return std::unexpected(SignalError::invalid_sealed_sender_message(std::move(text)));
}

// A signed message ({1 certificate, 2 signature}, both required).
template <class Signed>
Result<std::pair<Bytes, Bytes>> decode_signed(ByteView serialized) {
  // Checks that the two fields are present, not that the signature is good; the certificate bytes
  // are handed out undecoded, since the signature is over exactly these.
  auto m = platform::proto::decode<Signed>(serialized);
  if (!m || !m->certificate || !m->signature) return bad_protobuf();
  return std::pair{std::move(*m->certificate), std::move(*m->signature)};
}

template <class Signed>
Bytes encode_signed(ByteView certificate, ByteView signature) {
  Signed m;
  m.certificate = to_bytes(certificate);
  m.signature = to_bytes(signature);
  return platform::proto::encode(m);
}

// The hyphenated text of 16 bytes; other lengths (never produced by a valid field) as plain hex.
std::string uuid_text(ByteView bytes) {
  if (bytes.size() != 16) return platform::base::hex_encode(bytes);
  return platform::base::uuid_text(bytes.first<16>());
}

Bytes hkdf(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  return hkdf_sha256(ikm, salt, info, length).value();  // fails only for absurd lengths
}

Bytes truncated_mac(ByteView key, ByteView data) {
  auto mac = hmac_sha256(key, data);
  return Bytes(mac.begin(), mac.begin() + kSealedMacSize);
}

const Bytes kZeroCounter(16, 0);

// The serialized server certificates the reference carries, by id.
struct BuiltIn {
  std::uint32_t id;
  const char* hex;
};
// The ids are what a sender certificate may give in place of an embedded signer. The text must be
// lower-case hex, the only form from_hex reads correctly.
constexpr BuiltIn kBuiltInServerCertificates[] = {
    {2,
     "0a25080212210539450d63ebd0752c0fd4038b9d07a916f5e174b756d409b5ca79f4c97400631e124064c5a38b1e927497d3d4786b"
     "101a623ab34a7da3954fae126b04dba9d7a3604ed88cdc8550950f0d4a9134ceb7e19b94139151d2c3d6e1c81e9d1128aafca806"},
    {3,
     "0a250803122105bc9d1d290be964810dfa7e94856480a3f7060d004c9762c24c575a1522353a5a1240c11ec3c401eb0107ab38f860"
     "0e8720a63169e0e2eb8a3fae24f63099f85ea319c3c1c46d3454706ae2a679d1fee690a488adda98a2290b66c906bb60295ed781"},
    {0x7357C357,
     "0a2908d786df9a07122105847c0d2c375234f365e660955187a3735a0f7613d1609d3a6a4d8c53aeaa5a221240e0b9ebacdfc3aa28"
     "27f7924b697784d1c25e44ca05dd433e1a38dc6382eb2730d419ca9a250b1be9d5a9463e61efd6781777a91b83c97b844d014206e2"
     "829785"},
};

Bytes from_hex(std::string_view text) {
  Bytes out;
  // The digit '2' gives 2 and 'a' gives 10, so the pair 2a becomes 2 * 16 + 10 = 42. An odd last
  // character is ignored.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(text[i]) * 16 + nibble(text[i + 1])));
  }
  return out;
}

// The library's message type for the unsealed content's type field, and back.
std::optional<CiphertextMessageType> type_from_wire(std::uint64_t value) {
  // The wire numbers differ from the enum for pre-key messages, which are 1 here and 3 there; a 3
  // on the wire is refused. They differ from envelope types too, where 1 means a Signal message.
  switch (value) {
    case 1: return CiphertextMessageType::PreKey;
    case 2: return CiphertextMessageType::Whisper;
    case 7: return CiphertextMessageType::SenderKey;
    case 8: return CiphertextMessageType::Plaintext;
    default: return std::nullopt;
  }
}
// The inverse of type_from_wire: the values 2, 7 and 8 are the same on both sides.
std::uint32_t type_to_wire(CiphertextMessageType type) {
  return type == CiphertextMessageType::PreKey ? 1 : static_cast<std::uint32_t>(type);
}

}  // namespace

// ----- ServerCertificate

Result<ServerCertificate> ServerCertificate::deserialize(ByteView serialized) {
  // Two nested decodings: the outer message holds the signed bytes and the signature, and the
  // signed bytes hold the id and key. The signature is left to validate, which is given the trust
  // root.
  auto outer = decode_signed<proto::ServerCertificate>(serialized);
  if (!outer) return std::unexpected(outer.error());
  auto inner = platform::proto::decode<proto::ServerCertificate_Certificate>(outer->first);
  if (!inner || !inner->id || !inner->key) return bad_protobuf();
  auto key = PublicKey::deserialize(*inner->key);
  if (!key) return std::unexpected(key.error());
  ServerCertificate c(*key);
  c.key_id_ = *inner->id;
  c.certificate_ = std::move(outer->first);
  c.signature_ = std::move(outer->second);
  c.serialized_.assign(serialized.begin(), serialized.end());
  return c;
}

ServerCertificate ServerCertificate::create(std::uint32_t key_id, const PublicKey& key, const PrivateKey& trust_root) {
  proto::ServerCertificate_Certificate inner;
  inner.id = key_id;
  inner.key = key.serialize();
  ServerCertificate c(key);
  c.key_id_ = key_id;
  // Encoded once, and the same bytes are signed and then wrapped, so the signature matches what a
  // reader extracts.
  c.certificate_ = platform::proto::encode(inner);
  const auto signature = trust_root.calculate_signature(c.certificate_);
  c.signature_.assign(signature.begin(), signature.end());
  c.serialized_ = encode_signed<proto::ServerCertificate>(c.certificate_, c.signature_);
  return c;
}

std::optional<ServerCertificate> ServerCertificate::built_in(std::uint32_t key_id) {
  for (const auto& b : kBuiltInServerCertificates) {
    if (b.id == key_id) {
      auto c = deserialize(from_hex(b.hex));
      if (c) return *c;
    }
  }
  return std::nullopt;
}

bool ServerCertificate::validate(const PublicKey& trust_root) const {
  // The revoked id fails even with a good signature; both tests are evaluated before they are
  // combined.
  const bool revoked = key_id_ == kRevokedServerCertificateId;
  const bool signed_ok = trust_root.verify_signature(certificate_, signature_);
  return !revoked && signed_ok;
}

// ----- SenderCertificate

Result<SenderCertificate> SenderCertificate::deserialize(ByteView serialized) {
  // Checks the form of the certificate only; validate checks signatures and expiry. Of the inner
  // fields read here, sender_e164 is the one that may be missing.
  auto outer = decode_signed<proto::SenderCertificate>(serialized);
  if (!outer) return std::unexpected(outer.error());
  using Inner = proto::SenderCertificate_Certificate;
  auto inner = platform::proto::decode<Inner>(outer->first);
  if (!inner || !inner->sender_device || !inner->expires || !inner->identity_key || !inner->sender_uuid ||
      !inner->signer) {
    return bad_protobuf();
  }
  std::string uuid;
  // The sender's id comes as text or as 16 raw bytes and ends up as text either way. Text is taken
  // as it is here; sealed_sender_decrypt parses it before using it as an address.
  if (auto* text = std::get_if<Inner::UuidString>(&*inner->sender_uuid)) {
    uuid = std::move(text->value);
  } else {
    const Bytes& bytes = std::get<Inner::UuidBytes>(*inner->sender_uuid).value;
    if (bytes.size() != 16) return bad_protobuf();
    uuid = uuid_text(bytes);
  }
  std::optional<ByteView> embedded;
  std::optional<std::uint32_t> signer_id;
  if (auto* server = std::get_if<Inner::Certificate>(&*inner->signer)) {
    embedded = server->value;
  } else {
    signer_id = static_cast<std::uint32_t>(std::get<Inner::Id>(*inner->signer).value);
  }
  auto device_id = DeviceId::create(*inner->sender_device);
  if (!device_id) return bad_protobuf();
  auto key = PublicKey::deserialize(*inner->identity_key);
  if (!key) return std::unexpected(key.error());
  SenderCertificate c(*key, *device_id);
  // Either embedded_signer_ or signer_id_ gets set, never both or neither; signer() relies on this
  // when it dereferences signer_id_.
  if (embedded) {
    auto server = ServerCertificate::deserialize(*embedded);  // its errors fail the whole parse
    if (!server) return std::unexpected(server.error());
    c.embedded_signer_ = Bytes(embedded->begin(), embedded->end());
  } else {
    c.signer_id_ = signer_id;
  }
  c.sender_uuid_ = std::move(uuid);
  c.sender_e164_ = std::move(inner->sender_e164);
  c.expiration_ = *inner->expires;
  c.certificate_ = std::move(outer->first);
  c.signature_ = std::move(outer->second);
  c.serialized_.assign(serialized.begin(), serialized.end());
  return c;
}

SenderCertificate SenderCertificate::create(const std::string& sender_uuid,
                                            const std::optional<std::string>& sender_e164,
                                            const PublicKey& identity_key, DeviceId device, std::uint64_t expiration,
                                            const ServerCertificate& signer, const PrivateKey& signer_key) {
  using Inner = proto::SenderCertificate_Certificate;
  Inner inner;
  inner.sender_e164 = sender_e164;
  inner.sender_uuid = Inner::UuidString{sender_uuid};
  inner.sender_device = device.value();
  inner.expires = expiration;
  inner.identity_key = identity_key.serialize();
  // A certificate made here embeds the whole signer, so a reader needs no built-in entry to find
  // it.
  inner.signer = Inner::Certificate{signer.serialized()};
  SenderCertificate c(identity_key, device);
  c.sender_uuid_ = sender_uuid;
  c.sender_e164_ = sender_e164;
  c.expiration_ = expiration;
  c.embedded_signer_ = signer.serialized();
  c.certificate_ = platform::proto::encode(inner);
  const auto signature = signer_key.calculate_signature(c.certificate_);
  c.signature_.assign(signature.begin(), signature.end());
  c.serialized_ = encode_signed<proto::SenderCertificate>(c.certificate_, c.signature_);
  return c;
}

Result<ServerCertificate> SenderCertificate::signer() const {
  if (embedded_signer_) return ServerCertificate::deserialize(*embedded_signer_);
  auto c = ServerCertificate::built_in(*signer_id_);
  if (!c) return std::unexpected(SignalError::unknown_server_certificate_id(*signer_id_));
  return *c;
}

Result<bool> SenderCertificate::validate(std::span<const PublicKey> trust_roots, std::uint64_t validation_time) const {
  // Follows the chain from trust root to server certificate to sender certificate. An error means
  // the signer could not be found or parsed; a broken signature or an expired certificate gives
  // false.
  auto server = signer();
  if (!server) return std::unexpected(server.error());
  bool any_root = false;
  for (const auto& root : trust_roots) any_root |= server->validate(root);  // every root, no early exit
  // An empty list of roots ends here too, with false.
  if (!any_root) return false;
  if (!server->public_key().verify_signature(certificate_, signature_)) return false;
  // The expiry moment itself still counts: with an expiration of 1000, time 1000 passes and 1001
  // does not.
  return validation_time <= expiration_;
}

// ----- UnidentifiedSenderMessageContent

Result<UnidentifiedSenderMessageContent> UnidentifiedSenderMessageContent::deserialize(ByteView serialized) {
  auto p = platform::proto::decode<proto::UnidentifiedSenderMessageContent>(serialized);
  if (!p || !p->type || !p->sender_certificate || !p->content) return bad_protobuf();
  auto message_type = type_from_wire(*p->type);
  if (!message_type) return bad_protobuf();
  // The sender certificate is parsed but not validated here, so sender() of the result is a claim
  // until the caller has validated it.
  auto certificate = SenderCertificate::deserialize(*p->sender_certificate);
  if (!certificate) return std::unexpected(certificate.error());
  UnidentifiedSenderMessageContent m(*message_type, std::move(*certificate));
  m.contents_ = std::move(*p->content);
  m.content_hint_ = p->content_hint.value_or(content_hint::kDefault);
  m.group_id_ = std::move(p->group_id);
  m.serialized_.assign(serialized.begin(), serialized.end());
  return m;
}

UnidentifiedSenderMessageContent UnidentifiedSenderMessageContent::create(CiphertextMessageType type,
                                                                          const SenderCertificate& sender,
                                                                          ByteView contents, std::uint32_t content_hint,
                                                                          ByteView group_id) {
  proto::UnidentifiedSenderMessageContent p;
  p.type = type_to_wire(type);
  p.sender_certificate = sender.serialized();
  p.content = to_bytes(contents);
  // Default values stay off the wire: the default hint and an empty group id are left out and read
  // back as the default and as no group.
  if (content_hint != content_hint::kDefault) p.content_hint = content_hint;
  if (!group_id.empty()) p.group_id = to_bytes(group_id);
  UnidentifiedSenderMessageContent m(type, sender);
  m.contents_.assign(contents.begin(), contents.end());
  m.content_hint_ = content_hint;
  if (!group_id.empty()) m.group_id_ = Bytes(group_id.begin(), group_id.end());
  m.serialized_ = platform::proto::encode(p);
  return m;
}

// ----- Version 1

namespace {

struct V1Keys {
  Bytes chain, cipher_key, mac_key;
};

V1Keys v1_ephemeral_keys(const KeyBytes& agreement, const PublicKey& recipient, const PublicKey& ephemeral) {
  // Recipient before ephemeral, on both sides: decrypt_v1 passes its own public key as the
  // recipient.
  const Bytes salt = concat({as_bytes("UnidentifiedDelivery"), recipient.serialize(), ephemeral.serialize()});
  // 96 bytes are three 32-byte keys: chain at 0, cipher key at 32, MAC key at 64.
  Bytes okm = hkdf(agreement, salt, {}, 96);
  V1Keys k{Bytes(okm.begin(), okm.begin() + 32), Bytes(okm.begin() + 32, okm.begin() + 64),
           Bytes(okm.begin() + 64, okm.end())};
  secure_wipe(okm);
  return k;
}

V1Keys v1_static_keys(const KeyBytes& agreement, ByteView chain, ByteView encrypted_static) {
  // Salting with the chain and the encrypted static part, its MAC included, makes these keys
  // depend on the first layer, so a second layer fits its own first layer alone.
  Bytes okm = hkdf(agreement, concat({chain, encrypted_static}), {}, 96);
  // The first 32 bytes are derived but not used, which keeps the cipher and MAC keys at the same
  // offsets as in the first layer.
  V1Keys k{{}, Bytes(okm.begin() + 32, okm.begin() + 64), Bytes(okm.begin() + 64, okm.end())};
  secure_wipe(okm);
  return k;
}

}  // namespace

Result<Bytes> sealed_sender_encrypt_v1(const IdentityKey& recipient, const UnidentifiedSenderMessageContent& content,
                                       const IdentityKeyPair& sender, const std::optional<PrivateKey>& ephemeral) {
  // A given ephemeral key must not serve twice for one recipient: with the counter fixed, two
  // contents would be encrypted with overlapping or related keys. Leaving it out generates a new
  // one.
  const PrivateKey e = ephemeral ? *ephemeral : PrivateKey::generate();
  const PublicKey e_public = e.public_key();
  auto agreement = e.calculate_agreement(recipient.public_key());
  if (!agreement) return std::unexpected(agreement.error());
  auto k1 = v1_ephemeral_keys(*agreement, recipient.public_key(), e_public);
  auto c1 = aes256_ctr(k1.cipher_key, kZeroCounter, sender.identity_key().serialize());
  if (!c1) return std::unexpected(c1.error());
  // Encrypt, then MAC: the tag is over the ciphertext, so the reader can check it before
  // decrypting.
  Bytes encrypted_static = concat({*c1, truncated_mac(k1.mac_key, *c1)});

  // This agreement needs the sender's private key, or the recipient's, and so ties the content to
  // the identity key sent in the first layer.
  auto static_agreement = sender.private_key().calculate_agreement(recipient.public_key());
  if (!static_agreement) return std::unexpected(static_agreement.error());
  auto k2 = v1_static_keys(*static_agreement, k1.chain, encrypted_static);
  auto c2 = aes256_ctr(k2.cipher_key, kZeroCounter, content.serialized());
  if (!c2) return std::unexpected(c2.error());
  Bytes encrypted_message = concat({*c2, truncated_mac(k2.mac_key, *c2)});
  secure_wipe(k1.chain);
  secure_wipe(k1.cipher_key);
  secure_wipe(k2.cipher_key);

  proto::UnidentifiedSenderMessage message;
  message.ephemeral_public = e_public.serialize();
  message.encrypted_static = std::move(encrypted_static);
  message.encrypted_message = std::move(encrypted_message);
  return encode_after(ByteView(&kSealedV1Version, 1), message);
}

boost::asio::awaitable<Result<Bytes>> sealed_sender_encrypt(const ProtocolAddress& destination,
                                                            const UnidentifiedSenderMessageContent& content,
                                                            IdentityKeyStore& identity_store) {
  auto their = co_await identity_store.get_identity(destination);
  if (!their) co_return std::unexpected(their.error());
  if (!*their) co_return std::unexpected(SignalError::session_not_found(destination.to_string()));
  auto ours = co_await identity_store.get_identity_key_pair();
  if (!ours) co_return std::unexpected(ours.error());
  co_return sealed_sender_encrypt_v1(**their, content, *ours);
}

namespace {

// Reverses sealed_sender_encrypt_v1 step by step: the first layer yields the sender's key, which
// is needed to derive the keys of the second.
Result<UnidentifiedSenderMessageContent> decrypt_v1(ByteView body, const IdentityKeyPair& local) {
  auto message = platform::proto::decode<proto::UnidentifiedSenderMessage>(body);
  if (!message || !message->ephemeral_public || !message->encrypted_static || !message->encrypted_message) {
    return bad_protobuf();
  }
  const ByteView ephemeral_bytes = *message->ephemeral_public;
  const std::optional<ByteView> encrypted_static(*message->encrypted_static);
  const std::optional<ByteView> encrypted_message(*message->encrypted_message);
  auto ephemeral = PublicKey::deserialize(ephemeral_bytes);
  if (!ephemeral) return std::unexpected(ephemeral.error());
  auto agreement = local.private_key().calculate_agreement(*ephemeral);
  if (!agreement) return std::unexpected(agreement.error());
  auto k1 = v1_ephemeral_keys(*agreement, local.public_key(), *ephemeral);
  // Checked before the subtraction below, which would wrap for fewer than 10 bytes.
  if (encrypted_static->size() < kSealedMacSize)
    return invalid_sealed("failed to decrypt sealed sender v1 message key");
  const auto static_body = encrypted_static->first(encrypted_static->size() - kSealedMacSize);
  if (!constant_time_equal(truncated_mac(k1.mac_key, static_body), encrypted_static->last(kSealedMacSize))) {
    return invalid_sealed("failed to decrypt sealed sender v1 message key");
  }
  auto sender_key_bytes = aes256_ctr(k1.cipher_key, kZeroCounter, static_body);
  if (!sender_key_bytes) return std::unexpected(sender_key_bytes.error());
  auto sender_key = PublicKey::deserialize(*sender_key_bytes);
  if (!sender_key) return std::unexpected(sender_key.error());

  auto static_agreement = local.private_key().calculate_agreement(*sender_key);
  if (!static_agreement) return std::unexpected(static_agreement.error());
  // The whole encrypted static part goes in, with its MAC, just as when sealing; static_body alone
  // would give other keys.
  auto k2 = v1_static_keys(*static_agreement, k1.chain, *encrypted_static);
  if (encrypted_message->size() < kSealedMacSize) {
    return invalid_sealed("failed to decrypt sealed sender v1 message contents");
  }
  const auto message_body = encrypted_message->first(encrypted_message->size() - kSealedMacSize);
  if (!constant_time_equal(truncated_mac(k2.mac_key, message_body), encrypted_message->last(kSealedMacSize))) {
    return invalid_sealed("failed to decrypt sealed sender v1 message contents");
  }
  auto usmc_bytes = aes256_ctr(k2.cipher_key, kZeroCounter, message_body);
  if (!usmc_bytes) return std::unexpected(usmc_bytes.error());
  auto usmc = UnidentifiedSenderMessageContent::deserialize(*usmc_bytes);
  if (!usmc) return std::unexpected(usmc.error());
  // The key that made the message must be the one the certificate names. Without this comparison,
  // a sender could enclose someone else's certificate.
  if (!constant_time_equal(*sender_key_bytes, usmc->sender().identity_key().serialize())) {
    return invalid_sealed("sender certificate key does not match message key");
  }
  return usmc;
}

// ----- Version 2

constexpr std::size_t kV2KeySize = 32;
constexpr std::size_t kV2TagSize = 16;

Bytes v2_derive(ByteView m, std::string_view label) { return hkdf(m, {}, as_bytes(label), 32); }

// The ephemeral key pair is a function of m, so a receiver who has recovered m can derive it again
// and compare.
Result<PrivateKey> v2_ephemeral(ByteView m) {
  Bytes r = v2_derive(m, kV2LabelR);
  auto key = PrivateKey::deserialize(r);
  secure_wipe(r);
  return key;
}

// Wraps m for one recipient by XOR with a pad derived from the agreement. decrypt_v2 derives the
// same pad and applies it again: 0x5A ^ 0x0F = 0x55, and 0x55 ^ 0x0F = 0x5A.
Result<Bytes> v2_c(const PrivateKey& e, const PublicKey& e_public, const PublicKey& recipient, ByteView m) {
  auto agreement = e.calculate_agreement(recipient);
  if (!agreement) return std::unexpected(agreement.error());
  Bytes c = hkdf(concat({*agreement, e_public.serialize(), recipient.serialize()}), {}, as_bytes(kV2LabelDh), 32);
  for (std::size_t i = 0; i < c.size(); ++i) c[i] ^= m[i];
  return c;
}

// The tag that ties in the sender: it needs the agreement of the sender's and recipient's identity
// keys, and covers the ephemeral key and c so that it fits this message and recipient alone.
Result<Bytes> v2_at(const KeyBytes& agreement, const PublicKey& e_public, ByteView c, const PublicKey& sender,
                    const PublicKey& recipient) {
  return hkdf(concat({agreement, e_public.serialize(), c, sender.serialize(), recipient.serialize()}), {},
              as_bytes(kV2LabelDhSender), 16);
}

Result<UnidentifiedSenderMessageContent> decrypt_v2(ByteView message, const IdentityKeyPair& local) {
  // 1 + 32 + 16 + 32 = 81: c is at 1, the tag at 33, the ephemeral key at 49, and the ciphertext
  // starts at 81.
  constexpr std::size_t kHeader = 1 + kV2KeySize + kV2TagSize + kV2KeySize;
  if (message.size() < kHeader) return bad_protobuf();  // a short ciphertext fails its decryption below
  const ByteView c = message.subspan(1, kV2KeySize);
  const ByteView at = message.subspan(1 + kV2KeySize, kV2TagSize);
  KeyBytes e_raw;
  std::copy_n(message.begin() + 1 + kV2KeySize + kV2TagSize, kV2KeySize, e_raw.begin());
  const PublicKey e_public = PublicKey::from_bytes(e_raw);
  const ByteView ciphertext = message.subspan(kHeader);

  // The agreement works out to the one v2_c computed with the ephemeral private key, so the pad is
  // equal and the XOR yields m.
  auto agreement = local.private_key().calculate_agreement(e_public);
  if (!agreement) return std::unexpected(agreement.error());
  Bytes m =
      hkdf(concat({*agreement, e_public.serialize(), local.public_key().serialize()}), {}, as_bytes(kV2LabelDh), 32);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] ^= c[i];
  auto r = v2_ephemeral(m);
  if (!r) return std::unexpected(r.error());
  // A damaged c gives another m and so another ephemeral key; this stops it before any content is
  // decrypted.
  if (!constant_time_equal(r->public_key().serialize(), e_public.serialize())) {
    secure_wipe(m);
    return invalid_sealed("derived ephemeral key did not match key provided in message");
  }
  Bytes k = v2_derive(m, kV2LabelK);
  secure_wipe(m);
  auto cipher = Aes256GcmSiv::create(k);
  secure_wipe(k);
  if (!cipher) return std::unexpected(cipher.error());
  // The fixed nonce relies on the key being new for each message, which follows from a fresh m.
  const Bytes nonce(Aes256GcmSiv::kNonceSize, 0);
  auto usmc_bytes = cipher->decrypt(ciphertext, nonce, {});
  if (!usmc_bytes) return invalid_sealed("failed to decrypt inner message");
  auto usmc = UnidentifiedSenderMessageContent::deserialize(*usmc_bytes);
  if (!usmc) return std::unexpected(usmc.error());
  const PublicKey& sender = usmc->sender().identity_key();
  // The sender's key is known only from the decrypted certificate, so the tag can be checked no
  // earlier than this.
  auto sender_agreement = local.private_key().calculate_agreement(sender);
  if (!sender_agreement) return std::unexpected(sender_agreement.error());
  auto expected_at = v2_at(*sender_agreement, e_public, c, sender, local.public_key());
  if (!expected_at) return std::unexpected(expected_at.error());
  // A match ties the message to the identity key in the certificate; without it the enclosed
  // certificate would be an unproven claim.
  if (!constant_time_equal(*expected_at, at)) {
    return invalid_sealed("sender certificate key does not match authentication tag");
  }
  return usmc;
}

}  // namespace

Result<UnidentifiedSenderMessageContent> sealed_sender_decrypt_to_usmc(ByteView ciphertext,
                                                                       const IdentityKeyPair& local) {
  if (ciphertext.empty()) return invalid_sealed("Message was empty");
  // 0x11 >> 4 is 1 and 0x22 >> 4 is 2; a nibble of 0 is read as version 1 too. decrypt_v1 takes
  // the protobuf after the version byte, while decrypt_v2 takes the whole message because its
  // offsets count that byte.
  switch (ciphertext[0] >> 4) {
    case 0:
    case 1: return decrypt_v1(ciphertext.subspan(1), local);
    case 2: return decrypt_v2(ciphertext, local);
    default: return std::unexpected(SignalError::unknown_sealed_sender_version(ciphertext[0] >> 4));
  }
}

std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text) {
  return platform::base::uuid_parse_hyphenated(text);
}

std::optional<ServiceIdBinary> parse_service_id(std::string_view text) {
  // Gives the fixed-width form the multi-recipient message uses: one leading byte, then the 16
  // UUID bytes.
  auto id = ServiceId::parse(text);
  if (!id) return std::nullopt;
  return id->fixed_width();
}

Result<Bytes> sealed_sender_multi_recipient_encrypt(std::span<const MultiRecipient> recipients,
                                                    std::span<const ServiceIdBinary> excluded,
                                                    const UnidentifiedSenderMessageContent& content,
                                                    const IdentityKeyPair& sender,
                                                    const std::optional<Bytes>& random_m) {
  // m is the secret of the whole message: the ephemeral key and the content key both come from it.
  // A caller that passes its own must use a new one each time, as the nonce is fixed.
  Bytes m = random_m ? *random_m : random_bytes(32);
  if (m.size() != 32) return std::unexpected(SignalError::invalid_argument("the random input must be 32 bytes"));
  auto e = v2_ephemeral(m);
  if (!e) return std::unexpected(e.error());
  const PublicKey e_public = e->public_key();
  Bytes k = v2_derive(m, kV2LabelK);
  auto cipher = Aes256GcmSiv::create(k);
  secure_wipe(k);
  if (!cipher) return std::unexpected(cipher.error());
  const Bytes nonce(Aes256GcmSiv::kNonceSize, 0);
  auto ciphertext = cipher->encrypt(content.serialized(), nonce, {});
  if (!ciphertext) return std::unexpected(ciphertext.error());

  Bytes out;
  platform::proto::Writer w(out);
  w.byte(kSealedV2SentVersion);
  // The count covers both lists: two recipients and one excluded id give 3.
  w.varint(recipients.size() + excluded.size());
  for (const auto& recipient : recipients) {
    // The device list is written without a count, ended by a cleared flag on its last entry, so an
    // empty list cannot be expressed.
    if (recipient.devices.empty()) {
      return std::unexpected(SignalError::invalid_argument("a recipient needs at least one device"));
    }
    out.insert(out.end(), recipient.service_id.begin(), recipient.service_id.end());
    for (std::size_t i = 0; i < recipient.devices.size(); ++i) {
      const auto& d = recipient.devices[i];
      // 14 bits at most, since the top bit of the 16-bit word is the flag for another device;
      // 0x3FFF is 16383.
      if (d.registration_id > 0x3FFF) {
        return std::unexpected(SignalError::invalid_registration_id(
            uuid_text(ByteView(recipient.service_id).subspan(1)), d.registration_id));
      }
      // Registration id 0x1234 becomes 0x9234 when another device follows and stays 0x1234 for the
      // last; the high byte is written first.
      const std::uint16_t word =
          static_cast<std::uint16_t>(d.registration_id | (i + 1 < recipient.devices.size() ? 0x8000 : 0));
      out.push_back(d.device.value());
      out.push_back(static_cast<std::uint8_t>(word >> 8));
      out.push_back(static_cast<std::uint8_t>(word));
    }
    const PublicKey& their = recipient.identity_key.public_key();
    // m is wrapped and the tag made once per recipient, not per device, as the devices share the
    // identity key.
    auto c = v2_c(*e, e_public, their, m);
    if (!c) return std::unexpected(c.error());
    auto agreement = sender.private_key().calculate_agreement(their);
    if (!agreement) return std::unexpected(agreement.error());
    auto at = v2_at(*agreement, e_public, *c, sender.public_key(), their);
    if (!at) return std::unexpected(at.error());
    out.insert(out.end(), c->begin(), c->end());
    out.insert(out.end(), at->begin(), at->end());
  }
  // An excluded id has a zero byte where a recipient has its first device id, and neither c nor
  // tag.
  for (const auto& id : excluded) {
    out.insert(out.end(), id.begin(), id.end());
    out.push_back(0);
  }
  secure_wipe(m);
  // The raw 32 key bytes rather than the serialised form, as decrypt_v2 reads them. The shared
  // parts come last, after the per-recipient entries.
  const auto& raw = e_public.key_bytes();
  out.insert(out.end(), raw.begin(), raw.end());
  out.insert(out.end(), ciphertext->begin(), ciphertext->end());
  return out;
}

boost::asio::awaitable<Result<Bytes>> sealed_sender_multi_recipient_encrypt(
    std::span<const ProtocolAddress> destinations, std::span<const ServiceIdBinary> excluded,
    const UnidentifiedSenderMessageContent& content, IdentityKeyStore& identity_store, SessionStore& session_store) {
  // Collects the recipients from the stores, then leaves the sealing to the overload above. A
  // single missing session, identity or service id fails the whole call.
  std::vector<MultiRecipient> recipients;
  std::string last_name;
  // Addresses of one recipient must stand next to each other: names A, A, B make two entries, but
  // A, B, A make three.
  for (const auto& destination : destinations) {
    auto record = co_await session_store.load_session(destination);
    if (!record) co_return std::unexpected(record.error());
    if (!*record) co_return std::unexpected(SignalError::session_not_found(destination.to_string()));
    auto registration_id = remote_registration_id(**record);
    if (!registration_id) co_return std::unexpected(registration_id.error());
    // Checked before the cast to 16 bits, which would turn 0x10005 into 5 and hide the error from
    // the later check.
    if (*registration_id > 0x3FFF) {
      co_return std::unexpected(SignalError::invalid_registration_id(destination.to_string(), *registration_id));
    }
    const MultiRecipientDevice device{destination.device_id(), static_cast<std::uint16_t>(*registration_id)};
    if (!recipients.empty() && destination.name() == last_name) {
      // The identity looked up for the recipient's first device serves for the further ones,
      // without another lookup.
      recipients.back().devices.push_back(device);
      continue;
    }
    auto service_id = parse_service_id(destination.name());
    if (!service_id)
      co_return std::unexpected(SignalError::invalid_argument(
          "multi-recipient sealed sender requires recipients' ServiceId (not " + destination.name() + ")"));
    auto identity = co_await identity_store.get_identity(destination);
    if (!identity) co_return std::unexpected(identity.error());
    if (!*identity) co_return std::unexpected(SignalError::session_not_found(destination.to_string()));
    recipients.push_back(MultiRecipient{*service_id, **identity, {device}});
    last_name = destination.name();
  }
  auto ours = co_await identity_store.get_identity_key_pair();
  if (!ours) co_return std::unexpected(ours.error());
  co_return sealed_sender_multi_recipient_encrypt(recipients, excluded, content, *ours);
}

// ----- The whole receive step

std::string SealedSenderDecryptionError::text() const {
  return "error: " + inner.text() + ", usmc: " + (sender ? "true" : "false");
}

boost::asio::awaitable<std::expected<UnsealedMessage, SealedSenderDecryptionError>> sealed_sender_decrypt(
    ByteView ciphertext, std::span<const PublicKey> trust_roots, std::uint64_t validation_time,
    const std::optional<std::string>& local_e164, const ProtocolAddress& local_address,
    IdentityKeyStore& identity_store, SessionStore& session_store, PreKeyStore& pre_key_store,
    SignedPreKeyStore& signed_pre_key_store, SenderKeyStore& sender_key_store, KyberPreKeyStore& kyber_pre_key_store) {
  using Out = std::expected<UnsealedMessage, SealedSenderDecryptionError>;
  // Without a second argument the error names no sender. The address is passed only after the
  // certificate has been validated, so a sender in an error is one that passed that check.
  auto fail = [](SignalError e, std::optional<ProtocolAddress> sender = std::nullopt) -> Out {
    return std::unexpected(SealedSenderDecryptionError{std::move(e), std::move(sender)});
  };

  auto local = co_await identity_store.get_identity_key_pair();
  if (!local) co_return fail(local.error());
  auto usmc = sealed_sender_decrypt_to_usmc(ciphertext, *local);
  if (!usmc) co_return fail(usmc.error());
  const SenderCertificate& certificate = usmc->sender();
  auto valid = certificate.validate(trust_roots, validation_time);
  if (!valid) co_return fail(valid.error());
  if (!*valid) co_return fail(SignalError::invalid_sealed_sender_message("trust root validation failed"));
  // The sender's text names the sender's records in the protocol stores: a certificate whose text
  // is no service id is refused like any other invalid one, before it names anything there.
  if (!parse_service_id(certificate.sender_uuid())) {
    co_return fail(SignalError::invalid_sealed_sender_message("invalid sender UUID"));
  }

  auto local_id = parse_service_id(local_address.name());
  if (!local_id) co_return fail(SignalError::invalid_argument("local address is not a service id"));
  // Stays empty for a service id whose text is not a plain hyphenated UUID; same_uuid is then
  // false.
  auto sender_uuid = parse_uuid(certificate.sender_uuid());
  const bool same_uuid = sender_uuid && std::equal(sender_uuid->begin(), sender_uuid->end(), local_id->begin() + 1);
  const bool same_e164 = local_e164 && certificate.sender_e164() && *local_e164 == *certificate.sender_e164();
  // Another device of the same account may send to this one: device 1 to device 2 passes, while
  // device 1 to device 1 is refused.
  if ((same_uuid || same_e164) && certificate.sender_device() == local_address.device_id()) {
    co_return fail(SignalError::sealed_sender_self_send());
  }

  // Built from the validated certificate; it selects the session or sender key used below.
  const ProtocolAddress remote(certificate.sender_uuid(), certificate.sender_device());
  Result<Bytes> plaintext;
  // type_from_wire produces these four types alone, so the initial empty plaintext is either
  // replaced or an early error is returned.
  switch (usmc->message_type()) {
    case CiphertextMessageType::Whisper: {
      auto m = SignalMessage::deserialize(usmc->contents());
      if (!m) co_return fail(m.error(), remote);
      plaintext = co_await message_decrypt_signal(*m, remote, session_store, identity_store);
      break;
    }
    case CiphertextMessageType::PreKey: {
      auto m = PreKeySignalMessage::deserialize(usmc->contents());
      if (!m) co_return fail(m.error(), remote);
      plaintext = co_await message_decrypt_prekey(*m, remote, session_store, identity_store, pre_key_store,
                                                  signed_pre_key_store, kyber_pre_key_store);
      break;
    }
    case CiphertextMessageType::SenderKey:
      plaintext = co_await group_decrypt(usmc->contents(), remote, sender_key_store);
      break;
    // Nothing more to decrypt: the seal was the only encryption, and the body is the content
    // without its identifier byte.
    case CiphertextMessageType::Plaintext: {
      auto m = PlaintextContent::deserialize(usmc->contents());
      if (!m) co_return fail(m.error(), remote);
      plaintext = Bytes(m->body().begin(), m->body().end());
      break;
    }
  }
  if (!plaintext) co_return fail(plaintext.error(), remote);
  co_return UnsealedMessage{certificate.sender_uuid(), certificate.sender_e164(), certificate.sender_device(),
                            std::move(*plaintext)};
}

}  // namespace platform::signal
