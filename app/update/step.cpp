#include "app/update/step.hpp"

#include "app/state/conversation_open.hpp"
#include "app/state/lookups.hpp"
#include "app/update/backend_events.hpp"

namespace ovla::app {
namespace {

constexpr std::chrono::seconds typing_resend_every{10};
constexpr std::chrono::seconds terminal_check_every{2};

}  // namespace

void read_receipts_flush(AppState& state, const Now& now, Effects& out) {
  if (!state.terminal_focused || !state.open) return;
  OpenConversation& open = *state.open;
  if (open.first_page_pending || open.scroll_anchor || open.pending_receipts.empty()) return;
  if (ConversationRow* row = conversation_by_id(state.conversations, open.id)) row->unread_count = 0;
  unread_arrived_read(state, open.id);
  if (state.held_catch_up) state.held_catch_up->read.insert(open.id);
  std::vector<MessageKey> keys = std::move(open.pending_receipts);
  open.pending_receipts.clear();
  reading_timers_start(open.messages, open.id, now.wall_ms());
  out.emplace_back(effect::MarkConversationRead{open.id, now.wall_ms()});
  out.emplace_back(BackendRequest{request::SendReadReceipts{std::move(keys)}});
}

void typing_indicator_update(AppState& state, const Now& now, Effects& out) {
  if (!state.open) return;
  OpenConversation& open = *state.open;
  if (!open.input.text.empty()) {
    if (open.typing_sent && now.steady >= open.typing_sent->sent &&
        now.steady - open.typing_sent->sent < typing_resend_every) {
      open.typing_sent->last_activity = now.steady;
      return;
    }
    open.typing_sent = TypingSent{now.steady, now.steady};
    out.emplace_back(BackendRequest{request::SendTyping{open.id, false}});
    return;
  }
  if (open.typing_sent) {
    open.typing_sent.reset();
    out.emplace_back(BackendRequest{request::SendTyping{open.id, true}});
  }
}

void open_conversation_settle(AppState& state, Effects& out) {
  if (state.open && state.open->typing_sent) {
    state.open->typing_sent.reset();
    out.emplace_back(BackendRequest{request::SendTyping{state.open->id, true}});
  }
  if (state.now_playing) {
    state.now_playing.reset();
    out.emplace_back(effect::StopPlayback{});
  }
  effects_append(out, draft_stash(state));
}

void quit(AppState& state, Effects& out) {
  state.quit_requested = true;
  // The run's end gives them a moment to go out, and the backend keeps what hasn't for later.
  if (const std::size_t going = state.changes_going_out.size(); going > 0) {
    footer_notice(state, "Quitting: sending " + std::to_string(going) + (going == 1 ? " change" : " changes") +
                             " (2 s at most; the rest goes out at the next start)…");
  }
  open_conversation_settle(state, out);
}

bool emoji_follows_terminal(const AppState& state) {
  // `--emoji` (or OVLA_EMOJI) decides for the whole run; start-up noted whether it said "auto".
  if (state.emoji_mode.fixed_by_command_line) return state.emoji_mode.auto_applied;
  return state.settings.emoji == EmojiMode::Auto;
}

void terminal_check_request(AppState& state, const Now& now, Effects& out) {
  const bool images_fixed =
      state.settings.inline_images == InlineImages::Halfblocks || state.settings.inline_images == InlineImages::Off;
  if (!emoji_follows_terminal(state) && state.settings.bubble_style != BubbleStyle::Auto && images_fixed) return;
  if (const auto& last = state.terminal_check.last_request) {
    if (now.steady < *last || now.steady - *last < terminal_check_every) return;
  }
  state.terminal_check.last_request = now.steady;
  out.emplace_back(effect::CheckTerminal{});
}

void terminal_recheck(AppState& state, const Now& now, Effects& out) {
  state.terminal_check.last_request.reset();
  terminal_check_request(state, now, out);
}

void emoji_setting_follow(AppState& state, const Now& now, Effects& out) {
  if (state.settings.emoji == EmojiMode::Auto) {
    state.emoji_mode.auto_applied = true;
    terminal_recheck(state, now, out);
    return;
  }
  state.emoji_mode.auto_applied = false;
  const bool full = state.settings.emoji == EmojiMode::Full;
  if (state.emoji_mode.full != full) {
    state.emoji_mode.full = full;
    state.redraw_requested = true;
  }
}

void footer_error(AppState& state, std::string_view operation, const std::optional<std::string>& error) {
  if (!error) return;
  std::string text(operation);
  text += ": ";
  text += *error;
  footer_error_notice(state, std::move(text));
}

void footer_error(AppState& state, std::string_view operation, const std::optional<AppError>& error) {
  if (error) footer_error(state, operation, std::optional<std::string>(error->text()));
}

}  // namespace ovla::app
