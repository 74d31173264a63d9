/*
 * Builds the info column as a list of lines, section by section, and renders them in one go inside
 * a bordered block. The facts come from the open conversation, its row in the conversation list
 * and, for a group, the group record; a section whose source is absent is left out or falls back
 * to a default. Text lines go through info_line, which sanitises and cuts them to the panel's
 * width.
 */
#include "app/views/info_panel.hpp"

#include <algorithm>
#include <array>

#include "app/state/lookups.hpp"
#include "app/ui/text/expire_timer.hpp"
#include "app/ui/text/links.hpp"
#include "app/ui/text/message_text.hpp"
#include "app/ui/text/sanitize.hpp"
#include "app/views/content_lines.hpp"
#include "app/views/list_context.hpp"
#include "app/views/overlay_frame.hpp"
#include "core/files/file_names.hpp"
#include "platform/tui/line.hpp"
#include "platform/tui/block.hpp"
#include "platform/tui/paragraph.hpp"

namespace ovla::app::views {
namespace {

using tui::Modifier;
using tui::Style;

// Indexed by the C encoding of a weekday, where Sunday is 0, so the order must stay as it is.
constexpr std::array<std::string_view, 7> short_weekdays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> short_months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Turns a calendar date into a day count, so that two dates can be subtracted.
date::sys_days day_of(const LocalDate& day) {
  return date::sys_days{date::year_month_day{date::year{day.year}, date::month{day.month}, date::day{day.day}}};
}

// When a mute ends, in the local zone, told from today so that no day is mistaken for another:
// "14:03" today, "tomorrow 14:03", a weekday within the week ahead ("Mon 14:03"), further on the
// date ("3 Feb 14:03", with the year when it isn't this one). None beyond the date range.
std::optional<std::string> mute_end_text(std::uint64_t ms, std::int64_t now_ms, const platform::base::TimeZone* zone) {
  const std::optional<LocalDate> day = local_date(ms, zone);
  const std::optional<LocalDate> today =
      local_date(static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 0)), zone);
  // Either date can be missing when its time lies outside the range local_date covers; the caller
  // then shows a plain "Muted". A negative current time was raised to 0 above, since the cast to
  // unsigned would make it huge.
  if (!day || !today) return std::nullopt;
  const std::string clock = clock_time_text(ms, zone);
  // Counts calendar days, not spans of 24 hours: from 23:50 to 00:10 the next morning is 1, hence
  // "tomorrow".
  const auto ahead = (day_of(*day) - day_of(*today)).count();
  if (ahead <= 0) return clock;
  if (ahead == 1) return "tomorrow " + clock;
  // Stops at six days ahead. Seven days from a Monday is a Monday again, and the bare weekday
  // would be ambiguous.
  if (ahead < 7) return std::string(short_weekdays[date::weekday{day_of(*day)}.c_encoding()]) + " " + clock;
  std::string date = std::to_string(day->day) + " " + std::string(short_months[day->month - 1]);
  if (day->year != today->year) date += " " + std::to_string(day->year);
  return date + " " + clock;
}

}  // namespace

// Sanitises before cutting, so the width is measured on the text as shown. The leading space comes
// on top of `width`, so the line can take width + 1 cells.
tui::Line info_line(std::size_t width, std::string_view text, const Style& style, std::uint8_t emoji_mode) {
  return tui::Line(" " + ui::truncate_to_width(ui::sanitize_control(text, emoji_mode), width).to_string(), style);
}

// A voice note shows its length, or its size when the length is unknown, and no file name. Other
// files show their name, with the size when it is known.
std::string attachment_summary(const core::AttachmentRecord& a) {
  if (core::attachment_is_voice_note(a)) {
    if (a.duration_secs) return "voice note · " + ui::duration_text(*a.duration_secs);
    if (a.size) return "voice note · " + ui::size_text(*a.size);
    return "voice note";
  }
  const std::string name = attachment_name(a);
  return a.size ? name + " · " + ui::size_text(*a.size) : name;
}

void info_panel_view(tui::Buffer& buffer, const tui::Rect& area, const AppState& state, const ViewContext& context) {
  const theme::Theme& theme = context.theme;
  const Style muted = muted_style(theme);
  tui::Block block = tui::Block::bordered();
  block.border_style = Style{}.fg(theme.border);
  block.title = tui::Line(" Info ", muted);
  block.render(area, buffer);
  // With no open conversation the panel keeps its empty frame.
  if (!state.open) return;
  const tui::Rect inner = block.inner(area);
  // One cell less than the interior, for the space info_line puts in front. The test keeps a zero
  // width from wrapping round in the subtraction.
  const std::size_t text_width = inner.width > 0 ? inner.width - 1 : 0;
  const ConversationId& id = state.open->id;
  // May be null. The phone, timer and list sections are then skipped, and notifications stay at
  // "On".
  const ConversationRow* row = conversation_by_id(state.conversations, id);

  std::vector<tui::Line> lines;
  const auto gap = [&] { lines.emplace_back(); };
  const auto header = [&](std::string_view word) { lines.emplace_back(" " + std::string(word), muted); };
  const Style text = Style{}.fg(theme.text);

  lines.push_back(info_line(text_width, conversation_display_name(state, id),
                            Style{}.fg(theme.primary).add(Modifier::Bold), emoji_mode_of(state)));
  if (id.is_direct()) {
    lines.push_back(info_line(text_width, "Direct message", muted, emoji_mode_of(state)));
    if (row && row->phone) {
      gap();
      header("Phone");
      lines.push_back(info_line(text_width, *row->phone, text, emoji_mode_of(state)));
    }
  } else {
    // An unknown group is shown with 0 members and without the list of names.
    const auto group = state.groups.find(*id.group_id());
    const std::size_t members = group == state.groups.end() ? 0 : group->second.members.size();
    lines.push_back(
        info_line(text_width, "Group · " + std::to_string(members) + " members", muted, emoji_mode_of(state)));
    if (group != state.groups.end()) {
      gap();
      header("Members");
      for (const ServiceId& member : group->second.members) {
        lines.push_back(info_line(text_width, recipient_display_name(state, member),
                                  Style{}.fg(name_colour(theme, member)).remove(Modifier::Bold), emoji_mode_of(state)));
      }
    }
  }

  gap();
  header("Notifications");
  std::vector<std::string> notifications{"On"};
  if (row) {
    const std::int64_t now = context.now_ms();
    // A running mute takes precedence over the mentions setting, so a conversation with both is
    // shown as muted. The end time is read only after this test has passed.
    if (core::conversation_muted(row->state, now)) {
      // "Muted until …" on one line when it fits, else the end on a line of its own.
      notifications = {"Muted"};
      if (const auto end = mute_end_text(static_cast<std::uint64_t>(*row->state.muted_until), now, context.zone)) {
        notifications = {"Muted until " + *end};
        // "Muted until tomorrow 14:03" takes 26 cells; with a text width of 24 it becomes two
        // lines, so the time isn't cut off.
        if (tui::text_width(notifications[0]) > text_width) notifications = {"Muted until", *end};
      }
    } else if (row->state.notify == NotifyMode::Mentions) {
      notifications = {"Mentions only"};
    }
  }
  for (const std::string& line : notifications)
    lines.push_back(info_line(text_width, line, text, emoji_mode_of(state)));

  if (row) {
    gap();
    header("Disappearing messages");
    lines.push_back(info_line(text_width, ui::expire_timer_full(row->expire_timer), text, emoji_mode_of(state)));
  }

  if (row) {
    std::string_view list;
    // One state is shown even when several hold, and the order decides: an archived conversation
    // that is also pinned reads "Archived". The allowlist matters only while its mode is on.
    if (row->state.archived) {
      list = "Archived";
    } else if (row->state.hidden) {
      list = "Hidden until a message";
    } else if (row->state.pinned) {
      list = "Pinned";
    } else if (state.allowlist_mode && !row->state.allowed) {
      list = "Not on the allowlist";
    }
    if (!list.empty()) {
      gap();
      header("List");
      lines.push_back(info_line(text_width, list, text, emoji_mode_of(state)));
    }
  }

  const std::vector<core::MessageRecord>& messages = state.open->messages;
  std::vector<std::string> files;
  // Walks the loaded messages from the back, so the last ones come first. The limit is tested in
  // both loops because one message can bring several files: with 3 in the last message and 2 in
  // the one before, the fourth entry is the older message's first file.
  for (auto m = messages.rbegin(); m != messages.rend() && files.size() < 4; ++m) {
    if (m->deleted) continue;
    for (const core::AttachmentRecord& a : m->attachments) {
      if (files.size() == 4) break;
      files.push_back(attachment_summary(a));
    }
  }
  if (!files.empty()) {
    gap();
    header("Files & media");
    for (const std::string& f : files) lines.push_back(info_line(text_width, f, text, emoji_mode_of(state)));
  }

  std::vector<std::string> links;
  for (auto m = messages.rbegin(); m != messages.rend() && links.size() < 5; ++m) {
    if (m->deleted || !m->body) continue;
    // Iterates over a temporary list that lives until the loop ends, which is why its strings can
    // be moved out.
    for (std::string& link : ui::link_find(*m->body)) {
      if (links.size() == 5) break;
      // A repeated link keeps the place where it was first found from the back, and doesn't use up
      // one of the five places.
      if (std::find(links.begin(), links.end(), link) == links.end()) links.push_back(std::move(link));
    }
  }
  if (!links.empty()) {
    gap();
    header("Links");
    for (const std::string& l : links)
      lines.push_back(info_line(text_width, l, Style{}.fg(theme.accent), emoji_mode_of(state)));
  }
  tui::Paragraph(std::move(lines)).render(inner, buffer);
}

}  // namespace ovla::app::views
