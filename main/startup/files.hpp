#pragma once
// Small file helpers of start-up and the config writer.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ovla::startup {

// The whole file.
std::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path);

// Creates the file (failing when any entry of that name exists, links included) with mode 0600
// and writes `text` into it.
std::error_code create_new_file(const std::filesystem::path& path, std::string_view text);

// Replaces the file's content with `text` through a temporary file (mode 0600) in the same
// directory that is renamed over it, so a crash or a full disk never leaves a truncated file. The
// new file has mode 0600. A path that is a symbolic link has its target replaced, not the link.
std::error_code replace_file(const std::filesystem::path& path, std::string_view text);

// One entry of the themes directory: its name and its text or "couldn't read it: " + the error.
struct ThemeFile {
  std::string name;
  std::expected<std::string, std::string> content;
  bool operator==(const ThemeFile&) const = default;
};

// A name with the extension "json" after a non-empty stem.
bool is_theme_file_name(std::string_view name);

// Every "*.json" entry of the directory in listing order; the error when it can't be listed.
std::expected<std::vector<ThemeFile>, std::error_code> theme_files_read(const std::filesystem::path& dir);

}  // namespace ovla::startup
