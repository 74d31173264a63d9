#pragma once
// Sender keys: the group messages of one sender, encrypted once for every member.
//
// Each sender keeps, per distribution id, a chain: a 32-byte chain key that moves forward one
// iteration per message (HMAC 0x02), message keys derived from it (HMAC 0x01, then HKDF
// "WhisperGroup" into an IV and an AES-256-CBC key), and a signing key whose private half only
// the sender holds. The sender hands the chain to the members in a SenderKeyDistributionMessage
// (inside a 1:1 message); a SenderKeyMessage carries one encrypted message, signed.
//
// SenderKeyDistributionMessage: the byte 0x33, protobuf {1 distribution id (16 bytes),
// 2 chain id, 3 iteration, 4 chain key (32 bytes), 5 signing key (33 bytes)}.
// SenderKeyMessage: the byte 0x33, protobuf {1 distribution id, 2 chain id, 3 iteration,
// 4 ciphertext}, then a 64-byte XEdDSA signature over everything before it.
//
// Bounds: a record keeps at most 5 chains (newest first), a chain at most 2000 keys of skipped
// messages, and a message may be at most 25,000 iterations ahead of its chain. A refused
// message leaves the stored record as it was.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "platform/signal/address.hpp"
#include "platform/signal/curve.hpp"
#include "platform/signal/stores.hpp"

namespace platform::signal {

inline constexpr std::uint8_t kSenderKeyMessageVersion = 3;
inline constexpr std::size_t kMaxSenderKeyStates = 5;
inline constexpr std::size_t kMaxSenderMessageKeys = 2000;
inline constexpr std::uint32_t kMaxSenderKeyForwardJumps = 25000;

// The distribution id as lowercase hyphenated text.
std::string distribution_id_text(const DistributionId& id);

class SenderKeyDistributionMessage {
 public:
  static SenderKeyDistributionMessage create(std::uint8_t message_version, const DistributionId& distribution_id,
                                             std::uint32_t chain_id, std::uint32_t iteration, ByteView chain_key,
                                             const PublicKey& signing_key);
  static Result<SenderKeyDistributionMessage> deserialize(ByteView serialized);

  std::uint8_t message_version() const { return version_; }
  const DistributionId& distribution_id() const { return distribution_id_; }
  std::uint32_t chain_id() const { return chain_id_; }
  std::uint32_t iteration() const { return iteration_; }
  const Bytes& chain_key() const { return chain_key_; }
  const PublicKey& signing_key() const { return signing_key_; }
  const Bytes& serialized() const { return serialized_; }

 private:
  explicit SenderKeyDistributionMessage(PublicKey signing_key) : signing_key_(signing_key) {}
  std::uint8_t version_ = kSenderKeyMessageVersion;
  DistributionId distribution_id_{};
  std::uint32_t chain_id_ = 0;
  std::uint32_t iteration_ = 0;
  Bytes chain_key_;
  PublicKey signing_key_;
  Bytes serialized_;
};

class SenderKeyMessage {
 public:
  static SenderKeyMessage create(std::uint8_t message_version, const DistributionId& distribution_id,
                                 std::uint32_t chain_id, std::uint32_t iteration, ByteView ciphertext,
                                 const PrivateKey& signing_key);
  static Result<SenderKeyMessage> deserialize(ByteView serialized);

  bool verify_signature(const PublicKey& signing_key) const;

  std::uint8_t message_version() const { return version_; }
  const DistributionId& distribution_id() const { return distribution_id_; }
  std::uint32_t chain_id() const { return chain_id_; }
  std::uint32_t iteration() const { return iteration_; }
  const Bytes& ciphertext() const { return ciphertext_; }
  const Bytes& serialized() const { return serialized_; }

 private:
  SenderKeyMessage() = default;
  std::uint8_t version_ = kSenderKeyMessageVersion;
  DistributionId distribution_id_{};
  std::uint32_t chain_id_ = 0;
  std::uint32_t iteration_ = 0;
  Bytes ciphertext_;
  Bytes serialized_;
};

// The IV and key of one message of a chain, from its seed (HMAC of the chain key with 0x01).
struct SenderMessageKeys {
  Bytes iv;          // 16 bytes
  Bytes cipher_key;  // 32 bytes
  static SenderMessageKeys derive(ByteView seed);
};

// The distribution message for the own chain of (sender, distribution id), creating the chain
// (random 31-bit chain id, random chain key, new signing key) when there is none. It carries the
// chain's current iteration and key.
boost::asio::awaitable<Result<SenderKeyDistributionMessage>> create_sender_key_distribution_message(
    const ProtocolAddress& sender, const DistributionId& distribution_id, SenderKeyStore& store);

// Stores the chain a member sent: a chain with the same id and signing key is kept as it is
// (moved to the front), one with the same id and another key is replaced; the oldest chains
// beyond five are dropped.
boost::asio::awaitable<Result<void>> process_sender_key_distribution_message(
    const ProtocolAddress& sender, const SenderKeyDistributionMessage& message, SenderKeyStore& store);

// Encrypts with the own chain of (sender, distribution id) and moves it forward; the result is a
// serialised SenderKeyMessage.
boost::asio::awaitable<Result<Bytes>> group_encrypt(const ProtocolAddress& sender,
                                                    const DistributionId& distribution_id, ByteView plaintext,
                                                    SenderKeyStore& store);

// Decrypts a serialised SenderKeyMessage of `sender`; the record is stored only when the message
// decrypted.
boost::asio::awaitable<Result<Bytes>> group_decrypt(ByteView serialized, const ProtocolAddress& sender,
                                                    SenderKeyStore& store);

}  // namespace platform::signal
