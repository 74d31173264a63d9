/*
 * Writes a file by way of a temporary one: the directories come first, then the temporary file,
 * its content, and last the replacement of the target. Each step returns its error at once, so the
 * target is not replaced after a failed write.
 */
#include "main/seam/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/atomic_file.hpp"

namespace ovla::loop {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Works upwards until it meets an existing directory, then creates the missing ones on the way
// back. Existing directories keep their mode.
std::expected<void, std::error_code> directories_create(const fs::path& directory) {
  if (directory.empty()) return {};
  struct stat info {};
  if (::stat(directory.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return std::unexpected(std::error_code(ENOTDIR, std::generic_category()));
  }
  if (errno != ENOENT) return std::unexpected(last_error());
  if (directory.has_parent_path() && directory.parent_path() != directory) {
    if (auto parent = directories_create(directory.parent_path()); !parent) return parent;
  }
  // EEXIST is accepted because another process may create the directory after the stat above.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  return {};
}

}  // namespace

std::expected<void, std::error_code> private_file_write(const fs::path& path, std::span<const std::uint8_t> content) {
  const fs::path directory = path.parent_path();
  if (auto made = directories_create(directory); !made) return made;
  std::string name = path.filename().string();
  if (name.empty()) name = "attachment";
  // A bare file name has an empty parent path, so the current directory is used.
  auto file = platform::base::AtomicFile::create(directory.empty() ? fs::path(".") : directory, name, 0600, true);
  if (!file) return std::unexpected(file.error());
  if (auto error = file->write(content)) return std::unexpected(error);
  if (auto error = file->replace(path)) return std::unexpected(error);
  return {};
}

}  // namespace ovla::loop
