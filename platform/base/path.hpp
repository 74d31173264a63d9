#pragma once
// Path helpers for comparing directories.

#include <expected>
#include <filesystem>
#include <system_error>

namespace platform::base {

// The path made absolute, with the symbolic links of its deepest existing ancestor resolved and
// the names below it kept. For comparing directories only: nothing is opened through the result.
std::expected<std::filesystem::path, std::error_code> path_resolve(const std::filesystem::path& path);

}  // namespace platform::base
