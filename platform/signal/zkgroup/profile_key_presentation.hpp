#pragma once
// A profile-key credential presentation as a group member's entry may carry it: proof that the
// member holds a profile-key credential, together with the member's service id and profile key
// encrypted under the group's keys. Only reading is supported, and only the two ciphertexts are
// kept: the group server has checked the proof before listing the member, and the group's
// secret parameters decrypt the ciphertexts like any other member's.
//
// Every version the reference library reads shares one layout, after a version byte (0 to 3):
// eight points, a proof (8-byte little-endian length, then its bytes), the encrypted service id
// and the encrypted profile key (two points each, without the ciphertexts' own version byte),
// and, from version 2 on, an 8-byte expiration time. Bytes after that are ignored, as the
// reference library ignores them.

#include <cstdint>

#include "platform/signal/zkgroup/group_params.hpp"

namespace platform::signal::zkgroup {

class ProfileKeyCredentialPresentation {
 public:
  static constexpr std::uint8_t kNewestVersion = 3;

  // Fails with InvalidArgument on an unknown version, a short input or a point that does not
  // decode.
  static Result<ProfileKeyCredentialPresentation> deserialize(ByteView bytes);

  std::uint8_t version = 0;
  UuidCiphertext uuid_ciphertext;
  ProfileKeyCiphertext profile_key_ciphertext;
};

}  // namespace platform::signal::zkgroup
