#pragma once
// The per-frame context of the message list and the small pieces both message layouts share:
// local dates, the grouping test, separator rows, time texts, status marks and reaction texts.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/time_zone.hpp"

#include "app/settings/settings.hpp"
#include "app/state/app_state.hpp"
#include "app/views/content_lines.hpp"
#include "app/views/view_context.hpp"
#include "app/views/wrapped_bodies.hpp"
#include "platform/tui/line.hpp"
#include "platform/tui/style.hpp"

namespace ovla::app::views {

struct LocalDate {
  std::int16_t year = 1970;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
  bool operator==(const LocalDate&) const = default;
};

// Latest instant the date library formats (30 December 9999, 22:00 UTC).
inline constexpr std::uint64_t date_range_end_ms = 253402207200000ULL;

// The calendar date of the instant in `zone` (UTC without one); none beyond the date range.
std::optional<LocalDate> local_date(std::uint64_t ms, const platform::base::TimeZone* zone);
// The day before, or none when it would leave the years -9999 to 9999.
std::optional<LocalDate> day_before(const LocalDate& day);

// One inline picture inside a block's rows.
struct ImagePlacement {
  std::optional<std::string> path;  // none while downloading
  std::uint16_t column = 0;
  std::uint16_t row = 0;
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  bool operator==(const ImagePlacement&) const = default;
};

// The rows of one message, from its separators down to its reactions.
struct MessageBlock {
  std::vector<platform::tui::Line> lines;  // the rows made, from first_row on
  std::vector<ImagePlacement> image_placements;
  std::optional<MessageKey> message;  // the message the block draws
  std::size_t lead_rows = 0;
  std::uint64_t rows = 0;       // every row of the block, made or not
  std::uint64_t first_row = 0;  // the row lines[0] holds
};

// Which rows of a block are made, [begin, end), counted from its top or, with from_bottom, up
// from its bottom (the last `end` rows but the last `begin`). All of them by default.
struct RowWindow {
  std::uint64_t begin = 0;
  std::uint64_t end = std::numeric_limits<std::uint64_t>::max();
  bool from_bottom = false;
  static RowWindow range(std::uint64_t begin, std::uint64_t end) { return {begin, end, false}; }
  static RowWindow last(std::uint64_t rows) { return {0, rows, true}; }
  static RowWindow none() { return {0, 0, false}; }
  // The rows [first, second) of a block of `rows` rows, counted from its top.
  std::pair<std::uint64_t, std::uint64_t> over(std::uint64_t rows) const;
};

// The message settings in force: a setting the palette previews takes the previewed value.
struct MessageSettings {
  MessageLayout layout = MessageLayout::Bubbles;
  BubbleStyle bubble_style = BubbleStyle::Auto;
  MessageDensity density = MessageDensity::Compact;
  TimestampStyle timestamps = TimestampStyle::Relative;
};
MessageSettings message_settings(const AppState& state);

// Built once per frame by the message viewport.
struct MessageListContext {
  const AppState& state;
  const std::vector<core::MessageRecord>& messages;  // oldest first
  std::optional<MessageKey> marker;                  // first unread message
  const ViewContext& view;
  MessageSettings settings;
  std::size_t width = 0;
  std::optional<LocalDate> today{};
  std::size_t sender_column = 14;
  std::size_t irc_indent = 21;
  std::size_t irc_body_width = 8;
  bool join_rounded = false;
  // One slot per loaded message while join_rounded holds; empty otherwise.
  mutable std::vector<std::optional<std::size_t>> natural_widths{};
  mutable std::vector<std::optional<std::size_t>> matched_widths{};
  // The content of each message at its bubble's text width, made once for the measure and the
  // drawing (also only while join_rounded holds).
  mutable std::vector<std::optional<MessageLines>> bubble_contents{};
  // Each loaded message's kept body, looked up once in the frame when first needed.
  mutable std::vector<KeptBodyRef> bodies{};
};

// The kept body of message `index`, through the context (null when it has no body).
KeptBody* message_body(const MessageListContext& context, std::size_t index);

// The content of message `index` at its bubble text width `text_width`, through the cache.
MessageLines bubble_content(const MessageListContext& context, std::size_t index, std::size_t text_width);

// The context for the loaded messages of the open conversation at `width` cells.
MessageListContext message_list_context(const AppState& state, const ViewContext& view, std::size_t width);

// `name_colours`[last UUID byte mod 8].
platform::tui::Colour name_colour(const theme::Theme& theme, const ServiceId& person);

// The label centred between two rules of "─".
platform::tui::Line separator_line(std::string_view label, std::size_t width, const platform::tui::Style& style);
// Whether message `index` continues the group of the one before (same sender, same local day,
// less than 10 minutes later).
bool continues_group(const MessageListContext& context, std::size_t index);
// continues_group, the upper message has no reactions, the lower one is not the unread marker.
bool joins_previous(const MessageListContext& context, std::size_t index);
// "%H:%M", or "--:--" beyond the date range.
std::string clock_time_text(std::uint64_t ms, const platform::base::TimeZone* zone);
// The time shown with a message under the timestamps setting in force, if any.
std::optional<std::string> message_time_text(const AppState& state, const core::MessageRecord& message,
                                             const ViewContext& context);
// The mark of an outgoing message's status (text with a leading space) and its style.
std::pair<std::string, platform::tui::Style> status_mark(core::MessageStatus status, const theme::Theme& theme);
// "❤ 2  👍": each distinct emoji (sanitised in `emoji_mode`) in order of first appearance, with
// its count when above 1.
std::string reactions_text(const std::vector<core::ReactionRecord>& reactions, std::uint8_t emoji_mode);

}  // namespace ovla::app::views
