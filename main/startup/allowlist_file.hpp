#pragma once
// The allowlist file: a TOML document with the arrays `people` (service ids) and `groups` (64 hex
// digits), read and checked at start.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/allowlist/allowlist.hpp"
#include "platform/runtime/error_chain.hpp"

namespace ovla::startup {

// Checks the file's text; the error is the problem's text ("unknown key `x` (expected ...)").
std::expected<core::Allowlist, std::string> allowlist_parse(std::string_view text);

// Reads and checks the file; errors read "reading the allowlist {path}" with the cause.
std::expected<core::Allowlist, platform::runtime::ErrorChain> allowlist_read(const std::filesystem::path& path);

}  // namespace ovla::startup
