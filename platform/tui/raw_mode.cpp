/*
 * Switches a terminal to raw mode and puts the earlier mode back on request, at exit or on a fatal
 * signal. Enabling stores the earlier mode in globals and then sets a flag; callers that restore
 * compete for that flag, so one of them does the work. The exit and signal handlers both go
 * through raw_mode_disable.
 */
#include "platform/tui/raw_mode.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <termios.h>
#include <unistd.h>

namespace platform::tui {

namespace {

// Written only while raw mode is off, read by the one caller that switches it off.
termios saved_mode{};
int saved_fd = -1;
std::atomic<bool> enabled{false};
std::mutex enable_mutex;

void restore_at_exit() { raw_mode_disable(); }

constexpr int fatal_signals[] = {SIGINT, SIGQUIT, SIGILL, SIGABRT, SIGBUS, SIGFPE, SIGSEGV};
char farewell_bytes[256];
std::size_t farewell_size = 0;
int farewell_fd = -1;

void on_fatal_signal(int signal) {
  raw_mode_disable();
  // A write may take only part of the bytes; an error or a zero count gives up, so the signal is
  // still raised.
  for (std::size_t done = 0; done < farewell_size;) {
    const ssize_t n = ::write(farewell_fd, farewell_bytes + done, farewell_size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // The handler was installed with SA_RESETHAND: the default action is back in place.
  ::raise(signal);
}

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
  // Set last, once the saved mode and descriptor are filled in and the switch has succeeded:
  // raw_mode_disable reads both after it takes the flag.
  enabled.store(true);
  return {};
}

void raw_mode_disable() noexcept {
  if (!enabled.exchange(false)) return;
  // Code that was interrupted, or is in the middle of handling an error, finds errno as it left
  // it.
  const int saved_errno = errno;
  while (::tcsetattr(saved_fd, TCSANOW, &saved_mode) != 0 && errno == EINTR) {}
  errno = saved_errno;
}

bool raw_mode_enabled() noexcept { return enabled.load(); }

void restore_on_fatal_signals(int fd, std::string_view farewell) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // Copied to static storage because the caller's text may be gone when a signal arrives.
    farewell_size = std::min(farewell.size(), sizeof farewell_bytes);
    std::memcpy(farewell_bytes, farewell.data(), farewell_size);
    farewell_fd = fd;
    for (int signal : fatal_signals) {
      struct sigaction current {};
      if (::sigaction(signal, nullptr, &current) != 0) continue;
      // An ignored signal counts as having a handler, since SIG_IGN differs from SIG_DFL, and so
      // stays ignored.
      const bool has_handler =
          (current.sa_flags & SA_SIGINFO) ? current.sa_sigaction != nullptr : current.sa_handler != SIG_DFL;
      if (has_handler) continue;
      struct sigaction action {};
      action.sa_handler = on_fatal_signal;
      // SA_NODEFER leaves the signal unblocked inside its handler, so the raise there takes effect
      // at once.
      action.sa_flags = SA_RESETHAND | SA_NODEFER;
      sigemptyset(&action.sa_mask);
      ::sigaction(signal, &action, nullptr);
    }
  });
}

}  // namespace platform::tui
