#include "platform/tui/raw_mode.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <termios.h>

namespace platform::tui {

namespace {

// Written only while raw mode is off, read by the one caller that switches it off.
termios saved_mode{};
int saved_fd = -1;
std::atomic<bool> enabled{false};
std::mutex enable_mutex;

void restore_at_exit() { raw_mode_disable(); }

}  // namespace

std::expected<void, Error> raw_mode_enable(int fd) {
    std::lock_guard lock(enable_mutex);
    if (enabled.load()) return {};
    termios mode{};
    if (::tcgetattr(fd, &mode) != 0) return std::unexpected(Error{ErrorKind::Mode, errno});
    termios raw = mode;
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    saved_mode = mode;
    saved_fd = fd;
    static std::once_flag exit_handler;
    std::call_once(exit_handler, [] { std::atexit(restore_at_exit); });
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) return std::unexpected(Error{ErrorKind::Mode, errno});
    enabled.store(true);
    return {};
}

void raw_mode_disable() noexcept {
    if (!enabled.exchange(false)) return;
    const int saved_errno = errno;
    while (::tcsetattr(saved_fd, TCSANOW, &saved_mode) != 0 && errno == EINTR) {
    }
    errno = saved_errno;
}

bool raw_mode_enabled() noexcept { return enabled.load(); }

}  // namespace platform::tui
