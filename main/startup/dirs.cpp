/*
 * Works out from the environment where the configuration file and the data directory lie, checks a
 * data directory for demo markers, and creates it with private permissions. Resolving locations
 * only computes paths and changes nothing on disk. Preparing runs two steps on each directory:
 * creating what is missing, then checking the owner and correcting the mode, because creation
 * leaves directories that already exist as they were. System errors come back as values, and no
 * state is kept between calls.
 */
#include "main/startup/dirs.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/os_error.hpp"

namespace ovla::startup {
namespace fs = std::filesystem;

std::optional<fs::path> home_dir(const EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to name, and 16384 bytes are used then. The strings of
  // `entry` live in this buffer, so it must last until the path is copied out.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry; `found` is null then, so both are
  // tested.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] != '\0')
    return fs::path(found->pw_dir);
  return std::nullopt;
}

namespace {
// A relative value counts as unset: XDG_DATA_HOME=data with home /home/u gives
// /home/u/.local/share.
fs::path xdg_base(const EnvLookup& env, std::string_view variable, const fs::path& home, std::string_view fallback) {
  if (auto value = env(variable); value && !value->empty() && value->front() == '/') return fs::path(*value);
  return home / fallback;
}
}  // namespace

std::optional<ResolvedDirs> data_dirs_resolve(const std::optional<fs::path>& config_override,
                                              const std::optional<fs::path>& data_override, const EnvLookup& env) {
  const std::optional<fs::path> home = home_dir(env);
  if (!home) return std::nullopt;
  ResolvedDirs dirs;
  // An override is the complete path, with nothing appended. With home /home/u and neither
  // override nor XDG variables, the results are /home/u/.config/ovla/config.toml and
  // /home/u/.local/share/ovla.
  dirs.config_file =
      config_override ? *config_override : xdg_base(env, "XDG_CONFIG_HOME", *home, ".config") / "ovla" / "config.toml";
  dirs.data_dir = data_override ? *data_override : xdg_base(env, "XDG_DATA_HOME", *home, ".local/share") / "ovla";
  return dirs;
}

namespace {
// The nearest directory among `path` and its ancestors that holds ".ovla-demo" (a link counts).
std::optional<fs::path> demo_marker_holder(const fs::path& path) {
  fs::path current = path;
  while (true) {
    struct stat st {};
    if (::lstat((current / ".ovla-demo").c_str(), &st) == 0) return current;
    // The root is looked at before the loop stops: /a/b tries /a/b, /a and then /. The other two
    // conditions end the walk for paths that have no further parent.
    if (current == current.root_path() || !current.has_parent_path() || current.parent_path() == current) break;
    current = current.parent_path();
  }
  return std::nullopt;
}
}  // namespace

std::expected<void, ErrorChain> real_data_dir_guard(const fs::path& data_dir) {
  const std::string shown = data_dir.string();
  fs::path absolute = data_dir;
  if (!absolute.is_absolute()) {
    std::error_code error;
    const fs::path cwd = fs::current_path(error);
    if (error)
      return std::unexpected(
          ErrorChain(fmt::format("checking {}", shown), platform::base::os_error_text_numbered(error)));
    absolute = cwd / data_dir;
  }
  const auto resolved = path_resolve(data_dir);
  if (!resolved)
    return std::unexpected(
        ErrorChain(fmt::format("checking {}", shown), platform::base::os_error_text_numbered(resolved.error())));
  // Both forms are needed: a link inside a demo directory may point out of it, and a link
  // elsewhere may point into one.
  for (const fs::path& candidate : {absolute, *resolved}) {
    if (auto holder = demo_marker_holder(candidate))
      return std::unexpected(ErrorChain(fmt::format(
          "{} is inside a demo directory ({} has {}): run `ovla demo` for the demo, or keep your data elsewhere", shown,
          holder->string(), ".ovla-demo")));
  }
  return {};
}

std::error_code create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  // stat follows links, so a link to a directory is accepted as one.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::make_error_code(std::errc::not_a_directory);
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto error = create_private_dirs(dir.parent_path())) return error;
  }
  // EEXIST is no failure: another process may have made the directory since the stat, or a
  // trailing slash ("a/b/") made the recursion create it as its own parent.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::error_code(errno, std::system_category());
  return {};
}

std::expected<void, std::string> private_dir_secure(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(platform::base::os_error_text_numbered(std::error_code(errno, std::system_category())));
  struct stat st {};
  // Starts as success; a branch only stores its error, so the one close below serves every
  // outcome. The mask 07777 takes in the setuid, setgid and sticky bits, so 02700 is also reset to
  // 0700.
  std::expected<void, std::string> result;
  if (::fstat(fd, &st) != 0) {
    result = std::unexpected(platform::base::os_error_text_numbered(std::error_code(errno, std::system_category())));
  } else if (st.st_uid != ::geteuid()) {
    result =
        std::unexpected(fmt::format("{} belongs to another user (uid {}); ovla keeps your data only in your own "
                                    "directories",
                                    dir.string(), st.st_uid));
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    result = std::unexpected(platform::base::os_error_text_numbered(std::error_code(errno, std::system_category())));
  }
  ::close(fd);
  return result;
}

std::expected<void, ErrorChain> data_dir_prepare(const fs::path& data_dir) {
  const std::string context = fmt::format("creating data directory {}", data_dir.string());
  // The data directory comes first, so it is already private when its subdirectories are made. The
  // first failure ends the loop.
  for (const fs::path& dir : {data_dir, data_dir / "logs", data_dir / "attachments"}) {
    if (auto error = create_private_dirs(dir))
      return std::unexpected(ErrorChain(context, platform::base::os_error_text_numbered(error)));
    if (auto secured = private_dir_secure(dir); !secured) return std::unexpected(ErrorChain(context, secured.error()));
  }
  return {};
}

}  // namespace ovla::startup
