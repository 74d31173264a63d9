/*
 * Opens the sealed text fields of a contact's profile and turns them into checked UTF-8 strings.
 * profile_cipher_decrypt passes the name, about text and about emoji in turn through
 * profile_cipher_field, which decrypts and strips the zero padding, and then through utf8_text,
 * which refuses bytes that are not valid UTF-8. No state is kept between calls, and the first
 * error ends the work.
 */
#include "service/envelope/profile_cipher.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/signal/aes.hpp"

namespace brenik {

namespace {

ProfileCipherError encryption_error() { return ProfileCipherError{ProfileCipherError::Kind::EncryptionError, {}}; }

std::expected<std::string, ProfileCipherError> utf8_text(std::span<const std::uint8_t> bytes) {
  if (auto fault = utf8_error_description(bytes)) {
    return std::unexpected(ProfileCipherError{ProfileCipherError::Kind::Utf8Error, *fault});
  }
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// Walks the bytes one character at a time: the lead byte sets the length and the range of the
// second byte, which shuts out overlong forms, surrogates and values above U+10FFFF. For E2 82 41
// the third byte fails with good = 2, giving "invalid utf-8 sequence of 2 bytes from index 0".
std::optional<std::string> utf8_error_description(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::uint8_t b = bytes[i];
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b < 0x80)
      len = 1;
    else if (b >= 0xC2 && b <= 0xDF)
      len = 2;
    else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (len == 0) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    std::size_t good = 1;
    while (good < len) {
      // Input that ends inside a character is reported apart from a wrong byte: E2 82 alone is
      // incomplete, not invalid.
      if (i + good >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const std::uint8_t c = bytes[i + good];
      if (c < (good == 1 ? lo : 0x80) || c > (good == 1 ? hi : 0xBF)) {
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, i);
      }
      ++good;
    }
    i += len;
  }
  return std::nullopt;
}

std::expected<std::vector<std::uint8_t>, ProfileCipherError> profile_cipher_field(const ProfileKeyBytes& key,
                                                                                  std::span<const std::uint8_t> field) {
  namespace sig = platform::signal;
  // Guards the split below, as first(12) needs at least 12 bytes; a field of exactly 28 bytes
  // passes and holds an empty plaintext.
  if (field.size() < sig::kGcmNonceSize + sig::kGcmTagSize) return std::unexpected(encryption_error());
  auto plain = sig::aes256_gcm_decrypt(key, field.first(sig::kGcmNonceSize), field.subspan(sig::kGcmNonceSize), {});
  if (!plain) return std::unexpected(encryption_error());
  std::vector<std::uint8_t> value = std::move(*plain);
  while (!value.empty() && value.back() == 0) value.pop_back();
  return value;
}

std::expected<DecryptedProfile, ProfileCipherError> profile_cipher_decrypt(SignalServiceProfile profile,
                                                                           const ProfileKeyBytes& key) {
  DecryptedProfile out;
  if (profile.name) {
    auto value = profile_cipher_field(key, *profile.name);
    if (!value) return std::unexpected(value.error());
    const auto first_zero = std::find(value->begin(), value->end(), std::uint8_t{0});
    auto given =
        utf8_text(std::span<const std::uint8_t>(value->data(), static_cast<std::size_t>(first_zero - value->begin())));
    if (!given) return std::unexpected(given.error());
    ProfileName name{std::move(*given), std::nullopt};
    // The trailing zeros are gone by now, so a zero found here has a non-zero byte somewhere after
    // it and start lies inside the value. "Ada", 0, "Lee" gives first_zero at 3, start at 4 and
    // end at 7; a value without a zero leaves family_name unset.
    if (first_zero != value->end()) {
      const auto start = first_zero + 1;
      const auto end = std::find(start, value->end(), std::uint8_t{0});
      auto family = utf8_text(std::span<const std::uint8_t>(&*value->begin() + (start - value->begin()),
                                                            static_cast<std::size_t>(end - start)));
      if (!family) return std::unexpected(family.error());
      name.family_name = std::move(*family);
    }
    out.name = std::move(name);
  }
  if (profile.about) {
    auto value = profile_cipher_field(key, *profile.about);
    if (!value) return std::unexpected(value.error());
    auto about = utf8_text(*value);
    if (!about) return std::unexpected(about.error());
    out.about = std::move(*about);
  }
  if (profile.about_emoji) {
    auto value = profile_cipher_field(key, *profile.about_emoji);
    if (!value) return std::unexpected(value.error());
    auto emoji = utf8_text(*value);
    if (!emoji) return std::unexpected(emoji.error());
    out.about_emoji = std::move(*emoji);
  }
  // The avatar is handed on as it came, with no decryption.
  out.avatar = std::move(profile.avatar);
  out.unrestricted_unidentified_access = profile.unrestricted_unidentified_access;
  return out;
}

}  // namespace brenik
