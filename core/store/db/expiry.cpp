/*
 * Finds messages whose time has run out, deletes them with the rows tied to them and leaves a mark
 * for each in expired_messages. db_expire_due does this in one transaction: it picks a batch,
 * collects what the caller needs while the rows still exist, deletes them and then updates the
 * search index. db_messages_due and db_unread_among report on messages and delete nothing. A mark
 * outlives its message until db_drop_expired_marks takes it away. Ids or send times that cannot be
 * converted end a call with a corrupt error.
 */
#include "core/store/db/expiry.hpp"

#include "core/store/db/removed_files.hpp"
#include "core/store/db/search_index.hpp"
#include "core/store/db/sql.hpp"
#include "core/store/db/unread.hpp"
#include "core/store/text_forms.hpp"

namespace ovla::core {

using platform::sqlite::Connection;

// A mark is found by sender text and send time, since the message's row, and with it the row id,
// is gone by then. The sender must be written as in the messages table, where the mark's text came
// from.
StoreResult<bool> expired_mark_exists(Connection& connection, const std::string& sender, std::int64_t sent_at) {
  auto stmt = prepare(connection, "SELECT 1 FROM expired_messages WHERE sender = ?1 AND sent_at = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, sender).bind(2, sent_at);
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(sql_error(row.error()));
  return *row;
}

// Changes an existing row and creates none: for an unknown conversation it matches nothing and
// still succeeds, so callers make sure of the row first.
StoreResult<void> conversation_timer_set(Connection& connection, const std::string& conversation,
                                         std::uint32_t seconds) {
  // A stored 3600 with 3600 passed in matches no row, so nothing is written. IS NOT also counts a
  // NULL as different from 0.
  auto stmt =
      prepare(connection, "UPDATE conversations SET expire_timer = ?1 WHERE id = ?2 AND expire_timer IS NOT ?1");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, seconds).bind(2, conversation);
  OVLA_STORE_SQL((*stmt)->run());
  return {};
}

StoreResult<std::optional<std::uint64_t>> db_next_expiry(Connection& connection) {
  // SQLite sorts NULL before numbers, so without the IS NOT NULL test a message that does not
  // expire would come first. INDEXED BY makes prepare fail when the index cannot be used, instead
  // of falling back to a slow scan.
  auto stmt = prepare(connection,
                      "SELECT expires_at FROM messages INDEXED BY messages_expiring "
                      "WHERE expires_at IS NOT NULL ORDER BY expires_at LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(sql_error(row.error()));
  // No expiring message is a success with an empty value, not an error.
  if (!*row) return std::optional<std::uint64_t>{};
  const auto at = (*stmt)->read_int(0).value_or(-1);
  if (at < 0) return std::unexpected(StoreError::corrupt("expires_at"));
  return std::optional<std::uint64_t>{static_cast<std::uint64_t>(at)};
}

namespace {

// A due message as its row names it.
struct DueRow {
  std::int64_t id = 0;
  std::string conversation;
  std::string sender;
  std::int64_t sent_at = 0;
};

// Returns the earliest due messages first, with the id settling ties. With now 1000 and expiry
// times 900, 1000 and 1001, the first two are due; a limit of 1 gives just the one at 900. A NULL
// expiry time fails the comparison, so such messages are not selected.
StoreResult<std::vector<DueRow>> due_rows(Connection& connection, std::int64_t now, std::uint32_t limit) {
  auto stmt = prepare(connection,
                      "SELECT id, conversation_id, sender, sent_at FROM messages INDEXED BY messages_expiring "
                      "WHERE expires_at <= ?1 ORDER BY expires_at, id LIMIT ?2");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, now).bind(2, limit);
  // The rows are gathered completely before returning, so db_expire_due does not delete from the
  // table while this statement is still stepping through it.
  std::vector<DueRow> rows;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    // Missing columns become values that expired_message can refuse: an empty conversation text
    // does not parse, and a send time of -1 is below zero.
    rows.push_back(DueRow{(*stmt)->read_int(0).value_or(0), (*stmt)->read_text(1).value_or(""),
                          (*stmt)->read_text(2).value_or(""), (*stmt)->read_int(3).value_or(-1)});
  }
  return rows;
}

// Must run before remove_expired, which deletes the attachment rows. Attachments with another
// status or without a path contribute nothing.
StoreResult<std::vector<std::string>> downloaded_files(Connection& connection, std::int64_t message_id) {
  auto stmt = prepare(connection,
                      "SELECT local_path FROM attachments WHERE message_id = ?1 AND status = 'downloaded' "
                      "AND local_path IS NOT NULL ORDER BY id");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, message_id);
  std::vector<std::string> files;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    files.push_back((*stmt)->read_text(0).value_or(""));
  }
  return files;
}

// Removes the message's row and the rows tied to it, marks it, and takes the preview out of the
// quotes naming it. The message row goes by a plain DELETE, so that the search index's trigger
// notes it for the caller to take out of the index (search_index_take_in).
StoreResult<void> remove_expired(Connection& connection, const DueRow& due) {
  // An existing mark for the same message is kept, so meeting it again is no error.
  auto mark = prepare(connection,
                      "INSERT INTO expired_messages (sender, sent_at, conversation_id) VALUES (?1, ?2, ?3) "
                      "ON CONFLICT DO NOTHING");
  if (!mark) return std::unexpected(mark.error());
  (*mark)->bind(1, due.sender).bind(2, due.sent_at).bind(3, due.conversation);
  OVLA_STORE_SQL((*mark)->run());
  // Quotes and receipts name a message by sender and send time, not by row id, so these two
  // statements share that pair of parameters. Quoting messages stay and lose just the preview.
  for (std::string_view sql : {
           // Through messages_by_quote: only the messages quoting this one are looked at.
           "UPDATE messages SET quote_preview = NULL "
           "WHERE quote_sent_at = ?2 AND quote_sender = ?1 AND quote_preview IS NOT NULL",
           "DELETE FROM message_receipts WHERE sender = ?1 AND sent_at = ?2",
       }) {
    auto stmt = prepare(connection, sql);
    if (!stmt) return std::unexpected(stmt.error());
    (*stmt)->bind(1, due.sender).bind(2, due.sent_at);
    OVLA_STORE_SQL((*stmt)->run());
  }
  // These go by row id. The message itself comes last, after the rows that refer to it.
  for (std::string_view sql : {
           "DELETE FROM reactions WHERE message_id = ?1",
           "DELETE FROM mentions WHERE message_id = ?1",
           "DELETE FROM attachments WHERE message_id = ?1",
           "DELETE FROM messages WHERE id = ?1",
       }) {
    auto stmt = prepare(connection, sql);
    if (!stmt) return std::unexpected(stmt.error());
    (*stmt)->bind(1, due.id);
    OVLA_STORE_SQL((*stmt)->run());
  }
  return {};
}

// Turns stored texts back into typed ids. The file list starts empty and the unread flag is not
// given here; callers that know them fill them in afterwards.
StoreResult<ExpiredMessage> expired_message(const std::string& conversation, const std::string& sender,
                                            std::int64_t sent_at) {
  auto id = conversation_id_parse(conversation);
  if (!id) return std::unexpected(StoreError::corrupt("conversation id"));
  auto author = service_id_parse(sender);
  if (!author) return std::unexpected(StoreError::corrupt("sender"));
  // Checked before the cast, as -1 would otherwise turn into 18446744073709551615.
  if (sent_at < 0) return std::unexpected(StoreError::corrupt("sent_at"));
  return ExpiredMessage{*id, MessageRef{static_cast<std::uint64_t>(sent_at), *author}, {}};
}

}  // namespace

StoreResult<std::vector<ExpiredMessage>> db_expire_due(Connection& connection, std::uint64_t now, std::uint32_t limit) {
  // The column holds signed 64-bit integers, so a time that does not fit is refused before a
  // transaction is opened.
  auto stored_now = stored_integer(now, "timestamp");
  if (!stored_now) return std::unexpected(stored_now.error());
  // Opened before the due rows are read, so that the selection and the deletion belong to one
  // transaction.
  auto tx = WriteScope::begin(connection);
  if (!tx) return std::unexpected(tx.error());
  auto due = due_rows(connection, *stored_now, limit);
  if (!due) return std::unexpected(due.error());
  std::vector<ExpiredMessage> expired;
  expired.reserve(due->size());
  std::vector<std::int64_t> removed_ids;
  // An error in any row returns without the commit, so the batch is removed as a whole or not at
  // all. The order inside the loop matters: files and unread state are looked up by row id and
  // must be taken before remove_expired.
  for (const DueRow& row : *due) {
    auto message = expired_message(row.conversation, row.sender, row.sent_at);
    if (!message) return std::unexpected(message.error());
    auto files = downloaded_files(connection, row.id);
    if (!files) return std::unexpected(files.error());
    message->files = std::move(*files);
    if (auto listed = message_files_list(connection, row.id); !listed) return std::unexpected(listed.error());
    auto unread = unread_leave(connection, row.id);
    if (!unread) return std::unexpected(unread.error());
    message->unread = *unread;
    if (auto removed = remove_expired(connection, row); !removed) return std::unexpected(removed.error());
    expired.push_back(std::move(*message));
    // Kept apart because the search index is updated by row id, which the returned messages do not
    // carry.
    removed_ids.push_back(row.id);
  }
  // Their texts leave the search index with them, rather than waiting in its pending table.
  if (auto taken = search_index_take_in(connection, removed_ids); !taken) return std::unexpected(taken.error());
  // The list is returned after a successful commit, so no message is reported as expired whose
  // removal did not last.
  if (auto done = tx->commit(); !done) return std::unexpected(done.error());
  return expired;
}

// Lists what db_expire_due would take for the same time and limit, without removing it. File lists
// stay empty here.
StoreResult<std::vector<ExpiredMessage>> db_messages_due(Connection& connection, std::uint64_t now,
                                                         std::uint32_t limit) {
  auto stored_now = stored_integer(now, "timestamp");
  if (!stored_now) return std::unexpected(stored_now.error());
  auto due = due_rows(connection, *stored_now, limit);
  if (!due) return std::unexpected(due.error());
  std::vector<ExpiredMessage> messages;
  messages.reserve(due->size());
  for (const DueRow& row : *due) {
    auto message = expired_message(row.conversation, row.sender, row.sent_at);
    if (!message) return std::unexpected(message.error());
    auto unread = unread_of(connection, row.id);
    if (!unread) return std::unexpected(unread.error());
    // unread_of yields the conversation's text when the message is unread and nothing otherwise,
    // so having a value is the answer.
    message->unread = unread->has_value();
    messages.push_back(std::move(*message));
  }
  return messages;
}

// Keeps the order of the given messages, and a message named twice is reported twice. Their
// conversations come from the unread look-up, because a MessageRef does not carry one.
StoreResult<std::vector<ExpiredMessage>> db_unread_among(Connection& connection,
                                                         const std::vector<MessageRef>& messages) {
  std::vector<ExpiredMessage> unread;
  for (const MessageRef& ref : messages) {
    auto sent_at = stored_integer(ref.sent_at, "timestamp");
    if (!sent_at) return std::unexpected(sent_at.error());
    auto find = prepare(connection, "SELECT id FROM messages WHERE sender = ?1 AND sent_at = ?2");
    if (!find) return std::unexpected(find.error());
    (*find)->bind(1, message_sender_text(ref)).bind(2, *sent_at);
    auto found = (*find)->step();
    if (!found) return std::unexpected(sql_error(found.error()));
    // A message that is not in the history is passed over, not treated as an error; so is one that
    // is no longer unread.
    if (!*found) continue;
    const std::int64_t id = (*find)->read_int(0).value_or(0);
    auto place = unread_of(connection, id);
    if (!place) return std::unexpected(place.error());
    if (!*place) continue;
    auto conversation = conversation_id_parse(**place);
    if (!conversation) return std::unexpected(StoreError::corrupt("conversation id"));
    unread.push_back(ExpiredMessage{*conversation, ref, {}, true});
  }
  return unread;
}

// Lists the marks in order of send time, then sender, without a limit. A single mark that cannot
// be converted fails the whole call.
StoreResult<std::vector<ExpiredMessage>> db_expired_unforgotten(Connection& connection) {
  auto stmt =
      prepare(connection, "SELECT conversation_id, sender, sent_at FROM expired_messages ORDER BY sent_at, sender");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<ExpiredMessage> marks;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    auto message = expired_message((*stmt)->read_text(0).value_or(""), (*stmt)->read_text(1).value_or(""),
                                   (*stmt)->read_int(2).value_or(-1));
    if (!message) return std::unexpected(message.error());
    marks.push_back(std::move(*message));
  }
  return marks;
}

// Afterwards expired_mark_exists no longer finds these messages. A message without a mark deletes
// nothing and counts as done, so repeating the call does no harm; an error on one returns before
// the commit.
StoreResult<void> db_drop_expired_marks(Connection& connection, const std::vector<MessageRef>& messages) {
  auto tx = WriteScope::begin(connection);
  if (!tx) return std::unexpected(tx.error());
  for (const MessageRef& ref : messages) {
    auto sent_at = stored_integer(ref.sent_at, "timestamp");
    if (!sent_at) return std::unexpected(sent_at.error());
    auto stmt = prepare(connection, "DELETE FROM expired_messages WHERE sender = ?1 AND sent_at = ?2");
    if (!stmt) return std::unexpected(stmt.error());
    (*stmt)->bind(1, service_id_display(ref.sender)).bind(2, *sent_at);
    OVLA_STORE_SQL((*stmt)->run());
  }
  if (auto done = tx->commit(); !done) return std::unexpected(done.error());
  return {};
}

}  // namespace ovla::core
