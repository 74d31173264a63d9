#pragma once
// What a render step draws into: the buffer of the frame, its area, and the cursor.

#include "platform/tui/buffer.hpp"
#include "platform/tui/geometry.hpp"

#include <optional>

namespace platform::tui {

class Frame {
 public:
  explicit Frame(Buffer& buffer) : buffer_(buffer) {}

  Buffer& buffer() { return buffer_; }
  const Rect& area() const { return buffer_.area(); }

  // Shows the terminal cursor at `p` after the frame is written; without a call the cursor
  // stays hidden.
  void set_cursor_position(Position p) { cursor_ = p; }
  const std::optional<Position>& cursor_position() const { return cursor_; }

  template <typename Widget>
  void render(const Widget& widget, const Rect& area) {
    widget.render(area, buffer_);
  }

 private:
  Buffer& buffer_;
  std::optional<Position> cursor_;
};

}  // namespace platform::tui
