#pragma once
// Raw mode of the terminal, with a restore that always runs.
//
// raw_mode_enable remembers the terminal's mode process-wide, so that raw_mode_disable can put it
// back from anywhere: the owner's destructor, the program's crash handler on another thread,
// a signal handler, or the exit handler that raw_mode_enable registers, which runs on every
// normal exit (also std::exit from deep inside the program).

#include "platform/tui/error.hpp"

#include <expected>
#include <string_view>

namespace platform::tui {

// Switches the terminal on `fd` to raw mode: no echo, no line editing, no signals or flow control
// from keys, no output processing, reads return each byte as it comes. Remembers the mode found.
// Enabling again while raw mode is on does nothing.
std::expected<void, Error> raw_mode_enable(int fd);

// Puts back the mode raw_mode_enable found. Does nothing when raw mode is off; safe to call more
// than once and from several threads (only one call restores); async-signal-safe. Never fails
// visibly: there is nobody left to tell.
void raw_mode_disable() noexcept;

bool raw_mode_enabled() noexcept;

// Makes the restore run on a fatal signal too (SIGINT, SIGQUIT, SIGILL, SIGABRT, SIGBUS, SIGFPE,
// SIGSEGV): the handler puts the terminal mode back, writes `farewell` (such as the sequences
// that leave the alternate screen and show the cursor; at most 256 bytes are kept) to `fd`, and
// then lets the signal take its default course, so the process still ends as it would have.
// Call once, after the program's other handlers for these signals are in place; a signal that
// already has a handler of its own is left to it.
void restore_on_fatal_signals(int fd, std::string_view farewell);

// Raw mode for a scope.
class RawMode {
 public:
  static std::expected<RawMode, Error> enable(int fd) {
    if (auto done = raw_mode_enable(fd); !done) return std::unexpected(done.error());
    return RawMode();
  }
  RawMode(RawMode&& other) noexcept : active_(other.active_) { other.active_ = false; }
  RawMode& operator=(RawMode&&) = delete;
  ~RawMode() {
    if (active_) raw_mode_disable();
  }

 private:
  RawMode() = default;
  bool active_ = true;
};

}  // namespace platform::tui
