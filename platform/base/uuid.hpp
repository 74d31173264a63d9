#pragma once
// UUIDs in their hyphenated text form (8-4-4-4-12 hex digits).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::base {

using UuidBytes = std::array<std::uint8_t, 16>;

// 16 random bytes made a version 4 UUID: the version and variant bits set, the rest kept.
UuidBytes uuid_v4_from_random(UuidBytes random);

// Lower-case hyphenated text of 16 bytes.
std::string uuid_text(std::span<const std::uint8_t, 16> bytes);

// Exactly 36 characters, hyphens at 8, 13, 18 and 23, hex digits of either case elsewhere.
std::optional<UuidBytes> uuid_parse_hyphenated(std::string_view text);

// Any of the four standard text forms: 32 hex digits, the hyphenated form, the hyphenated form in
// braces (38 characters) or after the prefix "urn:uuid:" in any letter case (45 characters).
std::optional<UuidBytes> uuid_parse_any(std::string_view text);

}  // namespace platform::base
