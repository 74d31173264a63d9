/*
 * Works out the dates, settings, grouping and short texts that the message layouts draw from.
 * message_list_context gathers the settings, column widths and per-message cache slots for one
 * width. message_body and bubble_content then fill those slots on first use, even through a const
 * context, so the message list must keep its size and order while the context is in use. The
 * grouping tests compare a message with the one before it, by local date in the view's zone.
 * Instants beyond the date range are turned away before any calendar arithmetic.
 */
#include "app/views/list_context.hpp"

#include <chrono>
#include <cstdio>
#include <map>

#include "app/state/lookups.hpp"
#include "app/ui/text/sanitize.hpp"
#include "app/views/overlay_frame.hpp"

namespace ovla::app::views {
namespace {

using tui::Modifier;
using tui::Style;

// The local wall-clock time of an instant within the date range.
date::local_time<std::chrono::milliseconds> local_time_of(std::uint64_t ms, const platform::base::TimeZone* zone) {
  // The chrono count is signed. Callers have already refused values above date_range_end_ms, so
  // the cast cannot turn negative.
  const date::sys_time<std::chrono::milliseconds> instant{std::chrono::milliseconds(static_cast<std::int64_t>(ms))};
  if (zone == nullptr) return date::local_time<std::chrono::milliseconds>{instant.time_since_epoch()};
  return zone->to_local(instant);
}

bool same_key(const core::MessageRecord& m, const MessageKey& key) { return message_key(m) == key; }

// Century years are leap only when divisible by 400: 2000 is, 1900 is not, 2024 is by the plain
// rule of four.
bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Returns the configured value unless the palette previews a SettingChoice of exactly this kind
// that holds an in-range index.
template <typename E>
E previewed(const AppState& state, SettingChoice::Kind kind, E configured) {
  if (!state.palette || !state.palette->preview) return configured;
  const auto* choice = std::get_if<SettingChoice>(&*state.palette->preview);
  if (!choice || choice->kind != kind) return configured;
  const auto* index = std::get_if<std::uint8_t>(&choice->value);
  // The index becomes an enum value below, so it must name an enumerator. This relies on E
  // counting up from 0 in step with enum_names.
  if (!index || *index >= enum_names<E>().size()) return configured;
  return static_cast<E>(*index);
}

}  // namespace

std::optional<LocalDate> local_date(std::uint64_t ms, const platform::base::TimeZone* zone) {
  if (ms > date_range_end_ms) return std::nullopt;
  const auto local = local_time_of(ms, zone);
  // floor rounds to the earlier day even below zero. Instant 0 in a zone five hours behind UTC is
  // -5 h locally, which gives 31 December 1969; truncation would give 1 January 1970.
  const date::year_month_day ymd{date::floor<date::days>(local)};
  return LocalDate{static_cast<std::int16_t>(static_cast<int>(ymd.year())),
                   static_cast<std::uint8_t>(static_cast<unsigned>(ymd.month())),
                   static_cast<std::uint8_t>(static_cast<unsigned>(ymd.day()))};
}

// Expects a valid calendar date and does not check it. 1 March 2024 gives 29 February 2024, and 1
// January 2024 gives 31 December 2023.
std::optional<LocalDate> day_before(const LocalDate& day) {
  static constexpr std::uint8_t lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day.day > 1) return LocalDate{day.year, day.month, static_cast<std::uint8_t>(day.day - 1)};
  if (day.month > 1) {
    const std::uint8_t month = static_cast<std::uint8_t>(day.month - 1);
    std::uint8_t last = lengths[month - 1];
    if (month == 2 && is_leap(day.year)) last = 29;
    return LocalDate{day.year, month, last};
  }
  // The subtraction is done in int, so the range is tested before the result is narrowed to 16
  // bits.
  if (day.year - 1 < -9999 || day.year - 1 > 9999) return std::nullopt;
  return LocalDate{static_cast<std::int16_t>(day.year - 1), 12, 31};
}

// A preview holds one choice of one kind, so at most one of these four differs from the stored
// settings.
MessageSettings message_settings(const AppState& state) {
  using Kind = SettingChoice::Kind;
  MessageSettings s;
  s.layout = previewed(state, Kind::Layout, state.settings.layout);
  s.bubble_style = previewed(state, Kind::BubbleStyle, state.settings.bubble_style);
  s.density = previewed(state, Kind::Density, state.settings.density);
  s.timestamps = previewed(state, Kind::Timestamps, state.settings.timestamps);
  return s;
}

// The context keeps references to the state, its messages and the view, so all of them must
// outlive it. The static empty list gives the reference a target when no conversation is open.
MessageListContext message_list_context(const AppState& state, const ViewContext& view, std::size_t width) {
  static const std::vector<core::MessageRecord> none;
  const std::vector<core::MessageRecord>& messages = state.open ? state.open->messages : none;
  MessageListContext context{state, messages, state.open ? state.open->first_unseen : std::nullopt, view,
                             message_settings(state)};
  context.width = width;
  context.today = local_date(static_cast<std::uint64_t>(view.now_ms()), view.zone);
  // At width 60 the sender column is 10, the indent 17 and the body 43. At width 12 they are 6 and
  // 13, which leaves nothing, so the body takes the minimum of 8 and is wider than the space left.
  // The comparison before the subtraction keeps the unsigned result from wrapping.
  context.sender_column = width < 45 ? 6 : (width < 70 ? 10 : 14);
  context.irc_indent = context.sender_column + 7;
  context.irc_body_width = std::max<std::size_t>(width > context.irc_indent ? width - context.irc_indent : 0, 8);
  const MessageSettings& s = context.settings;
  const bool rounded = s.bubble_style == BubbleStyle::Rounded || s.bubble_style == BubbleStyle::Mixed ||
                       (s.bubble_style == BubbleStyle::Auto && state.terminal_check.report.kitty);
  context.join_rounded = s.layout == MessageLayout::Bubbles && s.density == MessageDensity::Compact &&
                         !view.theme.terminal_palette && rounded;
  // Bodies get slots in every layout. The other three caches stay empty unless bubbles join, and
  // bubble_content takes an empty cache to mean that nothing is stored.
  context.bodies.assign(messages.size(), nullptr);
  if (context.join_rounded) {
    context.natural_widths.assign(messages.size(), std::nullopt);
    context.matched_widths.assign(messages.size(), std::nullopt);
    context.bubble_contents.assign(messages.size(), std::nullopt);
  }
  return context;
}

// The index must lie within the loaded messages. The handle stays in its slot, so later calls for
// the same message skip the lookup.
KeptBody* message_body(const MessageListContext& context, std::size_t index) {
  const core::MessageRecord& message = context.messages[index];
  if (!message.body) return nullptr;
  if (index >= context.bodies.size()) return kept_body(message, emoji_mode_of(context.state)).get();
  KeptBodyRef& slot = context.bodies[index];
  if (!slot) slot = kept_body(message, emoji_mode_of(context.state));
  return slot.get();
}

// The slot is keyed by index alone: the first call's text_width decides what is stored, and later
// calls get those lines whatever width they pass. Use one width per message for the life of a
// context. The result is a copy, so changing it leaves the cache as it was.
MessageLines bubble_content(const MessageListContext& context, std::size_t index, std::size_t text_width) {
  const auto made = [&] {
    return message_lines(context.state, context.messages[index], text_width, context.view,
                         message_body(context, index));
  };
  if (index >= context.bubble_contents.size()) return made();
  std::optional<MessageLines>& slot = context.bubble_contents[index];
  if (!slot) slot = made();
  return *slot;
}

// Depends on the id alone, so a person keeps the same colour throughout a theme. A last byte of 29
// picks entry 5.
tui::Colour name_colour(const theme::Theme& theme, const ServiceId& person) {
  return theme.name_colours[person.uuid[15] % 8];
}

// With label "Today" and width 20, the padded text takes 7 cells and the remaining 13 split into 6
// left and 7 right. A label too wide for the row gets no rules and is not shortened.
tui::Line separator_line(std::string_view label, std::size_t width, const Style& style) {
  const std::string text = " " + std::string(label) + " ";
  const std::size_t w = tui::text_width(text);
  const std::size_t rest = width > w ? width - w : 0;
  const std::size_t left = rest / 2;
  const std::size_t right = rest - left;
  std::string row;
  for (std::size_t i = 0; i < left; ++i) row += "─";
  row += text;
  for (std::size_t i = 0; i < right; ++i) row += "─";
  return tui::Line(std::move(row), style);
}

bool continues_group(const MessageListContext& context, std::size_t index) {
  if (index == 0 || index >= context.messages.size()) return false;
  const core::MessageRecord& earlier = context.messages[index - 1];
  const core::MessageRecord& later = context.messages[index];
  if (earlier.sender != later.sender) return false;
  // A timer change stands alone: it neither joins the message above nor lets the one below join
  // it.
  if (earlier.timer_change || later.timer_change) return false;
  const std::optional<LocalDate> a = local_date(earlier.sent_at, context.view.zone);
  const std::optional<LocalDate> b = local_date(later.sent_at, context.view.zone);
  // Messages at 23:59 and 00:01 are split here although only two minutes apart. Two instants
  // beyond the date range both give no date, count as equal, and are left to the gap test.
  if (a != b) return false;
  // A message stamped earlier than the one above it counts as a gap of 0 and so continues the
  // group; a plain unsigned subtraction would wrap to a huge gap.
  const std::uint64_t gap = later.sent_at > earlier.sent_at ? later.sent_at - earlier.sent_at : 0;
  return gap < 600000;
}

bool joins_previous(const MessageListContext& context, std::size_t index) {
  // This also refuses an index past the end, so both lookups below are in range.
  if (index == 0 || !continues_group(context, index)) return false;
  if (!context.messages[index - 1].reactions.empty()) return false;
  return !(context.marker && same_key(context.messages[index], *context.marker));
}

std::string clock_time_text(std::uint64_t ms, const platform::base::TimeZone* zone) {
  if (ms > date_range_end_ms) return "--:--";
  const auto local = local_time_of(ms, zone);
  // What remains after removing whole days is the time since local midnight, never negative even
  // for local times before 1970.
  const date::hh_mm_ss time{local - date::floor<date::days>(local)};
  char out[8];
  std::snprintf(out, sizeof out, "%02d:%02d", static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()));
  return out;
}

std::optional<std::string> message_time_text(const AppState& state, const core::MessageRecord& message,
                                             const ViewContext& context) {
  switch (message_settings(state).timestamps) {
    case TimestampStyle::Absolute: return clock_time_text(message.sent_at, context.zone);
    case TimestampStyle::Relative: {
      const std::uint64_t now = static_cast<std::uint64_t>(context.now_ms());
      // A message stamped ahead of this clock gets age 0 and reads "now". Ages are cut down to
      // whole units: 90 minutes is "1h" and 47 hours is "1d".
      const std::uint64_t e = message.sent_at > now ? 0 : now - message.sent_at;
      if (e < 60000) return "now";
      if (e < 3600000) return std::to_string(e / 60000) + "m";
      if (e < 86400000) return std::to_string(e / 3600000) + "h";
      return std::to_string(e / 86400000) + "d";
    }
    // With timestamps off, the selected message still shows its clock time while the message pane
    // has the focus.
    case TimestampStyle::Off: {
      if (state.focus != Pane::Messages || !state.open || !state.open->selection) return std::nullopt;
      if (!same_key(message, state.open->selection->message)) return std::nullopt;
      return clock_time_text(message.sent_at, context.zone);
    }
  }
  return std::nullopt;
}

// Delivered and Read share the same ticks and differ only in colour.
std::pair<std::string, Style> status_mark(core::MessageStatus status, const theme::Theme& theme) {
  switch (status) {
    case core::MessageStatus::Sending: return {" ◌", muted_style(theme)};
    case core::MessageStatus::Sent: return {" ✓", muted_style(theme)};
    case core::MessageStatus::Delivered: return {" ✓✓", muted_style(theme)};
    case core::MessageStatus::Read: return {" ✓✓", Style{}.fg(theme.accent)};
    case core::MessageStatus::Failed: return {" ! not sent", Style{}.fg(theme.error)};
  }
  return {"", Style{}};
}

// Counts are kept in a list, not a map, to hold the order of first appearance: 👍, ❤, 👍 gives "👍 2
// ❤". Emoji are compared as stored and sanitised only for output. The views in the list point into
// `reactions`.
std::string reactions_text(const std::vector<core::ReactionRecord>& reactions, std::uint8_t emoji_mode) {
  std::vector<std::pair<std::string_view, std::size_t>> counts;
  for (const core::ReactionRecord& r : reactions) {
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == r.emoji; });
    if (it == counts.end()) {
      counts.emplace_back(r.emoji, 1);
    } else {
      ++it->second;
    }
  }
  std::string out;
  for (const auto& [emoji, count] : counts) {
    if (!out.empty()) out += "  ";
    out += ui::sanitize_control(emoji, emoji_mode).view();
    if (count > 1) out += " " + std::to_string(count);
  }
  return out;
}

}  // namespace ovla::app::views
