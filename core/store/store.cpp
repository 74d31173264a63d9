/*
 * Turns each operation on the history into one request and a Task that waits for its answer. An
 * operation moves its arguments into a StoreRequest together with the sending end of a new
 * one-shot slot; store_call then queues the request, lets go of the channel and waits on the
 * receiving end. A request or answer that can't be delivered comes back as Closed, while the
 * store's own errors pass through unchanged.
 */
#include "core/store/store.hpp"

#include <optional>

namespace ovla::core {
namespace {

using platform::runtime::OneshotReceiver;
using platform::runtime::Sender;
using platform::runtime::Task;

// Sends one request and waits for its reply. The sender copy is released as soon as the request
// is queued, so that only Store handles keep the channel open.
template <class T>
Task<StoreResult<T>> store_call(Sender<StoreRequest> sender, StoreRequest request,
                                OneshotReceiver<StoreResult<T>> reply) {
  // A parameter lives until the coroutine's frame is destroyed, so the sender is moved into an
  // optional that can be emptied before the wait for the reply. Otherwise a call would hold the
  // channel open for as long as it waits.
  std::optional<Sender<StoreRequest>> held(std::move(sender));
  auto sent = co_await held->send(std::move(request));
  held.reset();
  if (!sent) co_return std::unexpected(StoreError::closed());
  auto answer = co_await reply.recv();
  // The slot was dropped unanswered. The request had already been queued by then, so Closed from
  // here doesn't tell whether the store carried it out.
  if (!answer) co_return std::unexpected(StoreError::closed());
  // The outer layer only says that an answer came; inside it is the operation's own StoreResult,
  // with either its value or its error.
  co_return std::move(*answer);
}

}  // namespace

// The operations are plain functions that build the request and hand it to store_call, so no
// coroutine frame refers to the handle itself.

template <class T, class Make>
Store::Reply<T> Store::call(Make make) {
  // T can't be deduced from make, so each caller names it. Since make runs before this function
  // returns, the operations' lambdas may capture their parameters by reference and move from them.
  auto [reply, answer] = platform::runtime::oneshot<StoreResult<T>>(executor_);
  return store_call<T>(sender_, StoreRequest{make(std::move(reply))}, std::move(answer));
}

// The reply carries no EventWritten, so a caller that shows unread counts doesn't learn here that
// a deletion lowered one; apply_events reports it.
Store::Reply<void> Store::apply_event(BackendEvent event) {
  return call<void>([&](StoreReply<void> reply) {
    return StoreRequest::ApplyEvent{std::make_unique<BackendEvent>(std::move(event)), std::move(reply)};
  });
}

// There are two levels of failure: an inner error concerns one event, an outer one means that
// nothing of the burst was written. The events are moved into the request, so a caller that wants
// to send them again after an outer error has to keep its own copy.
Store::Reply<std::vector<StoreResult<EventWritten>>> Store::apply_events(std::vector<BackendEvent> events) {
  return call<std::vector<StoreResult<EventWritten>>>([&](StoreReply<std::vector<StoreResult<EventWritten>>> reply) {
    return StoreRequest::ApplyEvents{std::move(events), std::move(reply)};
  });
}

Store::Reply<void> Store::upsert_contacts(std::vector<ContactRecord> contacts) {
  return call<void>([&](StoreReply<void> reply) {
    return StoreRequest::UpsertContacts{std::move(contacts), std::move(reply)};
  });
}

Store::Reply<void> Store::upsert_groups(std::vector<GroupRecord> groups) {
  return call<void>([&](StoreReply<void> reply) {
    return StoreRequest::UpsertGroups{std::move(groups), std::move(reply)};
  });
}

Store::Reply<std::vector<ConversationRow>> Store::load_conversations() {
  return call<std::vector<ConversationRow>>([&](StoreReply<std::vector<ConversationRow>> reply) {
    return StoreRequest::LoadConversations{std::move(reply)};
  });
}

// Without a cursor this gives the newest page. Pages come oldest first, so the cursor for the next
// older page is the first message of this one, not the last.
Store::Reply<std::vector<MessageRecord>> Store::messages_before(ConversationId conversation, std::uint32_t limit,
                                                                std::optional<MessageRef> cursor) {
  return call<std::vector<MessageRecord>>([&](StoreReply<std::vector<MessageRecord>> reply) {
    return StoreRequest::MessagesBefore{std::move(conversation), limit, cursor, std::move(reply)};
  });
}

// The limit holds for each side of the anchor: with 50, up to 100 messages can come back.
Store::Reply<std::vector<MessageRecord>> Store::messages_around(ConversationId conversation, std::uint32_t limit,
                                                                std::uint64_t anchor) {
  return call<std::vector<MessageRecord>>([&](StoreReply<std::vector<MessageRecord>> reply) {
    return StoreRequest::MessagesAround{std::move(conversation), limit, anchor, std::move(reply)};
  });
}

Store::Reply<std::vector<SearchHit>> Store::search_messages(std::optional<ConversationId> conversation,
                                                            std::string query, std::uint32_t limit) {
  return call<std::vector<SearchHit>>([&](StoreReply<std::vector<SearchHit>> reply) {
    return StoreRequest::SearchMessages{std::move(conversation), std::move(query), limit, std::move(reply)};
  });
}

Store::Reply<std::vector<ReceiptRecord>> Store::load_receipts(MessageRef message) {
  return call<std::vector<ReceiptRecord>>([&](StoreReply<std::vector<ReceiptRecord>> reply) {
    return StoreRequest::LoadReceipts{message, std::move(reply)};
  });
}

Store::Reply<void> Store::set_conversation_state(ConversationId conversation, ConversationState state) {
  return call<void>([&](StoreReply<void> reply) {
    return StoreRequest::SetConversationState{std::move(conversation),
                                              std::make_unique<ConversationState>(std::move(state)), std::move(reply)};
  });
}

Store::Reply<void> Store::update_attachment(MessageRef message, std::uint64_t index, AttachmentRecord attachment) {
  return call<void>([&](StoreReply<void> reply) {
    return StoreRequest::UpdateAttachment{message, index, std::make_unique<AttachmentRecord>(std::move(attachment)),
                                          std::move(reply)};
  });
}

Store::Reply<void> Store::mark_read(ConversationId conversation, std::uint64_t at) {
  return call<void>([&](StoreReply<void> reply) {
    return StoreRequest::MarkRead{std::move(conversation), at, std::move(reply)};
  });
}

// Only conversations whose count dropped are in the reply; one that is missing from it keeps the
// count it had.
Store::Reply<std::vector<UnreadDecrease>> Store::read_elsewhere(std::vector<MessageRef> messages, std::uint64_t at) {
  return call<std::vector<UnreadDecrease>>([&](StoreReply<std::vector<UnreadDecrease>> reply) {
    return StoreRequest::ReadElsewhere{std::move(messages), at, std::move(reply)};
  });
}

Store::Reply<std::vector<std::optional<ConversationId>>> Store::read_places(std::vector<MessageRef> messages) {
  return call<std::vector<std::optional<ConversationId>>>(
      [&](StoreReply<std::vector<std::optional<ConversationId>>> reply) {
        return StoreRequest::ReadPlaces{std::move(messages), std::move(reply)};
      });
}

Store::Reply<std::optional<std::uint64_t>> Store::next_expiry() {
  return call<std::optional<std::uint64_t>>(
      [&](StoreReply<std::optional<std::uint64_t>> reply) { return StoreRequest::NextExpiry{std::move(reply)}; });
}

// Each pass removes what it returns, so calling again with the same time works through a backlog:
// with 250 messages due and a limit of 100, the passes give 100, 100 and 50. The time comes before
// the limit here, the reverse of messages_around, and swapped integers would still compile.
Store::Reply<std::vector<ExpiredMessage>> Store::expire_due(std::uint64_t now, std::uint32_t limit) {
  return call<std::vector<ExpiredMessage>>([&](StoreReply<std::vector<ExpiredMessage>> reply) {
    return StoreRequest::ExpireDue{now, limit, std::move(reply)};
  });
}

// Nothing is removed, so the same call gives the same messages again; a loop that waits for an
// empty answer, as is possible with expire_due, would not end here while messages are due.
Store::Reply<std::vector<ExpiredMessage>> Store::messages_due(std::uint64_t now, std::uint32_t limit) {
  return call<std::vector<ExpiredMessage>>([&](StoreReply<std::vector<ExpiredMessage>> reply) {
    return StoreRequest::MessagesDue{now, limit, std::move(reply)};
  });
}

Store::Reply<std::vector<ExpiredMessage>> Store::unread_among(std::vector<MessageRef> messages) {
  return call<std::vector<ExpiredMessage>>([&](StoreReply<std::vector<ExpiredMessage>> reply) {
    return StoreRequest::UnreadAmong{std::move(messages), std::move(reply)};
  });
}

Store::Reply<std::vector<MessageRef>> Store::unread_in(ConversationId conversation) {
  return call<std::vector<MessageRef>>([&](StoreReply<std::vector<MessageRef>> reply) {
    return StoreRequest::UnreadIn{std::move(conversation), std::move(reply)};
  });
}

Store::Reply<std::vector<ExpiredMessage>> Store::expired_unforgotten() {
  return call<std::vector<ExpiredMessage>>([&](StoreReply<std::vector<ExpiredMessage>> reply) {
    return StoreRequest::ExpiredUnforgotten{std::move(reply)};
  });
}

// To be called only after the backend has forgotten the messages: the mark is what keeps a
// repeated event from writing an expired message again.
Store::Reply<void> Store::drop_expired_marks(std::vector<MessageRef> messages) {
  return call<void>([&](StoreReply<void> reply) {
    return StoreRequest::DropExpiredMarks{std::move(messages), std::move(reply)};
  });
}

Store::Reply<std::vector<std::string>> Store::files_to_remove() {
  return call<std::vector<std::string>>(
      [&](StoreReply<std::vector<std::string>> reply) { return StoreRequest::FilesToRemove{std::move(reply)}; });
}

// The reply has to be awaited before the file is created. A run that ended between creating an
// unlisted file and naming it in a row would leave a file that no later start knows to remove.
Store::Reply<void> Store::file_to_write(std::string path) {
  return call<void>([&](StoreReply<void> reply) {
    return StoreRequest::FileToWrite{std::move(path), std::move(reply)};
  });
}

// Here the order is the opposite: the file goes first, then its entry. If the run ends in between,
// the path is still listed and the next start can deal with it.
Store::Reply<void> Store::files_removed(std::vector<std::string> paths) {
  return call<void>([&](StoreReply<void> reply) {
    return StoreRequest::FilesRemoved{std::move(paths), std::move(reply)};
  });
}

Store::Reply<std::uint64_t> Store::fail_unsent() {
  return call<std::uint64_t>(
      [&](StoreReply<std::uint64_t> reply) { return StoreRequest::FailUnsent{std::move(reply)}; });
}

// An error means that the read failed; a successful reply holding nothing means that there is no
// such entry. The key "profile" belongs to the database's profile mark.
Store::Reply<std::optional<std::string>> Store::get_app_state(std::string key) {
  return call<std::optional<std::string>>([&](StoreReply<std::optional<std::string>> reply) {
    return StoreRequest::GetAppState{std::move(key), std::move(reply)};
  });
}

Store::Reply<void> Store::set_app_state(std::string key, std::string value) {
  return call<void>([&](StoreReply<void> reply) {
    return StoreRequest::SetAppState{std::move(key), std::move(value), std::move(reply)};
  });
}

// For entries that only make sense together: with separate set_app_state calls, the first could be
// stored and the second fail.
Store::Reply<void> Store::set_app_states(std::vector<std::pair<std::string, std::string>> entries) {
  return call<void>([&](StoreReply<void> reply) {
    return StoreRequest::SetAppStates{std::move(entries), std::move(reply)};
  });
}

Store::Reply<void> Store::delete_app_state(std::string key) {
  return call<void>([&](StoreReply<void> reply) {
    return StoreRequest::DeleteAppState{std::move(key), std::move(reply)};
  });
}

Store::Reply<std::map<ServiceId, std::string>> Store::load_nicknames() {
  return call<std::map<ServiceId, std::string>>([&](StoreReply<std::map<ServiceId, std::string>> reply) {
    return StoreRequest::LoadNicknames{std::move(reply)};
  });
}

Store::Reply<void> Store::set_nickname(ServiceId person, std::optional<std::string> nickname) {
  return call<void>([&](StoreReply<void> reply) {
    return StoreRequest::SetNickname{person, std::move(nickname), std::move(reply)};
  });
}

// Built without call, but along the same path: the slot's sending end travels in the request and
// store_call waits on the other.
Task<StoreResult<void>> Store::claim_profile(StoreProfile profile) {
  auto [reply, answer] = platform::runtime::oneshot<StoreResult<void>>(executor_);
  return store_call<void>(sender_, StoreRequest{StoreRequest::ClaimProfile{profile, std::move(reply)}},
                          std::move(answer));
}

// Closing is a request like the others, so it too waits while the channel is full. It stops the
// task behind all copies of the handle; once that has ended, their operations, a second close
// included, return Closed.
Task<StoreResult<void>> Store::close() {
  auto [reply, answer] = platform::runtime::oneshot<StoreResult<void>>(executor_);
  return store_call<void>(sender_, StoreRequest{StoreRequest::Close{std::move(reply)}}, std::move(answer));
}

}  // namespace ovla::core
