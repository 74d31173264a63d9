#include "app/files/scratch_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/text/properties.hpp"
#include "platform/text/simple.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::app {
namespace {

namespace fs = std::filesystem;

// A directory (not a link to one) owned by this user that nobody else may enter.
std::optional<std::string> private_folder_problem(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::generic_category().message(errno);
  if (!S_ISDIR(info.st_mode)) return "not a folder";
  if (info.st_uid != ::geteuid()) return "owned by another user";
  if ((info.st_mode & 077) != 0) return "open to other users";
  return std::nullopt;
}

using platform::text::trim_white_space;

// The extension is the text after the last "." of a name that does not begin with its only ".".
bool has_txt_extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "txt";
}

// The file's bytes, at most kTranscriptMaxBytes + 1 of them (more tells the file is too large).
std::optional<std::string> read_text_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char chunk[16384];
  ssize_t n;
  while (bytes.size() <= kTranscriptMaxBytes && (n = ::read(fd, chunk, sizeof chunk)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::expected<void, AppError> scratch_prepare(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);  // a link at the path is removed, not followed
  const auto failure = [&](const std::string& reason) {
    return std::unexpected(AppError("creating " + path.string() + ": " + reason));
  };
  std::error_code error;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), error);
    if (error) return failure(error.message());
  }
  // The folder itself with mkdir: it fails when anything appeared at the path meanwhile.
  if (::mkdir(path.c_str(), 0700) != 0) return failure(std::generic_category().message(errno));
  if (const std::optional<std::string> problem = private_folder_problem(path)) return failure(*problem);
  return {};
}

std::expected<std::optional<std::string>, AppError> scratch_collect(const fs::path& path) {
  std::expected<std::optional<std::string>, AppError> transcript;
  if (!private_folder_problem(path)) {
    std::error_code error;
    std::size_t seen = 0;
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
      if (++seen > kScratchMaxEntries) {
        transcript = std::unexpected(
            AppError("the transcriber left more than " + std::to_string(kScratchMaxEntries) + " files"));
        break;
      }
      if (!has_txt_extension(it->path().filename().string())) continue;
      const std::optional<std::string> content = read_text_file(it->path());
      if (content && content->size() > kTranscriptMaxBytes) {
        transcript = std::unexpected(AppError("the transcript is larger than 1 MiB"));
        break;
      }
      if (!content || !platform::text::utf8_valid(*content)) continue;
      const std::string_view trimmed = trim_white_space(*content);
      if (trimmed.empty()) continue;
      transcript = std::string(trimmed);
      break;
    }
  }
  std::error_code ignored;
  fs::remove_all(path, ignored);
  return transcript;
}

bool scratch_remove_ours(const fs::path& path) {
  if (private_folder_problem(path)) return false;
  std::error_code error;
  fs::remove_all(path, error);  // links inside it are removed, not followed
  return !error;
}

}  // namespace ovla::app
