#pragma once
// The session messages on the wire: SignalMessage (a Double Ratchet message) and
// PreKeySignalMessage (the first messages of a session, carrying what the receiver needs to
// set it up), plus PlaintextContent (an unencrypted body, used for decryption-error reports).
//
// SignalMessage: a version byte ((version << 4) | current version), protobuf {1 ratchet_key,
// 2 counter, 3 previous_counter, 4 ciphertext, 5 pq_ratchet}, then an 8-byte MAC over the sender
// and receiver identity keys and everything before it.
// PreKeySignalMessage: a version byte, protobuf {1 pre_key_id, 2 base_key, 3 identity_key,
// 4 message (a serialised SignalMessage), 5 registration_id, 6 signed_pre_key_id,
// 7 kyber_pre_key_id, 8 kyber_ciphertext}.

#include <optional>

#include "platform/signal/identity_key.hpp"

namespace platform::signal {

inline constexpr std::uint8_t kCiphertextMessageCurrentVersion = 4;
inline constexpr std::uint8_t kCiphertextMessagePreKyberVersion = 3;
inline constexpr std::size_t kMacSize = 8;

enum class CiphertextMessageType : std::uint8_t { Whisper = 2, PreKey = 3, SenderKey = 7, Plaintext = 8 };

class SignalMessage {
 public:
  // Builds and MACs a message. `mac_key` is the message's 32-byte MAC key.
  static SignalMessage create(std::uint8_t message_version, ByteView mac_key, const PublicKey& sender_ratchet_key,
                              std::uint32_t counter, std::uint32_t previous_counter, ByteView ciphertext,
                              const IdentityKey& sender_identity, const IdentityKey& receiver_identity,
                              ByteView pq_ratchet);
  // Checks the framing and the version and decodes the fields; the MAC is checked later, with
  // the session's keys.
  static Result<SignalMessage> deserialize(ByteView serialized);

  bool verify_mac(const IdentityKey& sender_identity, const IdentityKey& receiver_identity, ByteView mac_key) const;

  std::uint8_t message_version() const { return version_; }
  const PublicKey& sender_ratchet_key() const { return ratchet_key_; }
  std::uint32_t counter() const { return counter_; }
  std::uint32_t previous_counter() const { return previous_counter_; }
  const Bytes& body() const { return ciphertext_; }
  const Bytes& pq_ratchet() const { return pq_ratchet_; }
  const Bytes& serialized() const { return serialized_; }

 private:
  SignalMessage(std::uint8_t version, PublicKey ratchet_key) : version_(version), ratchet_key_(ratchet_key) {}
  std::uint8_t version_;
  PublicKey ratchet_key_;
  std::uint32_t counter_ = 0;
  std::uint32_t previous_counter_ = 0;
  Bytes ciphertext_;
  Bytes pq_ratchet_;
  Bytes serialized_;
};

struct KyberPayload {
  std::uint32_t pre_key_id = 0;
  Bytes ciphertext;  // with its key-type byte
};

class PreKeySignalMessage {
 public:
  static PreKeySignalMessage create(std::uint8_t message_version, std::uint32_t registration_id,
                                    std::optional<std::uint32_t> pre_key_id, std::uint32_t signed_pre_key_id,
                                    std::optional<KyberPayload> kyber, const PublicKey& base_key,
                                    const IdentityKey& identity_key, SignalMessage message);
  static Result<PreKeySignalMessage> deserialize(ByteView serialized);

  std::uint8_t message_version() const { return version_; }
  std::uint32_t registration_id() const { return registration_id_; }
  std::optional<std::uint32_t> pre_key_id() const { return pre_key_id_; }
  std::uint32_t signed_pre_key_id() const { return signed_pre_key_id_; }
  const std::optional<KyberPayload>& kyber() const { return kyber_; }
  const PublicKey& base_key() const { return base_key_; }
  const IdentityKey& identity_key() const { return identity_key_; }
  const SignalMessage& message() const { return message_; }
  const Bytes& serialized() const { return serialized_; }

 private:
  PreKeySignalMessage(PublicKey base_key, IdentityKey identity_key, SignalMessage message)
      : base_key_(base_key), identity_key_(identity_key), message_(std::move(message)) {}
  std::uint8_t version_ = kCiphertextMessageCurrentVersion;
  std::uint32_t registration_id_ = 0;
  std::optional<std::uint32_t> pre_key_id_;
  std::uint32_t signed_pre_key_id_ = 0;
  std::optional<KyberPayload> kyber_;
  PublicKey base_key_;
  IdentityKey identity_key_;
  SignalMessage message_;
  Bytes serialized_;
};

// An unencrypted content: the byte 0xC0, then the body (a padded Content).
class PlaintextContent {
 public:
  static constexpr std::uint8_t kIdentifierByte = 0xC0;
  static Result<PlaintextContent> deserialize(ByteView serialized);
  ByteView body() const { return ByteView(serialized_).subspan(1); }
  const Bytes& serialized() const { return serialized_; }

 private:
  explicit PlaintextContent(Bytes serialized) : serialized_(std::move(serialized)) {}
  Bytes serialized_;
};

// What session encryption yields: a Signal message or, while the peer has not answered yet, a
// pre-key message.
struct CiphertextMessage {
  CiphertextMessageType type;
  Bytes serialized;
  // The envelope type the service carries it under: 1 for a Signal message, 3 for a pre-key
  // message (8 for plaintext content).
  std::uint32_t envelope_type() const;
};

}  // namespace platform::signal
