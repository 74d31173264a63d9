#pragma once
// Files put in place whole or not at all, and durably: the content goes into a hidden temporary
// file beside the destination, is flushed to disk, and the file then takes the destination's name
// by a rename whose directory entry is flushed too. A crash, a power loss or a full disk leaves
// either the old file or the new one, never a part of one. Blocking.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

namespace platform::base {

// Whether a file name is one of AtomicFile's temporaries (".{name}.tmp-{16 hex digits}"): left
// behind only by a process that ended while writing it.
bool atomic_file_is_temporary(std::string_view file_name);

class AtomicFile {
 public:
  // Creates ".{name}.tmp-{16 hex digits}" in `directory` (which must exist) exclusively, never
  // through a link, with `mode` reduced by the creation mask; with `exact_mode` the permission
  // bits are then set to exactly `mode`. A taken name is retried with another number.
  static std::expected<AtomicFile, std::error_code> create(const std::filesystem::path& directory,
                                                           std::string_view name, mode_t mode, bool exact_mode);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Removes the temporary file unless it was put in place.
  ~AtomicFile();

  // The open temporary file, for writers that fill it themselves.
  int fd() const { return fd_; }
  const std::filesystem::path& temporary_path() const { return temporary_; }

  // Appends all of `bytes`.
  std::error_code write(std::span<const std::uint8_t> bytes);
  std::error_code write(std::string_view text);

  // Flushes and closes the file, renames it over `target` (in the same directory) and flushes
  // the directory. After an error before the rename the target is untouched.
  std::error_code replace(const std::filesystem::path& target);

  // The same, but never over an existing entry: `target` taken gives EEXIST and leaves the
  // temporary file, with its content, for another name.
  std::error_code place_new(const std::filesystem::path& target);

 private:
  AtomicFile(int fd, std::filesystem::path temporary) : fd_(fd), temporary_(std::move(temporary)) {}
  std::error_code flush_and_close();
  std::error_code directory_sync() const;

  int fd_ = -1;
  std::filesystem::path temporary_;
  bool placed_ = false;
};

}  // namespace platform::base
