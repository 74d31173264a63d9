#pragma once
// AppEvent: everything that happens, as the update step receives it, one at a time. The variant
// index is the kind. Outcomes of effects always come back as events, never as return values.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/events/app_error.hpp"
#include "app/events/backend_request.hpp"
#include "app/events/terminal_input.hpp"
#include "app/settings/settings.hpp"
#include "app/state/layout.hpp"
#include "app/state/types.hpp"
#include "core/model/backend_event.hpp"
#include "core/model/backend_failure.hpp"
#include "core/model/records.hpp"

namespace ovla::app {

// Why a clipboard image could not be pasted.
struct ClipboardError {
  enum class Kind : std::uint8_t {
    OverSsh,              // and the terminal cannot share its clipboard
    TerminalCannotPaste,  // and the system clipboard may not be used
    NoClipboardTool,
    NoDesktopClipboard,
    UnderMosh,
    NoImage,
    NoAnswer,
    PromptUnanswered,
    AccessDenied,
    Busy,
    Unavailable,
    OtherStatus,  // detail: the reply error's display text
    TooLarge,     // limit: the size limit in bytes
    Malformed,
    Failed,  // detail: the error reading or saving the image
  };
  Kind kind = Kind::Failed;
  std::string detail;
  std::uint64_t limit = 0;
  bool operator==(const ClipboardError&) const = default;
};

// The terminal asking the user for clipboard access.
enum class ClipboardTerminal : std::uint8_t { Kitty, Ghostty, Other };

// One entry of a folder listing for the file picker.
struct FolderEntry {
  std::string name;
  std::string path;
  std::string descend;  // the folder text to descend into
  std::uint64_t size = 0;
  bool folder = false;
  bool operator==(const FolderEntry&) const = default;
};

// A theme document read from the themes directory.
struct ThemeDocument {
  std::string path;
  std::string text;
  bool operator==(const ThemeDocument&) const = default;
};

struct Transcript {
  std::string text;
  core::TranscriptSource source = core::TranscriptSource::Local;
  bool operator==(const Transcript&) const = default;
};

namespace event {

struct Terminal {
  TerminalInput input;
  bool operator==(const Terminal&) const = default;
};
struct Backend {
  core::BackendEvent event;
  bool operator==(const Backend&) const = default;
};
// The history store's start-up snapshot.
struct StoreLoaded {
  std::vector<ConversationRow> conversations;
  std::vector<std::string> recent_reactions;  // most recent first
  std::optional<ConversationId> last_open;
  bool operator==(const StoreLoaded&) const = default;
};
struct MessagesLoaded {
  ConversationId conversation;
  std::vector<core::MessageRecord> messages;  // the newest page, oldest first
  bool operator==(const MessagesLoaded&) const = default;
};
struct OlderMessagesLoaded {
  ConversationId conversation;
  std::vector<core::MessageRecord> messages;  // oldest first
  bool operator==(const OlderMessagesLoaded&) const = default;
};
struct MessagesAroundLoaded {
  ConversationId conversation;
  MessageKey target;
  std::vector<core::MessageRecord> messages;  // oldest first
  bool operator==(const MessagesAroundLoaded&) const = default;
};
struct SearchResults {
  std::optional<ConversationId> scope;
  std::string query;
  std::vector<SearchHit> hits;
  bool operator==(const SearchResults&) const = default;
};
struct MessageDetailLoaded {
  ConversationId conversation;
  MessageKey message;
  std::vector<core::ReceiptRecord> receipts;
  bool operator==(const MessageDetailLoaded&) const = default;
};
struct SendResult {
  std::uint64_t sent_at = 0;
  std::optional<core::BackendFailure> error;
  bool operator==(const SendResult&) const = default;
};
// The send's turn came: the command runner has begun it (copies, upload, sending), so a deletion
// for everyone now follows it instead of withdrawing it. Its SendResult comes next.
struct SendStarted {
  std::uint64_t sent_at = 0;
  bool operator==(const SendStarted&) const = default;
};
struct ReactionResult {
  ConversationId conversation;
  MessageKey target;
  std::optional<std::string> previous;  // the reaction in place before the request
  std::optional<core::BackendFailure> error;
  bool operator==(const ReactionResult&) const = default;
};
// Whether the backend took the account's edit or deletion for everyone to send (the service's
// answer comes later, as BackendEvent::ChangeState); a failure stops it.
struct EditResult {
  std::optional<core::BackendFailure> error;
  ConversationId conversation{};
  MessageKey target{};  // the edited message
  // Why the runner dropped it instead of handing it on, its message's send having failed: before
  // anything of the message went out (Unsent: sent again, the message carries the edit); or where
  // some recipients may hold the message (MessageFailed: past the backend, or a send made again by
  // Retry), so that the edit stays not sent beside it, and Retry sends the message, then the edit.
  enum class Dropped : std::uint8_t { No, Unsent, MessageFailed };
  Dropped dropped = Dropped::No;
  bool operator==(const EditResult&) const = default;
};
struct DeleteResult {
  std::optional<core::BackendFailure> error;
  ConversationId conversation{};
  MessageKey target{};  // the deleted message
  // Its send was still waiting for its turn and was dropped instead: nothing of it went out.
  bool withdrawn = false;
  bool operator==(const DeleteResult&) const = default;
};
struct DownloadResult {
  std::expected<core::AttachmentRecord, core::BackendFailure> result;  // as downloaded, with its path
  AttachmentKey key;
  ConversationId conversation;
  bool operator==(const DownloadResult&) const = default;
};
struct TranscriptionResult {
  std::expected<Transcript, AppError> result;
  AttachmentKey key;
  ConversationId conversation;
  bool operator==(const TranscriptionResult&) const = default;
};
struct SaveResult {
  std::expected<std::string, AppError> result;  // the saved path
  bool operator==(const SaveResult&) const = default;
};
struct TranscriberProbed {
  std::string command;
  bool found = false;
  bool operator==(const TranscriberProbed&) const = default;
};
struct FolderListed {
  std::string query;  // the ListFolder request's text, unchanged
  std::vector<FolderEntry> entries;
  bool truncated = false;  // the folder held more entries than are listed
  bool operator==(const FolderListed&) const = default;
};
struct AttachReady {
  std::expected<StagedAttachment, AppError> result;
  bool operator==(const AttachReady&) const = default;
};
struct PastedPathResolved {
  std::variant<std::string, StagedAttachment> outcome;  // the text back, or the file it named
  bool operator==(const PastedPathResolved&) const = default;
};
struct ImagePasted {
  ConversationId conversation;
  std::expected<StagedAttachment, ClipboardError> result;
  bool operator==(const ImagePasted&) const = default;
};
struct ClipboardWaiting {
  ClipboardTerminal terminal = ClipboardTerminal::Other;
  bool operator==(const ClipboardWaiting&) const = default;
};
struct ClipboardReplyDrained {
  bool operator==(const ClipboardReplyDrained&) const = default;
};
struct PlaybackEnded {
  AttachmentKey key;
  std::optional<AppError> error;
  bool operator==(const PlaybackEnded&) const = default;
};
struct OpenResult {
  std::optional<AppError> error;
  bool operator==(const OpenResult&) const = default;
};
struct Notice {
  std::string text;
  bool operator==(const Notice&) const = default;
};
struct TerminalChecked {
  TerminalCheckReport report;
  bool operator==(const TerminalChecked&) const = default;
};
// The terminal's answer about graphics as the settings list tells it (the detected protocol while
// inline images are "auto" and the terminal allows them): Pending while the terminal is asked.
struct GraphicsAnswered {
  GraphicsProtocol graphics = GraphicsProtocol::None;
  bool operator==(const GraphicsAnswered&) const = default;
};
// The configuration start-up read, put into effect before the first frame.
struct ConfigRead {
  SettingsRecord settings;
  std::vector<ConfigProblem> problems;  // the file's problems, then the start-up notes
  bool operator==(const ConfigRead&) const = default;
};
struct ConfigFileChanged {
  std::expected<std::string, AppError> text;
  bool operator==(const ConfigFileChanged&) const = default;
};
struct SettingSaveResult {
  std::optional<AppError> error;
  bool operator==(const SettingSaveResult&) const = default;
};
struct ThemesChanged {
  std::vector<ThemeDocument> documents;
  bool operator==(const ThemesChanged&) const = default;
};
struct Drawn {
  DrawnLayout layout;
  bool screen_cleared = false;  // the frame began by erasing the screen: the full repaint asked for is done
  bool operator==(const Drawn&) const = default;
};
struct StorageFailed {
  std::optional<AppError> error;
  bool operator==(const StorageFailed&) const = default;
};
struct ReadMarked {
  // How many fewer unread messages each conversation has: newly read.
  std::vector<std::pair<ConversationId, std::uint32_t>> marked;
  std::optional<std::uint64_t> next_expiry;  // once their timers started, as NextExpiry's
  // The readings the backend keeps that they came from (a read sync, MarkMessagesRead::kept; a
  // reading made here while the history was full, MarkConversationRead::kept; a catch-up's read
  // syncs), by their times: the backend forgets them now that the history has them.
  std::vector<std::uint64_t> kept_syncs;
  // The unread messages the writes took away (deletions for everyone), each of which the count of
  // its conversation lost, unless the list's already did (UnreadLeaving).
  std::vector<core::ExpiredMessage> removed = {};
  // The read sync of the run it answers (MarkMessagesRead::sync), if it answers one.
  std::optional<std::uint64_t> sync = std::nullopt;
  // The next expiry couldn't be read after the writes (which stand): next_expiry says nothing, and
  // a pass is tried after the wait to learn it, as after a pass the store failed.
  std::optional<AppError> next_failed = std::nullopt;
  bool operator==(const ReadMarked&) const = default;
};
// When the next stored message disappears (ms since the epoch), after a write that may have set it.
struct NextExpiry {
  std::optional<std::uint64_t> at;
  bool operator==(const NextExpiry&) const = default;
};
// An expiry pass: the messages it removed from the history store (all of them, or those removed
// before the store failed), and the next expiry after them.
struct MessagesExpired {
  std::vector<core::ExpiredMessage> expired;
  std::optional<std::uint64_t> next;
  std::optional<AppError> error;  // the store failed: what is still due is tried again later
  // When it failed: what it would have removed, read from the store as it is (it leaves the screen
  // now and the store later).
  std::vector<core::ExpiredMessage> due = {};
  bool operator==(const MessagesExpired&) const = default;
};
// Those of the messages asked about (FindUnreadLeaving) that count as unread in the history as it
// is: the list's counts lose them now, and not again once the store has taken their removal.
struct UnreadLeaving {
  std::vector<core::ExpiredMessage> messages;
  bool operator==(const UnreadLeaving&) const = default;
};
// Those of the messages asked about (FindReadReach) that are in the conversation.
struct ReadReached {
  ConversationId conversation;
  std::vector<MessageKey> messages;
  std::uint64_t at = 0;
  bool operator==(const ReadReached&) const = default;
};
// What a pass waiting behind writes the history store has yet to take would remove, read from the
// store as it is: it leaves the screen now, and the store once the pass is written.
struct MessagesDue {
  std::vector<core::ExpiredMessage> due;
  bool operator==(const MessagesDue&) const = default;
};
// The conversation list as the history store has it once a start's catch-up, held because the
// store couldn't take it, is written (LoadConversations).
struct ConversationsReloaded {
  std::vector<ConversationRow> conversations;
  bool operator==(const ConversationsReloaded&) const = default;
};
// The backend forgot what it kept of these expired messages (or failed to).
struct MessagesForgotten {
  std::vector<MessageKey> messages;
  std::optional<core::BackendFailure> error;
  bool operator==(const MessagesForgotten&) const = default;
};
// The outcome of setting a conversation's disappearing-messages timer.
struct ExpireTimerSet {
  ConversationId conversation;
  std::uint32_t seconds = 0;
  std::optional<core::BackendFailure> error;
  bool operator==(const ExpireTimerSet&) const = default;
};
// The stored update-check state, or the outcome of a check.
struct UpdateState {
  struct Stored {
    std::optional<std::int64_t> checked_at;  // seconds since the epoch
    std::optional<Release> latest;
    bool operator==(const Stored&) const = default;
  };
  struct Checked {
    std::expected<Release, AppError> result;
    bool operator==(const Checked&) const = default;
  };
  std::variant<Stored, Checked> state;
  bool operator==(const UpdateState&) const = default;
};
// The files the history store lists for removal from the attachments folder.
struct FilesToRemove {
  std::vector<std::string> paths;
  bool operator==(const FilesToRemove&) const = default;
};
// The files a removal is done with: removed, already gone, or not ovla's to remove (outside the
// attachments folder, or no regular file). A file that failed to go is not among them.
struct FilesRemoved {
  std::vector<std::string> paths;
  bool operator==(const FilesRemoved&) const = default;
};
// The download's file is listed: the download may start.
struct DownloadListed {
  request::FetchAttachment fetch;
  bool operator==(const DownloadListed&) const = default;
};
// The copies the send makes are listed: it may go.
struct SendListed {
  request::SendMessage send;
  bool operator==(const SendListed&) const = default;
};
struct Tick {
  bool operator==(const Tick&) const = default;
};
struct Quit {
  bool operator==(const Quit&) const = default;
};

}  // namespace event

using AppEvent =
    std::variant<event::Terminal, event::Backend, event::StoreLoaded, event::MessagesLoaded, event::OlderMessagesLoaded,
                 event::MessagesAroundLoaded, event::SearchResults, event::MessageDetailLoaded, event::SendResult,
                 event::ReactionResult, event::EditResult, event::DeleteResult, event::DownloadResult,
                 event::TranscriptionResult, event::SaveResult, event::TranscriberProbed, event::FolderListed,
                 event::AttachReady, event::PastedPathResolved, event::ImagePasted, event::ClipboardWaiting,
                 event::ClipboardReplyDrained, event::PlaybackEnded, event::OpenResult, event::Notice,
                 event::TerminalChecked, event::GraphicsAnswered, event::ConfigRead, event::ConfigFileChanged,
                 event::SettingSaveResult, event::ThemesChanged, event::Drawn, event::StorageFailed, event::ReadMarked,
                 event::NextExpiry, event::MessagesExpired, event::MessagesDue, event::ConversationsReloaded,
                 event::MessagesForgotten, event::ExpireTimerSet, event::UpdateState, event::Tick, event::Quit,
                 event::FilesToRemove, event::FilesRemoved, event::DownloadListed, event::SendListed,
                 event::SendStarted, event::UnreadLeaving, event::ReadReached>;

// The clocks' readings for one update: the update step never reads a clock itself.
struct Now {
  Instant steady;
  std::int64_t unix_ms = 0;
  // The wall clock as the stores keep times: ms since the epoch, 0 before it.
  std::uint64_t wall_ms() const { return unix_ms > 0 ? static_cast<std::uint64_t>(unix_ms) : 0; }
};

}  // namespace ovla::app
