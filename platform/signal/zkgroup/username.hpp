#pragma once
// Usernames (nickname "." discriminator): parsing with the reasons a username is refused, the
// 32-byte hash the service looks accounts up by, and the proof that a hash belongs to a username.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/signal/bytes.hpp"

namespace platform::signal::zkgroup {

struct UsernameError {
  std::string reason;  // e.g. "Discriminator cannot be zero"
  bool operator==(const UsernameError&) const = default;
};

struct Username {
  std::string nickname;  // lower-cased
  std::uint64_t discriminator = 0;

  static constexpr std::size_t kMaxNicknameLength = 48;
  static std::expected<Username, UsernameError> parse(std::string_view text);

  std::array<std::uint8_t, 32> hash() const;
  // A 128-byte proof that hash() is the hash of this username, with 32 random bytes.
  Bytes proof(ByteView randomness) const;
};

bool verify_username_proof(ByteView proof, ByteView hash);

}  // namespace platform::signal::zkgroup
