#include "core/store/db/bookkeeping.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "core/store/db/expiry.hpp"
#include "core/store/db/sql.hpp"
#include "platform/log/log.hpp"

namespace ovla::core {

using platform::sqlite::Connection;

StoreResult<void> ensure_recipient_row(Connection& connection, const ServiceId& person) {
  auto stmt = prepare(connection, "INSERT OR IGNORE INTO recipients (service_id) VALUES (?1)");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, service_id_display(person));
  OVLA_STORE_SQL((*stmt)->run());
  return {};
}

StoreResult<std::string> ensure_conversation_row(Connection& connection, const ConversationId& conversation) {
  std::string id = conversation_id_display(conversation);
  if (const auto* peer = conversation.direct_peer()) {
    if (auto r = ensure_recipient_row(connection, *peer); !r) return std::unexpected(r.error());
    auto stmt = prepare(connection, "INSERT OR IGNORE INTO conversations (id, kind, peer) VALUES (?1, 'direct', ?2)");
    if (!stmt) return std::unexpected(stmt.error());
    (*stmt)->bind(1, id).bind(2, service_id_display(*peer));
    OVLA_STORE_SQL((*stmt)->run());
  } else {
    auto stmt = prepare(connection, "INSERT OR IGNORE INTO conversations (id, kind) VALUES (?1, 'group')");
    if (!stmt) return std::unexpected(stmt.error());
    (*stmt)->bind(1, id);
    OVLA_STORE_SQL((*stmt)->run());
  }
  return id;
}

StoreResult<void> upsert_contacts(Connection& connection, const std::vector<ContactRecord>& contacts) {
  auto tx = WriteScope::begin(connection);
  if (!tx) return std::unexpected(tx.error());
  for (const auto& contact : contacts) {
    auto stmt = prepare(connection,
                        "INSERT INTO recipients (service_id, contact_name, profile_name, phone) "
                        "VALUES (?1, ?2, ?3, ?4) "
                        "ON CONFLICT (service_id) DO UPDATE SET "
                        "contact_name = excluded.contact_name, "
                        "profile_name = excluded.profile_name, "
                        "phone = excluded.phone "
                        // An unchanged row is left alone: rewritten, it (and, through the names'
                        // trigger, its conversation) would go to the log at every start.
                        "WHERE contact_name IS NOT excluded.contact_name "
                        "OR profile_name IS NOT excluded.profile_name OR phone IS NOT excluded.phone");
    if (!stmt) return std::unexpected(stmt.error());
    (*stmt)
        ->bind(1, service_id_display(contact.service_id))
        .bind(2, contact.contact_name)
        .bind(3, contact.profile_name)
        .bind(4, contact.phone);
    OVLA_STORE_SQL((*stmt)->run());
    auto conversation = ensure_conversation_row(connection, ConversationId::direct(contact.service_id));
    if (!conversation) return std::unexpected(conversation.error());
    if (contact.expire_timer) {
      if (auto r = conversation_timer_set(connection, *conversation, *contact.expire_timer); !r) return r;
    }
  }
  if (auto done = tx->commit(); !done) return std::unexpected(done.error());
  return {};
}

StoreResult<void> upsert_groups(Connection& connection, const std::vector<GroupRecord>& groups) {
  auto tx = WriteScope::begin(connection);
  if (!tx) return std::unexpected(tx.error());
  for (const auto& group : groups) {
    std::string id = conversation_id_display(ConversationId::group(group.id));
    auto upsert = prepare(connection,
                          "INSERT INTO conversations (id, kind, title) VALUES (?1, 'group', ?2) "
                          "ON CONFLICT (id) DO UPDATE SET title = excluded.title WHERE title IS NOT excluded.title");
    if (!upsert) return std::unexpected(upsert.error());
    (*upsert)->bind(1, id).bind(2, group.title);
    OVLA_STORE_SQL((*upsert)->run());
    if (group.expire_timer) {
      if (auto r = conversation_timer_set(connection, id, *group.expire_timer); !r) return r;
    }

    // The members are written again only when they changed (a start hands over every group).
    std::set<std::string> wanted;
    for (const auto& member : group.members) wanted.insert(service_id_display(member));
    auto stored = prepare(connection, "SELECT service_id FROM group_members WHERE group_id = ?1");
    if (!stored) return std::unexpected(stored.error());
    (*stored)->bind(1, id);
    std::set<std::string> present;
    for (;;) {
      auto row = (*stored)->step();
      if (!row) return std::unexpected(sql_error(row.error()));
      if (!*row) break;
      present.insert((*stored)->read_text(0).value_or(""));
    }
    if (present == wanted) continue;

    auto clear = prepare(connection, "DELETE FROM group_members WHERE group_id = ?1");
    if (!clear) return std::unexpected(clear.error());
    (*clear)->bind(1, id);
    OVLA_STORE_SQL((*clear)->run());

    for (const auto& member : group.members) {
      auto add = prepare(connection, "INSERT OR IGNORE INTO group_members (group_id, service_id) VALUES (?1, ?2)");
      if (!add) return std::unexpected(add.error());
      (*add)->bind(1, id).bind(2, service_id_display(member));
      OVLA_STORE_SQL((*add)->run());
    }
  }
  if (auto done = tx->commit(); !done) return std::unexpected(done.error());
  return {};
}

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

}  // namespace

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

StoreResult<std::vector<UnreadDecrease>> unread_recount_after_read(Connection& connection,
                                                                   const std::vector<MessageRef>& messages,
                                                                   std::uint64_t at,
                                                                   std::optional<std::uint64_t> arrival) {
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
  for (const auto& ref : messages) {
    auto sent_at = stored_integer(ref.sent_at, "timestamp");
    if (!sent_at) return std::unexpected(sent_at.error());
    auto found = read_place(connection, ref);
    if (!found) return std::unexpected(found.error());
    if (!*found) {
      OVLA_DEBUG("ovla_core::store::db", "read elsewhere: a message ovla doesn't have");
      continue;
    }
    std::string conversation = std::move(**found);
    ReadPosition position{*sent_at, service_id_display(ref.sender)};
    auto [at, inserted] = positions.try_emplace(conversation, position);
    if (!inserted && position > at->second) at->second = std::move(position);
  }

  std::vector<UnreadDecrease> result;
  for (const auto& [conversation, position] : positions) {
    // What is read up to the position starts its timers, whether or not it still counted as unread.
    if (auto started = expiry_start_on_read(connection, conversation, static_cast<std::int64_t>(at),
                                            ReadUpTo{position.sent_at, position.sender, arrived_before});
        !started) {
      return std::unexpected(started.error());
    }
    auto count = prepare(connection,
                         "SELECT c.unread_count, "
                         "(SELECT count(*) FROM messages m "
                         "WHERE m.conversation_id = c.id AND m.direction = 'incoming' "
                         "AND m.deleted = 0 AND m.timer_change IS NULL "
                         "AND ((m.sent_at, m.sender) > (?2, ?3) OR m.arrival > ?4)) "
                         "FROM conversations c WHERE c.id = ?1");
    if (!count) return std::unexpected(count.error());
    // A message the backend placed after the reading (one dated before what it names, that came
    // later) stays unread when a catch-up applies the reading again.
    (*count)->bind(1, conversation).bind(2, position.sent_at).bind(3, position.sender).bind(4, arrived_before);
    auto row = (*count)->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) return std::unexpected(sql_error(platform::sqlite::Error{101, "no rows"}));
    std::int64_t stored = (*count)->read_int(0).value_or(0);
    std::int64_t remaining = (*count)->read_int(1).value_or(0);
    if (remaining >= stored) continue;

    std::int64_t decrease = stored - remaining;
    if (decrease > std::int64_t{UINT32_MAX}) return std::unexpected(StoreError::corrupt("unread_count"));
    auto id = conversation_id_parse(conversation);
    if (!id) return std::unexpected(StoreError::corrupt("conversation id"));
    auto update = prepare(connection, "UPDATE conversations SET unread_count = ?1 WHERE id = ?2");
    if (!update) return std::unexpected(update.error());
    (*update)->bind(1, remaining).bind(2, conversation);
    OVLA_STORE_SQL((*update)->run());
    result.push_back(UnreadDecrease{*id, static_cast<std::uint32_t>(decrease)});
  }
  if (auto done = tx->commit(); !done) return std::unexpected(done.error());
  std::ranges::sort(result);
  return result;
}

StoreResult<std::optional<std::string>> unread_place(Connection& connection, std::int64_t message_id) {
  using Place = std::optional<std::string>;
  auto find = prepare(connection,
                      "SELECT c.unread_count, m.conversation_id, m.sent_at, m.sender FROM messages m "
                      "JOIN conversations c ON c.id = m.conversation_id WHERE m.id = ?1 "
                      "AND m.direction = 'incoming' AND m.deleted = 0 AND m.timer_change IS NULL");
  if (!find) return std::unexpected(find.error());
  (*find)->bind(1, message_id);
  auto found = (*find)->step();
  if (!found) return std::unexpected(sql_error(found.error()));
  if (!*found) return Place{};
  const std::int64_t unread = (*find)->read_int(0).value_or(0);
  if (unread <= 0) return Place{};
  std::string conversation = (*find)->read_text(1).value_or("");
  const std::int64_t sent_at = (*find)->read_int(2).value_or(0);
  const std::string sender = (*find)->read_text(3).value_or("");
  // Through messages_by_conversation, looking at no more rows than the count and one.
  auto newer = prepare(connection,
                       "SELECT count(*) FROM (SELECT 1 FROM messages WHERE conversation_id = ?1 "
                       "AND (sent_at, sender) >= (?2, ?3) AND direction = 'incoming' AND deleted = 0 "
                       "AND timer_change IS NULL LIMIT ?4)");
  if (!newer) return std::unexpected(newer.error());
  (*newer)->bind(1, conversation).bind(2, sent_at).bind(3, sender).bind(4, unread + 1);
  auto counted = (*newer)->step();
  if (!counted) return std::unexpected(sql_error(counted.error()));
  if (!*counted || (*newer)->read_int(0).value_or(unread + 1) > unread) return Place{};
  return Place{std::move(conversation)};
}

StoreResult<bool> unread_forget(Connection& connection, std::int64_t message_id) {
  auto place = unread_place(connection, message_id);
  if (!place) return std::unexpected(place.error());
  if (!*place) return false;
  auto lower = prepare(connection, "UPDATE conversations SET unread_count = unread_count - 1 WHERE id = ?1");
  if (!lower) return std::unexpected(lower.error());
  (*lower)->bind(1, **place);
  OVLA_STORE_SQL((*lower)->run());
  return true;
}

}  // namespace ovla::core
