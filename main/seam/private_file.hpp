#pragma once
// The private, atomic file write that attachment files, downloads and pasted images share, and the
// operating system's text for an error.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

namespace ovla::loop {

// Writes `content` to `path` whole or not at all: the missing parent directories are created with
// mode 0700, the bytes go into a temporary file of mode 0600 beside the target, are flushed to
// disk, and the file then takes the target's place by a rename whose directory is flushed too, so
// a crash leaves the old file or the new one. On failure the temporary file is removed and the
// target is untouched. Blocking.
std::expected<void, std::error_code> private_file_write(const std::filesystem::path& path,
                                                        std::span<const std::uint8_t> content);

}  // namespace ovla::loop
