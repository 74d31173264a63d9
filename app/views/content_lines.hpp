#pragma once
// The content of one message as styled lines, shared by both message layouts: the quote line, the
// body with its mentions, the deleted notice, image room, file and voice-note lines, transcripts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/state/app_state.hpp"
#include "app/views/view_context.hpp"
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

// The message's content made to fit `width` cells.
MessageContent message_content_lines(const AppState& state, const core::MessageRecord& message, std::size_t width,
                                     const ViewContext& context);

// "m:ss" below an hour, "h:mm:ss" from an hour on.
std::string duration_text(std::uint64_t seconds);

// The 16 (or waveform) bar levels of a voice note.
std::vector<std::uint8_t> voice_levels(const core::AttachmentRecord& attachment);

}  // namespace ovla::app::views
