/*
 * Builds the list of palette commands that apply to the present state and runs the one chosen.
 * palette_commands fills a Builder in a fixed order, adding the blocks for the open conversation
 * and the selected message when there are any, and command_entries then lifts recently run ones to
 * the front. A command entry holds a kind and its argument but no conversation or message, so
 * palette_command_run looks up what is open and selected when it runs and does nothing if that is
 * gone. The builder and the runner must therefore agree on each kind and on what its index means.
 */
#include "app/update/palette_commands.hpp"

#include <algorithm>

#include "app/keys/bindings.hpp"
#include "app/state/lookups.hpp"
#include "app/ui/text/expire_timer.hpp"
#include "app/versions/version.hpp"
#include "app/update/attachments.hpp"
#include "app/update/effects.hpp"
#include "app/update/curation.hpp"
#include "app/update/message_actions.hpp"
#include "app/update/palette.hpp"
#include "app/update/palette_settings.hpp"
#include "app/update/backend_events.hpp"
#include "app/update/downloads.hpp"
#include "app/update/key_dispatch.hpp"
#include "app/update/list_order.hpp"
#include "app/update/step.hpp"
#include "app/versions/project.hpp"
#include "core/files/file_names.hpp"

namespace ovla::app {
namespace {

using CK = ConversationCommand::Kind;
using PK = PaletteCommand::Kind;

// An id that action_by_id doesn't find gives a default Action instead of an error, so a misspelt
// id still compiles and yields an entry.
Action action(std::string_view id) {
  const ActionInfo* info = action_by_id(id);
  return info ? info->action : Action{};
}

// The span covers the single local action and is used only during the call. An action without keys
// in this pane gives an empty text.
std::string keys_text(const AppState& state, std::string_view id, Pane pane) {
  const Action a = action(id);
  return binding_labels(state.bindings, std::span<const Action>(&a, 1), pane).value_or("");
}

// Leaves every argument at its default; the helpers below fill in just the one that
// palette_command_eq compares for their kind.
PaletteCommand command_of(PK kind) {
  PaletteCommand c;
  c.kind = kind;
  return c;
}

PaletteCommand action_command(std::string_view id) {
  PaletteCommand c = command_of(PK::Action);
  c.action = action(id);
  return c;
}

PaletteCommand conversation_command(CK kind) {
  PaletteCommand c = command_of(PK::Conversation);
  c.conversation.kind = kind;
  return c;
}

// The index is a position in a table chosen by the kind: mute_durations for MuteFor,
// inactivity_periods for HideInactive. Reordering either table changes what a remembered command
// means.
PaletteCommand indexed_command(PK kind, std::uint8_t index) {
  PaletteCommand c = command_of(kind);
  c.index = index;
  return c;
}

// Collects entries in call order. Each one is stamped with the group set at that moment, so a
// block sets the group first and must reset it at the end, or the entries after it would appear
// under its heading. It holds the state by reference and must not outlive it.
struct Builder {
  const AppState& state;
  std::vector<PaletteEntry> entries;
  std::optional<std::string> group;

  void add(std::string title, std::string detail, PalettePayload payload) {
    PaletteEntry e;
    e.title = std::move(title);
    e.detail = std::move(detail);
    e.group = group;
    e.payload = std::move(payload);
    entries.push_back(std::move(e));
  }
  void run(std::string title, std::string keys, PaletteCommand command) {
    add(std::move(title), std::move(keys), {PalettePayload::RunCommand{std::move(command)}});
  }
  // An entry that runs an action, with the keys of that action as seen from a pane.
  void action_entry(std::string title, std::string_view id, Pane pane) {
    run(std::move(title), keys_text(state, id, pane), action_command(id));
  }
  // Opens a section instead of running a command, so command_entries passes over it and it never
  // moves to the front as recent.
  void open(std::string title, PaletteSection section) {
    add(std::move(title), "", {PalettePayload::OpenSection{std::move(section)}});
  }
};

// Needs state.open to be set, since it is dereferenced below without a test. For settings with two
// sides only the one that changes something is offered, and the command names the result: "Pin"
// carries CK::Pin, so running it later asks for a pinned conversation and not for a toggle.
void conversation_block(Builder& b, const ConversationRow& row, const Now& now) {
  const AppState& state = b.state;
  b.group = conversation_display_name(state, row.id);
  const Pane list = Pane::ConversationList;
  b.open("Send a file…", PaletteSection::of(PaletteSection::Kind::SendFile));
  b.action_entry("Paste an image from the clipboard", "attachment.paste_image", Pane::Input);
  b.open("Links & files in this chat…", PaletteSection::of(PaletteSection::Kind::LinksAndFiles));
  if (state.open->first_unseen)
    b.run("Jump to unread", keys_text(state, "message.jump_unread", Pane::Messages), command_of(PK::JumpToUnread));
  if (!row.state.pinned) {
    b.run("Pin", keys_text(state, "conversation.pin", list), conversation_command(CK::Pin));
  } else {
    b.run("Unpin", keys_text(state, "conversation.pin", list), conversation_command(CK::Unpin));
    const auto pinned = std::count_if(state.conversations.begin(), state.conversations.end(),
                                      [](const ConversationRow& r) { return r.state.pinned.has_value(); });
    // The count includes this conversation, so two is the least at which there is another pin to
    // move past.
    if (pinned >= 2) {
      b.run("Move pin up", keys_text(state, "conversation.move_up", list), conversation_command(CK::MoveUp));
      b.run("Move pin down", keys_text(state, "conversation.move_down", list), conversation_command(CK::MoveDown));
    }
  }
  if (conversation_muted_now(row, now.unix_ms)) {
    b.run("Unmute", keys_text(state, "conversation.mute", list), conversation_command(CK::Unmute));
  } else {
    // Positions 0 to 3 take their wording from the table, while 4 stands for no time limit and is
    // worded separately below. The index is handed on to conversation_mute_for, so the numbering
    // here must match what it expects.
    for (std::uint8_t i = 0; i < 4; ++i) {
      b.run("Mute for " + std::string(mute_durations[i].label), "", indexed_command(PK::MuteFor, i));
    }
    b.run("Mute until unmuted", "", indexed_command(PK::MuteFor, 4));
  }
  const std::string mentions_keys = keys_text(state, "conversation.mentions", list);
  if (row.state.notify == NotifyMode::Mentions) {
    b.run("Notify for every message", mentions_keys, conversation_command(CK::EveryMessage));
  } else {
    b.run("Notify for mentions only", mentions_keys, conversation_command(CK::MentionsOnly));
  }
  b.action_entry(row.expire_timer == 0 ? "Disappearing messages…"
                                       : "Disappearing messages (" + ui::expire_timer_full(row.expire_timer) + ")…",
                 "conversation.disappearing", list);
  const std::string hide_keys = keys_text(state, "conversation.hide", list);
  b.run(row.state.hidden ? "Unhide" : "Hide", hide_keys,
        conversation_command(row.state.hidden ? CK::Unhide : CK::Hide));
  const std::string archive_keys = keys_text(state, "conversation.archive", list);
  b.run(row.state.archived ? "Unarchive" : "Archive", archive_keys,
        conversation_command(row.state.archived ? CK::Unarchive : CK::Archive));
  const std::string allow_keys = keys_text(state, "conversation.allow", list);
  b.run(row.state.allowed ? "Remove from the allowlist" : "Add to the allowlist", allow_keys,
        conversation_command(row.state.allowed ? CK::AllowlistRemove : CK::AllowlistAdd));
  if (state.settings.voice.mode == TranscriptionMode::Remote) {
    if (row.state.remote_transcription) {
      b.run("Disallow remote transcription", "", conversation_command(CK::DisallowRemoteTranscription));
    } else {
      b.run("Allow remote transcription", "", conversation_command(CK::AllowRemoteTranscription));
    }
  } else if (row.state.remote_transcription) {
    // Outside remote mode a permission can't be given, but one given earlier can still be
    // withdrawn.
    b.run("Disallow remote transcription", "", conversation_command(CK::DisallowRemoteTranscription));
  }
  // Offered only for a conversation with one other person: direct_peer must give an id, and it
  // must not be the account's own. The person is set on the section because both the starting text
  // and the saved nickname depend on it.
  if (const ServiceId* peer = row.id.direct_peer(); peer && *peer != state.own_id) {
    PaletteSection section = PaletteSection::of(PaletteSection::Kind::Nickname);
    section.person = *peer;
    b.open("Set a nickname…", section);
  }
  b.group.reset();
}

// The first six entries are added for any selected message, even one whose record isn't loaded.
// The rest depend on the record's contents and are left out when it is missing or deleted.
void message_block(Builder& b, const MessageKey& key) {
  const AppState& state = b.state;
  b.group = "Message";
  const Pane pane = Pane::Messages;
  b.action_entry("Reply", "message.reply", pane);
  b.action_entry("Forward message", "message.forward", pane);
  b.action_entry("React", "message.react", pane);
  b.action_entry("Copy text", "message.copy", pane);
  b.action_entry("Message info", "message.info", pane);
  b.action_entry("Open link", "message.open_link", pane);
  const core::MessageRecord* message = loaded_message(state, key);
  if (message && !message->deleted) {
    const bool voice = std::any_of(message->attachments.begin(), message->attachments.end(),
                                   [](const core::AttachmentRecord& a) { return core::attachment_is_voice_note(a); });
    if (voice) {
      b.action_entry("Play or stop voice note", "message.play", pane);
      b.action_entry("Transcribe voice note", "message.transcribe", pane);
    }
    if (!message->attachments.empty()) {
      b.action_entry("Download attachment", "attachments.download", pane);
      b.action_entry("View or open attachment", "attachments.open", pane);
      b.action_entry("Save attachment to Downloads", "attachments.save", pane);
      b.run("Copy attachment path", "", command_of(PK::CopyAttachmentPath));
    }
    // Editing and deleting need a status on the message, and each needs its own backend
    // capability, so a backend with just one of them offers just that one.
    if (message->status) {
      if (state.capabilities.contains(core::BackendCapability::Edit))
        b.action_entry("Edit message", "message.edit", pane);
      if (state.capabilities.contains(core::BackendCapability::DeleteForEveryone)) {
        b.action_entry("Delete for everyone", "message.delete", pane);
      }
    }
  }
  b.group.reset();
}

}  // namespace

// Decides which entries count as recently run. Only the argument that belongs to the kind is
// compared: MuteFor 0 and MuteFor 1 differ, while two OpenSearch commands are equal whatever their
// index. A new kind with an argument needs a case here, or all its variants would be treated as
// one.
bool palette_command_eq(const PaletteCommand& a, const PaletteCommand& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case PK::Action: return a.action == b.action;
    case PK::Conversation: return a.conversation == b.conversation;
    case PK::MuteFor:
    case PK::HideInactive: return a.index == b.index;
    default: return true;
  }
}

// Tested both when the entry is built and when it is run. A true result also means to_announce is
// set, which both places rely on when they read its version.
bool release_notes_offered(const AppState& state) {
  return state.update_state.to_announce && state.settings.update_checks && update_checks_possible(state);
}

std::string release_notes_address(const Version& version) {
  return std::string(project_source_address) + "/releases/tag/v" + version_fmt(version);
}

std::vector<PaletteEntry> palette_commands(const AppState& state, const Now& now) {
  Builder b{state, {}, std::nullopt};
  b.action_entry("Next conversation", "conversation.next", Pane::Input);
  b.action_entry("Previous conversation", "conversation.previous", Pane::Input);
  // The keys shown are those of the search action, but the entry runs its own command kind, which
  // palette_command_run handles by opening a new palette.
  b.run("Search messages…", keys_text(state, "message.search", Pane::Input), command_of(PK::OpenSearch));

  if (state.open) {
    // An open conversation without a row in the list gets no block; the selected message's block
    // doesn't depend on that row.
    if (const ConversationRow* row = conversation_by_id(state.conversations, state.open->id)) {
      conversation_block(b, *row, now);
    }
    if (state.open->selection) message_block(b, state.open->selection->message);
  }

  const Pane list = Pane::ConversationList;
  b.action_entry(state.list_view == ListView::Archive ? "Show the chats" : "Show the archive", "list.switch_view",
                 list);
  b.action_entry(state.allowlist_mode ? "Turn allowlist mode off" : "Turn allowlist mode on", "list.allowlist_mode",
                 list);
  for (std::uint8_t i = 0; i < inactivity_periods.size(); ++i) {
    b.run("Hide conversations inactive for " + std::string(inactivity_periods[i].label), "",
          indexed_command(PK::HideInactive, i));
  }
  b.open("Set a nickname…", PaletteSection::of(PaletteSection::Kind::Nicknames));
  b.action_entry(state.show_list ? "Hide the conversation list" : "Show the conversation list", "view.sidebar",
                 Pane::Input);
  b.action_entry(state.show_info ? "Hide conversation info" : "Show conversation info", "view.info", Pane::Input);
  b.action_entry(state.settings.bell ? "Turn do not disturb on (bell off)" : "Turn do not disturb off (bell on)",
                 "notifications.toggle_bell", Pane::Input);
  b.run("Show keybindings", keys_text(state, "palette.keys", Pane::Input), command_of(PK::OpenKeyList));
  if (release_notes_offered(state)) {
    b.run("Release notes for ovla " + version_fmt(state.update_state.to_announce->version), "",
          command_of(PK::ReleaseNotes));
  }
  b.run("About ovla", "", command_of(PK::About));
  b.action_entry("Quit", "app.quit", Pane::Input);
  // A member of a local isn't moved implicitly on return, so without the move the whole vector
  // would be copied.
  return std::move(b.entries);
}

// With Quit, About, Pin and OpenSearch as recent commands, in that order and all on offer, they
// get positions 0 to 3. The first three move to the top in that order, and OpenSearch keeps its
// place in the build order, though its position is still recorded.
std::vector<PaletteEntry> command_entries(const AppState& state, const std::vector<PaletteCommand>& recent,
                                          const Now& now) {
  std::vector<PaletteEntry> entries = palette_commands(state, now);
  for (PaletteEntry& e : entries) {
    const auto* run = std::get_if<PalettePayload::RunCommand>(&e.payload.kind);
    if (!run) continue;
    for (std::size_t i = 0; i < recent.size(); ++i) {
      if (palette_command_eq(recent[i], run->command)) {
        // The first match is the latest run, as new commands are put at the front of the list.
        e.recent = i;
        break;
      }
    }
  }
  // Looks at the position in the recent list, not at how many entries apply: if the command at
  // position 0 isn't on offer now, only those at 1 and 2 move up and no fourth takes its place.
  const auto front = [](const PaletteEntry& e) { return e.recent && *e.recent < 3; };
  // Stable, so the entries that aren't moved keep their build order.
  std::stable_partition(entries.begin(), entries.end(), front);
  const auto end = std::find_if_not(entries.begin(), entries.end(), front);
  // Every entry before `end` passed the test above, so its position is set and can be
  // dereferenced.
  std::stable_sort(entries.begin(), end,
                   [](const PaletteEntry& a, const PaletteEntry& b) { return *a.recent < *b.recent; });
  return entries;
}

// Expects the caller to have closed the palette, as palette_activate does, since several commands
// open a palette or overlay of their own. Commands for a conversation do nothing when none is
// open.
void palette_command_run(AppState& state, const PaletteCommand& command, const Now& now, Effects& out) {
  switch (command.kind) {
    case PK::Action: key_action_dispatch(state, command.action, now, out); return;
    case PK::Conversation:
      if (state.open) conversation_command_apply(state, state.open->id, command.conversation, now, out);
      return;
    case PK::MuteFor:
      if (state.open) conversation_mute_for(state, state.open->id, command.index, now, out);
      return;
    case PK::HideInactive: inactive_hide(state, command.index, now, out); return;
    case PK::CopyAttachmentPath: {
      if (!state.open || !state.open->selection) return;
      const MessageKey key = state.open->selection->message;
      const core::MessageRecord* message = loaded_message(state, key);
      if (!message || message->deleted) return;
      std::vector<MessageAction> candidates;
      for (std::size_t i = 0; i < message->attachments.size(); ++i) {
        if (attachment_local_path(message->attachments[i])) {
          // Keeps the index within the message's attachments, not among the candidates: if only
          // the second of two has a local path, the single candidate holds index 1.
          candidates.push_back({MessageAction::CopyPath{i, attachment_label(message->attachments[i])}});
        }
      }
      // With no local file the user is told to download first, a single one is copied at once, and
      // several open a menu to choose from.
      if (candidates.empty()) {
        footer_confirm(state, "Press d to download the attachment first", now);
      } else if (candidates.size() == 1) {
        message_action_run(state, key, candidates.front(), now, out);
      } else {
        state.overlay = Overlay{Overlay::MessageMenu{0, key, std::move(candidates)}};
      }
      return;
    }
    case PK::OpenSearch: {
      PaletteSection section = PaletteSection::of(PaletteSection::Kind::Search);
      // Without an open conversation the scope stays at the section's default.
      if (state.open) section.scope = state.open->id;
      palette_open_at(state, section, now);
      return;
    }
    case PK::JumpToUnread: unread_jump(state, now, out); return;
    case PK::OpenKeyList: palette_open_at(state, PaletteSection::of(PaletteSection::Kind::Keys), now); return;
    case PK::About: state.overlay = Overlay{Overlay::About{}}; return;
    case PK::ReleaseNotes:
      // Tested again because the state may have changed since the entry was built, and the next
      // line reads to_announce without a check.
      if (release_notes_offered(state)) {
        link_open(state, release_notes_address(state.update_state.to_announce->version), now, out);
      }
      return;
  }
}

}  // namespace ovla::app
