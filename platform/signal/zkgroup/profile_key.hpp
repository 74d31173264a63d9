#pragma once
// Values derived from a profile key: its version and commitment (as the profile endpoints take
// them) and the unidentified-access key.

#include <array>
#include <string>

#include "platform/signal/zkgroup/group_params.hpp"

namespace platform::signal::zkgroup {

class ProfileKeyCommitment {
 public:
  static constexpr std::size_t kSize = 97;
  static ProfileKeyCommitment of(const ProfileKey& key, const Uuid& aci);
  static Result<ProfileKeyCommitment> deserialize(ByteView bytes);
  Bytes serialize() const;
  bool operator==(const ProfileKeyCommitment&) const = default;

  Point j1, j2, j3;
};

// 64 lowercase hex characters.
std::string profile_key_version(const ProfileKey& key, const Uuid& aci);

// The 16-byte unidentified-access key.
std::array<std::uint8_t, 16> derive_access_key(const ProfileKey& key);

}  // namespace platform::signal::zkgroup
