#include "core/store/db/unread.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "core/store/db/sql.hpp"
#include "core/store/text_forms.hpp"
#include "platform/log/log.hpp"

namespace ovla::core {

using platform::sqlite::Connection;

namespace {

// A conversation's newest message read elsewhere, ordered as the pages order messages.
struct ReadPosition {
  std::int64_t sent_at = 0;
  std::string sender;
  auto operator<=>(const ReadPosition&) const = default;
};

// The id text of the conversation a read sync's message is in; none when the store doesn't hold it.
StoreResult<std::optional<std::string>> read_place(Connection& connection, const MessageRef& ref) {
  auto sent_at = stored_integer(ref.sent_at, "timestamp");
  if (!sent_at) return std::unexpected(sent_at.error());
  auto find = prepare(connection, "SELECT conversation_id FROM messages WHERE sender = ?1 AND sent_at = ?2");
  if (!find) return std::unexpected(find.error());
  (*find)->bind(1, service_id_display(ref.sender)).bind(2, *sent_at);
  auto row = (*find)->step();
  if (!row) return std::unexpected(sql_error(row.error()));
  if (!*row) return std::optional<std::string>{};
  return (*find)->read_text(0);
}

// The terms that choose, among the flagged messages of conversation ?2, those a reading reaches: all
// when ?3 is NULL, else those at or before (?3, ?4) that the backend didn't place at or after ?5.
constexpr std::string_view reached =
    "conversation_id = ?2 AND unread = 1 "
    "AND (?3 IS NULL OR sent_at < ?3 OR (sent_at = ?3 AND sender <= ?4)) "
    "AND (?5 IS NULL OR arrival IS NULL OR arrival < ?5)";

void bind_reach(platform::sqlite::Statement& stmt, const std::string& conversation,
                const std::optional<ReadUpTo>& upto) {
  stmt.bind(2, conversation);
  if (upto) {
    stmt.bind(3, upto->sent_at).bind(4, upto->sender).bind(5, upto->arrived_before);
  } else {
    stmt.bind(3, std::nullopt).bind(4, std::nullopt).bind(5, std::nullopt);
  }
}

// Marks read the message `ref` names when it is flagged, starting its waiting timer at `at`; the
// id text of its conversation, or none when it was not unread.
StoreResult<std::optional<std::string>> unread_read_named(Connection& connection, const MessageRef& ref,
                                                          std::int64_t at) {
  auto sent_at = stored_integer(ref.sent_at, "timestamp");
  if (!sent_at) return std::unexpected(sent_at.error());
  auto find =
      prepare(connection, "SELECT id, conversation_id FROM messages WHERE sender = ?1 AND sent_at = ?2 AND unread = 1");
  if (!find) return std::unexpected(find.error());
  (*find)->bind(1, service_id_display(ref.sender)).bind(2, *sent_at);
  auto row = (*find)->step();
  if (!row) return std::unexpected(sql_error(row.error()));
  if (!*row) return std::optional<std::string>{};
  const std::int64_t id = (*find)->read_int(0).value_or(0);
  std::optional<std::string> place = (*find)->read_text(1);
  auto start = prepare(connection,
                       "UPDATE messages SET expire_started_at = ?2, expires_at = ?2 + expire_timer * 1000 "
                       "WHERE id = ?1 AND expire_timer > 0 AND expire_started_at IS NULL");
  if (!start) return std::unexpected(start.error());
  (*start)->bind(1, id).bind(2, at);
  OVLA_STORE_SQL((*start)->run());
  if (auto left = unread_leave(connection, id); !left) return std::unexpected(left.error());
  return place;
}

}  // namespace

bool unread_on_arrival(const MessageRecord& message) {
  return !message.status && !message.deleted && !message.timer_change;
}

StoreResult<std::int64_t> unread_read(Connection& connection, const std::string& conversation, std::int64_t at,
                                      const std::optional<ReadUpTo>& upto) {
  // Through messages_unread, which holds the flagged messages alone: their timers first, as the
  // flags they are chosen by go next.
  auto start = prepare(connection,
                       "UPDATE messages INDEXED BY messages_unread "
                       "SET expire_started_at = ?1, expires_at = ?1 + expire_timer * 1000 "
                       "WHERE expire_timer > 0 AND expire_started_at IS NULL AND " +
                           std::string(reached));
  if (!start) return std::unexpected(start.error());
  (*start)->bind(1, at);
  bind_reach(**start, conversation, upto);
  OVLA_STORE_SQL((*start)->run());

  auto read =
      prepare(connection, "UPDATE messages INDEXED BY messages_unread SET unread = NULL WHERE " + std::string(reached));
  if (!read) return std::unexpected(read.error());
  bind_reach(**read, conversation, upto);
  OVLA_STORE_SQL((*read)->run());
  const std::int64_t count = connection.changes();
  if (count == 0) return count;
  auto lower = prepare(connection, "UPDATE conversations SET unread_count = unread_count - ?1 WHERE id = ?2");
  if (!lower) return std::unexpected(lower.error());
  (*lower)->bind(1, count).bind(2, conversation);
  OVLA_STORE_SQL((*lower)->run());
  return count;
}

StoreResult<std::vector<std::optional<ConversationId>>> read_places(Connection& connection,
                                                                    const std::vector<MessageRef>& messages) {
  std::vector<std::optional<ConversationId>> places;
  for (const MessageRef& ref : messages) {
    auto found = read_place(connection, ref);
    if (!found) return std::unexpected(found.error());
    std::optional<ConversationId> place;
    if (*found) {
      auto id = conversation_id_parse(**found);
      if (!id) return std::unexpected(StoreError::corrupt("conversation id"));
      place = std::move(*id);
    }
    places.push_back(std::move(place));
  }
  return places;
}

StoreResult<std::vector<UnreadDecrease>> unread_read_sync(Connection& connection,
                                                          const std::vector<MessageRef>& messages, std::uint64_t at,
                                                          std::optional<std::uint64_t> arrival, bool named_alone) {
  if (!expiry_start_fits(at)) return std::unexpected(StoreError::out_of_range("timestamp"));
  std::optional<std::int64_t> arrived_before;
  if (arrival) {
    auto stored = stored_integer(*arrival, "arrival");
    if (!stored) return std::unexpected(stored.error());
    arrived_before = *stored;
  }
  auto tx = WriteScope::begin(connection);
  if (!tx) return std::unexpected(tx.error());

  std::map<std::string, ReadPosition> positions;
  std::map<std::string, std::int64_t> fell;
  for (const auto& ref : messages) {
    if (named_alone) {
      auto read = unread_read_named(connection, ref, static_cast<std::int64_t>(at));
      if (!read) return std::unexpected(read.error());
      if (*read) ++fell[**read];
      continue;
    }
    auto sent_at = stored_integer(ref.sent_at, "timestamp");
    if (!sent_at) return std::unexpected(sent_at.error());
    auto found = read_place(connection, ref);
    if (!found) return std::unexpected(found.error());
    if (!*found) {
      OVLA_DEBUG("ovla_core::store::db", "read elsewhere: a message ovla doesn't have");
      continue;
    }
    ReadPosition position{*sent_at, service_id_display(ref.sender)};
    auto [place, inserted] = positions.try_emplace(std::move(**found), position);
    if (!inserted && position > place->second) place->second = std::move(position);
  }

  for (const auto& [conversation, position] : positions) {
    auto read = unread_read(connection, conversation, static_cast<std::int64_t>(at),
                            ReadUpTo{position.sent_at, position.sender, arrived_before});
    if (!read) return std::unexpected(read.error());
    if (*read > 0) fell[conversation] = *read;
  }
  std::vector<UnreadDecrease> result;
  for (const auto& [conversation, read] : fell) {
    if (read > std::int64_t{UINT32_MAX}) return std::unexpected(StoreError::corrupt("unread_count"));
    auto id = conversation_id_parse(conversation);
    if (!id) return std::unexpected(StoreError::corrupt("conversation id"));
    result.push_back(UnreadDecrease{*id, static_cast<std::uint32_t>(read)});
  }
  if (auto done = tx->commit(); !done) return std::unexpected(done.error());
  std::ranges::sort(result);
  return result;
}

StoreResult<std::vector<MessageRef>> unread_in(Connection& connection, const std::string& conversation) {
  auto list = prepare(connection,
                      "SELECT sender, sent_at FROM messages INDEXED BY messages_unread "
                      "WHERE conversation_id = ?1 AND unread = 1 ORDER BY sent_at, sender");
  if (!list) return std::unexpected(list.error());
  (*list)->bind(1, conversation);
  std::vector<MessageRef> unread;
  for (;;) {
    auto row = (*list)->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    auto sender = message_sender_parse((*list)->read_text(0).value_or(""));
    const std::int64_t sent_at = (*list)->read_int(1).value_or(-1);
    if (!sender || sent_at < 0) return std::unexpected(StoreError::corrupt("unread message"));
    MessageRef ref{static_cast<std::uint64_t>(sent_at), sender->sender};
    ref.in_passing = sender->in_passing;
    unread.push_back(std::move(ref));
  }
  return unread;
}

StoreResult<std::optional<std::string>> unread_of(Connection& connection, std::int64_t message_id) {
  auto find = prepare(connection, "SELECT conversation_id FROM messages WHERE id = ?1 AND unread = 1");
  if (!find) return std::unexpected(find.error());
  (*find)->bind(1, message_id);
  auto found = (*find)->step();
  if (!found) return std::unexpected(sql_error(found.error()));
  if (!*found) return std::optional<std::string>{};
  return (*find)->read_text(0);
}

StoreResult<bool> unread_leave(Connection& connection, std::int64_t message_id) {
  auto place = unread_of(connection, message_id);
  if (!place) return std::unexpected(place.error());
  if (!*place) return false;
  auto unflag = prepare(connection, "UPDATE messages SET unread = NULL WHERE id = ?1");
  if (!unflag) return std::unexpected(unflag.error());
  (*unflag)->bind(1, message_id);
  OVLA_STORE_SQL((*unflag)->run());
  auto lower = prepare(connection, "UPDATE conversations SET unread_count = unread_count - 1 WHERE id = ?1");
  if (!lower) return std::unexpected(lower.error());
  (*lower)->bind(1, **place);
  OVLA_STORE_SQL((*lower)->run());
  return true;
}

}  // namespace ovla::core
