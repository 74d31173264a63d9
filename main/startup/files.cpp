/*
 * Reads, creates and replaces whole files through POSIX descriptors, and collects the theme files
 * of a directory on top of the same reader. Errors are returned as error codes, except that a
 * single unreadable theme becomes an entry carrying its error text. New content is written either
 * straight into a file that must not exist yet or through a temporary file that takes the old
 * one's place.
 */
#include "main/startup/files.hpp"

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "main/startup/dirs.hpp"
#include "platform/base/atomic_file.hpp"
#include "platform/base/os_error.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::startup {
namespace fs = std::filesystem;

namespace {
std::error_code last_error() { return {errno, std::system_category()}; }

// write may take only part of the text: if 4 of 10 bytes go out, the next round offers the other
// 6. An interrupted call is repeated, and a result of 0 becomes an error so the loop can't spin.
std::error_code write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}
}  // namespace

std::expected<std::string, std::error_code> read_text_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      const auto error = last_error();
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::error_code create_new_file(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  std::error_code error = write_all(fd, text);
  // close can report a write error that came late, but an earlier error from write_all takes
  // precedence.
  if (::close(fd) != 0 && !error) error = last_error();
  return error;
}

std::error_code replace_file(const fs::path& given, std::string_view text) {
  fs::path path = given;
  struct stat st {};
  if (::lstat(given.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    // canonical follows the whole chain of links and fails when the target is missing, so a
    // dangling link gives an error and stays as it is.
    fs::path target = fs::canonical(given, ec);
    if (ec) return ec;
    path = target;
  }
  // A bare name such as "config.toml" has no parent, so its temporary file goes into the current
  // directory.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  auto file = platform::base::AtomicFile::create(dir, path.filename().string(), 0600, true);
  if (!file) return file.error();
  if (auto error = file->write(text)) return error;
  return file->replace(path);
}

bool is_theme_file_name(std::string_view name) {
  const auto dot = name.rfind('.');
  // "a.json" passes; ".json" has its dot at 0 and fails, as do "a.JSON" and "a.json.bak".
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "json";
}

std::expected<std::vector<ThemeFile>, std::error_code> theme_files_read(const fs::path& dir) {
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return std::unexpected(last_error());
  std::vector<ThemeFile> files;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) break;
    const std::string raw = entry->d_name;
    if (!is_theme_file_name(raw)) continue;
    // The lossy name is for the entry only; the file is opened by its raw bytes, since a converted
    // name might match nothing on disk.
    ThemeFile file{platform::text::utf8_lossy(raw), std::string()};
    auto text = read_text_file(dir / raw);
    if (text && platform::text::utf8_valid(*text))
      file.content = std::move(*text);
    else
      file.content =
          std::unexpected("couldn't read it: " + (text ? std::string("stream did not contain valid UTF-8")
                                                       : platform::base::os_error_text_numbered(text.error())));
    files.push_back(std::move(file));
  }
  ::closedir(listing);
  return files;
}

}  // namespace ovla::startup
