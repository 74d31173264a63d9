#pragma once
// Sender-key records of group messaging: protobuf SenderKeyRecordStructure, one
// SenderKeyStateStructure per state, newest first as the record keeps them.

#include <optional>
#include <vector>

#include "platform/signal/bytes.hpp"
#include "platform/signal/error.hpp"

namespace platform::signal {

struct SenderChainKey {
  std::uint32_t iteration = 0;
  Bytes seed;
  bool operator==(const SenderChainKey&) const = default;
};

struct SenderSigningKey {
  Bytes public_key;
  Bytes private_key;
  bool operator==(const SenderSigningKey&) const = default;
};

struct SenderMessageKey {
  std::uint32_t iteration = 0;
  Bytes seed;
  bool operator==(const SenderMessageKey&) const = default;
};

struct SenderKeyState {
  std::uint32_t chain_id = 0;                   // field 1
  std::optional<SenderChainKey> chain_key;      // field 2
  std::optional<SenderSigningKey> signing_key;  // field 3
  std::vector<SenderMessageKey> message_keys;   // field 4, repeated
  std::uint32_t message_version = 0;            // field 5
  bool operator==(const SenderKeyState&) const = default;
};

class SenderKeyRecord {
 public:
  SenderKeyRecord() = default;
  explicit SenderKeyRecord(std::vector<SenderKeyState> states) : states_(std::move(states)) {}
  ~SenderKeyRecord();
  SenderKeyRecord(const SenderKeyRecord&) = default;
  SenderKeyRecord(SenderKeyRecord&&) = default;
  SenderKeyRecord& operator=(const SenderKeyRecord&) = default;
  SenderKeyRecord& operator=(SenderKeyRecord&&) = default;

  // Empty input: a record without states. Malformed: invalid protobuf encoding.
  static Result<SenderKeyRecord> deserialize(ByteView serialized);
  Bytes serialize() const;

  const std::vector<SenderKeyState>& states() const { return states_; }
  std::vector<SenderKeyState>& states() { return states_; }

  bool operator==(const SenderKeyRecord&) const = default;

 private:
  std::vector<SenderKeyState> states_;
};

}  // namespace platform::signal
