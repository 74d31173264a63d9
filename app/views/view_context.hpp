#pragma once
// What every view of a frame receives (the view context) and what the frame hands back to the
// event loop (the hit areas): the effective theme, the frame time, the local time zone, the image
// preparation service, and the rectangles and row keys that mouse handling and paging need.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/base/time_zone.hpp"

#include "app/state/app_state.hpp"
#include "app/theme/depth.hpp"
#include "app/theme/theme.hpp"
#include "platform/tui/buffer.hpp"
#include "platform/tui/geometry.hpp"

namespace ovla::app::views {

namespace tui = platform::tui;

// One picture the frame needs prepared for the terminal's graphics protocol.
struct ImageRequest {
  std::string path;
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  std::uint8_t protocol = 0;
  bool operator==(const ImageRequest&) const = default;
};

// Equal sizes and protocol, and paths equal component by component.
bool image_request_eq(const ImageRequest& a, const ImageRequest& b);

// A picture prepared for the terminal, drawn into the buffer by the image service.
class PreparedPicture {
 public:
  virtual ~PreparedPicture() = default;
  // Draws the picture whose left column inside `area` is `column` (at most 32767) and whose top
  // row relative to `area` is `top` (negative when it starts above it).
  virtual void render(std::uint16_t column, std::int16_t top, const tui::Rect& area, tui::Buffer& buffer,
                      theme::ColourDepth depth) const = 0;
};

struct ImageNotPrepared {};
struct ImageUnusable {};
using ImageLookup = std::variant<ImageNotPrepared, ImageUnusable, const PreparedPicture*>;

// The image preparation service as the views see it. Implemented outside the views; a frame
// without one draws no pictures.
class ImageService {
 public:
  virtual ~ImageService() = default;
  // The graphics protocol in force, or none when inline images are off or unavailable.
  virtual std::optional<std::uint8_t> inline_image_protocol() const = 0;
  // Whether pictures must be hidden while the palette or an overlay is drawn over them.
  virtual bool images_cover_text() const = 0;
  // One cell in pixels (width, height); the views raise each to at least 1.
  virtual tui::Size cell_pixel_size() const = 0;
  virtual ImageLookup prepared_image(const ImageRequest& request) const = 0;
};

// Handed to every view of one frame.
struct ViewContext {
  const theme::Theme& theme;
  std::int64_t frame_secs = 0;                     // frame time: seconds since the Unix epoch
  std::uint32_t frame_nanos = 0;                   // and nanoseconds
  const platform::base::TimeZone* zone = nullptr;  // local time zone; none reads as UTC
  const ImageService* images = nullptr;
  std::optional<double> animation_phase{};  // seconds; absent while motion is reduced

  // The frame time in milliseconds since the epoch, 0 when negative.
  std::int64_t now_ms() const;
};

// What a line of the conversation list points at.
struct ListTarget {
  enum class Kind : std::uint8_t { Nothing, Conversation, ArchiveToggle };
  Kind kind = Kind::Nothing;
  std::optional<ConversationId> conversation;
  bool operator==(const ListTarget&) const = default;
};

struct PaletteAreas {
  tui::Rect box;
  tui::Rect list;
  std::uint64_t first_row = 0;
  bool operator==(const PaletteAreas&) const = default;
};

// The message that holds the bottom row of the message area, and how many of its rows lie below.
struct MessageBelow {
  MessageKey key;
  std::uint64_t rows_below = 0;
  bool operator==(const MessageBelow&) const = default;
};

// Filled by the views of one frame; kept by the event loop for the next input.
struct HitAreas {
  std::optional<PaletteAreas> palette_areas;
  std::vector<ListTarget> conversation_list_targets;
  std::uint64_t conversation_list_offset = 0;
  std::optional<tui::Rect> conversation_list_area;
  std::vector<std::optional<MessageKey>> message_rows;
  std::vector<ImageRequest> image_requests;
  std::optional<MessageBelow> message_below;
  std::optional<tui::Rect> message_area;
  std::optional<tui::Rect> input_area;
  bool history_start_visible = true;
  bool welcome_animating = false;
  std::uint16_t screen_width = 0;
  // The unread messages the footer counted (the window title shows the same count).
  std::uint32_t unread = 0;
  bool operator==(const HitAreas&) const = default;
};

}  // namespace ovla::app::views
