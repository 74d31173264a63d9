#pragma once
// The terminal's interface state (raw mode, alternate screen, bracketed paste, focus and mouse
// reports), its restore on every way out, and the crash handler that restores it on a crash.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

#include "main/loop/frame_draw.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/tui/error.hpp"
#include "platform/tui/terminal.hpp"

namespace ovla::startup {

namespace sequence {
inline constexpr std::string_view alternate_screen_on = "\x1b[?1049h";
inline constexpr std::string_view alternate_screen_off = "\x1b[?1049l";
inline constexpr std::string_view bracketed_paste_on = "\x1b[?2004h";
inline constexpr std::string_view bracketed_paste_off = "\x1b[?2004l";
inline constexpr std::string_view focus_on = "\x1b[?1004h";
inline constexpr std::string_view focus_off = "\x1b[?1004l";
inline constexpr std::string_view mouse_on = "\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h";
inline constexpr std::string_view mouse_off = "\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l";
inline constexpr std::string_view clear_screen = "\x1b[2J";
inline constexpr std::string_view show_cursor = "\x1b[?25h";
inline constexpr std::string_view save_title = "\x1b[22;0t";
inline constexpr std::string_view restore_title = "\x1b[23;0t";
inline constexpr std::string_view empty_title = "\x1b]0;\x07";
}  // namespace sequence

// Set by the crash handler on a crash that was not contained; read by the run when it ends.
inline std::atomic<bool> panicked{false};

// Installs the crash handler (once per process), enters raw mode, switches to the alternate screen
// with bracketed paste and focus reports, creates the toolkit terminal, sets mouse reports as
// `mouse_enabled` says and clears the screen. On failure the terminal is restored first.
std::expected<loop::TerminalSession, platform::tui::Error> terminal_setup(bool mouse_enabled, int fd = STDOUT_FILENO);

// Puts the terminal back: pops a pushed title (the event loop's title_pushed flag), leaves raw mode, turns paste, focus and mouse
// reports off, leaves the alternate screen and shows the cursor. Never fails; may run repeatedly
// and from any thread.
void terminal_restore() noexcept;

// The crash handler: a crash with `message` at `location` ("file:line:column"). Contained crashes
// (see CrashContained) are only logged; others are logged with a backtrace, set `panicked`, restore
// the terminal, run the previous handler's report and wake the event loop.
void crash_handler(std::string_view message, std::string_view location);

// Installs the crash handler once per process: uncaught exceptions (std::terminate), exceptions
// escaping tasks, and fatal signals (which restore the terminal before the default action).
void crash_handler_install(int fd = STDOUT_FILENO);

// The event loop's process-wide wake-up, which the crash handler notifies; null to unregister.
void wake_up_install(platform::runtime::Notify* notify);

// While it lives, a crash on this thread is contained: the job's runner reports it as a failed job.
class CrashContained {
 public:
  CrashContained();
  ~CrashContained();
  CrashContained(const CrashContained&) = delete;
  CrashContained& operator=(const CrashContained&) = delete;

 private:
  bool previous_;
};

// Runs before a fatal crash ends the process (start-up uses it to write out the log).
void crash_before_exit_install(std::function<void()> hook);

}  // namespace ovla::startup
