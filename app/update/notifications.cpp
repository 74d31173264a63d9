/*
 * Decides whether one incoming message rings the bell and raises a desktop notification, and
 * builds the title and body shown. The checks go from the settings through the conversation's
 * state to the spacing, and the first that fails ends the call before the state or the effects
 * change. Names and message text pass through the sanitizer before they reach an effect.
 */
#include "app/update/notifications.hpp"

#include <algorithm>

#include "app/state/lookups.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/simple.hpp"
#include "app/ui/text/sanitize.hpp"
#include "platform/text/segments.hpp"

namespace ovla::app {
namespace {

constexpr std::chrono::seconds notification_spacing{2};

std::string sanitized(const AppState& state, std::string_view text) {
  return ui::sanitize_control(text, emoji_mode_of(state)).to_string();
}

// The first `limit` characters of the text, never ending inside a grapheme, then "…" when
// anything was cut.
std::string body_cut(std::string body, std::size_t limit) {
  if (platform::text::utf8_length(body) <= limit) return body;
  // The limit counts characters while the cut falls at a byte, so both are tracked. With a limit
  // of 200, 199 characters kept and a next grapheme of 2, the sum of 201 ends the loop and 199 are
  // kept.
  std::size_t kept_bytes = 0;
  std::size_t kept_chars = 0;
  while (kept_bytes < body.size()) {
    const std::size_t next = platform::text::next_grapheme_break(body, kept_bytes);
    // A break that does not advance would keep the loop going forever.
    if (next <= kept_bytes) break;
    const std::size_t chars = platform::text::utf8_length(std::string_view(body).substr(kept_bytes, next - kept_bytes));
    if (kept_chars + chars > limit) break;
    kept_chars += chars;
    kept_bytes = next;
  }
  body.resize(kept_bytes);
  body += "…";
  return body;
}

bool mentions_account(const AppState& state, const core::MessageRecord& message) {
  return std::any_of(message.mentions.begin(), message.mentions.end(),
                     [&](const core::MentionRecord& m) { return m.service_id == state.own_id; });
}

}  // namespace

void message_notify(AppState& state, const core::MessageRecord& message, const ConversationRow& row, const Now& now,
                    Effects& out) {
  if (!state.settings.bell) return;
  if (state.snapshot_pending) return;
  if (row.state.archived || row.state.hidden) return;
  // A pinned conversation passes even in allowlist mode; an unpinned one must be allowed there.
  if (!(row.state.pinned || !state.allowlist_mode || row.state.allowed)) return;
  const std::int64_t now_ms = std::max<std::int64_t>(now.unix_ms, 0);
  if (core::conversation_muted(row.state, now_ms)) return;
  // A deleted message counts as mentioning nobody, whatever its mention list still holds.
  if ((row.state.notify == NotifyMode::Mentions) && (message.deleted || !mentions_account(state, message))) return;
  // A message dropped here leaves the time as it was, so the spacing runs from the last bell:
  // after one at 0 s, a message at 1.5 s is silent and one at 2 s rings.
  if (state.last_notified_at && now.steady < *state.last_notified_at + notification_spacing) return;

  state.last_notified_at = now.steady;
  out.emplace_back(effect::Bell{});
  if (state.settings.desktop == DesktopNotifications::Off) return;

  const bool group = message.conversation.is_group();
  std::string title = "ovla";
  std::string body;
  switch (state.settings.privacy) {
    case NotificationPrivacy::None: body = "New message"; break;
    case NotificationPrivacy::Sender: {
      const std::string sender = sanitized(state, recipient_display_name(state, message.sender));
      body = "New message from " + sender;
      if (group) body += " in " + sanitized(state, conversation_display_name(state, message.conversation));
      break;
    }
    case NotificationPrivacy::Preview: {
      title = sanitized(state, conversation_display_name(state, message.conversation));
      std::string preview = message_text(state, message).value_or("");
      if (preview.empty()) preview = "New message";
      if (group) preview = recipient_display_name(state, message.sender) + ": " + preview;
      // Cut after sanitizing, so the limit applies to the text as shown, with a group sender's
      // name counted in it.
      body = body_cut(sanitized(state, preview), notification_body_limit);
      break;
    }
  }
  out.emplace_back(effect::Notify{std::move(title), std::move(body)});
}

}  // namespace ovla::app
