#include "core/store/db/bookkeeping.hpp"

#include <algorithm>
#include "core/store/db/queries.hpp"
#include "core/store/db/sql.hpp"

namespace ovla::core {

using platform::sqlite::Connection;
using platform::sqlite::Statement;

std::string_view notify_mode_text(NotifyMode mode) { return mode == NotifyMode::Mentions ? "mentions" : "all"; }

namespace {

StoreResult<ConversationRow> conversation_from_row(const Statement& row) {
  // c.id, c.title, c.last_activity, c.unread_count, r.contact_name, r.profile_name, r.phone,
  // s.hidden, s.archived, s.pinned, s.muted_until, s.draft, s.allowed, s.notify, s.remote_transcription
  auto id = conversation_id_parse(row.read_text(0).value_or(""));
  if (!id) return std::unexpected(StoreError::corrupt("conversation id"));
  ConversationRow out;
  out.id = *id;
  if (id->is_group()) {
    out.name = row.read_text(1);
  } else {
    out.name = direct_display_name(row.read_text(4), row.read_text(5));
  }
  if (auto last = row.read_int(2)) {
    if (*last < 0) return std::unexpected(StoreError::corrupt("last_activity"));
    out.last_activity = static_cast<std::uint64_t>(*last);
  }
  auto unread = row.read_int(3).value_or(0);
  if (unread < 0 || unread > std::int64_t{UINT32_MAX}) return std::unexpected(StoreError::corrupt("unread_count"));
  out.unread_count = static_cast<std::uint32_t>(unread);

  ConversationState& s = out.state;
  if (auto pinned = row.read_int(9)) {
    if (*pinned < 0 || *pinned > std::int64_t{UINT32_MAX}) return std::unexpected(StoreError::corrupt("pinned"));
    s.pinned = static_cast<std::uint32_t>(*pinned);
  }
  if (auto muted = row.read_int(10)) {
    if (*muted < 0) return std::unexpected(StoreError::corrupt("muted_until"));
    s.muted_until = static_cast<std::uint64_t>(*muted);
  }
  auto notify = row.read_text(13);
  if (!notify || *notify == "all") {
    s.notify = NotifyMode::All;
  } else if (*notify == "mentions") {
    s.notify = NotifyMode::Mentions;
  } else {
    return std::unexpected(StoreError::corrupt("notify"));
  }
  s.hidden = row.read_int(7).value_or(0) != 0;
  s.archived = row.read_int(8).value_or(0) != 0;
  s.allowed = row.read_int(12).value_or(0) != 0;
  s.remote_transcription = row.read_int(14).value_or(0) != 0;
  s.draft = row.read_text(11);
  if (id->is_direct()) out.phone = row.read_text(6);
  return out;
}

}  // namespace

StoreResult<std::vector<ConversationRow>> db_load_conversations(Connection& connection) {
  // The pinned conversations by their place, then the others newest first: two reads, the second
  // in the order of the conversations_by_activity index, so that the thousands of unpinned rows
  // are not sorted. Both orders end with last_activity (none last), then the id.
  constexpr std::string_view columns =
      "SELECT c.id, c.title, c.last_activity, c.unread_count, r.contact_name, r.profile_name, "
      "r.phone, s.hidden, s.archived, s.pinned, s.muted_until, s.draft, s.allowed, s.notify, "
      "s.remote_transcription ";
  auto pinned = prepare(connection, std::string(columns) +
                                        "FROM conversation_state s "
                                        "JOIN conversations c ON c.id = s.conversation_id "
                                        "LEFT JOIN recipients r ON r.service_id = c.peer "
                                        "WHERE s.pinned IS NOT NULL "
                                        "ORDER BY s.pinned, c.last_activity IS NULL, c.last_activity DESC, c.id");
  if (!pinned) return std::unexpected(pinned.error());
  auto others = prepare(connection, std::string(columns) +
                                        "FROM conversations c INDEXED BY conversations_by_activity "
                                        "LEFT JOIN conversation_state s ON s.conversation_id = c.id "
                                        "LEFT JOIN recipients r ON r.service_id = c.peer "
                                        "WHERE s.pinned IS NULL "
                                        "ORDER BY c.last_activity DESC, c.id");
  if (!others) return std::unexpected(others.error());
  // Sized once: growing the list row by row moved every row again at each growth and touched
  // fresh memory each time (most of the list's time with thousands of conversations).
  std::vector<ConversationRow> rows;
  {
    auto count = prepare(connection, "SELECT count(*) FROM conversations");
    if (!count) return std::unexpected(count.error());
    auto counted = (*count)->step();
    if (!counted) return std::unexpected(sql_error(counted.error()));
    if (*counted) rows.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, (*count)->read_int(0).value_or(0))));
  }
  for (Statement* stmt : {&**pinned, &**others}) {
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(sql_error(row.error()));
      if (!*row) break;
      auto converted = conversation_from_row(*stmt);
      if (!converted) return std::unexpected(converted.error());
      rows.push_back(std::move(*converted));
    }
  }
  return rows;
}

StoreResult<void> db_set_conversation_state(Connection& connection, const ConversationId& conversation,
                                            const ConversationState& state) {
  auto tx = connection.begin();
  if (!tx) return std::unexpected(sql_error(tx.error()));
  auto id = ensure_conversation_row(connection, conversation);
  if (!id) return std::unexpected(id.error());
  std::optional<std::int64_t> muted;
  if (state.muted_until) {
    auto stored = stored_integer(*state.muted_until, "timestamp");
    if (!stored) return std::unexpected(stored.error());
    muted = *stored;
  }
  auto stmt = prepare(connection,
                      "INSERT INTO conversation_state (conversation_id, hidden, archived, pinned, muted_until, draft, "
                      "allowed, notify, remote_transcription) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
                      "ON CONFLICT (conversation_id) DO UPDATE SET "
                      "hidden = excluded.hidden, archived = excluded.archived, pinned = excluded.pinned, "
                      "muted_until = excluded.muted_until, draft = excluded.draft, allowed = excluded.allowed, "
                      "notify = excluded.notify, remote_transcription = excluded.remote_transcription");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)
      ->bind(1, *id)
      .bind(2, state.hidden)
      .bind(3, state.archived)
      .bind(4, state.pinned)
      .bind(5, muted)
      .bind(6, state.draft)
      .bind(7, state.allowed)
      .bind(8, notify_mode_text(state.notify))
      .bind(9, state.remote_transcription);
  OVLA_STORE_SQL((*stmt)->run());
  OVLA_STORE_SQL(tx->commit());
  return {};
}

StoreResult<void> db_mark_read(Connection& connection, const ConversationId& conversation) {
  auto stmt = prepare(connection, "UPDATE conversations SET unread_count = 0 WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, conversation_id_display(conversation));
  OVLA_STORE_SQL((*stmt)->run());
  return {};
}

}  // namespace ovla::core
