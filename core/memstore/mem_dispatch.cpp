/*
 * Runs store requests against a MemStore and sends the results to their reply slots.
 * mem_handle_request visits the request, and overload resolution picks the execute function for
 * its kind, so a new kind without one doesn't compile. The work itself is done by the mem_
 * functions, apart from the bookkeeping of file paths and a few loops kept here. Nothing here
 * locks the maps, so requests on one store have to be handled one after another.
 */
#include "core/memstore/mem_dispatch.hpp"

namespace ovla::core {
namespace {

// What send returns is dropped: the request has been carried out by then, and there is nothing to
// roll back.
template <class T>
void answer(StoreReply<T>& reply, StoreResult<T> result) {
  (void)reply.send(std::move(result));
}

// Reports success or failure alone; the conversation that mem_store_apply may name reaches the
// caller through ApplyEvents.
StoreResult<void> execute(MemStore& m, StoreRequest::ApplyEvent& r) {
  auto written = mem_store_apply(m, std::move(*r.event));
  if (!written) return std::unexpected(written.error());
  return {};
}
// Results stand in the order of the events, one for each. A failed event puts its error in its own
// place and doesn't stop those after it, so the outer result is a success even then.
StoreResult<std::vector<StoreResult<EventWritten>>> execute(MemStore& m, StoreRequest::ApplyEvents& r) {
  std::vector<StoreResult<EventWritten>> results;
  results.reserve(r.events.size());
  for (BackendEvent& event : r.events) results.push_back(mem_store_apply(m, std::move(event)));
  return results;
}
StoreResult<void> execute(MemStore& m, StoreRequest::UpsertContacts& r) { return mem_upsert_contacts(m, r.contacts); }
StoreResult<void> execute(MemStore& m, StoreRequest::UpsertGroups& r) { return mem_upsert_groups(m, r.groups); }
StoreResult<std::vector<ConversationRow>> execute(MemStore& m, StoreRequest::LoadConversations&) {
  return mem_load_conversations(m);
}
StoreResult<std::vector<MessageRecord>> execute(MemStore& m, StoreRequest::MessagesBefore& r) {
  return mem_messages_before(m, r.conversation, r.limit, r.cursor);
}
StoreResult<std::vector<MessageRecord>> execute(MemStore& m, StoreRequest::MessagesAround& r) {
  return mem_messages_around(m, r.conversation, r.limit, r.anchor);
}
StoreResult<std::vector<SearchHit>> execute(MemStore& m, StoreRequest::SearchMessages& r) {
  return mem_search_messages(m, r.conversation, r.query, r.limit);
}
StoreResult<std::vector<ReceiptRecord>> execute(MemStore& m, StoreRequest::LoadReceipts& r) {
  return mem_load_receipts(m, r.message);
}
StoreResult<void> execute(MemStore& m, StoreRequest::SetConversationState& r) {
  return mem_set_conversation_state(m, r.conversation, *r.state);
}
StoreResult<void> execute(MemStore& m, StoreRequest::UpdateAttachment& r) {
  return mem_attachment_update(m, r.message, r.index, *r.attachment);
}
StoreResult<void> execute(MemStore& m, StoreRequest::MarkRead& r) { return mem_mark_read(m, r.conversation, r.at); }
StoreResult<std::vector<UnreadDecrease>> execute(MemStore& m, StoreRequest::ReadElsewhere& r) {
  return mem_read_elsewhere(m, r.messages, r.at, std::nullopt);
}
StoreResult<std::vector<std::optional<ConversationId>>> execute(MemStore& m, StoreRequest::ReadPlaces& r) {
  std::vector<std::optional<ConversationId>> places;
  // An unknown message gets an empty place instead of being left out, so the caller can match
  // places to messages by position.
  for (const MessageRef& ref : r.messages) {
    const StoredMessage* found = mem_message_find(m, ref);
    places.push_back(found ? std::optional<ConversationId>(found->record.conversation) : std::nullopt);
  }
  return places;
}
StoreResult<std::optional<std::uint64_t>> execute(MemStore& m, StoreRequest::NextExpiry&) { return mem_next_expiry(m); }
StoreResult<std::vector<ExpiredMessage>> execute(MemStore& m, StoreRequest::ExpireDue& r) {
  return mem_expire_due(m, r.now, r.limit);
}
StoreResult<std::vector<ExpiredMessage>> execute(MemStore& m, StoreRequest::MessagesDue& r) {
  return mem_messages_due(m, r.now, r.limit);
}
StoreResult<std::vector<ExpiredMessage>> execute(MemStore& m, StoreRequest::UnreadAmong& r) {
  return mem_unread_among(m, r.messages);
}
StoreResult<std::vector<MessageRef>> execute(MemStore& m, StoreRequest::UnreadIn& r) {
  return mem_unread_in(m, r.conversation);
}
StoreResult<std::vector<ExpiredMessage>> execute(MemStore& m, StoreRequest::ExpiredUnforgotten&) {
  return mem_expired_unforgotten(m);
}
StoreResult<void> execute(MemStore& m, StoreRequest::DropExpiredMarks& r) {
  return mem_drop_expired_marks(m, r.messages);
}
// Lists the file for removal before it exists, so one that no row comes to name is still found
// later. files_writing holds it back until then: file_named clears both sets, and an update for a
// message that is gone clears just this one.
StoreResult<void> execute(MemStore& m, StoreRequest::FileToWrite& r) {
  m.files_to_remove.insert(r.path);
  m.files_writing.insert(r.path);
  return {};
}
StoreResult<std::vector<std::string>> execute(MemStore& m, StoreRequest::FilesToRemove&) {
  std::vector<std::string> paths;
  for (const std::string& path : m.files_to_remove) {
    // A file still being written isn't offered, or it could be deleted before its row is stored.
    if (!m.files_writing.contains(path)) paths.push_back(path);
  }
  return paths;
}
StoreResult<void> execute(MemStore& m, StoreRequest::FilesRemoved& r) {
  for (const std::string& path : r.paths) {
    // The path may have been announced for writing again since it was handed out. Its entry then
    // belongs to the new write and has to stay.
    if (!m.files_writing.contains(path)) m.files_to_remove.erase(path);
  }
  return {};
}
StoreResult<std::uint64_t> execute(MemStore& m, StoreRequest::FailUnsent&) { return mem_fail_unsent(m); }
StoreResult<void> execute(MemStore& m, StoreRequest::ClaimProfile& r) { return mem_claim_profile(m, r.profile); }
StoreResult<std::optional<std::string>> execute(MemStore& m, StoreRequest::GetAppState& r) {
  return mem_get_app_state(m, r.key);
}
StoreResult<void> execute(MemStore& m, StoreRequest::SetAppState& r) { return mem_set_app_state(m, r.key, r.value); }
StoreResult<void> execute(MemStore& m, StoreRequest::SetAppStates& r) {
  for (const auto& [key, value] : r.entries) {
    if (auto done = mem_set_app_state(m, key, value); !done) return done;
  }
  return {};
}
StoreResult<void> execute(MemStore& m, StoreRequest::DeleteAppState& r) { return mem_delete_app_state(m, r.key); }
StoreResult<std::map<ServiceId, std::string>> execute(MemStore& m, StoreRequest::LoadNicknames&) {
  return mem_load_nicknames(m);
}
StoreResult<void> execute(MemStore& m, StoreRequest::SetNickname& r) {
  return mem_set_nickname(m, r.person, r.nickname);
}

// Owns the maps for as long as the backend lives. The tasks work on references to them and to the
// request, so both must outlive the task.
class MemBackend final : public StoreBackend {
 public:
  platform::runtime::Task<void> handle(StoreRequest& request) override { return mem_handle_request(store_, request); }
  platform::runtime::Task<StoreResult<void>> close() override { return mem_close(store_); }

 private:
  MemStore store_;
};

}  // namespace

platform::runtime::Task<void> mem_handle_request(MemStore& store, StoreRequest& request) {
  std::visit(
      [&store](auto& kind) {
        // Close has no execute overload, so the test must be made at compile time; an ordinary if
        // would still need that call to compile.
        if constexpr (!std::is_same_v<std::decay_t<decltype(kind)>, StoreRequest::Close>) {
          answer(kind.reply, execute(store, kind));
        }
        // The task answers Close itself and never hands it here.
      },
      request.kind);
  // Makes this a coroutine, as the Task return type needs, although it awaits nothing.
  co_return;
}

platform::runtime::Task<StoreResult<void>> mem_close(MemStore& store) {
  // Assigning a fresh store empties the maps and restarts the message ids, and leaves an object
  // that can be used again.
  store = MemStore{};
  co_return StoreResult<void>{};
}

std::unique_ptr<StoreBackend> mem_store_backend() { return std::make_unique<MemBackend>(); }

}  // namespace ovla::core
