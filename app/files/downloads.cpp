#include "app/files/downloads.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/files/file_names.hpp"
#include "platform/base/atomic_file.hpp"

namespace ovla::app {
namespace {

namespace fs = std::filesystem;

constexpr unsigned max_duplicate = 9999;

std::string os_error(int error) { return std::generic_category().message(error); }

std::optional<std::string> home_from_user_database() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

// Closes a descriptor when it goes out of scope.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies what is left of `from` into `to` in chunks, so a file of any size costs one buffer;
// the OS error of the first failing read or write.
std::optional<int> copy_stream(int from, int to) {
  std::vector<char> chunk(1 << 16);
  for (;;) {
    const ssize_t n = ::read(from, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return std::nullopt;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(to, chunk.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += static_cast<std::size_t>(w);
    }
  }
}

}  // namespace

DownloadsPlace downloads_place_from_environment() {
  DownloadsPlace place;
  if (const char* home = std::getenv("HOME")) {
    place.home = home;
  } else {
    place.home = home_from_user_database();
  }
  if (const char* dir = std::getenv("XDG_DOWNLOAD_DIR")) place.download_dir = dir;
  return place;
}

std::string numbered_file_name(const std::string& name, unsigned n) {
  if (n == 0) return name;
  const std::size_t dot = name.rfind('.');
  const std::string number = " (" + std::to_string(n) + ")";
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return name + number;
  return name.substr(0, dot) + number + name.substr(dot);
}

std::expected<std::string, AppError> save_to_downloads(const DownloadRequest& request, const DownloadsPlace& place) {
  if (!place.home) return std::unexpected(AppError("could not determine the home directory"));
  const fs::path folder = place.download_dir && !place.download_dir->empty() ? fs::path(*place.download_dir)
                                                                             : fs::path(*place.home) / "Downloads";
  std::error_code error;
  fs::create_directories(folder, error);  // an ordinary user folder: 0777 less the umask
  if (error) return std::unexpected(AppError(error.message()));

  const int source = ::open(request.source.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return std::unexpected(AppError(os_error(errno)));
  const FdCloser source_closer{source};

  const std::string name = core::safe_file_name(request.file_name, request.content_type);
  // The copy is made under a hidden temporary name and only then given its own, so the folder
  // never shows a partial file, not even after a crash.
  auto copy = platform::base::AtomicFile::create(folder, name, 0666, false);  // 0666 less the umask
  if (!copy) return std::unexpected(AppError(os_error(copy.error().value())));
  if (std::optional<int> failed = copy_stream(source, copy->fd())) return std::unexpected(AppError(os_error(*failed)));
  for (unsigned n = 0; n <= max_duplicate; ++n) {
    const fs::path target = folder / numbered_file_name(name, n);
    // Never overwrites, never follows a link placed under the name.
    const std::error_code placed = copy->place_new(target);
    if (placed == std::errc::file_exists) continue;
    if (placed) return std::unexpected(AppError(os_error(placed.value())));
    return target.string();
  }
  return std::unexpected(AppError("too many duplicate files in Downloads"));
}

std::expected<std::string, AppError> save_to_downloads(const DownloadRequest& request) {
  return save_to_downloads(request, downloads_place_from_environment());
}

}  // namespace ovla::app
