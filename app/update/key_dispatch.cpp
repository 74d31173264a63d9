/*
 * Turns an action into changes of AppState and effects appended to `out`. key_action_dispatch is
 * one switch: simple cases act in place, the others go to the helpers above it or to functions
 * shared with other modules. Message keys first resolve the selected message and conversation keys
 * the focused conversation, and many refusals are answered in the footer. Where several
 * attachments or links qualify a chooser opens, while a single one is acted on at once.
 * interrupt_pending is carried from one action to the next, and an action other than AppInterrupt
 * clears it.
 */
#include "app/update/key_dispatch.hpp"

#include <limits>

#include "app/state/conversation_open.hpp"
#include "app/state/lookups.hpp"
#include "app/state/mentions.hpp"
#include "app/ui/emoji/search.hpp"
#include "app/ui/text/links.hpp"
#include "app/update/attachments.hpp"
#include "app/update/backend_events.hpp"
#include "app/update/curation.hpp"
#include "app/update/disappearing.hpp"
#include "app/update/downloads.hpp"
#include "app/update/forwarding.hpp"
#include "app/update/input_edits.hpp"
#include "app/update/list_order.hpp"
#include "app/update/message_actions.hpp"
#include "app/update/navigation.hpp"
#include "app/update/overlays.hpp"
#include "app/update/palette.hpp"
#include "app/update/palette_keys.hpp"
#include "app/update/sending.hpp"
#include "app/update/settings_apply.hpp"
#include "app/update/settings_rows.hpp"
#include "app/update/step.hpp"
#include "core/files/file_names.hpp"

namespace ovla::app {
namespace {

using MA = MessageAction;
using CC = ConversationCommand::Kind;

// The selected message a message key acts on. A deleted one takes none of them: the key says so
// rather than doing nothing.
const core::MessageRecord* selected_live(AppState& state, const Now& now) {
  const core::MessageRecord* message = selected_message(state);
  if (message && message->deleted) {
    footer_confirm(state, "This message was deleted: there is nothing to do with it", now);
    return nullptr;
  }
  // Null without a notice when nothing is selected or the message isn't actionable; callers then
  // just return. The pointer leads into the loaded messages, so it must not be kept across a call
  // that may replace them.
  return message && message_actionable(*message) ? message : nullptr;
}

// A deleted message whose deletion the service refused still offers to make it again.
bool selected_change_refused(const AppState& state) {
  const core::MessageRecord* message = selected_message(state);
  return message && message->change_sending == core::ChangeSending::Failed;
}

// A message that never went out can't be replied to, reacted to, edited or deleted for everyone:
// nobody else has it. The key says so.
bool never_sent_refused(AppState& state, const core::MessageRecord& message, const Now& now) {
  if (message.status != core::MessageStatus::Failed) return false;
  footer_confirm(state, "This message wasn't sent: enter offers to send it again or delete it here", now);
  return true;
}

// The first rungs of the Esc ladder: dismiss a completion list showing for the token at the cursor.
bool completion_dismiss(AppState& state) {
  if (state.focus != Pane::Input || !state.open) return false;
  OpenConversation& open = *state.open;
  // Only a mention list with entries takes the key; otherwise Esc goes on to the emoji list and
  // then to the rungs in back. The mark is the token's start, which input_edit compares with the
  // token at the cursor to tell when the dismissal ends.
  if (!mention_completions(state).empty()) {
    if (auto token = mention_query_at_cursor(open.input, open.mention_anchor)) {
      open.mention_anchor = token->start;
      open.mention_choice = 0;
      return true;
    }
  }
  if (auto token = emoji_query_at_cursor(open.input, open.emoji_anchor)) {
    if (!ui::emoji_search(token->query, 5).empty()) {
      open.emoji_anchor = token->start;
      open.emoji_choice = 0;
      return true;
    }
  }
  return false;
}

void back(AppState& state, Effects& out) {
  // Each press takes one rung and returns. With a reply begun and a file staged, the first Esc in
  // the input drops the file, the second the reply, the third clears a footer notice if there is
  // one, and the next closes the conversation.
  if (completion_dismiss(state)) return;
  if (!state.open) {
    if (footer_shown(state)) {
      footer_clear(state);
    } else {
      out.emplace_back(effect::EscIdle{});
    }
    return;
  }
  OpenConversation& open = *state.open;
  // Leaving another pane clears the notice in the same press, so the notice's own rung further
  // down is reached only with the focus in the input.
  if (state.focus != Pane::Input) {
    footer_clear(state);
    state.focus = Pane::Input;
    return;
  }
  if (open.compose_mode.is_editing()) {
    // edit_mode_leave empties the input, so the stored draft goes in after it; the other way round
    // the draft would be wiped.
    edit_mode_leave(open);
    draft_restore(state, open);
    return;
  }
  if (open.staged_attachment) {
    open.staged_attachment.reset();
    return;
  }
  if (open.reply_to) {
    open.reply_to.reset();
    return;
  }
  if (footer_shown(state)) {
    footer_clear(state);
    return;
  }
  conversation_close(state, out);
}

void play(AppState& state, const Now& now, Effects& out) {
  const core::MessageRecord* message = selected_live(state, now);
  if (!message) return;
  const MessageKey key = message_key(*message);
  const std::optional<std::uint64_t> index = first_voice_note(*message);
  // Without a voice note in the selected message the key still stops one that is playing,
  // whichever message that came from.
  if (!index) {
    if (state.now_playing) {
      state.now_playing.reset();
      out.emplace_back(effect::StopPlayback{});
    } else {
      footer_confirm(state, "No voice note in this message", now);
    }
    return;
  }
  const AttachmentKey akey{key, *index};
  // The key holds both the message and the attachment's index, so only the very note that is
  // playing is stopped here; another one goes on to the checks below.
  if (state.now_playing && state.now_playing->key == akey) {
    state.now_playing.reset();
    out.emplace_back(effect::StopPlayback{});
    return;
  }
  const core::AttachmentRecord& note = message->attachments[*index];
  // Over ssh or mosh the app runs on another machine than the one the user sits at, and sound
  // would come out there, so a downloaded note is saved for the user instead of played.
  const bool remote_session = state.over_ssh || state.under_mosh;
  if (attachment_is_downloaded(note)) {
    if (remote_session) {
      voice_note_save_remote(state, key, *index, now, out);
    } else {
      voice_note_toggle(state, key, *index, now, out);
    }
    return;
  }
  // Busy is asked first, since a note on its way isn't downloaded either and would otherwise get
  // the advice to press d again.
  if (download_busy(state, akey)) {
    footer_confirm(state, "Voice note is still downloading…", now);
  } else if (remote_session) {
    footer_confirm(state, "Press d to download the voice note first (or s to save to Downloads)", now);
  } else {
    footer_confirm(state, "Press d to download the voice note first", now);
  }
}

bool any_in_progress(const AppState& state, const core::MessageRecord& message) {
  for (std::uint64_t i = 0; i < message.attachments.size(); ++i) {
    if (download_busy(state, AttachmentKey{message_key(message), i})) return true;
  }
  return false;
}

void attachments_download(AppState& state, const Now& now, Effects& out) {
  const core::MessageRecord* message = selected_live(state, now);
  if (!message) return;
  if (message->attachments.empty()) return footer_confirm(state, "No attachment in this message", now);
  const MessageKey key = message_key(*message);
  std::vector<MessageAction> candidates;
  for (std::uint64_t i = 0; i < message->attachments.size(); ++i) {
    const core::AttachmentRecord& a = message->attachments[i];
    // Left out are attachments already here, those on their way and those without a backend id to
    // ask for. `i` stays the place in the message: with 0 downloaded, 1 on its way and 2 missing,
    // the one candidate carries index 2.
    if (attachment_is_downloaded(a) || download_busy(state, {key, i}) || a.backend_id.empty()) continue;
    candidates.push_back({MA::Download{i, attachment_label(a)}});
  }
  if (candidates.empty()) {
    footer_confirm(
        state,
        any_in_progress(state, *message) ? "Attachment is already downloading…" : "Attachment is already downloaded",
        now);
    return;
  }
  if (candidates.size() == 1) {
    attachment_download_request(state, key, std::get<MA::Download>(candidates.front().kind).index, true, now, out);
    return;
  }
  message_chooser_open(state, key, std::move(candidates));
}

void attachments_open(AppState& state, const Now& now, Effects& out) {
  const core::MessageRecord* message = selected_live(state, now);
  if (!message) return;
  if (message->attachments.empty()) return footer_confirm(state, "No attachment in this message", now);
  const MessageKey key = message_key(*message);
  std::vector<std::uint64_t> candidates;
  for (std::uint64_t i = 0; i < message->attachments.size(); ++i) {
    if (attachment_is_downloaded(message->attachments[i])) candidates.push_back(i);
  }
  if (candidates.empty()) {
    footer_confirm(state,
                   any_in_progress(state, *message) ? "Attachment is still downloading…"
                                                    : "Press d to download the attachment first",
                   now);
    return;
  }
  const bool remote_session = state.over_ssh || state.under_mosh;
  if (candidates.size() == 1) {
    const std::uint64_t i = candidates.front();
    const core::AttachmentRecord& a = message->attachments[i];
    if (core::attachment_is_voice_note(a)) {
      voice_note_toggle(state, key, i, now, out);
    } else if (core::content_type_is_inline_image(a.content_type)) {
      // Inline images go to View whether or not the session is over ssh; only the files tested
      // after them depend on it.
      message_action_run(state, key, MessageAction{MA::View{i, attachment_label(a)}}, now, out);
    } else if (state.over_ssh) {
      attachment_open_remote(state, key, i, now, out);
    } else {
      attachment_open(state, key, i, now, out);
    }
    return;
  }
  std::vector<MessageAction> actions;
  // The candidates are places in the message, not rows of the chooser: with 0 missing and 1 and 2
  // downloaded, the first entry acts on index 1.
  for (const std::uint64_t i : candidates) {
    const core::AttachmentRecord& a = message->attachments[i];
    const std::string label = attachment_label(a);
    if (core::attachment_is_voice_note(a)) {
      // The remote test comes before the playing one, so a remote session offers Save and neither
      // Stop nor Play.
      if (remote_session) {
        actions.push_back({MA::Save{i, label}});
      } else if (state.now_playing && state.now_playing->key == AttachmentKey{key, i}) {
        actions.push_back({MA::Stop{i}});
      } else {
        actions.push_back({MA::Play{i}});
      }
    } else if (core::content_type_is_inline_image(a.content_type)) {
      actions.push_back({MA::View{i, label}});
    } else if (state.over_ssh) {
      actions.push_back({MA::Save{i, label}});
    } else {
      actions.push_back({MA::Open{i, label}});
    }
  }
  message_chooser_open(state, key, std::move(actions));
}

void attachments_save(AppState& state, const Now& now, Effects& out) {
  const core::MessageRecord* message = selected_live(state, now);
  if (!message) return;
  const MessageKey key = message_key(*message);
  std::vector<MessageAction> candidates;
  for (std::uint64_t i = 0; i < message->attachments.size(); ++i) {
    const core::AttachmentRecord& a = message->attachments[i];
    // Either a local file or a backend id is enough: the first can be copied, the second can be
    // used to fetch the file. An attachment with neither isn't offered, and when no candidate is
    // left the notice says there is no attachment.
    if (attachment_is_downloaded(a) || !a.backend_id.empty()) candidates.push_back({MA::Save{i, attachment_label(a)}});
  }
  if (candidates.empty()) return footer_confirm(state, "No attachment in this message", now);
  if (candidates.size() == 1) return message_action_run(state, key, candidates.front(), now, out);
  message_chooser_open(state, key, std::move(candidates));
}

void open_link(AppState& state, const Now& now, Effects& out) {
  // The message comes from selected_message and not selected_live: a deleted one isn't refused
  // here but yields no links, and gets the notice for that.
  const core::MessageRecord* message = selected_message(state);
  if (!message) return;
  std::vector<std::string> links;
  if (!message->deleted && message->body) links = ui::link_find(*message->body);
  if (links.empty()) return footer_confirm(state, "No link in this message", now);
  if (links.size() == 1) return link_open(state, links.front(), now, out);
  std::vector<MessageAction> actions;
  for (std::size_t i = 0; i < links.size() && i < message_links_offered; ++i)
    actions.push_back({MA::OpenLink{links[i]}});
  message_chooser_open(state, message_key(*message), std::move(actions));
}

void conversation_operation(AppState& state, ConversationOp op, const Now& now, Effects& out) {
  // These two act on the list as a whole and need no conversation, so they come before the target
  // is looked up.
  if (op == ConversationOp::AllowlistMode) return allowlist_mode_set(state, !state.allowlist_mode, now, out);
  if (op == ConversationOp::SwitchView) {
    state.list_view = state.list_view == ListView::Chats ? ListView::Archive : ListView::Chats;
    state.list_scroll = 0;
    state.list_reveal = true;
    return;
  }
  const std::optional<ConversationId> target = focused_conversation(state);
  // A focused conversation that isn't listed is left alone without a notice, before a menu, a
  // picker or a command can reach it.
  if (!target || !conversation_listed(state, *target)) return;
  if (op == ConversationOp::Menu) return conversation_menu_open(state, *target, now);
  if (op == ConversationOp::Disappearing) return disappearing_picker_open(state, *target);
  const ConversationRow* row = conversation_by_id(state.conversations, *target);
  if (!row) return;
  const std::int64_t now_ms = std::max<std::int64_t>(now.unix_ms, 0);
  CC kind;
  // Most of these keys are toggles: the command is the opposite of the row's present state, so a
  // pinned conversation gets Unpin. The operations handled above fall to the default, which has to
  // return because `kind` holds no value there.
  switch (op) {
    case ConversationOp::Pin: kind = row->state.pinned ? CC::Unpin : CC::Pin; break;
    case ConversationOp::MoveUp: kind = CC::MoveUp; break;
    case ConversationOp::MoveDown: kind = CC::MoveDown; break;
    case ConversationOp::Mute: kind = conversation_muted_now(*row, now_ms) ? CC::Unmute : CC::Mute; break;
    case ConversationOp::Mentions:
      kind = (row->state.notify == NotifyMode::Mentions) ? CC::EveryMessage : CC::MentionsOnly;
      break;
    case ConversationOp::Hide: kind = row->state.hidden ? CC::Unhide : CC::Hide; break;
    case ConversationOp::Archive: kind = row->state.archived ? CC::Unarchive : CC::Archive; break;
    case ConversationOp::Allow: kind = row->state.allowed ? CC::AllowlistRemove : CC::AllowlistAdd; break;
    default: return;
  }
  conversation_command_apply(state, *target, ConversationCommand{kind, false}, now, out);
}

// Shows or hides the info panel; shown where the screen has no room for it, the footer says what
// it needs rather than nothing happening.
void info_panel_toggle(AppState& state, const Now& now) {
  // The setting flips first and stays on even when there is no room; the notice only explains. A
  // recorded screen width of 0 gives nothing to judge by, so nothing is said then.
  state.show_info = !state.show_info;
  const std::uint16_t screen = state.layout_memory.screen_width;
  if (!state.show_info || screen == 0 || pane_widths(screen, state.show_list, true).info != 0) return;
  // Asks whether hiding the list would make the room: the list has to be drawn without the panel,
  // and the screen wide enough for the panel without the list. If the panel needed 100 columns
  // alone and 130 with the list, a width of 110 would get the advice to hide the list, and one of
  // 90 the plain minimum.
  const bool list_drawn = pane_widths(screen, state.show_list, false).list != 0;
  if (list_drawn && screen >= info_screen_min(false)) {
    const Action sidebar = Action::of(ActionKind::ViewSidebar);
    const std::optional<std::string> keys = binding_labels(state.bindings, std::span(&sidebar, 1), state.focus);
    // What it needs first, short enough to read whole on the screens it is said on.
    return footer_confirm(state,
                          "Info panel needs " + std::to_string(info_screen_min(true)) + " columns with the list" +
                              (keys ? "; " + *keys + " hides the list" : ""),
                          now);
  }
  footer_confirm(state,
                 "Info panel needs " + std::to_string(info_screen_min(false)) + " columns (this window has " +
                     std::to_string(screen) + ")",
                 now);
}

void pinned_slot(AppState& state, std::uint32_t slot, const Now& now, Effects& out) {
  const std::vector<ConversationId> pinned = pinned_conversation_ids(state);
  // Slots count from 1: with three pinned, slot 2 is pinned[1] and slot 4 is refused. Slot 0 is
  // refused too, as `slot - 1` would wrap around.
  if (slot == 0 || pinned.size() < slot) {
    footer_confirm(state, "Nothing pinned at Alt+" + std::to_string(slot), now);
    return;
  }
  const ConversationId target = pinned[slot - 1];
  state.list_view = ListView::Chats;
  state.list_reveal = true;
  if (!state.open || state.open->id != target) effects_append(out, conversation_open(state, target, now));
  state.focus = Pane::Input;
  state.list_selection = target;
}

}  // namespace

// Returns the place in message.attachments, which is also the index an AttachmentKey takes. The
// play and transcribe keys act on this one note, even when the message holds others.
std::optional<std::uint64_t> first_voice_note(const core::MessageRecord& message) {
  for (std::uint64_t i = 0; i < message.attachments.size(); ++i) {
    if (core::attachment_is_voice_note(message.attachments[i])) return i;
  }
  return std::nullopt;
}

void key_action_dispatch(AppState& state, const Action& action, const Now& now, Effects& out) {
  // An armed interrupt lasts only until the next action of another kind. The notice is cleared
  // before the switch, so one that the action itself sets isn't wiped.
  if (action.kind != ActionKind::AppInterrupt && state.interrupt_pending) {
    state.interrupt_pending = false;
    footer_clear(state);
  }
  switch (action.kind) {
    case ActionKind::AppQuit: return quit(state, out);
    case ActionKind::AppInterrupt:
      if (state.interrupt_pending) return quit(state, out);
      state.interrupt_pending = true;
      footer_notice(state, "Press Ctrl+C again to quit (Ctrl+Q quits at once)");
      return;
    case ActionKind::ConversationPrevious: return conversation_step(state, -1, now, out);
    case ActionKind::ConversationNext: return conversation_step(state, 1, now, out);
    case ActionKind::ConversationFirst:
      // The extreme values stand for the ends of the list. They are steps and not positions, so
      // conversation_step must bound the sum: adding the maximum to an index above 0 would
      // overflow.
      return conversation_step(state, std::numeric_limits<std::int64_t>::min(), now, out);
    case ActionKind::ConversationLast:
      return conversation_step(state, std::numeric_limits<std::int64_t>::max(), now, out);
    case ActionKind::ViewSidebar: {
      const bool was_shown = state.show_list;
      state.show_list = !state.show_list;
      state.list_reveal = true;
      // Hiding the list takes the focus from it, so that keys don't go to a pane that is no longer
      // shown.
      if (was_shown && state.focus == Pane::ConversationList) state.focus = Pane::Input;
      return;
    }
    case ActionKind::ViewInfo: return info_panel_toggle(state, now);
    case ActionKind::FocusNext: return focus_cycle(state, 1);
    case ActionKind::FocusPrevious: return focus_cycle(state, -1);
    case ActionKind::FocusInput:
      // A focused conversation other than the open one is opened first. The focus moves only if a
      // conversation is open after that, because the input belongs to one.
      if (const std::optional<ConversationId> target = focused_conversation(state)) {
        if (!state.open || state.open->id != *target) effects_append(out, conversation_open(state, *target, now));
      }
      if (state.open) state.focus = Pane::Input;
      return;
    case ActionKind::AppBack: return back(state, out);
    case ActionKind::ScrollPageUp: return scroll_page_up(state);
    case ActionKind::ScrollPageDown: return scroll_page_down(state);
    case ActionKind::InputSend: return message_send(state, now, out);
    case ActionKind::InputEdit: {
      if (!state.open) return;
      const InputEdit edit = action.edit();
      // A typed character has no operation, so it doesn't match Up. While a sent message is being
      // edited, Up in an emptied input stays a cursor movement and doesn't leave for the messages.
      if (edit.operation() == InputOp::Up && !state.open->compose_mode.is_editing() && state.open->input.text.empty()) {
        return input_up_select_message(state);
      }
      const bool changed = input_edit(state, edit, now);
      // Cursor movements and edits of a sent message end here, without touching the typing
      // indicator.
      if (!changed || state.open->compose_mode.is_editing()) return;
      return typing_indicator_update(state, now, out);
    }
    case ActionKind::MessageOlder: return message_select_step(state, SelectDirection::Older);
    case ActionKind::MessageNewer: return message_select_step(state, SelectDirection::Newer);
    case ActionKind::MessageOldest: return message_select_oldest(state);
    case ActionKind::MessageNewest: return message_select_newest(state);
    case ActionKind::MessageMenu:
      // The refused change is asked first: the selected message may be deleted, and selected_live
      // would then answer with its notice and no menu.
      if (selected_change_refused(state) || selected_live(state, now)) message_menu_open(state);
      return;
    case ActionKind::MessageInfo:
    case ActionKind::MessageReply:
    case ActionKind::MessageReact:
    case ActionKind::MessageCopy: {
      const core::MessageRecord* message = selected_live(state, now);
      if (!message) return;
      const bool to_others = action.kind == ActionKind::MessageReply || action.kind == ActionKind::MessageReact;
      if (to_others && never_sent_refused(state, *message, now)) return;
      MessageAction run;
      if (action.kind == ActionKind::MessageInfo) run = {MA::Info{}};
      if (action.kind == ActionKind::MessageReply) run = {MA::Reply{}};
      if (action.kind == ActionKind::MessageReact) run = {MA::React{}};
      if (action.kind == ActionKind::MessageCopy) run = {MA::CopyText{}};
      return message_action_run(state, message_key(*message), run, now, out);
    }
    case ActionKind::MessageForward: {
      const core::MessageRecord* message = selected_live(state, now);
      if (message) forward_begin(state, message_key(*message), now, out);
      return;
    }
    case ActionKind::MessageEdit: {
      const core::MessageRecord* message = selected_live(state, now);
      // The tests go from the message to the backend: not sent, not the user's own (it has no
      // status), editing not supported. The first that applies gives the notice, so one reason is
      // named at a time.
      if (!message || never_sent_refused(state, *message, now)) return;
      if (!message->status) return footer_confirm(state, "Only your own messages can be edited", now);
      if (!state.capabilities.contains(core::BackendCapability::Edit)) {
        return footer_confirm(state, "Editing is not supported by this backend", now);
      }
      return message_edit_begin(state, message_key(*message), now, out);
    }
    case ActionKind::MessageDelete: {
      const core::MessageRecord* message = selected_live(state, now);
      if (!message || never_sent_refused(state, *message, now)) return;
      return message_delete_confirm(state, message_key(*message), now);
    }
    case ActionKind::MessageOpenLink: return open_link(state, now, out);
    case ActionKind::MessagePlay: return play(state, now, out);
    case ActionKind::MessageTranscribe: {
      const core::MessageRecord* message = selected_live(state, now);
      if (!message) return;
      const std::optional<std::uint64_t> index = first_voice_note(*message);
      if (!index) return footer_confirm(state, "No voice note in this message", now);
      return voice_note_transcribe_request(state, message_key(*message), *index, true, now, out);
    }
    case ActionKind::AttachmentsDownload: return attachments_download(state, now, out);
    case ActionKind::AttachmentsOpen: return attachments_open(state, now, out);
    case ActionKind::AttachmentsSave: return attachments_save(state, now, out);
    case ActionKind::OverlayKey: return overlay_key_apply(state, action, now, out);
    case ActionKind::ConversationPinned: return pinned_slot(state, action.arg, now, out);
    case ActionKind::ConversationOp:
      // The argument is a plain number, checked before the cast so that a value past the last
      // operation is ignored. An operation added after Disappearing needs this bound moved, or its
      // key does nothing.
      if (action.arg > static_cast<std::uint32_t>(ConversationOp::Disappearing)) return;
      return conversation_operation(state, static_cast<ConversationOp>(action.arg), now, out);
    case ActionKind::PaletteOpen: return palette_open_at(state, PaletteSection::of(PaletteSection::Kind::Home), now);
    case ActionKind::PaletteKeys: return palette_open_at(state, PaletteSection::of(PaletteSection::Kind::Keys), now);
    case ActionKind::MessageSearch: {
      PaletteSection section = PaletteSection::of(PaletteSection::Kind::Search);
      if (state.open) section.scope = state.open->id;
      return palette_open_at(state, section, now);
    }
    case ActionKind::AppRedraw: state.redraw_requested = true; return;
    case ActionKind::NotificationsToggleBell:
      return setting_apply(state, setting_choice(SettingChoice::Kind::Bell, !state.settings.bell), now, out);
    case ActionKind::MessageJumpUnread: return unread_jump(state, now, out);
    case ActionKind::AttachmentPasteImage:
      if (!state.open) return footer_confirm(state, "Open a conversation to paste an image", now);
      // A second paste is ignored while one is pending. paste_pending and the effect both carry
      // the conversation's id, since reading the clipboard takes time and another conversation may
      // be open when the image arrives.
      if (state.paste_pending) return;
      state.paste_pending = state.open->id;
      footer_notice(state, "Reading the clipboard…");
      out.emplace_back(effect::PasteImage{state.open->id, state.settings.paste_from_system});
      return;
    case ActionKind::AttachmentViewStaged:
      if (!state.open || !state.open->staged_attachment) {
        return footer_confirm(state, "No image is waiting to be sent", now);
      }
      // The viewer's overlay is given no attachment of its own, so both tests on the staged one
      // come before it opens: "image/png" passes, "application/pdf" gets the notice.
      if (!state.open->staged_attachment->content_type.starts_with("image/")) {
        return footer_confirm(state, "Only images can be shown", now);
      }
      state.overlay = Overlay{Overlay::StagedImageViewer{}};
      return;
    case ActionKind::PaletteKey: return palette_key_apply(state, action, now, out);
  }
}

}  // namespace ovla::app
