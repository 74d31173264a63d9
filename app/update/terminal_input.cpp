#include "app/update/terminal_input.hpp"

#include <algorithm>
#include <limits>

#include "app/palette/lookup.hpp"
#include "app/state/conversation_open.hpp"
#include "app/state/lookups.hpp"
#include "app/state/mentions.hpp"
#include "app/state/paths.hpp"
#include "platform/text/properties.hpp"
#include "platform/text/simple.hpp"
#include "platform/text/utf8.hpp"
#include "app/ui/emoji/search.hpp"
#include "app/update/backend_events.hpp"
#include "app/update/input_edits.hpp"
#include "app/update/key_dispatch.hpp"
#include "app/update/navigation.hpp"
#include "app/update/overlays.hpp"
#include "app/update/palette.hpp"
#include "app/update/palette_keys.hpp"
#include "app/update/step.hpp"

namespace ovla::app {
namespace {

constexpr std::size_t completion_limit = 5;
constexpr std::uint64_t wheel_rows = 3;

bool plain(const Key& key, KeyKind kind) { return key.kind == kind && key.modifiers == 0; }

// Ctrl with the letter in either case (shift allowed).
bool ctrl_letter(const Key& key, char32_t lower) {
  if (key.kind != KeyKind::Char || (key.modifiers & ~modifier::shift) != modifier::ctrl) return false;
  return key.code == lower || key.code == lower - 32;
}

// Ctrl with exactly this small letter.
bool ctrl_small(const Key& key, char32_t lower) {
  return key.kind == KeyKind::Char && key.modifiers == modifier::ctrl && key.code == lower;
}

bool typed_char(const Key& key) { return key.kind == KeyKind::Char && (key.modifiers & ~modifier::shift) == 0; }

void edit_made(AppState& state, const Now& now, Effects& out) {
  if (state.open->compose_mode.is_editing()) return;
  state.open->last_edit_at = now.steady;
  typing_indicator_update(state, now, out);
}

enum class Completion { NotHandled, Handled };

Completion mention_list_key(AppState& state, const Key& key, const Now& now, Effects& out) {
  const std::vector<MentionCompletion> candidates = mention_completions(state);
  if (candidates.empty()) return Completion::NotHandled;
  OpenConversation& open = *state.open;
  const std::optional<CompletionToken> token = mention_query_at_cursor(open.input, open.mention_anchor);
  if (!token) return Completion::NotHandled;
  const std::uint64_t count = candidates.size();
  if (plain(key, KeyKind::Up) || ctrl_letter(key, U'p')) {
    open.mention_choice = (open.mention_choice % count + count - 1) % count;
    return Completion::Handled;
  }
  if (plain(key, KeyKind::Down) || ctrl_letter(key, U'n')) {
    open.mention_choice = (open.mention_choice % count + 1) % count;
    return Completion::Handled;
  }
  if (plain(key, KeyKind::Enter) || plain(key, KeyKind::Tab)) {
    const MentionCompletion& chosen = candidates[std::min<std::uint64_t>(open.mention_choice, count - 1)];
    input_replace_range(open.input, token->start, open.input.cursor, "@" + chosen.name + " ");
    const InputMention mention{chosen.person, chosen.name};
    if (std::find(open.input_mentions.begin(), open.input_mentions.end(), mention) == open.input_mentions.end()) {
      open.input_mentions.push_back(mention);
    }
    open.mention_choice = 0;
    open.mention_anchor.reset();
    edit_made(state, now, out);
    return Completion::Handled;
  }
  if (plain(key, KeyKind::Esc)) {
    open.mention_anchor = token->start;
    open.mention_choice = 0;
    return Completion::Handled;
  }
  return Completion::NotHandled;
}

void emoji_insert(AppState& state, std::size_t start, std::string_view emoji, const Now& now, Effects& out) {
  OpenConversation& open = *state.open;
  input_replace_range(open.input, start, open.input.cursor, emoji);
  open.emoji_choice = 0;
  open.emoji_anchor.reset();
  edit_made(state, now, out);
}

Completion emoji_list_key(AppState& state, const Key& key, const Now& now, Effects& out) {
  OpenConversation& open = *state.open;
  const std::optional<CompletionToken> token = emoji_query_at_cursor(open.input, open.emoji_anchor);
  if (!token) return Completion::NotHandled;
  const std::vector<ui::EmojiMatch> results = ui::emoji_search(token->query, completion_limit);
  if (results.empty()) return Completion::NotHandled;
  const std::uint64_t count = results.size();
  if (plain(key, KeyKind::Up) || ctrl_letter(key, U'p')) {
    open.emoji_choice = (open.emoji_choice % count + count - 1) % count;
    return Completion::Handled;
  }
  if (plain(key, KeyKind::Down) || ctrl_letter(key, U'n')) {
    open.emoji_choice = (open.emoji_choice % count + 1) % count;
    return Completion::Handled;
  }
  if (plain(key, KeyKind::Enter) || plain(key, KeyKind::Tab)) {
    const ui::EmojiMatch& chosen = results[std::min<std::uint64_t>(open.emoji_choice, count - 1)];
    emoji_insert(state, token->start, chosen.emoji, now, out);
    return Completion::Handled;
  }
  if (plain(key, KeyKind::Esc)) {
    open.emoji_anchor = token->start;
    open.emoji_choice = 0;
    return Completion::Handled;
  }
  if (typed_char(key) && key.code == U':') {
    if (const std::optional<std::string_view> emoji =
            ui::emoji_for_shortcode(platform::text::ascii_lower(token->query))) {
      emoji_insert(state, token->start, *emoji, now, out);
      return Completion::Handled;
    }
  }
  return Completion::NotHandled;
}

std::optional<Action> prompt_key_action(const Key& key) {
  switch (key.kind) {
    case KeyKind::Backspace: return Action::overlay_op(OverlayOp::Erase);
    case KeyKind::Enter: return Action::overlay_op(OverlayOp::Confirm);
    case KeyKind::Left:
    case KeyKind::Up:
    case KeyKind::BackTab: return Action::overlay_op(OverlayOp::Previous);
    case KeyKind::Right:
    case KeyKind::Down:
    case KeyKind::Tab: return Action::overlay_op(OverlayOp::Next);
    case KeyKind::Esc: return Action::overlay_op(OverlayOp::Close);
    default: break;
  }
  if (typed_char(key)) return Action::overlay_char(key.code);
  if (ctrl_letter(key, U'h')) return Action::overlay_op(OverlayOp::Erase);
  if (ctrl_letter(key, U'n')) return Action::overlay_op(OverlayOp::Next);
  if (ctrl_letter(key, U'p')) return Action::overlay_op(OverlayOp::Previous);
  if (ctrl_small(key, U'c')) return Action::of(ActionKind::AppInterrupt);
  if (ctrl_small(key, U'q')) return Action::of(ActionKind::AppQuit);
  return std::nullopt;
}

bool inside(const std::optional<Rect>& rect, std::uint16_t column, std::uint16_t row) {
  if (!rect) return false;
  return column >= rect->x && column - rect->x < rect->width && row >= rect->y && row - rect->y < rect->height;
}

std::optional<DrawnListRow> list_row_at(const AppState& state, std::uint16_t row) {
  const LayoutMemory& layout = state.layout_memory;
  const std::size_t line = row - layout.list->y;
  if (line >= layout.list_rows.size()) return std::nullopt;
  return layout.list_rows[line];
}

// The message drawn on a row; a notice's row names none, as notices can't be selected.
std::optional<MessageKey> message_row_at(const AppState& state, std::uint16_t row) {
  const LayoutMemory& layout = state.layout_memory;
  const std::size_t line = row - layout.messages->y;
  if (line >= layout.message_rows.size()) return std::nullopt;
  const std::optional<MessageKey>& key = layout.message_rows[line];
  const core::MessageRecord* message = key && state.open ? loaded_message_find(state.open->messages, *key) : nullptr;
  if (message && !message_selectable(*message)) return std::nullopt;
  return key;
}

void palette_mouse(AppState& state, const MouseEvent& mouse, const Now& now, Effects& out) {
  const LayoutMemory& layout = state.layout_memory;
  if (!layout.palette) return;
  const std::size_t rows = std::max<std::size_t>(layout.palette_rows_visible, 1);
  if (mouse.kind == MouseKind::ScrollDown) return palette_move_selection(*state.palette, 1, rows);
  if (mouse.kind == MouseKind::ScrollUp) return palette_move_selection(*state.palette, -1, rows);
  if (mouse.kind != MouseKind::Down || mouse.button != MouseButton::Left) return;
  if (!inside(layout.palette, mouse.column, mouse.row)) {
    state.palette.reset();
    return;
  }
  if (layout.palette_rows.empty()) return;
  const std::uint16_t first = layout.palette_rows.front();
  if (mouse.row < first) return;
  if (std::find(layout.palette_rows.begin(), layout.palette_rows.end(), mouse.row) == layout.palette_rows.end()) return;
  const std::size_t index = static_cast<std::size_t>(mouse.row - first) + state.palette->scroll;
  if (!palette_row_selectable(*state.palette, index)) return;
  state.palette->selected = index;
  palette_activate(state, now, out);
}

void anchor_scroll_up(OpenConversation& open) {
  if (!open.scroll_anchor) {
    if (open.messages.empty()) return;
    open.scroll_anchor = message_key(open.messages.back());
    open.scroll_offset = static_cast<std::int64_t>(wheel_rows);
    return;
  }
  open.scroll_offset = open.scroll_offset > std::numeric_limits<std::int64_t>::max() - 3
                           ? std::numeric_limits<std::int64_t>::max()
                           : open.scroll_offset + 3;
}

void mouse_apply(AppState& state, const MouseEvent& mouse, const Now& now, Effects& out) {
  if (state.palette) return palette_mouse(state, mouse, now, out);
  const bool press = mouse.kind == MouseKind::Down;
  if (state.overlay) {
    const bool closes = (press && mouse.button != MouseButton::Middle) || mouse.kind == MouseKind::ScrollDown ||
                        mouse.kind == MouseKind::ScrollUp;
    if (closes) state.overlay.reset();
    return;
  }
  const LayoutMemory& layout = state.layout_memory;
  const bool on_list = inside(layout.list, mouse.column, mouse.row);
  const bool on_messages = inside(layout.messages, mouse.column, mouse.row);
  const bool on_input = inside(layout.input, mouse.column, mouse.row);
  if (press && mouse.button == MouseButton::Left) {
    if (on_list) {
      const std::optional<DrawnListRow> row = list_row_at(state, mouse.row);
      if (row && row->kind == DrawnListRow::Kind::Conversation && row->conversation) {
        state.focus = Pane::Input;
        if (!state.open || state.open->id != *row->conversation) {
          effects_append(out, conversation_open(state, *row->conversation, now));
        }
      } else if (row && row->kind == DrawnListRow::Kind::ViewSwitch) {
        state.list_view = state.list_view == ListView::Chats ? ListView::Archive : ListView::Chats;
        state.list_scroll = 0;
        state.list_reveal = true;
        state.focus = Pane::ConversationList;
      } else {
        state.focus = Pane::ConversationList;
      }
      return;
    }
    if (on_messages) {
      state.focus = Pane::Messages;
      if (!state.open) return;
      if (const std::optional<MessageKey> key = message_row_at(state, mouse.row)) {
        state.open->selection = Selection{*key, true};
      } else {
        selection_to_default(state);
      }
      return;
    }
    if (on_input) state.focus = Pane::Input;
    return;
  }
  if (press && mouse.button == MouseButton::Right) {
    if (on_messages && state.open) {
      if (const std::optional<MessageKey> key = message_row_at(state, mouse.row)) {
        state.focus = Pane::Messages;
        state.open->selection = Selection{*key, true};
        message_menu_open(state);
        return;
      }
    }
    if (on_list) {
      const std::optional<DrawnListRow> row = list_row_at(state, mouse.row);
      if (row && row->kind == DrawnListRow::Kind::Conversation && row->conversation) {
        state.focus = Pane::ConversationList;
        conversation_menu_open(state, *row->conversation, now);
      }
    }
    return;
  }
  if (mouse.kind == MouseKind::ScrollDown || mouse.kind == MouseKind::ScrollUp) {
    const bool up = mouse.kind == MouseKind::ScrollUp;
    if (on_list) {
      if (up) {
        state.list_scroll = state.list_scroll < wheel_rows ? 0 : state.list_scroll - wheel_rows;
      } else {
        state.list_scroll = state.list_scroll > std::numeric_limits<std::uint64_t>::max() - wheel_rows
                                ? std::numeric_limits<std::uint64_t>::max()
                                : state.list_scroll + wheel_rows;
      }
      state.list_reveal = false;
      return;
    }
    if ((on_messages || on_input) && state.open) {
      OpenConversation& open = *state.open;
      if (up) {
        anchor_scroll_up(open);
      } else if (open.scroll_anchor) {
        open.scroll_offset = open.scroll_offset < std::numeric_limits<std::int64_t>::min() + 3
                                 ? std::numeric_limits<std::int64_t>::min()
                                 : open.scroll_offset - 3;
      }
    }
  }
}

void key_apply(AppState& state, const KeyEvent& pressed, const Now& now, Effects& out) {
  if (pressed.kind == KeyEventKind::Release) return;
  KeyEvent event = pressed;
  event.key = key_normalise(pressed.key);
  const Key& key = event.key;
  if (state.interrupt_pending && key == Key::named(KeyKind::Esc)) {
    // Esc answers the quit prompt alone: it is taken back, and nothing else is closed.
    state.interrupt_pending = false;
    footer_clear(state);
    return;
  }
  if (!state.palette && !state.overlay && state.focus == Pane::Input && state.open) {
    if (mention_list_key(state, key, now, out) == Completion::Handled) return;
    if (emoji_list_key(state, key, now, out) == Completion::Handled) return;
  }
  std::optional<Action> action;
  if (state.palette) {
    action = palette_key_action(state.bindings, event);
  } else if (!state.overlay) {
    action = keymap_lookup(state.bindings, event, state.focus);
  } else {
    action = overlay_key_action(*state.overlay, event);
  }
  if (action) key_action_dispatch(state, *action, now, out);
}

// A key as the terminal input hands it over: a notice that lasts until a key goes with the key
// that didn't change it.
void key_press(AppState& state, const KeyEvent& event, const Now& now, Effects& out) {
  const std::optional<FooterNotice> passing = footer_kept_by(state, state.footer.until_key);
  key_apply(state, event, now, out);
  if (event.kind != KeyEventKind::Release) footer_key_handled(state, passing);
}

// Puts pasted text into the open conversation's input; false when nothing went in (a file path is
// looked up first, a text too long is refused).
bool input_paste_text(AppState& state, const std::string& text, const Now& now, Effects& out) {
  if (const std::optional<std::string> path = pasted_path_parse(text)) {
    out.emplace_back(effect::ResolvePastedPath{text, *path});
    return false;
  }
  if (!input_paste(state, state.open->input, text, now)) return false;
  completions_dismiss_at_cursor(*state.open);
  state.open->last_edit_at = now.steady;
  typing_indicator_update(state, now, out);
  return true;
}

// The key a character of a burst is when typed on its own, as the terminal reads it.
KeyEvent typed_key(char32_t c) {
  switch (c) {
    case U'\r': return KeyEvent{Key::named(KeyKind::Enter)};
    case U'\n': return KeyEvent{Key::character(U'j', modifier::ctrl)};
    case U'\t': return KeyEvent{Key::named(KeyKind::Tab)};
    default: return KeyEvent{Key::character(c)};
  }
}

// Line breaks in `text`, CR LF counted once.
std::size_t line_breaks(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))) ++count;
  }
  return count;
}

// Text the terminal didn't bracket that came together: a paste, or keys typed fast or sent at once
// (a slow link, tmux's send-keys). It is taken for a paste only where its keys would be written as
// text, in the input line of an open conversation with nothing over it, and the footer says so.
// What is taken for a paste is never sent by the line breaks it ends with: they may be the paste's
// own (a copied line), and only a deliberate Enter sends, as after a bracketed paste.
// Anywhere else its characters act as the keys they are, one by one, so an Enter in the list opens
// the conversation and what follows goes to its input.
void burst_apply(AppState& state, const std::string& text, const Now& now, Effects& out) {
  const std::size_t written_end = text.find_last_not_of("\r\n") + 1;  // 0 for line breaks alone
  if (state.palette || state.overlay || state.focus != Pane::Input || !state.open || written_end == 0) {
    for (std::size_t at = 0; at < text.size();) {
      const platform::text::Decoded c = platform::text::decode_at(text, at);
      at += c.length;
      key_press(state, typed_key(c.code_point), now, out);
    }
    return;
  }
  const std::string written = text.substr(0, written_end);
  if (!input_paste_text(state, written, now, out)) return;
  const std::size_t lines = line_breaks(written) + 1;
  const std::string pasted = lines > 1 ? "Taken as a paste of " + std::to_string(lines) + " lines" : "Taken as a paste";
  footer_passing_notice(state, pasted + ": Enter sends it", now);
}

void paste_apply(AppState& state, const terminal::Paste& paste, const Now& now, Effects& out) {
  // A paste in parts is longer than one part, and a part is at least as long as the input holds:
  // every part is refused, so that none of it goes in without the rest.
  if (paste.more || state.paste_refused_goes_on) {
    if (!state.paste_refused_goes_on) footer_passing_notice(state, std::string(input_line_too_long_notice), now);
    state.paste_refused_goes_on = paste.more;
    return;
  }
  const std::string& text = paste.text;
  if (!paste.bracketed) return burst_apply(state, text, now, out);
  if (state.palette) return palette_paste(state, text, now, out);
  if (reaction_search_paste(state, text, now, out)) return;
  state.overlay.reset();
  // Said, not dropped unseen: the user would think it was written somewhere. The focus stays where
  // it was, as no input line is drawn to take it.
  if (!state.open) return footer_passing_notice(state, "Nothing was pasted: open a conversation first", now);
  state.focus = Pane::Input;
  input_paste_text(state, text, now, out);
}

}  // namespace

std::optional<Action> overlay_key_action(const Overlay& overlay, const KeyEvent& event) {
  if (event.kind == KeyEventKind::Release) return std::nullopt;
  const Key key = key_normalise(event.key);
  const auto* picker = std::get_if<Overlay::ReactionPicker>(&overlay.kind);
  if (picker && picker->search) return prompt_key_action(key);
  const bool in_picker = picker != nullptr;
  if (typed_char(key)) {
    switch (key.code) {
      case U'q': return Action::overlay_op(OverlayOp::Close);
      case U'h': return in_picker ? Action::overlay_op(OverlayOp::Previous) : Action::overlay_char(U'h');
      case U'l': return in_picker ? Action::overlay_op(OverlayOp::Next) : Action::overlay_char(U'l');
      case U'k': return in_picker ? Action::overlay_char(U'k') : Action::overlay_op(OverlayOp::Previous);
      case U'j': return in_picker ? Action::overlay_char(U'j') : Action::overlay_op(OverlayOp::Next);
      default: return Action::overlay_char(key.code);
    }
  }
  return prompt_key_action(key);
}

void terminal_input_apply(AppState& state, const TerminalInput& input, const Now& now, Effects& out) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, terminal::FocusLost>) {
          state.terminal_focused = false;
        } else if constexpr (std::is_same_v<E, terminal::FocusGained>) {
          state.terminal_focused = true;
          terminal_check_request(state, now, out);
        } else if constexpr (std::is_same_v<E, terminal::Resize>) {
          terminal_check_request(state, now, out);
        } else if constexpr (std::is_same_v<E, KeyEvent>) {
          state.terminal_focused = true;
          key_press(state, e, now, out);
        } else if constexpr (std::is_same_v<E, MouseEvent>) {
          state.terminal_focused = true;
          mouse_apply(state, e, now, out);
        } else if constexpr (std::is_same_v<E, terminal::Paste>) {
          state.terminal_focused = true;
          paste_apply(state, e, now, out);
        }
      },
      input);
  read_receipts_flush(state, now, out);
}

}  // namespace ovla::app
