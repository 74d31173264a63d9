#pragma once
// The content of one message as styled lines, shared by both message layouts: the quote line, the
// body with its mentions, the deleted notice, image room, file and voice-note lines, transcripts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/state/app_state.hpp"
#include "app/views/view_context.hpp"
#include "app/views/wrapped_bodies.hpp"
#include "platform/tui/line.hpp"

namespace ovla::app::views {

// The room kept for one inline image.
struct ImageSlot {
  std::optional<std::string> path;  // none while downloading
  std::size_t first_line = 0;
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  bool operator==(const ImageSlot&) const = default;
};

struct MessageContent {
  std::vector<platform::tui::Line> lines;
  std::vector<ImageSlot> image_slots;
};

// A message's content lines as the message list draws them. The body's lines stay shared with the
// kept wrapped body instead of being copied, so a frame pays only for the lines of a long body it
// shows; the last line can still be changed (the time or the edit mark may join it).
class ContentLines {
 public:
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  const platform::tui::Line& operator[](std::size_t k) const;
  // The last line (there must be one), made the content's own before it can be changed.
  platform::tui::Line& back();
  const platform::tui::Line& back() const { return (*this)[size() - 1]; }
  void push_back(platform::tui::Line line);
  template <typename... Args>
  void emplace_back(Args&&... args) {
    push_back(platform::tui::Line(std::forward<Args>(args)...));
  }
  // Appends a wrapped body's lines; the lines pushed after it follow them.
  void append_body(WrappedLines body);
  // The width of the widest line.
  std::size_t widest() const;
  // Every line, copied.
  std::vector<platform::tui::Line> to_vector() const;

 private:
  std::vector<platform::tui::Line> head_;  // before the body
  WrappedLines body_;
  std::optional<platform::tui::Line> body_last_;  // the body's last line once changed
  std::vector<platform::tui::Line> tail_;         // after the body
};

struct MessageLines {
  ContentLines lines;
  std::vector<ImageSlot> image_slots;
};

// The message's content made to fit `width` cells; `body` is the message's kept body when the
// caller has looked it up already.
MessageLines message_lines(const AppState& state, const core::MessageRecord& message, std::size_t width,
                           const ViewContext& context, KeptBody* body = nullptr);

// The same with every line copied out.
MessageContent message_content_lines(const AppState& state, const core::MessageRecord& message, std::size_t width,
                                     const ViewContext& context);

// The 16 (or waveform) bar levels of a voice note.
std::vector<std::uint8_t> voice_levels(const core::AttachmentRecord& attachment);

}  // namespace ovla::app::views
