#pragma once
// The log file: rotation at start, the private file, the non-blocking writer and the OVLA_LOG filter.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/log/writer.hpp"
#include "platform/runtime/error_chain.hpp"

namespace ovla::startup {

// The log is rotated when it is larger than this many bytes (10 MiB).
inline constexpr std::uintmax_t log_rotate_above = 10 * 1024 * 1024;

struct LogStarted {
  std::filesystem::path path;
  platform::log::LogGuard guard;
};

// Moves "ovla.log" to "ovla.log.old" when it is larger than 10 MiB, then opens it for appending
// (created 0600, never through a symbolic link, its mode set to 0600). Returns the open descriptor.
std::expected<int, platform::runtime::ErrorChain> log_file_open(const std::filesystem::path& log_path);

// Rotates and opens data_dir/logs/ovla.log, starts the writer and installs the process-wide logger
// with the filter of `filter_value` (the value of OVLA_LOG).
std::expected<LogStarted, platform::runtime::ErrorChain> log_start(const std::filesystem::path& data_dir,
                                                                   std::optional<std::string> filter_value);

}  // namespace ovla::startup
