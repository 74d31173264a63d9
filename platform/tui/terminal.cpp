#include "platform/tui/terminal.hpp"

#include <cstdio>
#include <utility>

namespace platform::tui {

std::expected<Terminal, Error> Terminal::create(std::unique_ptr<Backend> backend) {
  auto size = backend->size();
  if (!size) return std::unexpected(size.error());
  return Terminal(std::move(backend), *size);
}

Terminal::Terminal(std::unique_ptr<Backend> backend, Size size)
    : backend_(std::move(backend)), area_{0, 0, size.width, size.height}, current_(Buffer::empty(area_)) {}

Terminal::~Terminal() {
  if (!backend_ || !cursor_hidden_) return;
  if (auto shown = show_cursor(); !shown) {
    std::fprintf(stderr, "Failed to show the cursor: %s\n", shown.error().text().c_str());
  }
}

std::expected<void, Error> Terminal::write_and_flush(std::string_view bytes) {
  if (auto written = backend_->write(bytes); !written) return written;
  return backend_->flush();
}

std::expected<void, Error> Terminal::hide_cursor() {
  if (auto done = write_and_flush(sequence::hide_cursor); !done) return done;
  cursor_hidden_ = true;
  return {};
}

std::expected<void, Error> Terminal::show_cursor() {
  if (auto done = write_and_flush(sequence::show_cursor); !done) return done;
  cursor_hidden_ = false;
  return {};
}

std::expected<void, Error> Terminal::clear() {
  writer_.forget_cursor();
  if (auto done = write_and_flush(sequence::clear_screen); !done) return done;
  previous_.reset();
  return {};
}

std::expected<CompletedFrame, Error> Terminal::draw(const std::function<void(Frame&)>& render) {
  auto size = backend_->size();
  if (!size) return std::unexpected(size.error());
  out_.clear();
  if (*size != area_.size()) {
    area_ = Rect{0, 0, size->width, size->height};
    current_.resize(area_);
    previous_.resize(area_);
    out_ += sequence::clear_screen;
  }
  // The buffer the last frame left behind has no cells before the second frame (the screen
  // before the first one counts as blank): a large terminal's grid is hundreds of pages, each
  // a fault when first written, and the first frame need not wait for a second grid.
  if (current_.area() != area_) current_.resize(area_);
  // Something else may have written between frames: place the cursor explicitly.
  writer_.forget_cursor();

  current_.reset();
  Frame frame(current_);
  render(frame);

  writer_.draw(current_.diff(previous_), area_, out_);
  bool hide = false;
  if (const auto& cursor = frame.cursor_position(); cursor && area_.contains(*cursor)) {
    writer_.move_to(*cursor, out_);
    if (cursor_hidden_) out_ += sequence::show_cursor;
  } else if (!cursor_hidden_) {
    out_ += sequence::hide_cursor;
    hide = true;
  }
  if (auto written = backend_->write(out_); !written) return std::unexpected(written.error());
  if (auto flushed = backend_->flush(); !flushed) return std::unexpected(flushed.error());
  if (hide) {
    cursor_hidden_ = true;
  } else if (frame.cursor_position() && area_.contains(*frame.cursor_position())) {
    cursor_hidden_ = false;
  }

  std::swap(current_, previous_);
  return CompletedFrame{previous_, area_};
}

}  // namespace platform::tui
