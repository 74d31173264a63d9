#include "app/views/root_view.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/state/lookups.hpp"
#include "app/state/mentions.hpp"
#include "app/ui/emoji/search.hpp"
#include "app/ui/emoji/frame_passes.hpp"
#include "app/ui/emoji/modes.hpp"
#include "app/ui/text/links.hpp"
#include "app/ui/text/sanitize.hpp"
#include "app/versions/version.hpp"
#include "app/views/conversation_list.hpp"
#include "app/views/info_panel.hpp"
#include "app/views/input_box.hpp"
#include "app/views/messages_pane.hpp"
#include "app/views/overlay_frame.hpp"
#include "app/views/program_facts.hpp"
#include "core/files/file_names.hpp"
#include "app/views/palette_box.hpp"
#include "core/model/conversations.hpp"
#include "platform/base/overloaded.hpp"
#include "platform/text/width.hpp"
#include "platform/tui/layout.hpp"
#include "platform/tui/paragraph.hpp"

namespace ovla::app::views {
namespace {

using tui::Style;

// One entry of a focus set: the action ids and the word, and for a toggle of the list's row the
// word when the row has it on already (the key undoes it then).
struct FocusEntry {
  std::array<std::string_view, 2> actions;
  std::string_view word;
  std::string_view word_when_on = {};
};

constexpr std::array input_set{
    FocusEntry{{"input.send", ""}, "send"},
    FocusEntry{{"conversation.next", "conversation.previous"}, "conversations"},
    FocusEntry{{"app.back", ""}, "close"},  // the word follows what Esc undoes first: back_word
    FocusEntry{{"focus.next", ""}, "focus"},
    FocusEntry{{"scroll.page_up", ""}, "scroll"},
    FocusEntry{{"view.sidebar", ""}, "sidebar"},
    FocusEntry{{"view.info", ""}, "info"},
    FocusEntry{{"app.quit", ""}, "quit"},
};
constexpr std::array list_set{
    FocusEntry{{"conversation.previous", "conversation.next"}, "choose"},
    FocusEntry{{"focus.input", ""}, "write"},
    FocusEntry{{"conversation.menu", ""}, "actions"},
    FocusEntry{{"conversation.pin", ""}, "pin", "unpin"},
    FocusEntry{{"conversation.mute", ""}, "mute", "unmute"},
    FocusEntry{{"conversation.hide", ""}, "hide", "unhide"},
    FocusEntry{{"conversation.archive", ""}, "archive", "unarchive"},
    FocusEntry{{"list.switch_view", ""}, "archive list"},
    FocusEntry{{"focus.next", ""}, "focus"},
};
constexpr std::array archive_set{
    FocusEntry{{"conversation.previous", "conversation.next"}, "choose"},
    FocusEntry{{"focus.input", ""}, "write"},
    FocusEntry{{"conversation.menu", ""}, "actions"},
    FocusEntry{{"conversation.archive", ""}, "archive", "unarchive"},
    FocusEntry{{"conversation.hide", ""}, "hide", "unhide"},
    FocusEntry{{"list.switch_view", ""}, "back to chats"},
    FocusEntry{{"focus.next", ""}, "focus"},
};
constexpr std::array messages_set{
    FocusEntry{{"message.older", "message.newer"}, "select"}, FocusEntry{{"message.menu", ""}, "actions"},
    FocusEntry{{"message.reply", ""}, "reply"}, FocusEntry{{"message.react", ""}, "react"},
    FocusEntry{{"message.copy", ""}, "copy"}, FocusEntry{{"message.open_link", ""}, "open link"},
    FocusEntry{{"app.back", ""}, "back"},
    // The keys the menu has for this kind of message come last: a narrow footer drops them first,
    // and the menu (Enter) lists them.
    FocusEntry{{"message.edit", ""}, "edit"}, FocusEntry{{"message.delete", ""}, "delete…"},
    FocusEntry{{"attachments.open", ""}, "view"},  // "open file" for a file that isn't a picture
    FocusEntry{{"attachments.save", ""}, "save"}, FocusEntry{{"message.play", ""}, "play"},  // "stop" while it plays
};

// The values pages whose highlighted value is previewed on the screen behind the palette.
bool previews_values(std::uint8_t row) {
  using S = ListedSetting;
  for (const S setting : {S::Colours, S::Layout, S::BubbleStyle, S::Density, S::Timestamps}) {
    if (row == listed_row(setting)) return true;
  }
  return false;
}

std::vector<FooterHint> fixed(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::vector<FooterHint> out;
  for (const auto& [key, word] : pairs) out.push_back({std::string(key), word, {}});
  return out;
}

// The first of the message's attachments, which the attachment keys act on.
const core::AttachmentRecord* first_attachment(const core::MessageRecord& message) {
  return message.attachments.empty() ? nullptr : &message.attachments.front();
}

bool downloaded(const core::AttachmentRecord& attachment) {
  return std::holds_alternative<core::AttachmentStatus::Downloaded>(attachment.status.kind);
}

// Whether the selected message takes the keys its menu offers beside the ones every message has:
// edit and delete for everyone on one of the account's that went out, view or open on a file at
// hand, save on any file, play on a voice note at hand.
bool selection_takes_menu_key(const AppState& state, const core::MessageRecord& message, std::string_view action_id) {
  const bool never_sent = message.status == core::MessageStatus::Failed;
  if (action_id == "message.edit") {
    return message.status && !never_sent && state.capabilities.contains(core::BackendCapability::Edit);
  }
  if (action_id == "message.delete") {
    return message.status && !never_sent && state.capabilities.contains(core::BackendCapability::DeleteForEveryone);
  }
  const core::AttachmentRecord* attachment = first_attachment(message);
  if (!attachment || (!downloaded(*attachment) && attachment->backend_id.empty())) return false;
  const bool voice = core::attachment_is_voice_note(*attachment);
  if (action_id == "attachments.open") {
    return !voice && downloaded(*attachment) &&
           (core::content_type_is_inline_image(attachment->content_type) || !state.over_ssh);
  }
  if (action_id == "attachments.save") return true;
  if (action_id == "message.play") return voice && downloaded(*attachment) && !state.over_ssh && !state.under_mosh;
  return true;
}

// Whether the selected line can take the action a messages hint names: a deleted message or a
// notice takes none of the menu, reply, react, copy and open link; a message that never went out
// can't be replied or reacted to; only a line with a text copies one, and only a link opens.
bool selection_takes(const AppState& state, std::string_view action_id) {
  const bool menu_key = action_id == "message.edit" || action_id == "message.delete" ||
                        action_id == "attachments.open" || action_id == "attachments.save" ||
                        action_id == "message.play";
  const bool needs_message = menu_key || action_id == "message.menu" || action_id == "message.reply" ||
                             action_id == "message.react" || action_id == "message.copy" ||
                             action_id == "message.open_link";
  if (!needs_message) return true;
  const core::MessageRecord* message = selected_message(state);
  // A change the service refused is made again from the menu, a deletion's too.
  if (message && action_id == "message.menu" && message->change_sending == core::ChangeSending::Failed) return true;
  if (!message || !message_actionable(*message)) return false;
  if (action_id == "message.reply" || action_id == "message.react") {
    return message->status != core::MessageStatus::Failed;
  }
  if (action_id == "message.copy") return message_text(state, *message).has_value();
  if (action_id == "message.open_link") return message->body && !ui::link_find(*message->body).empty();
  if (menu_key) return selection_takes_menu_key(state, *message, action_id);
  return true;
}

// The word of a messages hint for the selected message, where it has one of its own: the menu of
// a message to send again starts with sending it again, a file that isn't a picture opens in its
// program, and a voice note playing stops.
std::string_view message_word(const AppState& state, std::string_view action_id, std::string_view word) {
  const core::MessageRecord* message = selected_message(state);
  if (!message) return word;
  if (action_id == "message.menu") {
    const bool retries = (message->status == core::MessageStatus::Failed && !message->deleted) ||
                         message->change_sending == core::ChangeSending::Failed;
    return retries ? "retry…" : word;
  }
  const core::AttachmentRecord* attachment = first_attachment(*message);
  if (action_id == "attachments.open" && attachment && !core::content_type_is_inline_image(attachment->content_type)) {
    return "open file";
  }
  if (action_id == "message.play" && state.now_playing && state.now_playing->key.message == message_key(*message)) {
    return "stop";
  }
  return word;
}

// Whether the list's cursor row has on what a toggle entry's action flips; none for other actions.
std::optional<bool> row_has_on(const ConversationRow& row, std::string_view action_id, std::int64_t now_ms) {
  if (action_id == "conversation.pin") return row.state.pinned.has_value();
  if (action_id == "conversation.mute") return core::conversation_muted(row.state, now_ms);
  if (action_id == "conversation.hide") return row.state.hidden;
  if (action_id == "conversation.archive") return row.state.archived;
  return std::nullopt;
}

// What Esc in the input line undoes first, as its hint says it.
std::string_view back_word(const AppState& state) {
  switch (input_escape(state)) {
    case InputEscape::CancelEdit: return "cancel edit";
    case InputEscape::DropFile: return "drop file";
    case InputEscape::CancelReply: return "cancel reply";
    case InputEscape::Close: break;
  }
  return "close";
}

// With no conversation open, the input's and the messages' keys that act: stepping through the
// list, moving the focus, the sidebar and quitting (Enter sends nothing, Esc closes nothing, and no
// message is there to select).
bool acts_without_conversation(std::string_view action_id) {
  return action_id.starts_with("conversation.") || action_id == "focus.next" || action_id == "view.sidebar" ||
         action_id == "app.quit";
}

std::vector<FooterHint> focus_hints(const AppState& state, std::span<const FocusEntry> set, Pane pane, bool list_set,
                                    std::int64_t now_ms) {
  std::vector<FooterHint> out;
  // Enter in the list opens the cursor's conversation unless it is the open one.
  const std::optional<ConversationId> cursor = focused_conversation(state);
  const ConversationRow* cursor_row = cursor ? conversation_by_id(state.conversations, *cursor) : nullptr;
  const bool enter_opens = !state.open || (cursor && *cursor != state.open->id);
  for (const FocusEntry& entry : set) {
    std::vector<Action> actions;
    for (std::string_view id : entry.actions) {
      if (id.empty()) continue;
      if (pane == Pane::Messages && !selection_takes(state, id)) continue;
      if (!list_set && !state.open && !acts_without_conversation(id)) continue;
      if (const ActionInfo* info = action_by_id(id)) actions.push_back(info->action);
    }
    if (actions.empty()) continue;
    std::optional<std::string> keys = binding_labels(state.bindings, actions, pane);
    if (!keys) continue;
    std::string_view word = entry.word;
    if (list_set && enter_opens && entry.actions[0] == "focus.input" && entry.actions[1].empty()) word = "open";
    if (!entry.word_when_on.empty()) {
      // A toggle names what it does to the cursor's row, and needs one.
      if (!cursor_row) continue;
      if (row_has_on(*cursor_row, entry.actions[0], now_ms).value_or(false)) word = entry.word_when_on;
    }
    if (pane == Pane::Input && entry.actions[0] == "app.back") word = back_word(state);
    if (pane == Pane::Messages) word = message_word(state, entry.actions[0], word);
    const bool editing = state.open && state.open->compose_mode.is_editing();
    if (pane == Pane::Input && entry.actions[0] == "input.send" && editing) word = "save edit";
    out.push_back({std::move(*keys), word, std::move(actions)});
  }
  return out;
}

// The palette's keys as its query stands: a section prefix opens a section only as the query's
// first character, ← goes back only from the query's start (elsewhere it moves the cursor), and
// ←→ cycle a setting only while nothing is typed.
std::vector<FooterHint> palette_hints(const PaletteState& palette) {
  using Kind = PaletteSection::Kind;
  const PaletteSection page = palette.sections.empty() ? PaletteSection::of(Kind::Home) : palette.sections.back();
  const bool typed = !palette.query.text.empty();
  // With nothing listed there is nothing to move to or to choose.
  const bool listed = !palette.matches.empty();
  std::vector<FooterHint> out;
  const auto add = [&](std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
    for (FooterHint& hint : fixed(pairs)) out.push_back(std::move(hint));
  };
  const auto back = [&] {
    if (palette.query.cursor == 0) add({{"←", page.kind == Kind::ForwardTo ? "cancel" : "back"}});
  };
  switch (page.kind) {
    case Kind::Home:
      if (listed) add({{"↑↓", "choose"}, {"enter", "open"}});
      add({{"esc", "close"}});
      if (!typed) add({{"@", "chats"}, {":", "settings"}, {">", "commands"}, {"?", "keys"}});
      return out;
    case Kind::SettingValues:
      if (!previews_values(page.row)) break;
      [[fallthrough]];
    case Kind::Themes:
      if (listed) add({{"↑↓", "preview"}, {"enter", "use it"}});
      back();
      add({{"esc", "cancel"}});
      return out;
    case Kind::Settings:
      if (listed) add({{"↑↓", "move"}});
      if (typed) {
        back();
      } else {
        add({{"←→", "cycle"}});
      }
      if (listed) add({{"enter", "flip/open"}, {"ctrl+r", "default"}});
      add({{"esc", "close"}});
      return out;
    case Kind::Nickname:
    case Kind::CustomValue: return fixed({{"enter", "save"}, {"esc", "cancel"}});
    // The key list only shows the keys: Enter closes it like Esc, so it isn't offered as a choice.
    case Kind::Keys:
      if (listed) add({{"↑↓", "move"}});
      back();
      add({{"esc", "close"}});
      return out;
    default: break;
  }
  if (listed) add({{"↑↓", "move"}, {"enter", "choose"}});
  back();
  add({{"esc", "close"}});
  return out;
}

std::vector<FooterHint> overlay_hints(const Overlay& overlay) {
  const auto choose = [] { return fixed({{"↑↓", "choose"}, {"enter", "do it"}, {"esc", "close"}}); };
  const auto close = [] { return fixed({{"esc", "close"}}); };
  // One handler per overlay kind: a kind without one does not compile.
  return std::visit(
      platform::base::overloaded{
          [&](const Overlay::MessageMenu&) { return choose(); },
          [&](const Overlay::TranscriptionConsent&) { return choose(); },
          [&](const Overlay::ConversationMenu&) { return choose(); },
          [](const Overlay::ReactionPicker& picker) {
            if (picker.search) return fixed({{"↑↓", "choose"}, {"enter", "react"}, {"esc", "close"}});
            return fixed({{"←→", "choose"}, {"1-6", "pick"}, {"enter", "react"}, {"/", "search"}, {"esc", "close"}});
          },
          [](const Overlay::AttachmentViewer&) {
            return fixed({{"s", "save"}, {"y", "copy path"}, {"esc", "close"}});
          },
          [](const Overlay::DeleteConfirmation&) {
            return fixed({{"enter/y", "delete"}, {"esc/n", "cancel"}});
          },
          [](const Overlay::MutePicker&) {
            return fixed({{"↑↓", "choose"}, {"1-5", "pick"}, {"enter", "mute"}, {"esc", "close"}});
          },
          [](const Overlay::DisappearingPicker&) {
            return fixed({{"↑↓", "choose"}, {"1-8", "pick"}, {"enter", "set"}, {"esc", "close"}});
          },
          [&](const Overlay::MessageInfo&) { return close(); },
          [&](const Overlay::StagedImageViewer&) { return close(); },
          [&](const Overlay::About&) { return close(); },
      },
      overlay.kind);
}

}  // namespace

bool layer_hints_shown(const AppState& state, const HitAreas& hits) {
  if (state.palette || state.overlay) return true;
  if (state.focus == Pane::Messages || (state.focus == Pane::ConversationList && hits.conversation_list_area)) {
    return false;
  }
  return completion_list_showing(state);
}

std::vector<FooterHint> footer_hints(const AppState& state, const HitAreas& hits, std::int64_t now_ms) {
  if (state.palette) return palette_hints(*state.palette);
  if (state.overlay) return overlay_hints(*state.overlay);
  if (state.focus == Pane::Messages) {
    // With nothing open there is no message to act on: the keys that act there are the input's
    // that act without a conversation.
    const std::span<const FocusEntry> set = state.open ? std::span<const FocusEntry>(messages_set) : input_set;
    return focus_hints(state, set, Pane::Messages, false, now_ms);
  }
  if (state.focus == Pane::ConversationList && hits.conversation_list_area) {
    const auto& set = state.list_view == ListView::Archive ? std::span<const FocusEntry>(archive_set) : list_set;
    return focus_hints(state, set, Pane::ConversationList, true, now_ms);
  }
  if (completion_list_showing(state)) return fixed({{"↑↓", "choose"}, {"enter/tab", "complete"}, {"esc", "dismiss"}});
  return focus_hints(state, input_set, Pane::Input, false, now_ms);
}

namespace {

// One item of the status line after the connection's mark: its label, a flag, the unread count.
struct StatusItem {
  std::string_view lead;  // " " before the label, " · " before the others
  std::string text;
  Style style;
  bool first_kept = false;  // kept before the flags when the line is short of room
};

// The status line within `width` cells: the mark, then the items that fit whole, the label and the
// unread count first, the flags after them in their order; the kept items are drawn in theirs.
tui::Line status_line(std::span<const StatusItem> items, tui::Span mark, std::size_t width, Style muted) {
  std::vector<bool> kept(items.size(), false);
  std::size_t used = 1 + mark.width();
  for (const bool first : {true, false}) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].first_kept != first) continue;
      const std::size_t cost = tui::text_width(items[i].lead) + tui::text_width(items[i].text);
      if (used + cost > width) continue;
      used += cost;
      kept[i] = true;
    }
  }
  tui::Line line;
  line.push(tui::Span(" ")).push(std::move(mark));
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (kept[i]) line.push({items[i].lead, muted}).push({items[i].text, items[i].style});
  }
  return line;
}

// `text` within `width` cells: whole when it fits, else cut after its last word that leaves room
// for "…" (a notice cut mid-word reads as a different word), or mid-word when its first word
// alone is too wide.
std::string notice_fit(std::string_view text, std::size_t width) {
  std::string cut = ui::truncate_to_width(text, width).to_string();
  if (cut.size() >= text.size() || width == 0) return cut;
  const std::size_t kept = cut.size() - std::string_view("…").size();
  // A cut right before a space ends a word already.
  if (text[kept] == ' ') return cut;
  const std::size_t space = std::string_view(cut).substr(0, kept).rfind(' ');
  if (space == std::string_view::npos || space == 0) return cut;
  std::string words(text.substr(0, space));
  while (!words.empty() && (words.back() == ' ' || words.back() == ',' || words.back() == ';' || words.back() == ':')) {
    words.pop_back();
  }
  return words + "…";
}

// The notice standing for the footer to draw, made safe to draw; none when there is none, or when
// it waits behind an overlay or the palette opened over it.
std::optional<std::string> notice_shown(const AppState& state) {
  if (!state.footer.text || state.footer.behind_layer) return std::nullopt;
  return ui::sanitize_control(*state.footer.text, emoji_mode_of(state)).to_string();
}

tui::Colour notice_colour(const AppState& state, const theme::Theme& theme) {
  switch (state.footer.style) {
    case 0: return theme.success;
    case 1: return theme.warning;
    case 2: return theme.error;
    default: return theme.info;
  }
}

// A notice standing while an overlay, the palette or a completion list shows: their hints keep the
// footer, and the notice is drawn on the row above it, from its left, over the panes' bottom
// borders (and over whatever layer reaches that row: it is short-lived, and the one thing new).
void draw_notice_above(tui::Buffer& buffer, const tui::Rect& footer, const AppState& state, const theme::Theme& theme) {
  const std::optional<std::string> notice = notice_shown(state);
  if (!notice || footer.y == 0 || footer.width < 3) return;
  const std::string text = " " + notice_fit(*notice, footer.width - 2u) + " ";
  const tui::Rect row{footer.x, static_cast<std::uint16_t>(footer.y - 1), footer.width, 1};
  tui::Paragraph(tui::Line(tui::Span(text, Style{}.fg(notice_colour(state, theme)).bg(theme.background))))
      .render(tui::Rect{row.x, row.y,
                        static_cast<std::uint16_t>(std::min<std::size_t>(tui::text_width(text), row.width)), 1},
              buffer);
}

void draw_footer(tui::Buffer& buffer, const tui::Rect& area, const AppState& state, const ViewContext& context,
                 HitAreas& hits, const ListedSections& listed) {
  const theme::Theme& theme = context.theme;
  const Style muted = muted_style(theme);
  constexpr std::string_view dot = " · ";
  std::vector<StatusItem> items;
  tui::Span mark;
  switch (state.connection) {
    case core::ConnectionState::Connecting:
      mark = {"◌", Style{}.fg(theme.warning)};
      items.push_back({" ", "connecting…", muted, true});
      break;
    case core::ConnectionState::Connected:
      mark = {"●", Style{}.fg(theme.success)};
      items.push_back({" ", "connected", muted, true});
      break;
    case core::ConnectionState::Offline:
      mark = {"○", Style{}.fg(theme.error)};
      items.push_back({" ", "offline, retrying", muted, true});
      break;
    case core::ConnectionState::Unlinked:
      mark = {"✗", Style{}.fg(theme.error)};
      items.push_back({" ", "unlinked", muted, true});
      break;
  }
  if (!state.signal_backend) items.push_back({dot, "demo", muted});
  if (state.allowlist_in_force) items.push_back({dot, "allowlist", muted});
  if (state.signal_backend && !state.settings.bell) items.push_back({dot, "bell off", Style{}.fg(theme.warning)});
  if (const std::optional<Version> latest = update_notice_version(state)) {
    items.push_back({dot, "↑ " + version_fmt(*latest), Style{}.fg(theme.accent)});
  }
  const std::int64_t now = context.now_ms();
  std::uint32_t unread = unread_total(state.allowlist_mode, now, 0, listed[ListSection::Pinned]);
  unread = unread_total(state.allowlist_mode, now, unread, listed[ListSection::Chats]);
  hits.unread = unread;
  if (unread > 0) {
    items.push_back({dot, std::to_string(unread) + " unread", Style{}.fg(theme.info).add(tui::Modifier::Bold), true});
  }
  // A notice in place of the hints comes before the status: the status keeps what fits beside it
  // whole, down to nothing.
  const std::optional<std::string> notice = layer_hints_shown(state, hits) ? std::nullopt : notice_shown(state);
  const std::size_t notice_width = notice ? tui::text_width(*notice) : 0;
  // The right side ends with a space in the last cell, whatever it holds.
  std::size_t status_room = area.width > 0 ? area.width - 1 : 0;
  if (notice) status_room = area.width > notice_width + 2 ? area.width - notice_width - 2 : 0;
  tui::Line left;
  if (status_room >= 1 + mark.width()) left = status_line(items, std::move(mark), status_room, muted);
  const std::size_t status_width = left.width();
  tui::Paragraph(left).render(area, buffer);

  // Beside the status, a cell apart; alone, from the row's second cell.
  const std::size_t taken = status_width == 0 ? 1 : status_width + 2;
  const std::size_t room = area.width > taken ? area.width - taken : 0;
  tui::Line right;
  if (notice) {
    std::string text = notice_fit(*notice, room == 0 ? 0 : room - 1);
    text += ' ';
    right.push({std::move(text), Style{}.fg(notice_colour(state, theme))});
  } else {
    std::size_t used = 0;
    bool first = true;
    for (FooterHint& pair : footer_hints(state, hits, now)) {
      const std::string_view separator = first ? "" : " · ";
      const std::size_t cost = tui::text_width(separator) + tui::text_width(pair.key) + 1 + tui::text_width(pair.word);
      // A pair too wide for what is left is passed over; a later, narrower one may still fit.
      if (1 + used + cost > room) continue;
      used += cost;
      if (!first) right.push({" · ", muted});
      right.push({std::move(pair.key), Style{}.fg(theme.text)});
      right.push({" " + std::string(pair.word), muted});
      first = false;
    }
    right.push(tui::Span(" "));
  }
  tui::Paragraph paragraph(right);
  paragraph.alignment = tui::Alignment::Right;
  paragraph.render(area, buffer);
}

// A symbol 2 or more cells wide whose following cells are not all blank spaces (or that runs past
// the row's end) is replaced by a space; then every wide symbol is marked as of forced width.
class WideCellPass {
 public:
  void run(std::span<tui::Cell> row) {
    const std::size_t width = row.size();
    for (std::size_t x = 0; x < width; ++x) {
      tui::Cell& cell = row[x];
      if (cell.covered || cell.forced_width > 0 || cell.raw) continue;
      const std::size_t w = symbol_width(cell);
      if (w < 2) continue;
      bool orphan = x + w > width;
      for (std::size_t k = 1; !orphan && k < w; ++k) {
        const tui::Cell& next = row[x + k];
        orphan = next.raw || next.covered || !(next.symbol.empty() || next.symbol == " ");
      }
      if (orphan) {
        cell.symbol = " ";
      } else {
        cell.forced_width = static_cast<std::uint16_t>(w);
      }
    }
  }

 private:
  // Most cells hold a one-byte symbol or repeat the symbol before them (rules, borders, blanks).
  std::size_t symbol_width(const tui::Cell& cell) {
    if (cell.raw || cell.symbol.size() <= 1) return 1;
    if (cell.symbol != last_symbol_) {
      last_symbol_ = cell.symbol;
      const std::size_t w = platform::text::display_width(cell.symbol);
      last_width_ = w > 65535 ? 1 : w;
    }
    return last_width_;
  }

  std::string last_symbol_;
  std::size_t last_width_ = 1;
};

}  // namespace

void root_view(HitAreas& hits, tui::Frame& frame, const AppState& state, const ViewContext& context) {
  const std::uint8_t mode = emoji_mode_of(state);
  tui::Buffer& buffer = frame.buffer();
  const tui::Rect screen = frame.area();

  const auto rows = tui::Layout::split(screen, tui::Direction::Vertical, {tui::Fill{1}, tui::Length{1}});
  const tui::Rect main = rows[0];
  const tui::Rect footer = rows[1];
  hits.screen_width = screen.width;
  const PaneWidths widths = pane_widths(main.width, state.show_list, state.show_info);
  const auto columns = tui::Layout::split(main, tui::Direction::Horizontal,
                                          {tui::Length{widths.list}, tui::Fill{1}, tui::Length{widths.info}});
  const ListedSections sections = frame_sections(state);
  if (widths.list != 0 && columns[0].width == widths.list) {
    conversation_list_view(buffer, columns[0], state, context, hits, sections);
  }
  messages_pane(frame, columns[1], state, context, hits);
  if (widths.info != 0 && columns[2].width == widths.info) info_panel_view(buffer, columns[2], state, context);
  draw_footer(buffer, footer, state, context, hits, sections);
  overlay_view(buffer, screen, state, context, hits);
  if (state.palette && screen.width >= 20 && screen.height >= 6) palette_box(frame, state, context, hits);
  if (layer_hints_shown(state, hits)) draw_notice_above(buffer, footer, state, context.theme);

  frame_passes(buffer, mode);
}

void frame_passes(tui::Buffer& buffer, std::uint8_t emoji_mode) {
  // Each pass acts within a row, so they run row by row, and only over the rows that may hold
  // something for them: a row known to be plain holds no wide symbol, emoji or picture.
  WideCellPass wide;
  std::vector<std::pair<std::size_t, tui::Cell>> pictures;
  for (std::uint16_t y = 0; y < buffer.area().height; ++y) {
    if (buffer.row_plain(y)) continue;
    const std::span<tui::Cell> row = buffer.row_cells(y);
    // Cells holding picture bytes are kept out of the emoji passes whatever those passes do next
    // to them (the flag pass writes a flag's second letter into the cell after the flag).
    pictures.clear();
    for (std::size_t x = 0; x < row.size(); ++x) {
      if (row[x].raw) pictures.emplace_back(x, row[x]);
    }
    ui::emoji_substitution_row(row, emoji_mode);
    // The flag-letter pass only acts on regional indicators (U+1F1E6 to U+1F1FF, which begin with
    // the bytes F0 9F 87); a row without any skips it.
    const auto regional = [](const tui::Cell& cell) { return cell.symbol.starts_with("\xF0\x9F\x87"); };
    if (emoji_mode != ui::emoji_mode_full_plain && std::any_of(row.begin(), row.end(), regional)) {
      ui::flag_letter_row(row, emoji_mode);
    }
    for (auto& [x, cell] : pictures) row[x] = std::move(cell);
    wide.run(row);
  }
}

}  // namespace ovla::app::views
