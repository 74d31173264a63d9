/*
 * Reads a terminal descriptor straight from the kernel, with a deadline and a way to end the wait
 * from another thread. The reader and its CancelHandle copies share one eventfd through a
 * shared_ptr, so it stays open until the last holder is gone. A read first drains what is pending,
 * and only then polls the terminal and the eventfd together.
 */
#include "main/system/terminal_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ovla::system {

namespace detail {

// An eventfd that stays readable once fired.
struct CancelEvent {
  int fd = -1;
  CancelEvent() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~CancelEvent() {
    if (fd >= 0) ::close(fd);
  }
  CancelEvent(const CancelEvent&) = delete;
  CancelEvent& operator=(const CancelEvent&) = delete;
};

}  // namespace detail

namespace {

constexpr std::size_t chunk_limit = 65'536;

std::string os_error(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

}  // namespace

void CancelHandle::fire() const {
  // A default-constructed handle holds no event, so firing it does nothing.
  if (!event_ || event_->fd < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(event_->fd, &one, sizeof one);
}

std::expected<TerminalInputReader, std::string> TerminalInputReader::open(int fd) {
  if (::isatty(fd) != 1) return std::unexpected("standard input isn't a terminal");
  auto cancel = std::make_shared<detail::CancelEvent>();
  if (cancel->fd < 0) return std::unexpected(os_error(errno));
  return TerminalInputReader(fd, std::move(cancel));
}

std::expected<std::optional<std::string>, std::string> TerminalInputReader::read(
    std::chrono::steady_clock::time_point deadline) {
  std::string collected;
  for (;;) {
    // What the kernel holds now, without blocking.
    while (collected.size() < chunk_limit) {
      int pending = 0;
      if (::ioctl(fd_, FIONREAD, &pending) != 0) return std::unexpected(os_error(errno));
      if (pending <= 0) break;
      const std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(pending), chunk_limit - collected.size());
      const std::size_t at = collected.size();
      collected.resize(at + want);
      const ssize_t got = ::read(fd_, collected.data() + at, want);
      if (got < 0) {
        collected.resize(at);
        // Back to FIONREAD, since the pending count may have changed; the resize above has already
        // dropped the unfilled tail.
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(os_error(errno));
      }
      collected.resize(at + static_cast<std::size_t>(got));
      if (got == 0) break;
    }
    // Pending input is returned even when the deadline has passed or the event has fired; both are
    // looked at only with nothing collected.
    if (!collected.empty()) return std::optional<std::string>(std::move(collected));
    // Nothing pending: wait for input, the cancel event or the deadline.
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<std::string>();
    // Rounded up: 0.4 ms left becomes 1, where 0 would make poll return at once and the loop spin
    // until the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd fds[2] = {{fd_, POLLIN, 0}, {cancel_->fd, POLLIN, 0}};
    // The cap keeps the count within poll's int; a later deadline just takes more rounds.
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    // Tested before the terminal's flags, so cancelling wins when both are ready.
    if (fds[1].revents & POLLIN) return std::unexpected("cancelled");
    if (fds[0].revents & (POLLERR | POLLNVAL)) return std::unexpected(os_error(EIO));
    // Bytes may still be queued after a hangup; they are drained by the next round, and only an
    // empty queue is an error.
    if (fds[0].revents & POLLHUP) {
      int pending = 0;
      if (::ioctl(fd_, FIONREAD, &pending) != 0 || pending <= 0) return std::unexpected(os_error(EIO));
    }
  }
}

std::expected<TerminalInputReader, std::string> terminal_input_reader_open() { return TerminalInputReader::open(0); }

}  // namespace ovla::system
