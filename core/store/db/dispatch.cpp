/*
 * Routes a store request to the function that does its database work and sends the result to the
 * request's reply slot. db_handle_request visits the request's variant and calls the matching
 * handle; the general handle wraps execute in a job, awaits db.run and answers with what comes
 * back, error or value. ClaimProfile and Close have handlers of their own, which overload
 * resolution prefers to the template. The general job and the upkeep job hold references, so the
 * request and the upkeep must stay alive until the awaited job ends.
 */
#include "core/store/db/dispatch.hpp"

#include <string>

#include "core/store/db/bookkeeping.hpp"
#include "core/store/db/expiry.hpp"
#include "core/store/db/queries.hpp"
#include "core/store/db/removed_files.hpp"
#include "core/store/db/requests.hpp"
#include "core/store/db/schema.hpp"
#include "core/store/db/search_index.hpp"
#include "core/store/db/sql.hpp"
#include "core/store/db/unread.hpp"
#include "core/store/db/write_event.hpp"

namespace ovla::core {
namespace {

using platform::runtime::Task;
using platform::sqlite::Connection;
using platform::sqlite::Database;

// The reply slot may have been dropped by a caller that stopped waiting: the result is discarded.
template <class T>
void answer(StoreReply<T>& reply, StoreResult<T> result) {
  (void)reply.send(std::move(result));
}

// One handler per request kind. Each names its job before awaiting it: g++ 12 destroys a lambda
// temporary with non-trivial captures twice when it sits inside a co_await expression.

Task<void> handle(Database& db, StoreRequest::ClaimProfile& request) {
  // The job carries its own copy of the profile value instead of a reference to the request,
  // unlike the general handler below.
  auto job = [profile = request.profile](Connection& c) { return db_claim_profile(c, profile); };
  answer(request.reply, co_await db.run(std::move(job)));
}

// The task answers Close itself and never hands it here.
Task<void> handle(Database&, StoreRequest::Close&) { co_return; }

// The database work of the other kinds; each runs whole on the worker thread.
StoreResult<void> execute(Connection& c, StoreRequest::ApplyEvent& r) {
  // The event is handed over by move, so the request must hold one and must not be executed a
  // second time.
  auto written = store_write_event(c, std::move(*r.event));
  // What was written is dropped here: the caller learns of success or failure alone, while
  // ApplyEvents passes on a result per event.
  if (!written) return std::unexpected(written.error());
  return {};
}
// Two layers of result: the outer one can fail for the whole call, the inner ones belong to single
// events.
StoreResult<std::vector<StoreResult<EventWritten>>> execute(Connection& c, StoreRequest::ApplyEvents& r) {
  return store_write_events(c, std::move(r.events));
}
StoreResult<void> execute(Connection& c, StoreRequest::UpsertContacts& r) { return upsert_contacts(c, r.contacts); }
StoreResult<void> execute(Connection& c, StoreRequest::UpsertGroups& r) { return upsert_groups(c, r.groups); }
StoreResult<std::vector<ConversationRow>> execute(Connection& c, StoreRequest::LoadConversations&) {
  return db_load_conversations(c);
}
StoreResult<std::vector<MessageRecord>> execute(Connection& c, StoreRequest::MessagesBefore& r) {
  return db_messages_before(c, r.conversation, r.limit, r.cursor);
}
StoreResult<std::vector<MessageRecord>> execute(Connection& c, StoreRequest::MessagesAround& r) {
  return db_messages_around(c, r.conversation, r.limit, r.anchor);
}
StoreResult<std::vector<SearchHit>> execute(Connection& c, StoreRequest::SearchMessages& r) {
  return db_search_messages(c, r.conversation, r.query, r.limit);
}
StoreResult<std::vector<ReceiptRecord>> execute(Connection& c, StoreRequest::LoadReceipts& r) {
  return db_load_receipts(c, r.message);
}
// The state sits behind a pointer in the request and must be present, as it is dereferenced
// unchecked. UpdateAttachment has the same precondition for its attachment.
StoreResult<void> execute(Connection& c, StoreRequest::SetConversationState& r) {
  return db_set_conversation_state(c, r.conversation, *r.state);
}
StoreResult<void> execute(Connection& c, StoreRequest::UpdateAttachment& r) {
  return db_update_attachment(c, r.message, r.index, *r.attachment);
}
StoreResult<void> execute(Connection& c, StoreRequest::MarkRead& r) { return db_mark_read(c, r.conversation, r.at); }
StoreResult<std::vector<UnreadDecrease>> execute(Connection& c, StoreRequest::ReadElsewhere& r) {
  return unread_read_sync(c, r.messages, r.at, std::nullopt);
}
StoreResult<std::vector<std::optional<ConversationId>>> execute(Connection& c, StoreRequest::ReadPlaces& r) {
  return read_places(c, r.messages);
}
StoreResult<std::optional<std::uint64_t>> execute(Connection& c, StoreRequest::NextExpiry&) {
  return db_next_expiry(c);
}
StoreResult<std::vector<ExpiredMessage>> execute(Connection& c, StoreRequest::ExpireDue& r) {
  return db_expire_due(c, r.now, r.limit);
}
// Selects due messages exactly as ExpireDue does, with the same order and limit, but removes
// nothing and leaves the file lists empty.
StoreResult<std::vector<ExpiredMessage>> execute(Connection& c, StoreRequest::MessagesDue& r) {
  return db_messages_due(c, r.now, r.limit);
}
// The answer can be shorter than the request's list: messages that are not stored or not unread
// are left out.
StoreResult<std::vector<ExpiredMessage>> execute(Connection& c, StoreRequest::UnreadAmong& r) {
  return db_unread_among(c, r.messages);
}
// The unread functions work on the id text that rows carry, so the parsed id is written out first.
StoreResult<std::vector<MessageRef>> execute(Connection& c, StoreRequest::UnreadIn& r) {
  return unread_in(c, conversation_id_display(r.conversation));
}
StoreResult<std::vector<ExpiredMessage>> execute(Connection& c, StoreRequest::ExpiredUnforgotten&) {
  return db_expired_unforgotten(c);
}
// Takes away marks that ExpiredUnforgotten would list; until this runs, a removed message is still
// known as expired.
StoreResult<void> execute(Connection& c, StoreRequest::DropExpiredMarks& r) {
  return db_drop_expired_marks(c, r.messages);
}
StoreResult<void> execute(Connection& c, StoreRequest::FileToWrite& r) { return db_file_to_write(c, r.path); }
StoreResult<std::vector<std::string>> execute(Connection& c, StoreRequest::FilesToRemove&) {
  return db_files_to_remove(c);
}
StoreResult<void> execute(Connection& c, StoreRequest::FilesRemoved& r) { return db_files_removed(c, r.paths); }
StoreResult<std::uint64_t> execute(Connection& c, StoreRequest::FailUnsent&) { return db_fail_unsent(c); }
StoreResult<std::optional<std::string>> execute(Connection& c, StoreRequest::GetAppState& r) {
  return db_get_app_state(c, r.key);
}
StoreResult<void> execute(Connection& c, StoreRequest::SetAppState& r) { return db_set_app_state(c, r.key, r.value); }
StoreResult<void> execute(Connection& c, StoreRequest::SetAppStates& r) { return db_set_app_states(c, r.entries); }
StoreResult<void> execute(Connection& c, StoreRequest::DeleteAppState& r) { return db_delete_app_state(c, r.key); }
StoreResult<std::map<ServiceId, std::string>> execute(Connection& c, StoreRequest::LoadNicknames&) {
  return db_load_nicknames(c);
}
StoreResult<void> execute(Connection& c, StoreRequest::SetNickname& r) {
  return db_set_nickname(c, r.person, r.nickname);
}

// The request lives in the store task's frame, which waits for the job, so the worker may use it.
template <class Kind>
Task<void> handle(Database& db, Kind& request) {
  // The overload of execute is picked at compile time from Kind, so a request kind without one
  // does not compile. A new overload must be declared above this template, since names in the
  // unnamed namespace are not found later through the argument types.
  auto job = [&request](Connection& c) { return execute(c, request); };
  answer(request.reply, co_await db.run(std::move(job)));
}

}  // namespace

// Not a coroutine itself: it returns the chosen handler's task, whose frame keeps references to db
// and to the kind inside the request. Both must outlive that task, not just this call. Every
// handle returns Task<void>, as std::visit needs one common return type.
Task<void> db_handle_request(Database& db, StoreRequest& request) {
  return std::visit([&db](auto& kind) { return handle(db, kind); }, request.kind);
}

Task<StoreResult<bool>> db_idle(Database& db, DatabaseUpkeep& upkeep) {
  // The upkeep lives in the store task's frame, which waits for the job.
  auto job = [&upkeep](Connection& c) { return history_upkeep_piece(c, upkeep); };
  // The piece's own result is passed through unchanged, so an error reaches the caller as well as
  // the flag for more work.
  co_return co_await db.run(std::move(job));
}

// The task finishes after the database's close has been awaited, and the cause of a failed close
// is kept inside the store error.
Task<StoreResult<void>> db_close(Database& db) {
  auto closed = co_await db.close();
  if (!closed) co_return std::unexpected(StoreError::database(closed.error()));
  co_return StoreResult<void>{};
}

}  // namespace ovla::core
