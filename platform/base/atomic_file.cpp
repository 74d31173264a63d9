/*
 * Puts a file's content in place through an object that owns a descriptor and a temporary path.
 * create() opens the temporary, write() appends to it, and replace() or place_new() flushes,
 * closes, renames and then syncs the directory. fd_ becomes -1 once the file is closed and placed_
 * becomes true once the temporary name is gone; the destructor reads both to decide what to
 * release. Writing after a placing call, even a failed one, gives bad_file_descriptor.
 */
#include "platform/base/atomic_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <random>
#include <utility>

namespace platform::base {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::uint64_t random_u64() {
  // One generator per thread, seeded once, so calls need no lock.
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator();
}

}  // namespace

bool atomic_file_is_temporary(std::string_view file_name) {
  constexpr std::string_view marker = ".tmp-";
  constexpr std::size_t digits = 16;
  // The shortest match is 23 bytes: the dot, one byte of name, five of marker and sixteen digits.
  // Shorter names would make the subtraction below wrap.
  if (file_name.size() < 1 + 1 + marker.size() + digits || file_name.front() != '.') return false;
  const std::string_view number = file_name.substr(file_name.size() - digits);
  const std::string_view before = file_name.substr(0, file_name.size() - digits);
  if (!before.ends_with(marker)) return false;
  return std::all_of(number.begin(), number.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::expected<AtomicFile, std::error_code> AtomicFile::create(const fs::path& directory, std::string_view name,
                                                              mode_t mode, bool exact_mode) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    char number[17];
    std::snprintf(number, sizeof number, "%016llx", static_cast<unsigned long long>(random_u64()));
    std::string file_name;
    file_name.reserve(name.size() + 22);
    file_name.append(".").append(name).append(".tmp-").append(number);
    fs::path temporary = directory / file_name;
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      // Another number helps only against a taken name, so other errors end the loop at once.
      if (errno == EEXIST) continue;
      return std::unexpected(last_error());
    }
    // From here on the object owns the descriptor and the path, so an early return below also
    // closes and removes the file.
    AtomicFile file(fd, std::move(temporary));
    if (exact_mode) {
      struct stat info {};
      if (::fstat(fd, &info) != 0) return std::unexpected(last_error());
      if ((info.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) return std::unexpected(last_error());
    }
    return file;
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), temporary_(std::move(other.temporary_)), placed_(other.placed_) {
  other.placed_ = true;  // nothing left for the moved-from object to remove
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  // Self-assignment works too: `taken` takes the state and the swaps hand it back.
  AtomicFile taken(std::move(other));
  std::swap(fd_, taken.fd_);
  std::swap(temporary_, taken.temporary_);
  std::swap(placed_, taken.placed_);
  return *this;  // `taken` now holds, and cleans up, what this object held
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!placed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

std::error_code AtomicFile::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  std::size_t written = 0;
  // A write may accept fewer bytes than asked, so the loop goes on from the count so far.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // Without progress the loop would not end, so zero counts as an error.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    written += static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code AtomicFile::write(std::string_view text) {
  return write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::error_code AtomicFile::flush_and_close() {
  if (fd_ < 0) return {};  // an earlier attempt closed it already
  // The descriptor is closed even when the flush fails, and the flush error wins over one from
  // close.
  std::error_code error;
  if (::fsync(fd_) != 0) error = last_error();
  // A failing close can be the first report of a failed write (network file systems).
  if (::close(std::exchange(fd_, -1)) != 0 && !error) error = last_error();
  return error;
}

std::error_code AtomicFile::directory_sync() const {
  // A bare file name has no parent path and lies in the current directory.
  const fs::path directory = temporary_.has_parent_path() ? temporary_.parent_path() : fs::path(".");
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code error;
  // EINVAL: a file system that has nothing to flush for a directory.
  if (::fsync(fd) != 0 && errno != EINVAL) error = last_error();
  ::close(fd);
  return error;
}

std::error_code AtomicFile::replace(const fs::path& target) {
  if (auto error = flush_and_close()) return error;
  if (::rename(temporary_.c_str(), target.c_str()) != 0) return last_error();
  // Set before the directory sync: the temporary name is gone by now, so even when the sync fails
  // the target is already the new file.
  placed_ = true;
  return directory_sync();
}

std::error_code AtomicFile::place_new(const fs::path& target) {
  if (auto error = flush_and_close()) return error;
  if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    // EEXIST returns here with placed_ still false, so the caller can try another target;
    // flush_and_close() then has nothing left to do.
    if (errno != EINVAL && errno != ENOSYS) return last_error();
    // A file system without the no-replace rename: a second name for the file, which never
    // replaces an entry either, then the temporary name goes.
    if (::link(temporary_.c_str(), target.c_str()) != 0) return last_error();
    ::unlink(temporary_.c_str());
  }
  placed_ = true;
  return directory_sync();
}

}  // namespace platform::base
