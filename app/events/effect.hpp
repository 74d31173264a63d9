#pragma once
// Effect: what the update step asks the rest of the program to do. The storage requests (the
// kinds of StorageEffect) go to the store worker; SaveSetting goes to the config writer;
// BackendRequest to the command runner; the rest to the terminal and desktop executors.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "app/events/backend_request.hpp"
#include "app/settings/settings.hpp"
#include "app/state/types.hpp"
#include "core/model/backend_event.hpp"
#include "core/model/records.hpp"

namespace ovla::app {

namespace effect {

// Storage requests, run one at a time in order by the store worker.
struct LoadStartup {
  bool operator==(const LoadStartup&) const = default;
};
struct LoadMessages {
  ConversationId conversation;
  bool operator==(const LoadMessages&) const = default;
};
struct LoadOlderMessages {
  ConversationId conversation;
  MessageKey before;  // the oldest loaded message
  bool operator==(const LoadOlderMessages&) const = default;
};
struct LoadMessagesAround {
  ConversationId conversation;
  MessageKey target;
  bool operator==(const LoadMessagesAround&) const = default;
};
struct SearchMessages {
  std::optional<ConversationId> scope;  // none: every conversation
  std::string query;
  bool operator==(const SearchMessages&) const = default;
};
struct LoadMessageDetail {
  ConversationId conversation;
  MessageKey message;
  bool operator==(const LoadMessageDetail&) const = default;
};
struct StoreBackendEvent {
  core::BackendEvent event;
  bool operator==(const StoreBackendEvent&) const = default;
};
struct SaveAttachment {
  AttachmentKey key;
  core::AttachmentRecord attachment;
  bool operator==(const SaveAttachment&) const = default;
};
// Also starts the disappearing-messages timers of what it reads, at `at`; answered by NextExpiry.
struct MarkConversationRead {
  ConversationId conversation;
  std::uint64_t at = 0;  // ms since the epoch
  // Kept by the backend as a read sync sent at `at`, because the history couldn't take it at once
  // (the effects worker decides): once written, the backend forgets it.
  bool kept = false;
  bool operator==(const MarkConversationRead&) const = default;
};
// Likewise; answered by ReadMarked.
struct MarkMessagesRead {
  std::vector<MessageKey> messages;  // read on another device
  std::uint64_t at = 0;              // ms since the epoch: when that device read them
  // They come from a read sync the backend keeps, sent at `at`: once they are marked, the backend
  // forgets it, so that no later start applies it again.
  bool kept = false;
  // Which of the run's read syncs it is (AppState::syncs_read), told again by its ReadMarked.
  std::uint64_t sync = 0;
  bool operator==(const MarkMessagesRead&) const = default;
};
// Removes the messages due at `now` (ms since the epoch), every one of them, a batch at a time;
// answered by MessagesExpired. A start's pass also answers the marks earlier runs left that the
// backend has not forgotten yet (`unforgotten`), so that it is asked again.
struct ExpireMessages {
  std::uint64_t now = 0;
  bool unforgotten = false;
  bool operator==(const ExpireMessages&) const = default;
};
// The marks of expired messages the backend has forgotten.
struct DropExpiredMarks {
  std::vector<MessageKey> messages;
  bool operator==(const DropExpiredMarks&) const = default;
};
struct SaveConversationState {
  ConversationId conversation;
  ConversationState state;
  bool operator==(const SaveConversationState&) const = default;
};
struct SaveLastOpenConversation {
  ConversationId conversation;
  bool operator==(const SaveLastOpenConversation&) const = default;
};
struct StoreNickname {
  ServiceId person;
  std::optional<std::string> nickname;  // none removes it
  bool operator==(const StoreNickname&) const = default;
};
struct SaveRecentReactions {
  std::vector<std::string> reactions;  // most recent first
  bool operator==(const SaveRecentReactions&) const = default;
};
struct LoadUpdateState {
  bool operator==(const LoadUpdateState&) const = default;
};
struct SaveUpdateState {
  Release latest;
  std::int64_t checked_at = 0;  // seconds since the epoch
  bool operator==(const SaveUpdateState&) const = default;
};

struct StartUpdateCheck {
  bool operator==(const StartUpdateCheck&) const = default;
};
struct SaveSetting {
  std::string key;
  SettingValue value;
  bool operator==(const SaveSetting&) const = default;
};

// Terminal and desktop requests.
struct CopyToClipboard {
  std::string text;
  bool operator==(const CopyToClipboard&) const = default;
};
struct OpenFile {
  std::string path;
  bool operator==(const OpenFile&) const = default;
};
struct OpenLink {
  std::string link;
  bool operator==(const OpenLink&) const = default;
};
struct PlayVoiceNote {
  std::string path;
  std::string player;  // empty: the first available player
  AttachmentKey key;
  bool operator==(const PlayVoiceNote&) const = default;
};
struct StopPlayback {
  bool operator==(const StopPlayback&) const = default;
};
struct SaveToDownloads {
  std::string path;
  std::optional<std::string> file_name;
  std::string content_type;
  bool operator==(const SaveToDownloads&) const = default;
};
struct ListFolder {
  std::string query;  // the "Send a file" query as typed; the folder is up to its last "/"
  bool operator==(const ListFolder&) const = default;
};
struct ProbeTranscriber {
  std::string command;
  bool operator==(const ProbeTranscriber&) const = default;
};
struct AttachFile {
  std::string path;
  bool operator==(const AttachFile&) const = default;
};
struct ResolvePastedPath {
  std::string text;
  std::string path;
  bool operator==(const ResolvePastedPath&) const = default;
};
struct CheckTerminal {
  bool operator==(const CheckTerminal&) const = default;
};
struct PasteImage {
  ConversationId conversation;
  bool allow_system_clipboard = false;
  bool operator==(const PasteImage&) const = default;
};
struct Bell {
  bool operator==(const Bell&) const = default;
};
struct Notify {
  std::string title;
  std::string body;
  bool operator==(const Notify&) const = default;
};
// Reads the files the history store lists for removal (those of messages that expired or were
// deleted, and downloads no message names); answered by FilesToRemove.
struct ListFilesToRemove {
  bool operator==(const ListFilesToRemove&) const = default;
};
// Reads the conversation list again, in its turn behind the writes the history store has yet to
// take (a start's held catch-up); answered by ConversationsReloaded.
struct LoadConversations {
  bool operator==(const LoadConversations&) const = default;
};
// Asks which of these messages, leaving the history (deleted, or due), count as unread in it as
// it is, before the writes that remove them, held or not, are taken; answered by UnreadLeaving.
struct FindUnreadLeaving {
  std::vector<MessageKey> messages;
  // The conversation a deletion for everyone names: it removes the message only there (a contact's
  // deletion sent elsewhere than the message removes nothing), so one held elsewhere doesn't count.
  std::optional<ConversationId> conversation = std::nullopt;
  bool operator==(const FindUnreadLeaving&) const = default;
};
// Asks which of the messages a read sync names, not loaded in the open conversation, the history
// (with the writes it has yet to take) holds in that conversation: the sync reads it up to the
// newest of them. Answered at once by ReadReached.
struct FindReadReach {
  ConversationId conversation;
  std::vector<MessageKey> messages;
  std::uint64_t at = 0;  // when the sync read them (ms since the epoch)
  bool operator==(const FindReadReach&) const = default;
};
// Takes these files off the history store's list: they are removed.
struct ForgetRemovedFiles {
  std::vector<std::string> paths;
  bool operator==(const ForgetRemovedFiles&) const = default;
};
// Removes the files of messages that left the history: only those inside `folder` (the attachments
// folder); answered by FilesRemoved.
struct RemoveExpiredFiles {
  std::vector<std::string> paths;
  std::string folder;
  bool operator==(const RemoveExpiredFiles&) const = default;
};
// Lists the download's file in the history store before anything is written to it, so that a run
// ending before the file is saved to its message leaves it for the next start to remove; answered
// by DownloadListed, or by the download's failure (DownloadResult) when the store can't list it.
struct ListDownload {
  request::FetchAttachment fetch;
  bool operator==(const ListDownload&) const = default;
};
// Lists the copies a send makes into the attachments folder before its message is written and
// before they are made, so that a run ending before the message is written leaves them for the
// next start to remove (the message's row, once written, names them); answered by SendListed, or
// by the send's failure (SendResult) when the store can't list them.
struct ListSend {
  request::SendMessage send;
  std::vector<std::string> copies;
  bool operator==(const ListSend&) const = default;
};
// Esc with nothing to go back from: accepted and dropped.
struct EscIdle {
  bool operator==(const EscIdle&) const = default;
};

}  // namespace effect

using Effect =
    std::variant<effect::LoadStartup, effect::LoadMessages, effect::LoadOlderMessages, effect::LoadMessagesAround,
                 effect::SearchMessages, effect::LoadMessageDetail, effect::StoreBackendEvent, effect::SaveAttachment,
                 effect::MarkConversationRead, effect::MarkMessagesRead, effect::ExpireMessages,
                 effect::DropExpiredMarks, effect::SaveConversationState, effect::SaveLastOpenConversation,
                 effect::StoreNickname, effect::SaveRecentReactions, effect::LoadUpdateState, effect::SaveUpdateState,
                 effect::StartUpdateCheck, effect::SaveSetting, BackendRequest, effect::CopyToClipboard,
                 effect::OpenFile, effect::OpenLink, effect::PlayVoiceNote, effect::StopPlayback,
                 effect::SaveToDownloads, effect::ListFolder, effect::ProbeTranscriber, effect::AttachFile,
                 effect::ResolvePastedPath, effect::CheckTerminal, effect::PasteImage, effect::Bell, effect::Notify,
                 effect::RemoveExpiredFiles, effect::EscIdle, effect::ListFilesToRemove, effect::ForgetRemovedFiles,
                 effect::ListDownload, effect::ListSend, effect::LoadConversations, effect::FindUnreadLeaving,
                 effect::FindReadReach>;

using Effects = std::vector<Effect>;

// The effects the store worker runs, on their own so that its dispatch is an exhaustive visit.
using StorageEffect =
    std::variant<effect::LoadStartup, effect::LoadMessages, effect::LoadOlderMessages, effect::LoadMessagesAround,
                 effect::SearchMessages, effect::LoadMessageDetail, effect::StoreBackendEvent, effect::SaveAttachment,
                 effect::MarkConversationRead, effect::MarkMessagesRead, effect::ExpireMessages,
                 effect::DropExpiredMarks, effect::SaveConversationState, effect::SaveLastOpenConversation,
                 effect::StoreNickname, effect::SaveRecentReactions, effect::LoadUpdateState, effect::SaveUpdateState,
                 effect::ListFilesToRemove, effect::ForgetRemovedFiles, effect::ListDownload, effect::ListSend,
                 effect::LoadConversations, effect::FindUnreadLeaving, effect::FindReadReach>;

namespace detail {
template <class T, class Variant>
struct is_alternative;
template <class T, class... Ts>
struct is_alternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};
template <class... Ts>
constexpr bool all_effects(std::variant<Ts...>*) {
  return (is_alternative<Ts, Effect>::value && ...);
}
}  // namespace detail
static_assert(detail::all_effects(static_cast<StorageEffect*>(nullptr)), "every storage effect is an Effect");

inline bool effect_is_storage(const Effect& effect) {
  return std::visit(
      [](const auto& e) { return detail::is_alternative<std::decay_t<decltype(e)>, StorageEffect>::value; }, effect);
}

// The effect as a storage request, or nothing for any other kind.
inline std::optional<StorageEffect> storage_effect_take(Effect&& effect) {
  return std::visit(
      [](auto&& e) -> std::optional<StorageEffect> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (detail::is_alternative<T, StorageEffect>::value) {
          return StorageEffect(std::move(e));
        } else {
          return std::nullopt;
        }
      },
      std::move(effect));
}

}  // namespace ovla::app
