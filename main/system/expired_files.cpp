#include "main/system/expired_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/log/log.hpp"

namespace ovla::system {

namespace fs = std::filesystem;

namespace {

// Whether `inner` is `outer` or lies below it (both resolved).
bool within(const fs::path& inner, const fs::path& outer) {
  auto a = inner.begin();
  for (auto b = outer.begin(); b != outer.end(); ++a, ++b) {
    if (a == inner.end() || *a != *b) return false;
  }
  return true;
}

}  // namespace

std::size_t expired_files_remove(const std::vector<std::string>& paths, const std::string& folder) {
  std::error_code error;
  const fs::path root = fs::canonical(folder, error);
  if (error) return 0;  // no attachments folder: nothing of it to remove
  std::size_t removed = 0;
  for (const std::string& text : paths) {
    const fs::path path(text);
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") continue;
    // The folder it is in, with every link and ".." resolved; the file itself is taken as it is.
    const fs::path parent = fs::canonical(path.parent_path().empty() ? fs::path(".") : path.parent_path(), error);
    if (error || !within(parent, root)) {
      if (!error) OVLA_WARN("ovla::app::system", "an expired message's file lies outside the attachments folder; kept");
      continue;
    }
    const int directory = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (directory < 0) continue;
    struct stat info {};
    if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
        ::unlinkat(directory, name.c_str(), 0) == 0) {
      ++removed;
    }
    ::close(directory);
  }
  return removed;
}

}  // namespace ovla::system
