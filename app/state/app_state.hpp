#pragma once
// AppState: the one record of everything the interface shows and remembers while the program
// runs. The event loop owns it; only the update step changes it; the views read it.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/events/effect.hpp"
#include "app/input/input_line.hpp"
#include "app/keys/bindings.hpp"
#include "app/settings/settings.hpp"
#include "app/state/layout.hpp"
#include "app/state/overlay.hpp"
#include "app/state/palette.hpp"
#include "app/state/types.hpp"
#include "app/theme/depth.hpp"
#include "app/theme/sources.hpp"
#include "core/model/backend_event.hpp"
#include "core/model/backend_failure.hpp"
#include "core/model/records.hpp"

namespace ovla::app {

// Everything known about a person: contact name, profile name, phone.
struct RecipientRecord {
  std::optional<std::string> contact_name;
  std::optional<std::string> profile_name;
  std::optional<std::string> phone;
  bool operator==(const RecipientRecord&) const = default;
};

// Title and members of a known group.
struct GroupInfo {
  std::string title;
  std::vector<ServiceId> members;
  bool operator==(const GroupInfo&) const = default;
};

// What Enter does with the input line: send normally, or replace the edited message.
struct ComposeMode {
  std::optional<std::uint64_t> editing;  // sent_at of the message being edited
  bool is_editing() const { return editing.has_value(); }
  bool operator==(const ComposeMode&) const = default;
};

struct Selection {
  MessageKey message;
  bool reveal = true;  // the next draw brings it into view; Drawn clears it
  bool operator==(const Selection&) const = default;
};

struct ReplyTo {
  std::string preview;
  MessageKey message;
  bool operator==(const ReplyTo&) const = default;
};

// A typing-started indicator is outstanding.
struct TypingSent {
  Instant sent;           // when typing-started was last sent (repeated at most every 10 s)
  Instant last_activity;  // the last typing activity
  bool operator==(const TypingSent&) const = default;
};

struct InputMention {
  ServiceId person;
  std::string name;  // the name written into the input
  bool operator==(const InputMention&) const = default;
};

// The open conversation.
struct OpenConversation {
  ComposeMode compose_mode;
  std::optional<std::size_t> mention_anchor;
  std::optional<std::size_t> emoji_anchor;
  std::vector<core::MessageRecord> messages;  // oldest first, by (sent_at, sender)
  std::vector<core::BackendEvent> deferred_events;
  InputLine input;
  std::vector<InputMention> input_mentions;
  std::vector<MessageKey> pending_receipts;
  std::optional<StagedAttachment> staged_attachment;
  std::optional<ReplyTo> reply_to;
  std::optional<Instant> last_edit_at;  // set: the draft is dirty
  std::optional<TypingSent> typing_sent;
  std::optional<MessageKey> first_unseen;
  std::optional<MessageKey> scroll_anchor;  // none: the view follows the newest message
  std::int64_t scroll_offset = 0;           // lines above the anchor; counts only with one
  std::optional<Selection> selection;
  std::uint64_t mention_choice = 0;
  std::uint64_t emoji_choice = 0;
  std::uint32_t unread_at_open = 0;
  std::uint32_t new_below = 0;
  ConversationId id;
  bool first_page_pending = true;
  bool has_older = false;
  bool older_page_pending = false;

  bool draft_dirty() const { return last_edit_at.has_value(); }
  bool operator==(const OpenConversation&) const = default;
};

// The one-line footer notice. Style 0 confirmation (with a deadline), 1 standing notice, 2 error.
struct FooterNotice {
  std::optional<std::string> text;
  std::optional<Instant> deadline;
  std::uint8_t style = 0;
  // What a failure notice reported, so that it goes once that is over: a message left unsent (gone
  // once that message is sent) and the network failing (gone once the backend is connected).
  std::optional<MessageKey> unsent{};
  // `unsent` names the message whose own edit or deletion failed, not whose send did: only that
  // change going out settles it (a receipt for the message says nothing of it).
  bool change_unsent = false;
  bool until_connected = false;
  // A notice that only tells (nothing to do about it) goes at the user's next key as well.
  bool until_key = false;
  // Standing before an overlay or the palette opened over it: their hints show instead, and the
  // notice comes back when they close.
  bool behind_layer = false;
  bool operator==(const FooterNotice&) const = default;
};

struct TerminalCheck {
  TerminalCheckReport report;
  std::optional<Instant> last_request;
  // Start-up's check has not answered yet: its answer completes the starting state, as if
  // start-up had waited for it, rather than being news to tell.
  bool first_answer_pending = false;
  bool operator==(const TerminalCheck&) const = default;
};

// How emoji are drawn, and what chose it.
struct EmojiModeState {
  bool full = true;  // false: compatible forms
  bool auto_applied = false;
  bool fixed_by_command_line = false;
  bool operator==(const EmojiModeState&) const = default;
};

// The update check's memory.
struct UpdateCheckState {
  std::optional<Release> latest;
  std::optional<Release> to_announce;  // a newer release at least 1 hour old
  std::optional<Version> last_announced;
  std::optional<Instant> next_check_at;
  bool checks_allowed = false;  // this build may check for updates
  bool in_flight = false;
  bool operator==(const UpdateCheckState&) const = default;
};

// The voice note being played.
struct NowPlaying {
  std::optional<std::uint32_t> duration_secs;
  Instant started;
  AttachmentKey key;
  ConversationId conversation;
  std::chrono::milliseconds position{0};
  bool operator==(const NowPlaying&) const = default;
};

// Disappearing messages: when the next stored message disappears, and the expiry pass.
struct ExpiryState {
  std::optional<std::uint64_t> next;  // ms since the epoch; none: no stored message has a running timer
  bool running = false;               // a pass is on its way through the store worker
  // After a pass the store failed: not again before this, and the wait after the next failure.
  std::optional<Instant> retry_at;
  std::chrono::seconds retry_wait{1};
  // Downloads running for messages that have since expired or been deleted for everyone: their
  // files go once they land. A deletion for everyone names its conversation: a download of another
  // conversation's message is no orphan.
  std::set<std::pair<AttachmentKey, std::optional<ConversationId>>> orphaned_downloads;
  // Messages off the screen that the history store may still hold: due while it couldn't take the
  // pass, or deleted for the account alone before the pass that removes them. What it reads is
  // shown without them, until a pass that was written lists them.
  std::set<MessageKey> left;
  bool operator==(const ExpiryState&) const = default;
};

// Someone typing in a conversation, since when.
struct Typist {
  Instant since;
  ServiceId person;
  bool operator==(const Typist&) const = default;
};

struct AppState {
  // People and groups.
  std::map<ServiceId, RecipientRecord> recipients;
  std::map<GroupId, GroupInfo> groups;
  std::map<ServiceId, std::string> nicknames;
  std::set<std::string> shared_names;  // lowercased names two or more known people share
  ServiceId own_id;

  // Conversation list.
  std::vector<ConversationRow> conversations;  // in list order
  ListView list_view = ListView::Chats;
  std::optional<ConversationId> list_selection;
  bool show_list = true;
  bool show_info = false;
  bool allowlist_mode = false;
  std::uint64_t list_scroll = 0;
  bool list_reveal = true;
  std::vector<PaletteCommand> recent_commands;  // most recent first, at most 10
  // Unread messages leaving the history (deleted, or due) whose counts the list lowered before the
  // history took their removal (UnreadLeaving), with the conversation of each: the removal, once
  // written there (whether or not it still counted), lowers them no more and forgets them.
  std::map<MessageKey, ConversationId> unread_left;
  // Received messages the list counted as unread as they came in this run, and the conversation
  // of each, until a reading there or a read sync that reaches them: one deleted leaves its count
  // at once, whether or not the history has it yet (it may be holding it). The newest of them only
  // (unread_arrived_most): an older one leaves as the history counts it.
  std::map<MessageKey, ConversationId> unread_arrived;
  // The conversations read here in this run, each with how many read syncs had come when it was
  // last read (syncs_read): the history as it is may not have taken the reading yet, so what it
  // counts as unread there leaves the list's count only once its removal is written; and a sync
  // that came before that reading owes the count nothing there when its lowering is written.
  std::map<ConversationId, std::uint64_t> read_here;
  // The read syncs from the account's other devices that came in this run.
  std::uint64_t syncs_read = 0;

  // The open conversation.
  std::optional<OpenConversation> open;

  // Panes, overlay, palette and footer.
  Pane focus = Pane::Input;
  std::optional<Overlay> overlay;
  std::optional<PaletteState> palette;
  FooterNotice footer;
  bool interrupt_pending = false;
  // A paste that came in parts was refused: its parts up to the last are refused too.
  bool paste_refused_goes_on = false;
  struct ProbedCommand {
    std::string command;
    bool found = false;
    bool operator==(const ProbedCommand&) const = default;
  };
  std::optional<ProbedCommand> palette_value_text;

  // Settings, bindings and themes.
  SettingsRecord settings;
  std::vector<KeyBinding> bindings = default_keybindings();
  theme::UserThemes user_themes;  // the themes directory as last loaded
  std::vector<std::string> config_problems;
  std::vector<std::string> recent_reactions;  // most recent first
  std::string attachments_dir = "attachments";
  std::string config_path;
  ConfigReader config_reader = nullptr;  // reads the file when it changes; none: changes are reported, not applied

  // Terminal and run facts.
  bool over_ssh = false;
  bool under_mosh = false;
  theme::ColourDepth colour_depth = theme::ColourDepth::Truecolor;  // as detected
  GraphicsProtocol graphics = GraphicsProtocol::None;
  TerminalCheck terminal_check;
  EmojiModeState emoji_mode;
  bool terminal_focused = true;
  bool redraw_requested = false;
  LayoutMemory layout_memory;
  core::ConnectionState connection = core::ConnectionState::Connecting;
  core::BackendCapabilities capabilities;
  bool snapshot_pending = true;
  std::vector<core::BackendEvent> queued_events;
  // A start whose catch-up the history store couldn't take shows the list as the store had it
  // before; the list read again once the catch-up is written (ConversationsReloaded) brings in what
  // the catch-up changed. Meanwhile: the rows as first loaded, and the conversations read in the
  // run (whose counts the run's own readings decide), and how far the start's expiry pass, written
  // before the list is read again, lowered each count here (the list read again has it lowered too).
  struct HeldCatchUp {
    std::optional<std::vector<ConversationRow>> loaded;
    std::set<ConversationId> read;
    std::map<ConversationId, std::uint32_t> lowered;
    bool operator==(const HeldCatchUp&) const = default;
  };
  std::optional<HeldCatchUp> held_catch_up;
  std::uint64_t last_local_ts = 0;
  std::optional<Instant> last_notified_at;
  UpdateCheckState update_state;
  bool allowlist_in_force = false;
  bool signal_backend = false;
  bool quit_requested = false;

  // Work in progress.
  std::map<ConversationId, std::vector<Typist>> typing;
  std::set<AttachmentKey> downloads_running;
  std::deque<Effect> download_queue;  // FetchAttachment requests waiting for a slot
  std::set<AttachmentKey> save_after_download;
  std::set<AttachmentKey> transcribe_after_download;
  std::set<AttachmentKey> transcriptions_running;
  // Each running transcription's start: the record, so that its transcript is stored with the
  // message even when the conversation is no longer open when it arrives, and the conversation, so
  // that the message's leaving there stops it.
  struct TranscriptionSource {
    core::AttachmentRecord attachment;
    ConversationId conversation;
    bool operator==(const TranscriptionSource&) const = default;
  };
  std::map<AttachmentKey, TranscriptionSource> transcription_sources;
  std::optional<NowPlaying> now_playing;
  std::optional<ConversationId> paste_pending;
  ExpiryState expiry;
  // The account's own edits and deletions the backend reports still going out (by the message).
  std::set<MessageKey> changes_going_out;
  // The account's sends of this run not yet done, by their message's time: those whose copies are
  // being listed (their request held here until SendListed, with the edits of their message made
  // meanwhile, in order, which follow it), those withdrawn meanwhile by a
  // deletion for everyone (their SendListed sends nothing), and those the command runner has
  // begun (SendStarted), which a deletion follows instead of withdrawing. A send in none of them
  // waits in the runner's queue, which withdraws it. Those deleted for everyone while still
  // sending (the runner may have begun one the app took for waiting): their deletion stands
  // whatever becomes of the send.
  std::map<std::uint64_t, std::vector<request::EditMessage>> sends_listing;
  std::set<std::uint64_t> sends_withdrawn;
  std::set<std::uint64_t> sends_started;
  std::set<std::uint64_t> sends_deleted;
};

}  // namespace ovla::app
