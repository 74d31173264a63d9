#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_set>

#include "core/store/db/message_rows.hpp"
#include "core/store/db/queries.hpp"
#include "core/store/db/search_fold.hpp"
#include "core/store/db/search_index.hpp"
#include "core/store/db/sql.hpp"
#include "platform/log/log.hpp"
#include "platform/sqlite/query_builder.hpp"

namespace ovla::core {

using platform::sqlite::Connection;
using platform::sqlite::Null;
using platform::sqlite::QueryBuilder;
using platform::sqlite::Statement;

namespace {

// Steps through every row of a message query; rows are decoded with `conversation_of`.
template <class ConversationOf>
StoreResult<std::vector<MessageRow>> collect_rows(Statement& stmt, int first, ConversationOf conversation_of) {
  std::vector<MessageRow> rows;
  while (true) {
    auto row = stmt.step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    auto conversation = conversation_of(stmt);
    if (!conversation) return std::unexpected(conversation.error());
    auto decoded = message_from_row(stmt, first, *conversation);
    if (!decoded) return std::unexpected(decoded.error());
    rows.push_back(std::move(*decoded));
  }
  return rows;
}

StoreResult<std::vector<MessageRow>> page_rows(Statement& stmt, const ConversationId& conversation) {
  return collect_rows(stmt, 0, [&](const Statement&) -> StoreResult<ConversationId> { return conversation; });
}

// Appends rows to a page, newest-first ones reversed.
void append_rows(std::vector<MessageRow>&& rows, bool reverse, std::vector<std::int64_t>& ids,
                 std::vector<MessageRecord>& page) {
  if (reverse) std::ranges::reverse(rows);
  for (auto& row : rows) {
    ids.push_back(row.id);
    page.push_back(std::move(row.message));
  }
}

// The columns a search reads of a message (m), its conversation first.
constexpr std::string_view search_columns =
    "m.conversation_id, m.id, m.sender, m.sent_at, m.body, m.quote_sender, m.quote_sent_at, "
    "m.quote_preview, m.edited_at, m.deleted, m.direction, m.status, m.expire_timer, m.expire_started_at, "
    "m.timer_change";

StoreResult<ConversationId> search_row_conversation(const Statement& row) {
  auto id = conversation_id_parse(row.read_text(0).value_or(""));
  if (!id) return std::unexpected(StoreError::corrupt("conversation id"));
  return *id;
}

// The words of a search as the search's SQL functions take them: one text, each distinct word
// once in the order of the query, a line feed between two (no word holds one: the query is split
// at white space). However many words a query has, its statement binds this one value.
std::string search_word_list(const std::vector<const std::string*>& words) {
  std::string list;
  for (const std::string* word : words) {
    if (!list.empty()) list += '\n';
    list += *word;
  }
  return list;
}

// Each distinct word of the query once, in the order of the query.
std::vector<const std::string*> distinct_words(const std::vector<std::string>& words) {
  std::vector<const std::string*> distinct;
  std::unordered_set<std::string_view> seen;
  for (const auto& word : words) {
    if (seen.insert(word).second) distinct.push_back(&word);
  }
  return distinct;
}

// How a search condition finds words in the transcripts of a message's attachments.
enum class TranscriptLookup {
  PerMessage,  // through the message's own attachments (few messages, or early stops)
  AsSet,       // the messages with a transcript that holds one of the words found once (a scan of every message)
};

// The condition that every word of `list` (search_word_list) is held by the body of message m or
// by one of its attachments' transcripts, different words in different places. The transcripts
// are only read for a message whose body lacks a word; joined by a line feed, no word spans two.
void push_holds_words(QueryBuilder& sql, const std::string& list, TranscriptLookup lookup) {
  constexpr std::string_view transcripts =
      "(SELECT group_concat(a.transcript, char(10)) FROM attachments a"
      " WHERE a.message_id = m.id AND a.transcript IS NOT NULL)";
  sql.push("(search_contains_all(").push_bind(list).push(", m.body) OR ");
  if (lookup == TranscriptLookup::AsSet) {
    sql.push(
           "m.id IN (SELECT a.message_id FROM attachments a WHERE a.transcript IS NOT NULL"
           " AND search_contains_any(")
        .push_bind(list)
        .push(", a.transcript)) AND ");
  }
  sql.push("search_contains_all(").push_bind(list).push(", m.body, ").push(transcripts).push("))");
}

// The search's hits among the newest `rows` messages of its scope (of its candidates, when the
// index gave them), read in the result order (by sent time descending, then sender ascending)
// until `limit` of them match: those are the search's whole result. Nothing (std::nullopt) when
// fewer matched, unless the scope has no more messages.
StoreResult<std::optional<std::vector<MessageRow>>> search_newest_first(
    Connection& connection, const std::optional<ConversationId>& conversation, const SearchCandidates* candidates,
    const std::string& list, std::uint32_t limit, std::uint64_t rows) {
  // Every message read counts, the deleted ones too: the match is a column, not a filter.
  QueryBuilder sql("SELECT " + std::string(search_columns) + ", (m.deleted = 0 AND ");
  push_holds_words(sql, list, TranscriptLookup::PerMessage);
  // The index named, so that the messages come in order as they are read, never sorted whole.
  std::string_view where = " WHERE ";
  if (conversation) {
    sql.push(") FROM messages m INDEXED BY messages_by_conversation WHERE m.conversation_id = ")
        .push_bind(conversation_id_display(*conversation));
    where = " AND ";
  } else {
    sql.push(") FROM messages m INDEXED BY messages_by_time");
  }
  // The candidates are told from the index's entries alone: the other messages are never read.
  if (candidates) sql.push(where).push("search_candidate(").push_bind(candidates->blob()).push(", m.id)");
  sql.push(" ORDER BY m.sent_at DESC, m.sender ASC");
  auto stmt = sql.build(connection);
  if (!stmt) return std::unexpected(sql_error(stmt.error()));

  const int matched = 15;  // the column after search_columns
  std::vector<MessageRow> hits;
  for (std::uint64_t read = 0;; ++read) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) return hits;
    if (read == rows) return std::nullopt;
    if (stmt->read_int(matched).value_or(0) == 0) continue;
    auto in = search_row_conversation(*stmt);
    if (!in) return std::unexpected(in.error());
    auto decoded = message_from_row(*stmt, 1, *in);
    if (!decoded) return std::unexpected(decoded.error());
    hits.push_back(std::move(*decoded));
    if (hits.size() == limit) return hits;
  }
}

// The search's hits among its candidates, each read by its id: those that hold every word of
// `list`, in the result order, at most `limit`.
StoreResult<std::vector<MessageRow>> search_candidates_read(Connection& connection,
                                                            const std::optional<ConversationId>& conversation,
                                                            const SearchCandidates& candidates, const std::string& list,
                                                            std::uint32_t limit) {
  // CROSS JOIN: the candidates first, each message looked up by its id.
  QueryBuilder sql("SELECT " + std::string(search_columns) + " FROM json_each(");
  sql.push_bind(candidates.json_ids()).push(") c CROSS JOIN messages m ON m.id = c.value WHERE m.deleted = 0");
  if (conversation) sql.push(" AND m.conversation_id = ").push_bind(conversation_id_display(*conversation));
  sql.push(" AND ");
  push_holds_words(sql, list, TranscriptLookup::PerMessage);
  sql.push(" ORDER BY m.sent_at DESC, m.sender ASC LIMIT ").push_bind(std::int64_t{limit});
  auto stmt = sql.build(connection);
  if (!stmt) return std::unexpected(sql_error(stmt.error()));
  return collect_rows(*stmt, 1, search_row_conversation);
}

// The search's hits from every message of its scope (among its candidates, when the index gave
// them): for a search without the index, or whose candidates are many and hold few hits.
StoreResult<std::vector<MessageRow>> search_every_message(Connection& connection,
                                                          const std::optional<ConversationId>& conversation,
                                                          const SearchCandidates* candidates, const std::string& list,
                                                          std::uint32_t limit) {
  // The messages read in the table's order and their hits sorted: walked by time, each message
  // would be looked up on its own. A conversation's messages are found through their index.
  QueryBuilder sql("SELECT " + std::string(search_columns) + " FROM messages m");
  sql.push(conversation ? " WHERE m.deleted = 0" : " NOT INDEXED WHERE m.deleted = 0");
  if (conversation) sql.push(" AND m.conversation_id = ").push_bind(conversation_id_display(*conversation));
  if (candidates) sql.push(" AND search_candidate(").push_bind(candidates->blob()).push(", m.id)");
  // The messages whose transcripts hold one of the words are found once per search, not per
  // message.
  sql.push(" AND ");
  push_holds_words(sql, list, TranscriptLookup::AsSet);
  sql.push(" ORDER BY m.sent_at DESC, m.sender ASC LIMIT ").push_bind(std::int64_t{limit});
  auto stmt = sql.build(connection);
  if (!stmt) return std::unexpected(sql_error(stmt.error()));
  return collect_rows(*stmt, 1, search_row_conversation);
}

// The largest message id: how many messages there are, about, and at most how many a trigram of
// the index can leave out.
StoreResult<std::int64_t> largest_message_id(Connection& connection) {
  auto stmt = prepare(connection, "SELECT max(id) FROM messages");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(sql_error(row.error()));
  const std::int64_t largest = *row ? (*stmt)->read_int(0).value_or(0) : 0;
  (*stmt)->reset();
  return largest;
}

// Reading a candidate by its id costs about as much as passing this many messages by in the
// index of their times (measured on the store's bench).
constexpr std::uint64_t passed_per_candidate_read = 15;
// Reading a candidate by its id costs about as much as reading this many messages in the table's
// order (measured on the store's bench).
constexpr std::uint64_t scanned_per_candidate_read = 8;
// Among candidates that are mostly hits, the newest this many times the limit hold the limit;
// when they don't, the search reads every candidate instead.
constexpr std::uint64_t newest_candidates_per_hit = 4;
// Without the index, how many of the newest messages are read before every message is.
constexpr std::uint32_t newest_rows_without_index = 4096;

// How many candidates are few enough to be read one by one: up to where reading them costs more
// than passing the newest messages by until `limit` candidates were read, were the candidates
// spread evenly among `messages`.
std::uint64_t candidates_read_at_most(std::uint32_t limit, std::int64_t messages) {
  const double even = std::sqrt(static_cast<double>(limit) * static_cast<double>(std::max<std::int64_t>(messages, 0)) /
                                static_cast<double>(passed_per_candidate_read));
  return std::max<std::uint64_t>(limit, static_cast<std::uint64_t>(even));
}

// The search's hits, from its candidates when the index leaves few, else from the newest messages
// (candidates) first, turning to every candidate (without the index, every message) when those
// hold too few.
StoreResult<std::vector<MessageRow>> search_rows(Connection& connection,
                                                 const std::optional<ConversationId>& conversation,
                                                 const std::vector<std::string>& query, std::uint32_t limit,
                                                 const SearchWays& ways) {
  const auto words = distinct_words(query);
  const std::string list = search_word_list(words);
  // The index is only written here, and only for the messages written since the last search: when
  // that write fails (a read-only file, a full disk), the index may lack what they hold, and the
  // search does without it, as for words too short for it.
  bool indexed = ways.index_trigrams > 0;
  if (auto caught_up = search_index_catch_up(connection); !caught_up) {
    OVLA_WARN("ovla_core::store::db", "the search index can't be brought up to date; searching without it",
              {"error", platform::log::display(caught_up.error().text())});
    indexed = false;
  }
  std::optional<SearchCandidates> candidates;
  std::uint64_t few = 0;
  std::int64_t messages = 0;
  if (indexed) {
    auto largest = largest_message_id(connection);
    if (!largest) return std::unexpected(largest.error());
    messages = std::max<std::int64_t>(*largest, 0);
    few = ways.candidates_read.value_or(candidates_read_at_most(limit, messages));
    auto found = search_index_candidates(connection, words, {ways.index_trigrams, few, messages});
    if (!found) return std::unexpected(found.error());
    candidates = std::move(*found);
    if (candidates && candidates->count == 0) return std::vector<MessageRow>{};
  }
  if (candidates && candidates->count <= few) {
    return search_candidates_read(connection, conversation, *candidates, list, limit);
  }
  const std::uint64_t newest_rows = ways.newest_first_rows.value_or(
      candidates ? std::uint64_t{limit} * newest_candidates_per_hit : newest_rows_without_index);
  if (newest_rows > 0) {
    auto newest =
        search_newest_first(connection, conversation, candidates ? &*candidates : nullptr, list, limit, newest_rows);
    if (!newest) return std::unexpected(newest.error());
    if (*newest) return std::move(**newest);
  }
  if (candidates && candidates->count * scanned_per_candidate_read <= static_cast<std::uint64_t>(messages)) {
    return search_candidates_read(connection, conversation, *candidates, list, limit);
  }
  return search_every_message(connection, conversation, candidates ? &*candidates : nullptr, list, limit);
}

}  // namespace

StoreResult<std::vector<MessageRecord>> db_messages_before(Connection& connection, const ConversationId& conversation,
                                                           std::uint32_t limit,
                                                           const std::optional<MessageRef>& cursor) {
  std::optional<std::int64_t> cursor_time;
  std::optional<std::string> cursor_sender;
  if (cursor) {
    auto time = stored_integer(cursor->sent_at, "timestamp");
    if (!time) return std::unexpected(time.error());
    cursor_time = *time;
    cursor_sender = service_id_display(cursor->sender);
  }
  // Two statements rather than "?2 IS NULL OR ...": the disjunction keeps SQLite from seeking the
  // index to the cursor, and a page deep in history would scan every newer message.
  auto stmt =
      prepare(connection, "SELECT " + std::string(message_columns) + " FROM messages WHERE conversation_id = ?1" +
                              (cursor ? " AND (sent_at, sender) < (?2, ?3)" : "") +
                              " ORDER BY sent_at DESC, sender DESC LIMIT ?4");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, conversation_id_display(conversation)).bind(4, limit);
  if (cursor) (*stmt)->bind(2, *cursor_time).bind(3, *cursor_sender);
  auto rows = page_rows(**stmt, conversation);
  if (!rows) return std::unexpected(rows.error());

  std::vector<std::int64_t> ids;
  std::vector<MessageRecord> page;
  append_rows(std::move(*rows), true, ids, page);
  if (auto details = page_details_load(connection, ids, page); !details) return std::unexpected(details.error());
  return page;
}

StoreResult<std::vector<MessageRecord>> db_messages_around(Connection& connection, const ConversationId& conversation,
                                                           std::uint32_t limit, std::uint64_t anchor) {
  auto time = stored_integer(anchor, "timestamp");
  if (!time) return std::unexpected(time.error());
  const std::string id = conversation_id_display(conversation);

  auto older_stmt = prepare(connection, "SELECT " + std::string(message_columns) +
                                            " FROM messages WHERE conversation_id = ?1 AND sent_at <= ?2"
                                            " ORDER BY sent_at DESC, sender DESC LIMIT ?3");
  if (!older_stmt) return std::unexpected(older_stmt.error());
  (*older_stmt)->bind(1, id).bind(2, *time).bind(3, limit);
  auto older = page_rows(**older_stmt, conversation);
  if (!older) return std::unexpected(older.error());

  auto newer_stmt = prepare(connection, "SELECT " + std::string(message_columns) +
                                            " FROM messages WHERE conversation_id = ?1 AND sent_at > ?2"
                                            " ORDER BY sent_at ASC, sender ASC LIMIT ?3");
  if (!newer_stmt) return std::unexpected(newer_stmt.error());
  (*newer_stmt)->bind(1, id).bind(2, *time).bind(3, limit);
  auto newer = page_rows(**newer_stmt, conversation);
  if (!newer) return std::unexpected(newer.error());

  std::vector<std::int64_t> ids;
  std::vector<MessageRecord> page;
  append_rows(std::move(*older), true, ids, page);
  append_rows(std::move(*newer), false, ids, page);
  if (auto details = page_details_load(connection, ids, page); !details) return std::unexpected(details.error());
  return page;
}

StoreResult<std::vector<SearchHit>> db_search_messages(Connection& connection,
                                                       const std::optional<ConversationId>& conversation,
                                                       const std::string& query, std::uint32_t limit,
                                                       const SearchWays& ways) {
  auto words = query_words(query);
  if (limit == 0 || words.empty()) return std::vector<SearchHit>{};
  OVLA_STORE_SQL(ensure_search_fold_function(connection));
  auto rows = search_rows(connection, conversation, words, limit, ways);
  if (!rows) return std::unexpected(rows.error());

  std::vector<std::int64_t> ids;
  std::vector<MessageRecord> messages;
  append_rows(std::move(*rows), false, ids, messages);
  if (auto details = page_details_load(connection, ids, messages); !details) return std::unexpected(details.error());

  std::vector<SearchHit> hits;
  hits.reserve(messages.size());
  for (auto& message : messages) {
    auto transcript = search_hit_transcript(message, words);
    ConversationId in = message.conversation;
    hits.push_back(SearchHit{std::move(message), std::move(transcript), std::move(in)});
  }
  return hits;
}

StoreResult<std::vector<ReceiptRecord>> db_load_receipts(Connection& connection, const MessageRef& message) {
  auto time = stored_integer(message.sent_at, "timestamp");
  if (!time) return std::unexpected(time.error());
  auto stmt = prepare(connection,
                      "SELECT recipient, status, updated_at FROM message_receipts "
                      "WHERE sender = ?1 AND sent_at = ?2 ORDER BY updated_at ASC, recipient ASC");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, service_id_display(message.sender)).bind(2, *time);
  std::vector<ReceiptRecord> receipts;
  while (true) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    auto recipient = service_id_parse((*stmt)->read_text(0).value_or(""));
    if (!recipient) return std::unexpected(StoreError::corrupt("message_receipts.recipient"));
    auto status = message_status_parse((*stmt)->read_text(1).value_or(""));
    if (!status) return std::unexpected(StoreError::corrupt("status"));
    auto updated = (*stmt)->read_int(2).value_or(-1);
    if (updated < 0) return std::unexpected(StoreError::corrupt("message_receipts.updated_at"));
    receipts.push_back(ReceiptRecord{*recipient, *status, static_cast<std::uint64_t>(updated)});
  }
  return receipts;
}

StoreResult<void> db_update_attachment(Connection& connection, const MessageRef& message, std::uint64_t index,
                                       const AttachmentRecord& attachment) {
  auto offset = stored_integer(index, "attachment");
  if (!offset) return std::unexpected(offset.error());
  auto time = stored_integer(message.sent_at, "timestamp");
  if (!time) return std::unexpected(time.error());

  auto find = prepare(connection,
                      "SELECT a.id FROM attachments a JOIN messages m ON m.id = a.message_id "
                      "WHERE m.sender = ?1 AND m.sent_at = ?2 ORDER BY a.id LIMIT 1 OFFSET ?3");
  if (!find) return std::unexpected(find.error());
  (*find)->bind(1, service_id_display(message.sender)).bind(2, *time).bind(3, *offset);
  auto row = (*find)->step();
  if (!row) return std::unexpected(sql_error(row.error()));
  if (!*row) {
    OVLA_DEBUG("ovla_core::store::db::attachments", "attachment update for an unknown message or index");
    return {};
  }
  std::int64_t attachment_id = (*find)->read_int(0).value_or(0);

  std::optional<std::int64_t> size;
  if (attachment.size) {
    auto stored = stored_integer(*attachment.size, "attachment size");
    if (!stored) return std::unexpected(stored.error());
    size = *stored;
  }
  auto columns = attachment_status_columns(attachment.status);
  if (!columns) return std::unexpected(columns.error());

  auto update = prepare(connection,
                        "UPDATE attachments SET size = coalesce(?1, size), "
                        "width = coalesce(?2, width), "
                        "height = coalesce(?3, height), "
                        "status = ?4, "
                        "local_path = ?5, "
                        "voice_note = CASE WHEN ?6 != 0 THEN 1 ELSE voice_note END, "
                        "duration_secs = coalesce(?7, duration_secs), "
                        "waveform = coalesce(?8, waveform), "
                        "transcript = coalesce(?9, transcript), "
                        "transcript_source = coalesce(?10, transcript_source) "
                        "WHERE id = ?11");
  if (!update) return std::unexpected(update.error());
  (*update)
      ->bind(1, size)
      .bind(2, attachment.width)
      .bind(3, attachment.height)
      .bind(4, columns->status)
      .bind(5, columns->local_path)
      .bind(6, attachment.voice_note)
      .bind(7, attachment.duration_secs)
      .bind(8, attachment.waveform)
      .bind(9, attachment.transcript)
      .bind(10, transcript_source_column(attachment.transcript_source))
      .bind(11, attachment_id);
  OVLA_STORE_SQL((*update)->run());
  return {};
}

StoreResult<std::uint64_t> db_fail_unsent(Connection& connection) {
  // The status is written out, not bound: only then can the planner use the index of the messages
  // left sending (messages_sending) instead of scanning them all.
  auto stmt =
      prepare(connection, "UPDATE messages SET status = 'failed' WHERE status = 'sending' AND direction = 'outgoing'");
  if (!stmt) return std::unexpected(stmt.error());
  OVLA_STORE_SQL((*stmt)->run());
  return static_cast<std::uint64_t>(connection.changes());
}

}  // namespace ovla::core
