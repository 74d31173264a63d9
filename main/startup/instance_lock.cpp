#include "main/startup/instance_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "main/startup/dirs.hpp"
#include "platform/base/os_error.hpp"

namespace ovla::startup {
namespace fs = std::filesystem;

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<InstanceLock, ErrorChain> instance_lock_take(const fs::path& data_dir) {
  const fs::path path = data_dir / instance_lock_file;
  const auto failed = [&](std::string_view step) {
    return std::unexpected(ErrorChain(fmt::format("{} {}", step, path.string()),
                                      platform::base::os_error_text_numbered({errno, std::system_category()})));
  };
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failed("opening");
  InstanceLock lock(fd);
  // A record lock rather than flock(): the system knows, and tells, which process holds it, and
  // it goes with the process (never to the programs ovla starts).
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &whole) == 0) return lock;
    if (errno != EACCES && errno != EAGAIN) return failed("locking");
    struct flock holder {};
    holder.l_type = F_WRLCK;
    holder.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &holder) != 0) return failed("locking");
    if (holder.l_type != F_UNLCK)
      return std::unexpected(
          ErrorChain(fmt::format("ovla is already running with this data directory (process {})", holder.l_pid)));
    // The holder ended in between: try again.
  }
  return std::unexpected(ErrorChain(fmt::format("locking {}", path.string()), "the lock keeps changing hands"));
}

}  // namespace ovla::startup
