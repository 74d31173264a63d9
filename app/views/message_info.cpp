/*
 * Draws a box of label and value rows with the details of one message. message_info_overlay finds
 * the message, has info_rows build the rows, sizes the box from them and cuts each value to the
 * room it gets. Names, file details, paths and reaction emoji are sanitised while the rows are
 * built, so the width is measured on the text that is drawn. Times share one formatter, which
 * falls back to a raw millisecond count.
 */
#include "app/views/message_info.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "app/state/lookups.hpp"
#include "app/ui/emoji/reactions.hpp"
#include "app/ui/text/expire_timer.hpp"
#include "app/ui/text/message_text.hpp"
#include "app/ui/text/sanitize.hpp"
#include "core/files/file_names.hpp"

namespace ovla::app::views {
namespace {

using tui::Modifier;
using tui::Style;

// Exclusive bound, one past date_range_end_ms, so that last instant is still formatted as a date.
constexpr std::int64_t time_limit_ms = 253402207200001;

// Negative or too late instants, and any standard exception from the conversion or formatting, end
// as a plain number with "ms", so a bad time costs one row its date and not the whole overlay.
std::string format_time(std::int64_t ms, const platform::base::TimeZone* zone, const char* pattern) {
  if (ms < 0 || ms >= time_limit_ms) return std::to_string(ms) + " ms";
  // Whole seconds matter because %S prints the fraction of a finer duration: 1999 ms should read
  // 00:00:01, not 00:00:01.999.
  const date::sys_seconds secs = std::chrono::floor<std::chrono::seconds>(
      date::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms)));
  try {
    if (zone != nullptr) return date::format(pattern, zone->to_local(secs));
    return date::format(pattern, secs);
  } catch (const std::exception&) {
    return std::to_string(ms) + " ms";
  }
}

// Stored times are unsigned; one beyond the signed range is shown raw.
std::int64_t signed_ms(std::uint64_t ms) {
  // -1 can mark "too large" because no value that fits converts to a negative one.
  return ms > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? -1 : static_cast<std::int64_t>(ms);
}
// The overflow case prints the original unsigned value here; passing the marker on would show "-1
// ms".
std::string full_time(std::uint64_t ms, const platform::base::TimeZone* zone) {
  if (signed_ms(ms) < 0) return std::to_string(ms) + " ms";
  return format_full_time(signed_ms(ms), zone);
}
// The receipt rows use this form, which leaves out the date.
std::string clock_time(std::uint64_t ms, const platform::base::TimeZone* zone) {
  if (signed_ms(ms) < 0) return std::to_string(ms) + " ms";
  return format_clock_time(signed_ms(ms), zone);
}

// The label is only a view, so it must point to text that outlives the row, such as a string
// literal. The style applies to the value; labels are drawn muted.
struct InfoRow {
  std::string_view label;
  std::string value;
  Style style;
};

std::string person_name(const AppState& state, const ServiceId& person) {
  return ui::sanitize_control(recipient_display_name(state, person), emoji_mode_of(state)).to_string();
}

// A "cat.png" of type image/png, 640 by 480 and without a size gives "cat.png (image/png ·
// 640×480)". With no file name and no voice note the type serves as the name too, and so appears
// twice.
std::string attachment_text(const core::AttachmentRecord& attachment, std::uint8_t emoji_mode) {
  std::string text;
  if (attachment.file_name) {
    text = ui::sanitize_control(*attachment.file_name, emoji_mode).to_string();
  } else if (core::attachment_is_voice_note(attachment)) {
    text = "voice note";
  } else {
    text = ui::sanitize_control(attachment.content_type, emoji_mode).to_string();
  }
  text += " (";
  text += ui::sanitize_control(attachment.content_type, emoji_mode).view();
  if (attachment.size) {
    text += " · ";
    text += ui::size_text(*attachment.size);
  }
  // Both sides must be known and non-zero, or the dimensions are left out. A duration needs only
  // to be present, so 0 shows as "0s".
  if (attachment.width && attachment.height && *attachment.width != 0 && *attachment.height != 0) {
    text += " · " + std::to_string(*attachment.width) + "×" + std::to_string(*attachment.height);
  }
  if (attachment.duration_secs) text += " · " + std::to_string(*attachment.duration_secs) + "s";
  text += ')';
  return text;
}

// Rows are drawn in the order they are added and a short box drops the last ones, so the sender
// and times come first and attachments last.
std::vector<InfoRow> info_rows(const AppState& state, const ViewContext& context, const core::MessageRecord& message,
                               const Overlay::MessageInfo& info) {
  const theme::Theme& theme = context.theme;
  const Style text = Style{}.fg(theme.text);
  std::vector<InfoRow> rows;
  std::string from = person_name(state, message.sender);
  // The demo plays the account's phone too: a message of "yours" may be one nobody typed here.
  if (!state.signal_backend && (message.status || message.sender == state.own_id)) {
    from += " (or the demo's simulated phone)";
  }
  rows.push_back({"From", std::move(from), text.add(Modifier::Bold)});
  rows.push_back({"Sent", full_time(message.sent_at, context.zone), text});
  if (message.edited_at) rows.push_back({"Edited", full_time(*message.edited_at, context.zone), text});
  // A message without a status gets no such row.
  if (message.status) {
    using S = core::MessageStatus;
    switch (*message.status) {
      case S::Sending: rows.push_back({"Status", "Sending…", muted_style(theme)}); break;
      case S::Sent: rows.push_back({"Status", "Sent ✓", muted_style(theme)}); break;
      case S::Delivered: rows.push_back({"Status", "Delivered ✓✓", muted_style(theme)}); break;
      case S::Read: rows.push_back({"Status", "Read ✓✓", Style{}.fg(theme.accent)}); break;
      case S::Failed: rows.push_back({"Status", "Failed !", Style{}.fg(theme.error)}); break;
    }
  }
  // Two passes put readers ahead of those who only received the message, each group in its stored
  // order. With A delivered and B read, the rows are "Read by" B, then "Delivered to" A. Receipts
  // with another status give no row.
  for (const core::ReceiptRecord& receipt : info.receipts) {
    if (receipt.status != core::MessageStatus::Read) continue;
    rows.push_back({"Read by",
                    person_name(state, receipt.recipient) + " " + clock_time(receipt.updated_at, context.zone),
                    Style{}.fg(theme.accent)});
  }
  for (const core::ReceiptRecord& receipt : info.receipts) {
    if (receipt.status != core::MessageStatus::Delivered) continue;
    rows.push_back({"Delivered to",
                    person_name(state, receipt.recipient) + " " + clock_time(receipt.updated_at, context.zone), text});
  }
  // A timer of 0 counts as no timer. When the expiry moment is known it is shown as a date,
  // otherwise the row gives the length of the timer.
  if (message.expire_timer && *message.expire_timer != 0) {
    // Its time starts at its sending, or for a received one at its first reading.
    const std::optional<std::uint64_t> at = core::message_expires_at(message);
    rows.push_back(
        {"Disappears",
         at ? full_time(*at, context.zone) : ui::expire_timer_full(*message.expire_timer) + " after it is read", text});
  }
  // The sort works on a copy because the message is const. Being stable, it leaves reactions that
  // reaction_order ranks equal in their stored order.
  std::vector<core::ReactionRecord> reactions = message.reactions;
  std::stable_sort(reactions.begin(), reactions.end(),
                   [&](const auto& a, const auto& b) { return ui::reaction_order(message, state.own_id, a, b); });
  for (const core::ReactionRecord& reaction : reactions) {
    rows.push_back({"Reaction",
                    ui::sanitize_control(reaction.emoji, emoji_mode_of(state)).to_string() + " " +
                        person_name(state, reaction.sender),
                    text});
  }
  for (const core::AttachmentRecord& attachment : message.attachments) {
    rows.push_back({"Attachment", attachment_text(attachment, emoji_mode_of(state)), text});
    // A path exists only once the file is downloaded; its row follows directly under its own
    // attachment.
    if (const auto* downloaded = std::get_if<core::AttachmentStatus::Downloaded>(&attachment.status.kind)) {
      rows.push_back({"Path", ui::sanitize_control(downloaded->path, emoji_mode_of(state)).to_string(),
                      Style{}.fg(theme.secondary)});
    }
  }
  return rows;
}

}  // namespace

// Instant 0 without a zone gives "1970-01-01 00:00:00".
std::string format_full_time(std::int64_t ms, const platform::base::TimeZone* zone) {
  return format_time(ms, zone, "%Y-%m-%d %H:%M:%S");
}

// Without a zone, 3661000 ms gives "01:01:01".
std::string format_clock_time(std::int64_t ms, const platform::base::TimeZone* zone) {
  return format_time(ms, zone, "%H:%M:%S");
}

// Draws nothing when no conversation is open or the message is not found in it, so a stale overlay
// leaves the buffer untouched.
void message_info_overlay(tui::Buffer& buffer, const AppState& state, const ViewContext& context,
                          const OverlayAnchor& anchor, const Overlay::MessageInfo& info) {
  if (!state.open || state.open->messages.empty()) return;
  const core::MessageRecord* message = open_message(state, info.message);
  if (message == nullptr) return;
  const theme::Theme& theme = context.theme;
  const std::vector<InfoRow> rows = info_rows(state, context, *message, info);
  std::size_t wanted = 0;
  // The widest row sets the width asked for, so the rows must be complete before the box is
  // placed.
  for (const InfoRow& row : rows) wanted = std::max(wanted, info_row_width(row.label, row.value));
  const tui::Rect box = overlay_place(anchor, wanted, 24, rows.size() + 2);
  const tui::Rect inner = overlay_box(buffer, box, "Message info", theme, emoji_mode_of(state));
  std::vector<tui::Line> lines;
  // Stops at the end of the rows or the bottom of the box, whichever comes first; rows that do not
  // fit are left out.
  for (std::size_t i = 0; i < rows.size() && i < inner.height; ++i) {
    std::string label = " ";
    label += rows[i].label;
    label += ": ";
    // Measured before the label is moved into its span below, after which its content can no
    // longer be relied on.
    const std::size_t label_width = tui::text_width(label);
    // Keeps one cell free at the right. " Status: " takes 9 cells, so an inner width of 30 leaves
    // 20 for the value. A box too narrow for the label gives room 0 instead of wrapping around.
    const std::size_t room = inner.width > label_width + 1 ? inner.width - label_width - 1 : 0;
    tui::Line line;
    line.push(tui::Span(std::move(label), muted_style(theme)));
    line.push(tui::Span(ui::truncate_to_width(rows[i].value, room).to_string(), rows[i].style));
    lines.push_back(std::move(line));
  }
  draw_lines(buffer, inner, lines);
}

}  // namespace ovla::app::views
