#include "platform/tui/backend.hpp"

#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace platform::tui {

std::mutex& terminal_output_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::expected<void, Error> FdBackend::write(std::string_view bytes) {
  pending_.append(bytes);
  return {};
}

std::expected<void, Error> FdBackend::flush() {
  std::lock_guard lock(terminal_output_mutex());
  std::size_t done = 0;
  while (done < pending_.size()) {
    const ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Someone made the descriptor non-blocking: wait until it takes more.
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    const int error = errno;
    pending_.clear();  // the screen is out of step now; the next full repaint mends it
    return std::unexpected(Error{ErrorKind::Write, error});
  }
  pending_.clear();
  return {};
}

std::expected<Size, Error> FdBackend::size() {
  winsize ws{};
  if (::ioctl(fd_, TIOCGWINSZ, &ws) != 0) return std::unexpected(Error{ErrorKind::Size, errno});
  return Size{ws.ws_col, ws.ws_row};
}

}  // namespace platform::tui
