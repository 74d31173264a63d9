#pragma once
// StoreRequest: one kind per store operation, each with the one-shot slot its reply goes into.
//
// Adding a kind: a struct here (arguments, then `reply`), an alternative in StoreRequest::kind, an
// operation on Store (store.hpp) and a handler beside the others of its family in db/.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/model/backend_event.hpp"
#include "core/model/ids.hpp"
#include "core/model/records.hpp"
#include "core/store/profile.hpp"
#include "core/store/rows.hpp"
#include "core/store/store_error.hpp"
#include "platform/runtime/oneshot.hpp"

namespace ovla::core {

template <class T>
using StoreResult = std::expected<T, StoreError>;

template <class T>
using StoreReply = platform::runtime::OneshotSender<StoreResult<T>>;

struct StoreRequest {
  // Writes one backend event (bulky, so behind a pointer).
  struct ApplyEvent {
    std::unique_ptr<BackendEvent> event;
    StoreReply<void> reply;
  };
  // Writes a burst of backend events in one transaction; one result per event.
  struct ApplyEvents {
    std::vector<BackendEvent> events;
    StoreReply<std::vector<StoreResult<EventWritten>>> reply;
  };
  struct UpsertContacts {
    std::vector<ContactRecord> contacts;
    StoreReply<void> reply;
  };
  struct UpsertGroups {
    std::vector<GroupRecord> groups;
    StoreReply<void> reply;
  };
  struct LoadConversations {
    StoreReply<std::vector<ConversationRow>> reply;
  };
  // The page before the cursor (or the newest page), oldest first.
  struct MessagesBefore {
    ConversationId conversation;
    std::uint32_t limit = 0;
    std::optional<MessageRef> cursor;
    StoreReply<std::vector<MessageRecord>> reply;
  };
  // Up to `limit` messages at or before the anchor time and up to `limit` after it, oldest first.
  struct MessagesAround {
    ConversationId conversation;
    std::uint32_t limit = 0;
    std::uint64_t anchor = 0;
    StoreReply<std::vector<MessageRecord>> reply;
  };
  // Newest first.
  struct SearchMessages {
    std::optional<ConversationId> conversation;
    std::string query;
    std::uint32_t limit = 0;
    StoreReply<std::vector<SearchHit>> reply;
  };
  struct LoadReceipts {
    MessageRef message;
    StoreReply<std::vector<ReceiptRecord>> reply;
  };
  struct SetConversationState {
    ConversationId conversation;
    std::unique_ptr<ConversationState> state;
    StoreReply<void> reply;
  };
  // The index counts the message's attachments in stored order, from 0.
  struct UpdateAttachment {
    MessageRef message;
    std::uint64_t index = 0;
    std::unique_ptr<AttachmentRecord> attachment;
    StoreReply<void> reply;
  };
  // Reads the conversation's messages; those with a timer not started yet start at `at`.
  struct MarkRead {
    ConversationId conversation;
    std::uint64_t at = 0;
    StoreReply<void> reply;
  };
  // The reply lists the conversations whose unread count dropped, with the drop. Timers start as for MarkRead.
  struct ReadElsewhere {
    std::vector<MessageRef> messages;
    std::uint64_t at = 0;
    StoreReply<std::vector<UnreadDecrease>> reply;
  };
  // The conversation of each message, found as ReadElsewhere finds what it names; none for one the
  // store doesn't hold.
  struct ReadPlaces {
    std::vector<MessageRef> messages;
    StoreReply<std::vector<std::optional<ConversationId>>> reply;
  };
  // The earliest time a stored message disappears.
  struct NextExpiry {
    StoreReply<std::optional<std::uint64_t>> reply;
  };
  // Removes up to `limit` messages due at `now`, oldest due first, and marks them expired.
  struct ExpireDue {
    std::uint64_t now = 0;
    std::uint32_t limit = 0;
    StoreReply<std::vector<ExpiredMessage>> reply;
  };
  // Up to `limit` messages due at `now`, oldest due first, as ExpireDue would remove them, without
  // writing anything: what a pass the store can't take yet would remove.
  struct MessagesDue {
    std::uint64_t now = 0;
    std::uint32_t limit = 0;
    StoreReply<std::vector<ExpiredMessage>> reply;
  };
  // Those of the messages that count as unread in their conversations now, as a deletion or a pass
  // removing them would lower the count, without writing anything: what the count loses while the
  // store can't take the writes that remove them.
  struct UnreadAmong {
    std::vector<MessageRef> messages;
    StoreReply<std::vector<ExpiredMessage>> reply;
  };
  // The conversation's unread messages, in the pages' order: what a reading of it reads now.
  struct UnreadIn {
    ConversationId conversation;
    StoreReply<std::vector<MessageRef>> reply;
  };
  // The expired marks still waiting for the backend to forget their messages.
  struct ExpiredUnforgotten {
    StoreReply<std::vector<ExpiredMessage>> reply;
  };
  // Drops these messages' expired marks: the backend has forgotten them.
  struct DropExpiredMarks {
    std::vector<MessageRef> messages;
    StoreReply<void> reply;
  };
  // Lists a file the run is about to write into the attachments folder (a download): a run that
  // ends before a row names it leaves it for the next start to remove (removed_files.hpp).
  struct FileToWrite {
    std::string path;
    StoreReply<void> reply;
  };
  // The files listed for removal from the attachments folder (removed_files.hpp).
  struct FilesToRemove {
    StoreReply<std::vector<std::string>> reply;
  };
  // Drops these files from the list: they are removed (or were never ovla's to remove).
  struct FilesRemoved {
    std::vector<std::string> paths;
    StoreReply<void> reply;
  };
  // The reply is the number of messages changed from sending to failed.
  struct FailUnsent {
    StoreReply<std::uint64_t> reply;
  };
  // Checks the database's profile mark against the running profile and writes it when missing.
  struct ClaimProfile {
    StoreProfile profile = StoreProfile::Signal;
    StoreReply<void> reply;
  };
  struct GetAppState {
    std::string key;
    StoreReply<std::optional<std::string>> reply;
  };
  struct SetAppState {
    std::string key;
    std::string value;
    StoreReply<void> reply;
  };
  // Several entries written together: all of them or none.
  struct SetAppStates {
    std::vector<std::pair<std::string, std::string>> entries;
    StoreReply<void> reply;
  };
  struct DeleteAppState {
    std::string key;
    StoreReply<void> reply;
  };
  struct LoadNicknames {
    StoreReply<std::map<ServiceId, std::string>> reply;
  };
  // An absent nickname clears it.
  struct SetNickname {
    ServiceId person;
    std::optional<std::string> nickname;
    StoreReply<void> reply;
  };
  // Stops the store task; the reply is the outcome of closing the backend.
  struct Close {
    StoreReply<void> reply;
  };

  std::variant<ApplyEvent, ApplyEvents, UpsertContacts, UpsertGroups, LoadConversations, MessagesBefore, MessagesAround,
               SearchMessages, LoadReceipts, SetConversationState, UpdateAttachment, MarkRead, ReadElsewhere,
               ReadPlaces, NextExpiry, ExpireDue, MessagesDue, UnreadAmong, UnreadIn, ExpiredUnforgotten,
               DropExpiredMarks, FileToWrite, FilesToRemove, FilesRemoved, FailUnsent, ClaimProfile, GetAppState,
               SetAppState, SetAppStates, DeleteAppState, LoadNicknames, SetNickname, Close>
      kind;
};

// Capacity of the store's request channel.
inline constexpr std::size_t store_channel_capacity = 256;

}  // namespace ovla::core
