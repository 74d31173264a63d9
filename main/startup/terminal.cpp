/*
 * Switches the terminal into the interface's state and puts it back after a normal end, a failed
 * set-up or a crash. terminal_setup installs the crash handling and records the descriptor before
 * it changes anything, so terminal_restore can undo a set-up that stops halfway. Uncaught
 * exceptions and task crashes meet in crash_handler, which only logs when the thread's `contained`
 * flag is set, and otherwise restores the terminal, reports and wakes the loop. Fatal signals take
 * a separate path, with bytes prepared at installation.
 */
#include "main/startup/terminal.hpp"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>
#include <sstream>

#include <boost/stacktrace.hpp>

#include "platform/log/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/tui/backend.hpp"
#include "platform/tui/raw_mode.hpp"

namespace ovla::startup {
namespace tui = platform::tui;

namespace {

std::atomic<int> terminal_fd{STDOUT_FILENO};
std::atomic<platform::runtime::Notify*> wake_up{nullptr};
// Per thread, so a job contained on one thread doesn't hide a crash on another.
thread_local bool contained = false;

std::mutex& before_exit_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void()>& before_exit() {
  static std::function<void()> hook;
  return hook;
}

std::terminate_handler previous_terminate = nullptr;

// Writes the whole text; false on the first failure.
bool write_fd(int fd, std::string_view bytes) noexcept {
  // A write may take only part of the text: that part is dropped and the rest tried again. An
  // interrupted write is repeated as it was, and a count of 0 ends the loop rather than spinning.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string backtrace_text() {
  std::ostringstream out;
  out << boost::stacktrace::stacktrace();
  return out.str();
}

// The default report of a crash, as the process would print it without a handler of ours.
void default_report(std::string_view message, std::string_view location) {
  std::string text = "ovla panicked at ";
  text += location;
  text += ":\n";
  text += message;
  text += '\n';
  write_fd(STDERR_FILENO, text);
}

std::string current_exception_message() {
  try {
    // A bare rethrow needs an exception in flight; with none it would call std::terminate, so
    // on_terminate checks current_exception first.
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (const char* text) {
    return text;
  } catch (const std::string& text) {
    return text;
  } catch (...) {
    return "(not a string)";
  }
}

constexpr std::string_view unknown_location = "<unknown>:0:0";

[[noreturn]] void on_terminate() {
  const std::string message = std::current_exception() ? current_exception_message() : "std::terminate called";
  // Left set, the flag would make crash_handler return after logging, without restoring the
  // terminal before the abort.
  contained = false;  // an uncaught exception is never contained
  crash_handler(message, unknown_location);
  {
    // The hook runs with the mutex held, so it must not call crash_before_exit_install, which
    // locks the same mutex.
    std::lock_guard lock(before_exit_mutex());
    if (before_exit()) before_exit()();
  }
  if (previous_terminate) previous_terminate();
  std::abort();
}

}  // namespace

void terminal_restore() noexcept {
  const int fd = terminal_fd.load();
  // The exchange lets a single caller pop a pushed title, however often or from however many
  // threads this runs.
  if (loop::title_pushed().exchange(false)) {
    if (write_fd(fd, sequence::empty_title)) write_fd(fd, sequence::restore_title);
  }
  tui::raw_mode_disable();
  std::string off;
  off += sequence::bracketed_paste_off;
  off += sequence::focus_off;
  off += sequence::mouse_off;
  off += sequence::alternate_screen_off;
  off += sequence::show_cursor;
  write_fd(fd, off);
}

std::expected<loop::TerminalSession, tui::Error> terminal_setup(bool mouse_enabled, int fd) {
  crash_handler_install(fd);
  terminal_fd.store(fd);
  if (auto raw = tui::raw_mode_enable(fd); !raw) {
    terminal_restore();
    return std::unexpected(raw.error());
  }
  {
    std::string on;
    on += sequence::alternate_screen_on;
    on += sequence::bracketed_paste_on;
    on += sequence::focus_on;
    std::lock_guard lock(tui::terminal_output_mutex());
    if (!write_fd(fd, on)) {
      // Saved first, because the writes in terminal_restore can change errno.
      const int err = errno;
      terminal_restore();
      return std::unexpected(tui::Error{tui::ErrorKind::Write, err});
    }
  }
  auto terminal = tui::Terminal::create(std::make_unique<tui::FdBackend>(fd));
  if (!terminal) {
    terminal_restore();
    return std::unexpected(terminal.error());
  }
  loop::TerminalSession session;
  session.terminal.emplace(std::move(*terminal));
  session.restore = [] { terminal_restore(); };
  if (auto mouse = loop::terminal_mouse_set(session, mouse_enabled); !mouse) {
    // The error is copied out and the session destroyed first, so terminal_restore runs after
    // whatever that destruction does.
    auto error = mouse.error();
    { loop::TerminalSession dropped(std::move(session)); }
    terminal_restore();
    return std::unexpected(error);
  }
  if (auto cleared = session.terminal->clear(); !cleared) {
    auto error = cleared.error();
    { loop::TerminalSession dropped(std::move(session)); }
    terminal_restore();
    return std::unexpected(error);
  }
  return session;
}

void crash_handler(std::string_view message, std::string_view location) {
  const std::string shown_message = message.empty() ? std::string("(not a string)") : std::string(message);
  if (contained) {
    OVLA_WARN("ovla::crash", "contained a panic", {"location", location}, {"message", shown_message});
    return;
  }
  const std::string backtrace = backtrace_text();
  OVLA_ERROR("ovla::crash", "ovla panicked; stopping", {"location", location}, {"message", shown_message},
             {"backtrace", backtrace});
  // Set before the notify, so the woken loop can see it. The restore comes before the report,
  // which would otherwise land on the alternate screen and vanish with it.
  panicked.store(true);
  terminal_restore();
  default_report(shown_message, location);
  if (platform::runtime::Notify* notify = wake_up.load()) notify->notify_one();
}

void crash_handler_install(int fd) {
  static std::once_flag once;
  std::call_once(once, [fd] {
    previous_terminate = std::set_terminate(&on_terminate);
    platform::runtime::set_task_panic_hook([](std::string_view message) { crash_handler(message, unknown_location); });
    // A contained job's crash is only logged: its runner reports the failed job.
    platform::runtime::set_contained_panic_hook([](std::string_view message) {
      CrashContained scope;
      crash_handler(message, unknown_location);
    });
    // Joined now, because a signal handler must not allocate memory.
    std::string farewell;
    farewell += sequence::bracketed_paste_off;
    farewell += sequence::focus_off;
    farewell += sequence::mouse_off;
    farewell += sequence::alternate_screen_off;
    farewell += sequence::show_cursor;
    tui::restore_on_fatal_signals(fd, farewell);
  });
}

void wake_up_install(platform::runtime::Notify* notify) { wake_up.store(notify); }

// Keeps the old value, so leaving a nested scope doesn't end the containment of the outer one.
CrashContained::CrashContained() : previous_(contained) { contained = true; }
CrashContained::~CrashContained() { contained = previous_; }

void crash_before_exit_install(std::function<void()> hook) {
  std::lock_guard lock(before_exit_mutex());
  before_exit() = std::move(hook);
}

}  // namespace ovla::startup
