/*
 * Opens the menus and pickers shown over the conversation and turns the keys pressed in them into
 * actions. One overlay at a time lives in state.overlay: overlay_key_apply takes it out first, and
 * the branch for its kind either puts it back, which keeps it open, or returns without doing so,
 * which closes it. Menus carry the list of actions made when they were opened, and both the
 * highlight and the hotkeys choose from that list. Reactions and deletions for everyone are
 * applied to the local state as backend events before they are sent.
 */
#include "app/update/overlays.hpp"

#include <algorithm>

#include "app/state/lookups.hpp"
#include "app/state/mentions.hpp"
#include "platform/text/utf8.hpp"
#include "app/ui/emoji/reactions.hpp"
#include "app/ui/emoji/search.hpp"
#include "app/ui/text/links.hpp"
#include "app/update/attachments.hpp"
#include "app/update/backend_events.hpp"
#include "app/update/curation.hpp"
#include "app/update/disappearing.hpp"
#include "app/update/downloads.hpp"
#include "app/update/input_edits.hpp"
#include "app/update/message_actions.hpp"
#include "app/update/own_changes.hpp"
#include "core/files/file_names.hpp"

namespace ovla::app {
namespace {

using MA = MessageAction;
using CC = ConversationCommand::Kind;

// Bounds the matches of one search, and with them the range of the highlight.
constexpr std::size_t picker_search_limit = 50;

// Also true for 0, the value the key handlers use for a key that carries an operation instead of a
// character.
bool control_char(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Moves a highlight by one with wrap-around over `count` entries.
std::size_t wrap_step(std::size_t highlight, std::size_t count, bool forward) {
  // Guards the modulo below against an empty list.
  if (count == 0) return 0;
  if (forward) return (highlight + 1) % count;
  // A highlight beyond the list steps back to its last entry: with 5 entries, both 0 and 7 give 4.
  return highlight == 0 || highlight >= count ? count - 1 : highlight - 1;
}

// Opposite commands share a key because the menu holds one of each pair at a time. Kinds without a
// key are reached through the highlight.
std::optional<char32_t> conversation_hotkey(CC kind) {
  switch (kind) {
    case CC::Pin:
    case CC::Unpin: return U'p';
    case CC::MoveUp: return U'K';
    case CC::MoveDown: return U'J';
    case CC::Mute:
    case CC::Unmute: return U'm';
    case CC::MentionsOnly:
    case CC::EveryMessage: return U'@';
    case CC::Hide:
    case CC::Unhide: return U'h';
    case CC::Archive:
    case CC::Unarchive: return U'a';
    case CC::AllowlistAdd:
    case CC::AllowlistRemove: return U'l';
    case CC::AllowlistMode: return U'L';
    default: return std::nullopt;
  }
}

std::vector<std::string> picker_results(const std::string& search) {
  std::vector<std::string> out;
  for (const ui::EmojiMatch& m : ui::emoji_search(search, picker_search_limit)) out.emplace_back(m.emoji);
  return out;
}

void react_with(AppState& state, const MessageKey& message, const std::string& emoji, const Now& now, Effects& out) {
  state.overlay.reset();
  reaction_toggle(state, message, emoji, now, out);
}

// Works in two modes: while picker.search is unset, it offers the reaction choices with digit
// keys; once set, it edits a search text and offers its matches. The picker arrives by value with
// state.overlay already empty, so a return that does not store it again closes it.
void reaction_picker_key(AppState& state, Overlay::ReactionPicker picker, const Action& key, const Now& now,
                         Effects& out) {
  const std::optional<OverlayOp> op = key.overlay_operation();
  const char32_t c = op ? 0 : static_cast<char32_t>(key.arg);
  if (op == OverlayOp::Close) return;  // closed
  if (!picker.search) {
    const std::vector<std::string> choices = reaction_choices(state.recent_reactions);
    if (op == OverlayOp::Previous || op == OverlayOp::Next) {
      picker.highlighted = wrap_step(picker.highlighted, choices.size(), op == OverlayOp::Next);
    } else if (op == OverlayOp::Confirm) {
      // With no choice at the highlight, the key falls through to the end of the branch and the
      // picker stays open.
      if (picker.highlighted < choices.size())
        return react_with(state, picker.message, choices[picker.highlighted], now, out);
    } else if (op == OverlayOp::Erase) {
      // keeps
    } else if (c >= U'1' && c <= U'9') {
      // The digit 1 is index 0: with 6 choices, 6 reacts with the last one and 7 closes the
      // picker.
      const std::size_t index = c - U'1';
      if (index < choices.size()) return react_with(state, picker.message, choices[index], now, out);
      return;  // closes
    } else if (c == U'/' || c == U':') {
      // An empty text differs from none: it switches to search mode with nothing typed yet.
      picker.search = std::string();
      picker.highlighted = 0;
    } else if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z')) {
      // A letter starts the search and is its first character, so typing a name needs no key
      // before it.
      picker.search = std::string(1, static_cast<char>(c));
      picker.highlighted = 0;
    } else {
      return;  // closes
    }
    state.overlay = Overlay{std::move(picker)};
    return;
  }
  std::string& search = *picker.search;
  // Searched anew on each key, as the picker stores the text and the highlight but not the
  // matches.
  std::vector<std::string> results = picker_results(search);
  if (op == OverlayOp::Previous || op == OverlayOp::Next) {
    picker.highlighted = results.empty() ? 0 : wrap_step(picker.highlighted, results.size(), op == OverlayOp::Next);
  } else if (op == OverlayOp::Confirm) {
    if (picker.highlighted < results.size())
      return react_with(state, picker.message, results[picker.highlighted], now, out);
    // Nothing to react with here, so the picker stays open with the highlight at the top.
    picker.highlighted = 0;
  } else {
    bool changed = false;
    if (op == OverlayOp::Erase) {
      if (!search.empty()) {
        // Goes back from the last byte to the start of its UTF-8 character, as cutting one byte
        // could leave half of one. For "aé", 3 bytes long, end moves from 2 to 1 and "a" remains.
        std::size_t end = search.size() - 1;
        while (end > 0 && !platform::text::is_char_boundary(search, end)) --end;
        search.resize(end);
        changed = true;
      }
    } else if (!control_char(c) && c != U':') {
      std::string encoded;
      platform::text::append_utf8(encoded, c);
      search += encoded;
      changed = true;
    }
    if (changed) {
      results = picker_results(search);
      // The matches may have become fewer: a highlight at 7 moves to 2 when 3 are left.
      picker.highlighted = results.empty() ? 0 : std::min(picker.highlighted, results.size() - 1);
    }
  }
  state.overlay = Overlay{std::move(picker)};
}

// Choice 0 allows remote transcription for the conversation and transcribes this voice note, 1
// transcribes this one alone, and 2 disallows it for the conversation. The numbers are the rows of
// the consent box from the top.
void consent_choose(AppState& state, const Overlay::TranscriptionConsent& consent, std::uint8_t choice, const Now& now,
                    Effects& out) {
  // These references point into the overlay that overlay_key_apply holds in a local, so they stay
  // valid while the calls below change state.overlay.
  const MessageKey& message = consent.voice_note.message;
  const std::uint64_t index = consent.voice_note.index;
  ConversationRow* row = conversation_by_id(state.conversations, consent.conversation);
  switch (choice) {
    case 0:
      // The conversation may be gone from the list by now; then no permission is saved, but the
      // chosen voice note is still started.
      if (row) {
        row->state.remote_transcription = true;
        out.emplace_back(effect::SaveConversationState{row->id, row->state});
      }
      transcription_start(state, consent.conversation, message, index, TranscribeMode::Remote, true, now, out);
      // Called after the row holds the new permission, so the plan is made with it. Choice 1 has
      // no such call, as it changes no permission.
      auto_transcribe_plan(state, now, out);
      break;
    case 1:
      transcription_start(state, consent.conversation, message, index, TranscribeMode::Remote, true, now, out);
      break;
    case 2:
      if (row) {
        row->state.remote_transcription = false;
        out.emplace_back(effect::SaveConversationState{row->id, row->state});
      }
      footer_confirm(state, "Remote transcription disabled for this conversation", now);
      break;
    default: break;
  }
}

// Runs a viewer operation and keeps the viewer open unless the operation opened something else.
template <typename F>
void keep_viewer(AppState& state, const Overlay& viewer, F&& run) {
  // state.overlay is empty when this runs, so an overlay found afterwards was opened by the
  // operation and must not be replaced by the viewer.
  run();
  if (!state.overlay) state.overlay = viewer;
}

}  // namespace

// Gives a test for the kind of action instead of an action, because the menu decides what is
// offered. The caller runs the first entry that passes: with several links, o opens the first one.
std::optional<MessageActionFilter> message_action_hotkey(char32_t c) {
  switch (c) {
    case U'r': return [](const MA& a) { return std::holds_alternative<MA::Reply>(a.kind); };
    case U'+': return [](const MA& a) { return std::holds_alternative<MA::React>(a.kind); };
    case U'y': return [](const MA& a) { return std::holds_alternative<MA::CopyText>(a.kind); };
    case U'f': return [](const MA& a) { return std::holds_alternative<MA::Forward>(a.kind); };
    case U'i': return [](const MA& a) { return std::holds_alternative<MA::Info>(a.kind); };
    case U'e': return [](const MA& a) { return std::holds_alternative<MA::Edit>(a.kind); };
    // The menu offers one of the two: deleting here for a message that was not sent, deleting for
    // everyone otherwise.
    case U'D':
      return [](const MA& a) {
        return std::holds_alternative<MA::Delete>(a.kind) || std::holds_alternative<MA::DeleteHere>(a.kind);
      };
    case U'o': return [](const MA& a) { return std::holds_alternative<MA::OpenLink>(a.kind); };
    case U'x':
      return [](const MA& a) {
        return std::holds_alternative<MA::Play>(a.kind) || std::holds_alternative<MA::Stop>(a.kind);
      };
    case U't': return [](const MA& a) { return std::holds_alternative<MA::Transcribe>(a.kind); };
    case U'd': return [](const MA& a) { return std::holds_alternative<MA::Download>(a.kind); };
    // An image can have both entries; View is added before Open, so this key finds View first.
    case U'v':
      return [](const MA& a) {
        return std::holds_alternative<MA::View>(a.kind) || std::holds_alternative<MA::Open>(a.kind);
      };
    case U's': return [](const MA& a) { return std::holds_alternative<MA::Save>(a.kind); };
    default: return std::nullopt;
  }
}

// Replaces any overlay already open and starts with the first action highlighted. The caller makes
// sure that the list is not empty.
void message_chooser_open(AppState& state, const MessageKey& message, std::vector<MessageAction> actions) {
  state.overlay = Overlay{Overlay::MessageMenu{0, message, std::move(actions)}};
}

// Builds the actions for the selected message. The order in which they are added is the order in
// the menu, and it also decides which entry a hotkey takes when several match.
void message_menu_open(AppState& state) {
  if (!state.open || !state.open->selection) return;
  const MessageKey key = state.open->selection->message;
  const core::MessageRecord* message = loaded_message_find(state.open->messages, key);
  if (!message || !message_selectable(*message)) return;
  std::vector<MessageAction> actions;
  // A message that never went out offers what makes sense for it alone: sending it again, its
  // text, files and details, deleting it here; nobody else has it to reply to, react to, edit or
  // delete for everyone. An edit or a deletion the service refused is made again by Retry too.
  const bool never_sent = message->status == core::MessageStatus::Failed;
  if ((never_sent && !message->deleted) || message->change_sending == core::ChangeSending::Failed)
    actions.push_back({MA::Retry{}});
  if (!message->deleted) {
    if (!never_sent) {
      actions.push_back({MA::Reply{}});
      actions.push_back({MA::React{}});
    }
    const bool has_text = message_text(state, *message).has_value();
    if (has_text) actions.push_back({MA::CopyText{}});
    if (has_text || !message->attachments.empty()) actions.push_back({MA::Forward{}});
    if (message->body) {
      const std::vector<std::string> links = ui::link_find(*message->body);
      // A message with 7 links gets entries for the first 5.
      for (std::size_t i = 0; i < links.size() && i < message_links_offered; ++i)
        actions.push_back({MA::OpenLink{links[i]}});
    }
    // In such a session a voice note would sound on the remote machine instead of where the user
    // sits, so playing is not offered.
    const bool remote_session = state.over_ssh || state.under_mosh;
    for (std::uint64_t i = 0; i < message->attachments.size(); ++i) {
      const core::AttachmentRecord& a = message->attachments[i];
      const AttachmentKey akey{key, i};
      // An attachment whose download is under way has no entries, not even for saving.
      if (download_busy(state, akey)) continue;
      const std::string label = attachment_label(a);
      if (!attachment_is_downloaded(a)) {
        // Without a backend id there is nothing to download by, so an attachment that is not here
        // either gets no entries.
        if (!a.backend_id.empty()) {
          actions.push_back({MA::Download{i, label}});
          actions.push_back({MA::Save{i, label}});
        }
        continue;
      }
      if (core::attachment_is_voice_note(a)) {
        if (!remote_session) {
          // Compared by key, so a different voice note being played still leaves Play on this one.
          const bool playing = state.now_playing && state.now_playing->key == akey;
          actions.push_back(playing ? MessageAction{MA::Stop{i}} : MessageAction{MA::Play{i}});
        }
        const bool transcribes = state.settings.voice.mode != TranscriptionMode::Off;
        if (transcribes && !transcription_busy(state, akey)) actions.push_back({MA::Transcribe{i}});
      } else if (core::content_type_is_inline_image(a.content_type)) {
        actions.push_back({MA::View{i, label}});
        if (!state.over_ssh) actions.push_back({MA::Open{i, label}});
      } else if (!state.over_ssh) {
        actions.push_back({MA::Open{i, label}});
      }
      actions.push_back({MA::Save{i, label}});
      actions.push_back({MA::CopyPath{i, label}});
    }
    actions.push_back({MA::Info{}});
    if (never_sent) actions.push_back({MA::DeleteHere{}});
    // A message without a status gets neither entry; message_delete_for_everyone turns such a
    // message away too.
    if (message->status && !never_sent) {
      if (state.capabilities.contains(core::BackendCapability::Edit)) actions.push_back({MA::Edit{}});
      if (state.capabilities.contains(core::BackendCapability::DeleteForEveryone)) actions.push_back({MA::Delete{}});
    }
  }
  // A deleted message whose change did not fail ends up with no actions, and an empty menu is not
  // opened.
  if (actions.empty()) return;
  message_chooser_open(state, key, std::move(actions));
}

// Most entries come from a pair, and the one added is the opposite of the current state. An
// unknown conversation gives an empty list.
std::vector<ConversationCommand> conversation_menu_commands(const AppState& state, const ConversationId& conversation,
                                                            const Now& now) {
  std::vector<ConversationCommand> commands;
  const ConversationRow* row = conversation_by_id(state.conversations, conversation);
  if (!row) return commands;
  // The flag carries the value to set, for a command whose kind alone does not tell it:
  // AllowlistMode is added with the opposite of the current mode.
  auto add = [&](CC kind, bool on = false) { commands.push_back(ConversationCommand{kind, on}); };
  if (!row->state.pinned) {
    add(CC::Pin);
  } else {
    add(CC::Unpin);
    const auto pinned = std::count_if(state.conversations.begin(), state.conversations.end(),
                                      [](const ConversationRow& r) { return r.state.pinned.has_value(); });
    // Moving needs another pinned conversation to change places with.
    if (pinned > 1) {
      add(CC::MoveUp);
      add(CC::MoveDown);
    }
  }
  add(conversation_muted_now(*row, std::max<std::int64_t>(now.unix_ms, 0)) ? CC::Unmute : CC::Mute);
  add((row->state.notify == NotifyMode::Mentions) ? CC::EveryMessage : CC::MentionsOnly);
  add(row->state.hidden ? CC::Unhide : CC::Hide);
  add(row->state.archived ? CC::Unarchive : CC::Archive);
  add(row->state.allowed ? CC::AllowlistRemove : CC::AllowlistAdd);
  add(CC::AllowlistMode, !state.allowlist_mode);
  if (state.settings.voice.mode == TranscriptionMode::Remote) {
    // In remote mode the permission can be given or withdrawn. In the other modes it can be
    // withdrawn if it was given before, but not given.
    add(row->state.remote_transcription ? CC::DisallowRemoteTranscription : CC::AllowRemoteTranscription);
  } else if (row->state.remote_transcription) {
    add(CC::DisallowRemoteTranscription);
  }
  // A conversation without a direct peer, or with the account itself, offers no nickname.
  if (const ServiceId* peer = conversation.direct_peer(); peer && *peer != state.own_id) add(CC::SetNickname);
  return commands;
}

// The commands are worked out once, at opening, so they show the state of that moment.
void conversation_menu_open(AppState& state, const ConversationId& conversation, const Now& now) {
  if (!conversation_by_id(state.conversations, conversation)) return;
  state.overlay =
      Overlay{Overlay::ConversationMenu{conversation, 0, conversation_menu_commands(state, conversation, now)}};
}

// Picking the emoji the account has already put on the message removes it, and picking another
// replaces it. The change is shown at once through a local backend event, and the request to send
// it follows.
void reaction_toggle(AppState& state, const MessageKey& message, const std::string& emoji, const Now& now,
                     Effects& out) {
  if (!state.open) return;
  const core::MessageRecord* record = loaded_message_find(state.open->messages, message);
  if (!record) return;
  // Holds a copy, because backend_event_apply changes the reactions of this message and the
  // request at the end still needs the old emoji.
  std::optional<std::string> previous;
  for (const core::ReactionRecord& r : record->reactions) {
    if (r.sender == state.own_id) previous = r.emoji;
  }
  const bool removal = previous && (*previous == emoji || ui::emoji_eq(*previous, emoji));
  // Copied before the event is applied, since that call may change the open conversation.
  const ConversationId conversation = state.open->id;
  core::BackendEvent local{core::BackendEvent::Reaction{conversation, state.own_id, message,
                                                        removal ? std::nullopt : std::optional<std::string>(emoji)}};
  backend_event_apply(state, std::move(local), now, out);
  if (!removal) {
    // Moves the emoji to the front without a duplicate: from a b c d e f, picking d gives d a b c
    // e f, while picking g gives g a b c d e.
    std::erase_if(state.recent_reactions, [&](const std::string& r) { return r == emoji || ui::emoji_eq(r, emoji); });
    state.recent_reactions.insert(state.recent_reactions.begin(), emoji);
    if (state.recent_reactions.size() > 6) state.recent_reactions.resize(6);
    out.emplace_back(effect::SaveRecentReactions{state.recent_reactions});
  }
  // A removal sends the emoji as it was stored, since the one picked may match it through emoji_eq
  // with different bytes.
  out.emplace_back(
      BackendRequest{request::SendReaction{conversation, message, removal, removal ? *previous : emoji, previous}});
}

// Checks the message again, as it may have been deleted or unloaded while the confirmation was
// open. An edit of it is left first, so the input does not stay in edit mode for a deleted
// message.
void message_delete_for_everyone(AppState& state, const MessageKey& message, const Now& now, Effects& out) {
  if (!state.open) return;
  const core::MessageRecord* record = loaded_message_find(state.open->messages, message);
  if (!record || !record->status || record->deleted) return;
  OpenConversation& open = *state.open;
  if (open.compose_mode.editing == message.sent_at) edit_mode_leave(open);
  // A copy, so that the deletion is sent for the same conversation whatever applying the event
  // does to the open one.
  const ConversationId conversation = open.id;
  backend_event_apply(state, core::BackendEvent{core::BackendEvent::RemoteDelete{conversation, message}}, now, out);
  own_deletion_send(state, conversation, message, now, out);
}

// Types the pasted text into the reaction search one character at a time. False means that no
// search is open and the text was not used.
bool reaction_search_paste(AppState& state, std::string_view text, const Now& now, Effects& out) {
  // Not to be used once the loop has begun: each key moves the overlay out of the state and back,
  // which leaves this pointer stale.
  const auto* picker = state.overlay ? std::get_if<Overlay::ReactionPicker>(&state.overlay->kind) : nullptr;
  if (!picker || !picker->search) return false;
  // Typed characters only add to the search (controls and ":" are left out), so it stays open.
  for (std::size_t pos = 0; pos < text.size();) {
    const platform::text::Decoded d = platform::text::decode_at(text, pos);
    // Invalid bytes are passed over by the decoded length, and a pasted line break arrives as a
    // character, so it does not confirm a match.
    if (d.valid) overlay_key_apply(state, Action::overlay_char(d.code_point), now, out);
    pos += d.length;
  }
  return true;
}

void overlay_key_apply(AppState& state, const Action& key, const Now& now, Effects& out) {
  if (!state.overlay) return;
  // Taken out before the key is handled, so an action can open another overlay without having it
  // overwritten here. The local also keeps the menu's message and actions alive while that action
  // runs.
  Overlay overlay = std::move(*state.overlay);
  state.overlay.reset();
  const std::optional<OverlayOp> op = key.overlay_operation();
  // A key is an operation or a character; 0 matches none of the character keys below.
  const char32_t c = op ? 0 : static_cast<char32_t>(key.arg);
  const bool prev_next = op == OverlayOp::Previous || op == OverlayOp::Next;
  const bool forward = op == OverlayOp::Next;
  // Empties the local into the state, so the pointers taken from it must not be used afterwards;
  // the branches return right after calling it.
  auto keep = [&] { state.overlay = std::move(overlay); };

  if (auto* menu = std::get_if<Overlay::MessageMenu>(&overlay.kind)) {
    if (prev_next) {
      menu->highlighted = wrap_step(menu->highlighted, menu->actions.size(), forward);
      return keep();
    }
    if (op == OverlayOp::Confirm) {
      // Also covers an empty list, where the highlight of 0 is out of range and the menu just
      // closes.
      if (menu->highlighted < menu->actions.size()) {
        message_action_run(state, menu->message, menu->actions[menu->highlighted], now, out);
      }
      return;
    }
    if (op == OverlayOp::Close) return;
    if (op == OverlayOp::Erase) return keep();
    // A character that finds no entry closes the menu without running anything.
    if (const auto filter = message_action_hotkey(c)) {
      for (const MessageAction& action : menu->actions) {
        if ((*filter)(action)) return message_action_run(state, menu->message, action, now, out);
      }
    }
    return;
  }
  if (auto* picker = std::get_if<Overlay::ReactionPicker>(&overlay.kind)) {
    return reaction_picker_key(state, std::move(*picker), key, now, out);
  }
  if (std::holds_alternative<Overlay::MessageInfo>(overlay.kind)) {
    // Other keys leave the details open, unlike the menus, where an unknown character closes them.
    if (op == OverlayOp::Confirm || op == OverlayOp::Close || c == U'i' || c == U'q') return;
    return keep();
  }
  if (auto* viewer = std::get_if<Overlay::AttachmentViewer>(&overlay.kind)) {
    if (op == OverlayOp::Confirm || op == OverlayOp::Close || c == U'v' || c == U'q') return;
    const MessageKey message = viewer->message;
    const std::uint64_t index = viewer->index;
    // Over SSH the key does nothing and the viewer stays.
    if (c == U'o' && !state.over_ssh) {
      return keep_viewer(state, overlay, [&] { attachment_open(state, message, index, now, out); });
    }
    if (c == U's') return keep_viewer(state, overlay, [&] { attachment_save(state, message, index, now, out); });
    if (c == U'y') return keep_viewer(state, overlay, [&] { attachment_path_copy(state, message, index, now, out); });
    return keep();
  }
  if (auto* consent = std::get_if<Overlay::TranscriptionConsent>(&overlay.kind)) {
    if (prev_next) {
      // The 3 is the number of choices that consent_choose handles, so the highlight stays within
      // 0 to 2.
      consent->highlighted = static_cast<std::uint8_t>(wrap_step(consent->highlighted, 3, forward));
      return keep();
    }
    if (op == OverlayOp::Confirm) return consent_choose(state, *consent, consent->highlighted, now, out);
    if (op == OverlayOp::Erase) return keep();
    if (op == OverlayOp::Close) return;
    // The digit 1 is choice 0. Any other character closes the box without a choice, and the
    // permission stays as it was.
    if (c >= U'1' && c <= U'3') return consent_choose(state, *consent, static_cast<std::uint8_t>(c - U'1'), now, out);
    return;
  }
  if (auto* confirm = std::get_if<Overlay::DeleteConfirmation>(&overlay.kind)) {
    if (op == OverlayOp::Confirm || c == U'y' || c == U'Y') {
      return message_delete_for_everyone(state, confirm->message, now, out);
    }
    if (op == OverlayOp::Close || c == U'n' || c == U'N' || c == U'q') return;
    // A stray key neither deletes the message nor dismisses the question.
    return keep();
  }
  if (std::holds_alternative<Overlay::StagedImageViewer>(overlay.kind) ||
      std::holds_alternative<Overlay::About>(overlay.kind)) {
    if (op == OverlayOp::Confirm || op == OverlayOp::Close || c == U'q') return;
    return keep();
  }
  if (auto* menu = std::get_if<Overlay::ConversationMenu>(&overlay.kind)) {
    if (prev_next) {
      menu->highlighted = wrap_step(menu->highlighted, menu->commands.size(), forward);
      return keep();
    }
    if (op == OverlayOp::Confirm) {
      if (menu->highlighted < menu->commands.size()) {
        conversation_command_apply(state, menu->conversation, menu->commands[menu->highlighted], now, out);
      }
      return;
    }
    if (op == OverlayOp::Erase) return keep();
    if (op == OverlayOp::Close) return;
    for (const ConversationCommand& command : menu->commands) {
      // A kind without a hotkey gives an empty optional, which is unequal to any character.
      if (conversation_hotkey(command.kind) == c)
        return conversation_command_apply(state, menu->conversation, command, now, out);
    }
    return;
  }
  if (auto* picker = std::get_if<Overlay::DisappearingPicker>(&overlay.kind)) {
    // state.overlay is already empty here, so this picker stays open only if the called function
    // stores it again.
    return disappearing_picker_key(state, *picker, key, now, out);
  }
  if (auto* picker = std::get_if<Overlay::MutePicker>(&overlay.kind)) {
    if (prev_next) {
      // The highlight wraps within 0 to 4, and its number is what conversation_mute_for gets as
      // the choice.
      picker->highlighted = static_cast<std::uint8_t>(wrap_step(picker->highlighted, 5, forward));
      return keep();
    }
    if (op == OverlayOp::Confirm)
      return conversation_mute_for(state, picker->conversation, picker->highlighted, now, out);
    if (op == OverlayOp::Erase) return keep();
    if (op == OverlayOp::Close) return;
    // Digits count from 1 and choices from 0, so the key 1 means the same as confirming the first
    // row.
    if (c >= U'1' && c <= U'9') return conversation_mute_for(state, picker->conversation, c - U'1', now, out);
    return;
  }
}

}  // namespace ovla::app
