/*
 * Asks realpath about ever shorter prefixes until one exists, then appends the names cut off on
 * the way.
 */
#include "platform/base/path.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <string>

namespace platform::base {

namespace fs = std::filesystem;

std::expected<fs::path, std::error_code> path_resolve(const fs::path& path) {
  fs::path absolute = path;
  if (!absolute.is_absolute()) {
    std::error_code error;
    const fs::path cwd = fs::current_path(error);
    if (error) return std::unexpected(error);
    absolute = cwd / path;
  }
  // With a trailing slash, filename() would be empty and the walk would stop at its first step.
  std::string text = absolute.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  fs::path current = text;
  std::deque<fs::path> taken;  // the names below the deepest existing ancestor, in order
  while (true) {
    char resolved[PATH_MAX];
    if (::realpath(current.c_str(), resolved)) {
      fs::path result = resolved;
      for (const auto& name : taken) result /= name;
      return result;
    }
    const int err = errno;
    // Only a missing name sends the walk upwards; a denied directory or a link loop is returned as
    // the error.
    if (err != ENOENT) return std::unexpected(std::error_code(err, std::system_category()));
    const fs::path name = current.filename();
    if (current == current.root_path() || name.empty() || name == ".." || name == ".") return absolute;
    // Added in front, because the walk meets the last name first.
    taken.push_front(name);
    current = current.parent_path();
  }
}

}  // namespace platform::base
