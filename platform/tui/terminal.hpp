#pragma once
// The terminal as the program draws on it: two buffers, the writer and the cursor.

#include "platform/tui/backend.hpp"
#include "platform/tui/buffer.hpp"
#include "platform/tui/error.hpp"
#include "platform/tui/frame.hpp"
#include "platform/tui/writer.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace platform::tui {

// What a draw put on the screen.
struct CompletedFrame {
  const Buffer& buffer;
  Rect area;
};

class Terminal {
 public:
  // Takes the backend and learns the screen's size.
  static std::expected<Terminal, Error> create(std::unique_ptr<Backend> backend);

  Terminal(Terminal&&) = default;
  Terminal& operator=(Terminal&&) = delete;
  // Shows the cursor again when this terminal hid it; a failure is reported on standard error
  // as "Failed to show the cursor: " and the error.
  ~Terminal();

  // One frame: asks the backend for the screen size and, when it changed, resizes both buffers
  // and erases the screen; hands `render` a frame over the whole screen; writes only the cells
  // that changed since the last frame; shows the cursor where `render` placed it or hides it;
  // flushes. Returns the drawn buffer (valid until the next draw) or the first error.
  std::expected<CompletedFrame, Error> draw(const std::function<void(Frame&)>& render);

  // Erases the screen and forgets what was on it, so that the next draw writes every cell that
  // isn't blank.
  std::expected<void, Error> clear();

  // Writes `bytes` and flushes (for sequences of the program's own, such as the synchronized
  // update around a frame).
  std::expected<void, Error> write_and_flush(std::string_view bytes);

  // A frame written between these is shown by the terminal at once, whole.
  std::expected<void, Error> begin_synchronized_update() {
    return write_and_flush(sequence::begin_synchronized_update);
  }
  std::expected<void, Error> end_synchronized_update() { return write_and_flush(sequence::end_synchronized_update); }

  std::expected<void, Error> hide_cursor();
  std::expected<void, Error> show_cursor();

  Backend& backend() { return *backend_; }
  const Rect& area() const { return area_; }

 private:
  explicit Terminal(std::unique_ptr<Backend> backend, Size size);

  std::unique_ptr<Backend> backend_;
  Rect area_;
  Buffer current_;
  Buffer previous_;
  AnsiWriter writer_;
  std::string out_;
  // Whether this terminal hid the cursor (terminals start with it shown).
  bool cursor_hidden_ = false;
};

}  // namespace platform::tui
