#pragma once
// The profile cipher: a contact's profile name, about text and about emoji arrive sealed with the
// contact's 32-byte profile key (AES-256-GCM: a 12-byte nonce, the ciphertext, a 16-byte tag) and
// padded with zero bytes; this opens them. Nothing here encrypts.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "service/config/error.hpp"
#include "service/http/profile.hpp"

namespace brenik {

struct ProfileName {
  std::string given_name;
  std::optional<std::string> family_name;
  bool operator==(const ProfileName&) const = default;
};

struct DecryptedProfile {
  std::optional<ProfileName> name;
  std::optional<std::string> about;
  std::optional<std::string> about_emoji;
  std::optional<std::string> avatar;
  bool unrestricted_unidentified_access = false;
  bool operator==(const DecryptedProfile&) const = default;
};

using ProfileKeyBytes = std::array<std::uint8_t, 32>;

// One field's plaintext without its trailing zero bytes; any failure to open it (shorter than 28
// bytes, wrong key, damaged ciphertext or tag) is EncryptionError.
std::expected<std::vector<std::uint8_t>, ProfileCipherError> profile_cipher_field(const ProfileKeyBytes& key,
                                                                                  std::span<const std::uint8_t> field);

// The profile in the clear: name (given name, then the family name after the first zero byte),
// about and about emoji, each present exactly when the profile had it; the first failure is the
// result and nothing partial is returned.
std::expected<DecryptedProfile, ProfileCipherError> profile_cipher_decrypt(SignalServiceProfile profile,
                                                                           const ProfileKeyBytes& key);

// The UTF-8 check with the decoder's description of the first fault ("invalid utf-8 sequence of
// 1 bytes from index 3", "incomplete utf-8 byte sequence from index 5").
std::optional<std::string> utf8_error_description(std::span<const std::uint8_t> bytes);

}  // namespace brenik
