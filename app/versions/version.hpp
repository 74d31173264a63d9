#pragma once
// Version numbers: the "major.minor.patch" text form, its order, and the remembered latest
// release as it is stored ("1.4.0 1717171717": the version, one space, the publication time).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/state/types.hpp"

namespace ovla::app {

// "2.3.4", "v2.3.4", " 02.03.04 ": three parts of ASCII digits (leading zeros allowed) that fit
// 64 bits, after trimming white space and one leading lower-case "v". Anything else: none.
std::optional<Version> version_parse(std::string_view text);

// "{major}.{minor}.{patch}" in decimal.
std::string version_fmt(const Version& version);

// True when `a` is newer than `b` (greater by major, then minor, then patch).
bool version_newer(const Version& a, const Version& b);

// An optional "+" or "-" and one or more ASCII digits, nothing else, within the signed 64-bit
// range. The caller trims.
std::optional<std::int64_t> signed_decimal_parse(std::string_view text);

// The stored latest-release record: the text before the first space is the version, the text
// after it, trimmed, the publication time as a signed decimal number.
std::optional<Release> latest_release_parse(std::string_view text);

// The stored form of a latest-release record: "{version} {published_at}".
std::string latest_release_fmt(const Release& release);

}  // namespace ovla::app
