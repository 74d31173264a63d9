#pragma once
// A group's keys and the ciphertexts its state is kept in on the service: the master key, the
// secret parameters derived from it and their public half, encrypted service ids and profile
// keys, and encrypted attribute blobs (title, description, timer ...). Every serialised form
// is the one the reference library writes; every parse checks the version byte, the length and
// each point and scalar, and fails with InvalidArgument.

#include <array>
#include <cstdint>

#include "platform/signal/bytes.hpp"
#include "platform/signal/error.hpp"
#include "platform/signal/service_id.hpp"
#include "platform/signal/zkgroup/ristretto.hpp"

namespace platform::signal::zkgroup {

using Uuid = std::array<std::uint8_t, 16>;

// An ACI or a PNI.
using platform::signal::ServiceId;
using platform::signal::ServiceIdKind;

// The point pair a service id is encrypted as.
struct UidStruct {
  ServiceId service_id;
  Point m1;  // hash of the binary form
  Point m2;  // the 16 UUID bytes, recoverable
  static UidStruct of(const ServiceId& id);
};

using ProfileKey = std::array<std::uint8_t, 32>;

// The point pair a profile key is encrypted as, bound to the ACI it belongs to.
struct ProfileKeyStruct {
  Point m3;
  Point m4;
  static ProfileKeyStruct of(const ProfileKey& key, const Uuid& aci);
};

// Two points: (a1 * M1, a2 * a1 * M1 + M2).
struct AttributeCiphertext {
  Point e_a1;
  Point e_a2;
};

class UuidCiphertext {
 public:
  static constexpr std::size_t kSize = 65;
  static Result<UuidCiphertext> deserialize(ByteView bytes);
  Bytes serialize() const;
  AttributeCiphertext ciphertext;
};

class ProfileKeyCiphertext {
 public:
  static constexpr std::size_t kSize = 65;
  static Result<ProfileKeyCiphertext> deserialize(ByteView bytes);
  Bytes serialize() const;
  AttributeCiphertext ciphertext;
};

class GroupPublicParams {
 public:
  static constexpr std::size_t kSize = 97;
  static Result<GroupPublicParams> deserialize(ByteView bytes);
  Bytes serialize() const;

  std::array<std::uint8_t, 32> group_id{};
  Point uid_public;          // A = a1 * G_a1 + a2 * G_a2
  Point profile_key_public;  // B = b1 * G_b1 + b2 * G_b2
};

class GroupSecretParams {
 public:
  static constexpr std::size_t kSize = 289;

  static GroupSecretParams derive_from_master_key(const std::array<std::uint8_t, 32>& master_key);
  // A fresh group from 32 random bytes.
  static GroupSecretParams generate(ByteView randomness);
  static Result<GroupSecretParams> deserialize(ByteView bytes);
  Bytes serialize() const;
  ~GroupSecretParams();
  GroupSecretParams(const GroupSecretParams&) = default;
  GroupSecretParams& operator=(const GroupSecretParams&) = default;

  const std::array<std::uint8_t, 32>& master_key() const { return master_key_; }
  const std::array<std::uint8_t, 32>& group_id() const { return group_id_; }
  GroupPublicParams public_params() const;

  UuidCiphertext encrypt_service_id(const ServiceId& id) const;
  Result<ServiceId> decrypt_service_id(const UuidCiphertext& ciphertext) const;
  ProfileKeyCiphertext encrypt_profile_key(const ProfileKey& key, const Uuid& aci) const;
  Result<ProfileKey> decrypt_profile_key(const ProfileKeyCiphertext& ciphertext, const Uuid& aci) const;

  // Encrypts an attribute blob with a nonce derived from 32 random bytes, after a 4-byte length
  // of padding_length zero bytes appended to the plaintext.
  Result<Bytes> encrypt_blob(ByteView plaintext, ByteView randomness, std::uint32_t padding_length = 0) const;
  Result<Bytes> decrypt_blob(ByteView blob) const;

  // The service-id key pair (a1, a2) and the profile-key key pair (b1, b2).
  const Scalar& uid_a1() const { return a1_; }
  const Scalar& uid_a2() const { return a2_; }

 private:
  GroupSecretParams() = default;
  std::array<std::uint8_t, 32> master_key_{};
  std::array<std::uint8_t, 32> group_id_{};
  std::array<std::uint8_t, 32> blob_key_{};
  Scalar a1_, a2_;
  Point a_;
  Scalar b1_, b2_;
  Point b_;
};

// The system points of the two encryption domains.
const Point& uid_g_a1();
const Point& uid_g_a2();
const Point& profile_key_g_b1();
const Point& profile_key_g_b2();

}  // namespace platform::signal::zkgroup
