#pragma once
// Store: the cloneable handle through which everything reaches the history store. Each operation
// sends one request over the bounded channel (waiting while 256 are queued) and waits for the
// reply in its own one-shot slot. No operation has a deadline. When the task has ended, or ends
// before answering, the operation returns Closed ("the store is closed"). A caller that stops
// waiting does not cancel its request.

#include "core/store/request.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/task.hpp"

namespace ovla::core {

class Store {
 public:
  Store(platform::runtime::Executor executor, platform::runtime::Sender<StoreRequest> sender)
      : executor_(std::move(executor)), sender_(std::move(sender)) {}

  template <class T>
  using Reply = platform::runtime::Task<StoreResult<T>>;

  Reply<void> apply_event(BackendEvent event);
  // A burst of events in one transaction, in order; each event's own result, as apply_event
  // would give it (a failed event leaves nothing of itself and the next ones go on), with the
  // unread message it took away.
  Reply<std::vector<StoreResult<EventWritten>>> apply_events(std::vector<BackendEvent> events);
  Reply<void> upsert_contacts(std::vector<ContactRecord> contacts);
  Reply<void> upsert_groups(std::vector<GroupRecord> groups);
  Reply<std::vector<ConversationRow>> load_conversations();
  Reply<std::vector<MessageRecord>> messages_before(ConversationId conversation, std::uint32_t limit,
                                                    std::optional<MessageRef> cursor);
  Reply<std::vector<MessageRecord>> messages_around(ConversationId conversation, std::uint32_t limit,
                                                    std::uint64_t anchor);
  Reply<std::vector<SearchHit>> search_messages(std::optional<ConversationId> conversation, std::string query,
                                                std::uint32_t limit);
  Reply<std::vector<ReceiptRecord>> load_receipts(MessageRef message);
  Reply<void> set_conversation_state(ConversationId conversation, ConversationState state);
  Reply<void> update_attachment(MessageRef message, std::uint64_t index, AttachmentRecord attachment);
  // Also starts the timers of the messages it reads at `at` (ms).
  Reply<void> mark_read(ConversationId conversation, std::uint64_t at);
  // Likewise.
  Reply<std::vector<UnreadDecrease>> read_elsewhere(std::vector<MessageRef> messages, std::uint64_t at);
  // The conversation each message is in, as read_elsewhere finds it; none for one the store doesn't hold.
  Reply<std::vector<std::optional<ConversationId>>> read_places(std::vector<MessageRef> messages);
  // The earliest time a stored message disappears, if any.
  Reply<std::optional<std::uint64_t>> next_expiry();
  // Removes up to `limit` messages due at `now` (ms), oldest due first, with everything tied to them, and keeps a
  // mark of each (conversation, sender, time) so that no event writes it again; returns them.
  Reply<std::vector<ExpiredMessage>> expire_due(std::uint64_t now, std::uint32_t limit);
  // The messages expire_due would remove (files empty, unread as they count now), writing nothing:
  // a read, so it answers while the store can't take writes.
  Reply<std::vector<ExpiredMessage>> messages_due(std::uint64_t now, std::uint32_t limit);
  // Those of the messages that count as unread now, with their conversations; a read too.
  Reply<std::vector<ExpiredMessage>> unread_among(std::vector<MessageRef> messages);
  // The conversation's unread messages, in the pages' order: what a reading of it reads now; a read.
  Reply<std::vector<MessageRef>> unread_in(ConversationId conversation);
  // The marks the backend hasn't forgotten yet (files empty), and dropping marks once the backend has.
  Reply<std::vector<ExpiredMessage>> expired_unforgotten();
  Reply<void> drop_expired_marks(std::vector<MessageRef> messages);
  // The files listed for removal from the attachments folder: those of the messages that left the
  // history (expired or deleted) and downloads no message names; and dropping them from the list
  // once removed.
  Reply<std::vector<std::string>> files_to_remove();
  // Lists a file about to be written into the attachments folder, before its first byte: a row
  // naming it takes it off the list; until then this run's removals leave it alone, and a run that
  // ends first leaves it to the next start's.
  Reply<void> file_to_write(std::string path);
  Reply<void> files_removed(std::vector<std::string> paths);
  Reply<std::uint64_t> fail_unsent();
  platform::runtime::Task<StoreResult<void>> claim_profile(StoreProfile profile);
  Reply<std::optional<std::string>> get_app_state(std::string key);
  Reply<void> set_app_state(std::string key, std::string value);
  // Writes every (key, value) entry in one transaction.
  Reply<void> set_app_states(std::vector<std::pair<std::string, std::string>> entries);
  Reply<void> delete_app_state(std::string key);
  Reply<std::map<ServiceId, std::string>> load_nicknames();
  Reply<void> set_nickname(ServiceId person, std::optional<std::string> nickname);
  platform::runtime::Task<StoreResult<void>> close();

 private:
  // Builds the request around a fresh reply slot and sends it.
  template <class T, class Make>
  Reply<T> call(Make make);

  platform::runtime::Executor executor_;
  platform::runtime::Sender<StoreRequest> sender_;
};

}  // namespace ovla::core
