#pragma once
// Sealed sender: messages whose sender only the recipient learns.
//
// Certificates. A ServerCertificate {1 certificate {1 id, 2 key}, 2 signature} is signed by a
// trust root over its field 1; a SenderCertificate {1 certificate {1 e164, 2 device, 3 expires
// (fixed64, ms), 4 identity key, 5 embedded server certificate | 8 id of a built-in one,
// 6 uuid text | 7 uuid bytes}, 2 signature} is signed by the server certificate's key.
//
// The unsealed content (UnidentifiedSenderMessage.Message) {1 type, 2 sender certificate,
// 3 content, 4 content hint, 5 group id} carries the inner message as it would travel alone.
//
// Version 1 seals it for one recipient: 0x11, then {1 ephemeral key, 2 encrypted sender
// identity key + 10-byte MAC, 3 encrypted content + 10-byte MAC}, keyed by X25519 of the
// ephemeral key and then of the sender's identity key with the recipient's identity key.
// Version 2 seals it once for many recipients (AES-256-GCM-SIV under a key derived from 32
// random bytes M, which each recipient entry carries XORed with a key agreed with it); the
// service hands each recipient 0x22 || C || AT || E || ciphertext.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/signal/address.hpp"
#include "platform/signal/identity_key.hpp"
#include "platform/signal/protocol_message.hpp"
#include "platform/signal/stores.hpp"

namespace platform::signal {

// A server-certificate key id reserved for tests, refused by validation.
inline constexpr std::uint32_t kRevokedServerCertificateId = 0xDEADC357;

class ServerCertificate {
 public:
  static Result<ServerCertificate> deserialize(ByteView serialized);
  static ServerCertificate create(std::uint32_t key_id, const PublicKey& key, const PrivateKey& trust_root);
  // The server certificates a sender certificate may name by id instead of embedding one.
  static std::optional<ServerCertificate> built_in(std::uint32_t key_id);

  // Signed by `trust_root` and not revoked.
  bool validate(const PublicKey& trust_root) const;

  std::uint32_t key_id() const { return key_id_; }
  const PublicKey& public_key() const { return key_; }
  const Bytes& certificate() const { return certificate_; }
  const Bytes& signature() const { return signature_; }
  const Bytes& serialized() const { return serialized_; }

 private:
  explicit ServerCertificate(PublicKey key) : key_(key) {}
  std::uint32_t key_id_ = 0;
  PublicKey key_;
  Bytes certificate_;
  Bytes signature_;
  Bytes serialized_;
};

class SenderCertificate {
 public:
  static Result<SenderCertificate> deserialize(ByteView serialized);
  // Embeds `signer`, which `signer_key` (its private key) signs with.
  static SenderCertificate create(const std::string& sender_uuid, const std::optional<std::string>& sender_e164,
                                  const PublicKey& identity_key, DeviceId device, std::uint64_t expiration,
                                  const ServerCertificate& signer, const PrivateKey& signer_key);

  // The embedded server certificate, or the built-in one the certificate names (unknown id: an
  // error).
  Result<ServerCertificate> signer() const;

  // Valid when the server certificate is signed by any one of `trust_roots` (each is checked),
  // the certificate by the server certificate, and `validation_time` (ms since 1970) is not
  // after the expiration. An unresolvable signer is an error.
  Result<bool> validate(std::span<const PublicKey> trust_roots, std::uint64_t validation_time) const;

  const std::string& sender_uuid() const { return sender_uuid_; }
  const std::optional<std::string>& sender_e164() const { return sender_e164_; }
  DeviceId sender_device() const { return device_; }
  const PublicKey& identity_key() const { return identity_key_; }
  std::uint64_t expiration() const { return expiration_; }
  const Bytes& certificate() const { return certificate_; }
  const Bytes& signature() const { return signature_; }
  const Bytes& serialized() const { return serialized_; }

 private:
  SenderCertificate(PublicKey identity_key, DeviceId device) : identity_key_(identity_key), device_(device) {}
  std::string sender_uuid_;
  std::optional<std::string> sender_e164_;
  PublicKey identity_key_;
  DeviceId device_;
  std::uint64_t expiration_ = 0;
  std::optional<Bytes> embedded_signer_;
  std::optional<std::uint32_t> signer_id_;
  Bytes certificate_;
  Bytes signature_;
  Bytes serialized_;
};

// What the sender says the receiver should do when a message fails to decrypt; other values
// are kept as they are.
namespace content_hint {
inline constexpr std::uint32_t kDefault = 0;
inline constexpr std::uint32_t kResendable = 1;
inline constexpr std::uint32_t kImplicit = 2;
}  // namespace content_hint

class UnidentifiedSenderMessageContent {
 public:
  static Result<UnidentifiedSenderMessageContent> deserialize(ByteView serialized);
  static UnidentifiedSenderMessageContent create(CiphertextMessageType type, const SenderCertificate& sender,
                                                 ByteView contents, std::uint32_t content_hint, ByteView group_id);

  CiphertextMessageType message_type() const { return type_; }
  const SenderCertificate& sender() const { return sender_; }
  const Bytes& contents() const { return contents_; }
  std::uint32_t content_hint() const { return content_hint_; }
  const std::optional<Bytes>& group_id() const { return group_id_; }
  const Bytes& serialized() const { return serialized_; }

 private:
  UnidentifiedSenderMessageContent(CiphertextMessageType type, SenderCertificate sender)
      : type_(type), sender_(std::move(sender)) {}
  CiphertextMessageType type_;
  SenderCertificate sender_;
  Bytes contents_;
  std::uint32_t content_hint_ = content_hint::kDefault;
  std::optional<Bytes> group_id_;
  Bytes serialized_;
};

// Version 1 for the recipient whose identity key is `recipient`. `ephemeral` fixes the
// ephemeral key (tests); otherwise a fresh one is made.
Result<Bytes> sealed_sender_encrypt_v1(const IdentityKey& recipient, const UnidentifiedSenderMessageContent& content,
                                       const IdentityKeyPair& sender,
                                       const std::optional<PrivateKey>& ephemeral = std::nullopt);

// The same for a stored recipient: its identity key comes from the identity store (none:
// session not found).
boost::asio::awaitable<Result<Bytes>> sealed_sender_encrypt(const ProtocolAddress& destination,
                                                            const UnidentifiedSenderMessageContent& content,
                                                            IdentityKeyStore& identity_store);

// Opens a received message of either version with the local identity key pair. The
// certificate's signatures and expiry are not checked here.
Result<UnidentifiedSenderMessageContent> sealed_sender_decrypt_to_usmc(ByteView ciphertext,
                                                                       const IdentityKeyPair& local);

// ----- Version 2, many recipients

// A service id in its fixed-width binary form: kind (0 ACI, 1 PNI) and the 16 UUID bytes.
using ServiceIdBinary = std::array<std::uint8_t, 17>;
// Reads "<uuid>" (an ACI) or "PNI:<uuid>".
std::optional<ServiceIdBinary> parse_service_id(std::string_view text);
// Reads a hyphenated UUID (either letter case).
std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text);

struct MultiRecipientDevice {
  DeviceId device;
  std::uint16_t registration_id;  // at most 0x3FFF
};

struct MultiRecipient {
  ServiceIdBinary service_id;
  IdentityKey identity_key;
  std::vector<MultiRecipientDevice> devices;
};

// The sent form (version 0x23) for the service to split: one entry per recipient, then the
// excluded service ids. `random_m` fixes the 32 random bytes (tests).
Result<Bytes> sealed_sender_multi_recipient_encrypt(std::span<const MultiRecipient> recipients,
                                                    std::span<const ServiceIdBinary> excluded,
                                                    const UnidentifiedSenderMessageContent& content,
                                                    const IdentityKeyPair& sender,
                                                    const std::optional<Bytes>& random_m = std::nullopt);

// The same for stored recipients: each destination's identity from the identity store and its
// registration id from its session (adjacent destinations of one name form one entry).
boost::asio::awaitable<Result<Bytes>> sealed_sender_multi_recipient_encrypt(
    std::span<const ProtocolAddress> destinations, std::span<const ServiceIdBinary> excluded,
    const UnidentifiedSenderMessageContent& content, IdentityKeyStore& identity_store, SessionStore& session_store);

// ----- The whole receive step

struct UnsealedMessage {
  std::string sender_uuid;  // as the certificate carries it
  std::optional<std::string> sender_e164;
  DeviceId sender_device;
  Bytes plaintext;  // padding still in place
};

struct SealedSenderDecryptionError {
  SignalError inner;
  std::optional<ProtocolAddress> sender;  // set when the inner message failed
  // The display text: "error: <inner>, usmc: true|false"
  std::string text() const;
};

// Unseals with the local identity key pair, validates the sender certificate against
// `trust_roots` at `validation_time` (ms since 1970: the caller passes the service's receive
// time, not a time the sender chose) and refuses one whose sender text is no service id, refuses a
// message this device sent itself, then decrypts the inner message with the stores, under the
// sender's text as its address. Nothing is written to a store before the inner decryption.
boost::asio::awaitable<std::expected<UnsealedMessage, SealedSenderDecryptionError>> sealed_sender_decrypt(
    ByteView ciphertext, std::span<const PublicKey> trust_roots, std::uint64_t validation_time,
    const std::optional<std::string>& local_e164, const ProtocolAddress& local_address,
    IdentityKeyStore& identity_store, SessionStore& session_store, PreKeyStore& pre_key_store,
    SignedPreKeyStore& signed_pre_key_store, SenderKeyStore& sender_key_store, KyberPreKeyStore& kyber_pre_key_store);

}  // namespace platform::signal
