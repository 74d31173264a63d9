/*
 * Brings the rows of people, conversations and group members into line with the records handed in.
 * The ensure functions insert what is missing, and upsert_contacts builds on them to give a person
 * a direct conversation. Both upserts open a WriteScope first and commit last, so an error on one
 * record returns before anything of the list is committed. Rows whose values already match are not
 * written again.
 */
#include "core/store/db/bookkeeping.hpp"

#include <set>
#include <string>

#include "core/store/db/expiry.hpp"
#include "core/store/db/sql.hpp"

namespace ovla::core {

using platform::sqlite::Connection;

StoreResult<void> ensure_recipient_row(Connection& connection, const ServiceId& person) {
  auto stmt = prepare(connection, "INSERT OR IGNORE INTO recipients (service_id) VALUES (?1)");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, service_id_display(person));
  OVLA_STORE_SQL((*stmt)->run());
  return {};
}

// The returned text is the same whether the row was inserted now or was there before. A direct
// conversation takes two inserts and opens no transaction here, so a caller that needs both or
// neither must hold one.
StoreResult<std::string> ensure_conversation_row(Connection& connection, const ConversationId& conversation) {
  std::string id = conversation_id_display(conversation);
  if (const auto* peer = conversation.direct_peer()) {
    // The person goes in first, so that the peer column does not name someone without a row.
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
    // IS NOT treats NULL as an ordinary value: a stored NULL against a new "Ann" counts as
    // changed, and NULL against NULL does not. With <> the first comparison would yield NULL and
    // the name would not be stored.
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
    // A record without a timer leaves the stored one alone, whereas a timer of 0 is written.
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
    // This has to follow the upsert above, because conversation_timer_set updates an existing row
    // and inserts none.
    if (group.expire_timer) {
      if (auto r = conversation_timer_set(connection, id, *group.expire_timer); !r) return r;
    }

    // The members are written again only when they changed (a start hands over every group).
    std::set<std::string> wanted;
    // Comparing as sets ignores order and repeats: members B, A, A match stored rows A and B, and
    // nothing is rewritten.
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
    // Skips just the member rows; the title and the timer have been dealt with by now.
    if (present == wanted) continue;

    // An empty member list that differs from the stored one ends here with no rows for the group.
    auto clear = prepare(connection, "DELETE FROM group_members WHERE group_id = ?1");
    if (!clear) return std::unexpected(clear.error());
    (*clear)->bind(1, id);
    OVLA_STORE_SQL((*clear)->run());

    // The loop runs over the record's own list, which may name a person twice; OR IGNORE lets the
    // repeat pass.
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

}  // namespace ovla::core
