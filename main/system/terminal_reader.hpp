#pragma once
// Reading the terminal directly, while the terminal toolkit's own reader is stopped: the clipboard
// paste, the late-reply drain and the image probe each take standard input for a while through a
// TerminalInputReader. Reads wait with a deadline and end early when the reader's cancel event is
// fired from elsewhere (the event loop fires it when it stops).

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace ovla::system {

namespace detail {
struct CancelEvent;
}

// A copyable handle on a reader's cancel event. Firing it wakes the reader's wait (now or at its
// next read), which then ends with "cancelled". Safe to fire from any thread.
class CancelHandle {
 public:
  CancelHandle() = default;
  explicit CancelHandle(std::shared_ptr<detail::CancelEvent> event) : event_(std::move(event)) {}
  void fire() const;
  explicit operator bool() const { return event_ != nullptr; }

 private:
  std::shared_ptr<detail::CancelEvent> event_;
};

class TerminalInputReader {
 public:
  TerminalInputReader(TerminalInputReader&&) noexcept = default;
  TerminalInputReader& operator=(TerminalInputReader&&) noexcept = default;
  ~TerminalInputReader() = default;

  // Reads `fd` (standard input by default), which must be a terminal: otherwise the error
  // "standard input isn't a terminal"; other errors are the system's text.
  static std::expected<TerminalInputReader, std::string> open(int fd = 0);

  CancelHandle cancel_handle() const { return CancelHandle(cancel_); }

  // What is pending (at most 65,536 bytes), waiting until something is readable; nothing once
  // `deadline` passed without input; the error "cancelled" when the cancel event fired; any other
  // error as the system's text. Blocking.
  std::expected<std::optional<std::string>, std::string> read(std::chrono::steady_clock::time_point deadline);

 private:
  TerminalInputReader(int fd, std::shared_ptr<detail::CancelEvent> cancel) : fd_(fd), cancel_(std::move(cancel)) {}
  int fd_ = 0;
  std::shared_ptr<detail::CancelEvent> cancel_;
};

// The standard-input reader of the paste, the drain and the probe.
std::expected<TerminalInputReader, std::string> terminal_input_reader_open();

}  // namespace ovla::system
