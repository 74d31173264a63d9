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

// Lower-case hyphenated text of 16 bytes.
std::string uuid_text(std::span<const std::uint8_t, 16> bytes);

// Exactly 36 characters, hyphens at 8, 13, 18 and 23, hex digits of either case elsewhere.
std::optional<UuidBytes> uuid_parse_hyphenated(std::string_view text);

}  // namespace platform::base
