#include "main/seam/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace ovla::loop {

namespace fs = std::filesystem;

std::string os_error_text(const std::error_code& error) {
  if (error.category() == std::generic_category() || error.category() == std::system_category())
    return std::strerror(error.value());
  return error.message();
}

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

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
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  return {};
}

std::uint64_t random_u64() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator();
}

}  // namespace

std::expected<void, std::error_code> private_file_write(const fs::path& path, std::span<const std::uint8_t> content) {
  const fs::path directory = path.parent_path();
  if (auto made = directories_create(directory); !made) return made;
  std::string name = path.filename().string();
  if (name.empty()) name = "attachment";
  const fs::path temporary = directory / fmt::format(".{}.tmp-{:016x}", name, random_u64());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_error());
  auto fail = [&](std::error_code error) -> std::expected<void, std::error_code> {
    ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  };
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(last_error());
  if ((info.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) return fail(last_error());
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (n == 0) return fail(std::error_code(EIO, std::generic_category()));
    written += static_cast<std::size_t>(n);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(last_error());
  ::close(fd);
  return {};
}

}  // namespace ovla::loop
