#pragma once
// MemStore: the history kept in memory maps instead of ovla.db. It answers every store request
// with the database's replies, orders, value checks and error texts, synchronously and without
// SQL, apart from these differences:
// - no receive time is kept, so the local clock is read only for a read on another device that
//   comes without its time;
// - an unread count stops rising at 4,294,967,295;
// - values are held as values, so only the unread recount and a bad conversation key can be
//   Corrupt;
// - an attachment index beyond the signed 64-bit range is just an unknown index;
// - a Demo transcript source is kept as such (the database keeps the transcript without a source);
// - group members are kept only to judge receipts.
// Only the store task touches it.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/model/backend_event.hpp"
#include "core/store/profile.hpp"
#include "core/store/request.hpp"
#include "core/store/rows.hpp"

namespace ovla::core {

struct RecipientEntry {
  std::optional<std::string> contact_name;
  std::optional<std::string> profile_name;
  std::optional<std::string> phone;
  std::optional<std::string> nickname;
};

struct ConversationEntry {
  std::optional<std::uint64_t> last_activity;
  std::uint32_t unread_count = 0;
  std::optional<std::string> title;
  std::optional<ConversationState> state;
  std::vector<ServiceId> members;  // a group's, as last upserted
  std::uint32_t expire_timer = 0;
};

// A stored message: the record without its mentions, which are kept one per start offset in
// ascending order, and the sender's text form that every order and comparison uses.
struct StoredMessage {
  MessageRecord record;  // mentions empty; see `mentions`
  std::map<std::uint64_t, MentionRecord> mentions;
  std::string sender_text;
  std::optional<std::uint64_t> arrival;  // where the backend placed it (BackendEvent::Message::arrival)
  bool unread = false;                   // counted in its conversation's unread_count (mem_unread.cpp)

  // The complete record, mentions included.
  MessageRecord to_record() const;
};

struct ServiceIdHash {
  std::size_t operator()(const ServiceId& id) const;
};
struct MessageRefHash {
  std::size_t operator()(const MessageRef& ref) const;
};

struct MemStore {
  std::unordered_map<ServiceId, RecipientEntry, ServiceIdHash> recipients;
  std::unordered_map<MessageRef, std::uint64_t, MessageRefHash> message_index;
  // Per outgoing message: receipts by the recipient's text form.
  std::unordered_map<MessageRef, std::map<std::string, ReceiptRecord>, MessageRefHash> receipts;
  std::map<std::string, ConversationEntry> conversations;  // by conversation id text
  std::map<std::uint64_t, StoredMessage> messages;         // by message id
  std::uint64_t next_message_id = 1;
  std::map<std::string, std::string> app_state;
  // The messages whose timers run, by (expiry time, message id): the expiry index.
  std::set<std::pair<std::uint64_t, std::uint64_t>> expiring;
  // The marks of expired messages by (sent_at, sender text).
  std::map<std::pair<std::uint64_t, std::string>, ExpiredMessage> expired;
  // The files listed for removal from the attachments folder, and those of them this run is
  // writing (held back from its removals until a row names them).
  std::set<std::string> files_to_remove;
  std::set<std::string> files_writing;
};

// Where reading reached in a conversation, and a mark's key: (sent_at, sender text), ordered as the
// pages order messages.
using MemReadPosition = std::pair<std::uint64_t, std::string>;

// Bookkeeping (the same guarantees as the database's rows).
void mem_ensure_recipient(MemStore& store, const ServiceId& person);
std::string mem_ensure_conversation(MemStore& store, const ConversationId& conversation);

// The three writers of most of the history: ApplyEvent, UpdateAttachment and ReadElsewhere.
StoreResult<EventWritten> mem_store_apply(MemStore& store, BackendEvent event);
StoreResult<void> mem_attachment_update(MemStore& store, const MessageRef& message, std::uint64_t index,
                                        const AttachmentRecord& attachment);
// The stored message `ref` names, or null.
StoredMessage* mem_message_find(MemStore& store, const MessageRef& ref);
// Disappearing messages (mem_expiry.cpp). Adds the message to the expiry index when its timer runs.
void mem_expiry_index(MemStore& store, std::uint64_t id, const MessageRecord& message);
StoreResult<std::optional<std::uint64_t>> mem_next_expiry(const MemStore& store);
StoreResult<std::vector<ExpiredMessage>> mem_expire_due(MemStore& store, std::uint64_t now, std::uint32_t limit);
StoreResult<std::vector<ExpiredMessage>> mem_messages_due(const MemStore& store, std::uint64_t now,
                                                          std::uint32_t limit);
StoreResult<std::vector<ExpiredMessage>> mem_expired_unforgotten(const MemStore& store);
StoreResult<void> mem_drop_expired_marks(MemStore& store, const std::vector<MessageRef>& messages);
// Lists the message's downloaded files for removal.
void mem_files_list(MemStore& store, const MessageRecord& message);
// Takes the preview out of the quotes of the message (one that disappeared or was deleted).
void mem_quotes_unpreview(MemStore& store, const MessageRef& quoted);

// What is unread (mem_unread.cpp), as the database decides it (core/store/db/unread.hpp): each
// received message's flag, and each conversation's count of its flagged messages.
// Marks read the conversation's flagged messages (all, or those at or before `upto` but those
// placed at or after `arrived_before`), starting their waiting timers at `at`; how many it read.
std::uint64_t mem_unread_read(MemStore& store, const ConversationId& conversation, std::uint64_t at,
                              const std::optional<MemReadPosition>& upto,
                              std::optional<std::uint64_t> arrived_before = std::nullopt);
// A read sync: with its place in the backend's order (`arrival`), what was placed after it is not
// read; one `named_alone` (a reading made here, kept) reads exactly the messages it names.
StoreResult<std::vector<UnreadDecrease>> mem_read_elsewhere(MemStore& store, const std::vector<MessageRef>& messages,
                                                            std::uint64_t at, std::optional<std::uint64_t> arrival,
                                                            bool named_alone = false);
// A message leaving: when unread, its flag goes and the count drops by one; true when it counted.
bool mem_unread_leave(MemStore& store, StoredMessage& message);
// The conversation's unread messages, in the pages' order.
StoreResult<std::vector<MessageRef>> mem_unread_in(const MemStore& store, const ConversationId& conversation);
// Those of the messages that are unread now, with their conversations, in the order given.
StoreResult<std::vector<ExpiredMessage>> mem_unread_among(const MemStore& store,
                                                          const std::vector<MessageRef>& messages);

// The other requests (mem_requests.cpp).
StoreResult<void> mem_upsert_contacts(MemStore& store, const std::vector<ContactRecord>& contacts);
StoreResult<void> mem_upsert_groups(MemStore& store, const std::vector<GroupRecord>& groups);
StoreResult<std::vector<ConversationRow>> mem_load_conversations(const MemStore& store);
StoreResult<std::vector<MessageRecord>> mem_messages_before(const MemStore& store, const ConversationId& conversation,
                                                            std::uint32_t limit,
                                                            const std::optional<MessageRef>& cursor);
StoreResult<std::vector<MessageRecord>> mem_messages_around(const MemStore& store, const ConversationId& conversation,
                                                            std::uint32_t limit, std::uint64_t anchor);
StoreResult<std::vector<SearchHit>> mem_search_messages(const MemStore& store,
                                                        const std::optional<ConversationId>& conversation,
                                                        const std::string& query, std::uint32_t limit);
StoreResult<std::vector<ReceiptRecord>> mem_load_receipts(const MemStore& store, const MessageRef& message);
StoreResult<void> mem_set_conversation_state(MemStore& store, const ConversationId& conversation,
                                             const ConversationState& state);
StoreResult<void> mem_mark_read(MemStore& store, const ConversationId& conversation, std::uint64_t at);
StoreResult<std::uint64_t> mem_fail_unsent(MemStore& store);
StoreResult<void> mem_claim_profile(MemStore& store, StoreProfile profile);
StoreResult<std::optional<std::string>> mem_get_app_state(const MemStore& store, const std::string& key);
StoreResult<void> mem_set_app_state(MemStore& store, const std::string& key, const std::string& value);
StoreResult<void> mem_delete_app_state(MemStore& store, const std::string& key);
StoreResult<std::map<ServiceId, std::string>> mem_load_nicknames(const MemStore& store);
StoreResult<void> mem_set_nickname(MemStore& store, const ServiceId& person,
                                   const std::optional<std::string>& nickname);

}  // namespace ovla::core
