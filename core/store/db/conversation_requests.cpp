#include "core/store/db/bookkeeping.hpp"

#include <algorithm>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "core/store/db/expiry.hpp"
#include "core/store/db/queries.hpp"
#include "core/store/db/sql.hpp"
#include "core/store/db/unread.hpp"

namespace ovla::core {

using platform::sqlite::Connection;
using platform::sqlite::Statement;

std::string_view notify_mode_text(NotifyMode mode) { return mode == NotifyMode::Mentions ? "mentions" : "all"; }

namespace {

// A conversation's stored settings, or the error its row holds: reported only when the
// conversation is listed, as a join would.
using StoredState = StoreResult<ConversationState>;

StoredState state_from_row(const Statement& row) {
  // conversation_id, hidden, archived, pinned, muted_until, draft, allowed, notify, remote_transcription
  ConversationState s;
  if (auto pinned = row.read_int(3)) {
    if (*pinned < 0 || *pinned > std::int64_t{UINT32_MAX}) return std::unexpected(StoreError::corrupt("pinned"));
    s.pinned = static_cast<std::uint32_t>(*pinned);
  }
  if (auto muted = row.read_int(4)) {
    if (*muted < 0) return std::unexpected(StoreError::corrupt("muted_until"));
    s.muted_until = static_cast<std::uint64_t>(*muted);
  }
  auto notify = row.read_text_view(7);
  if (!notify || *notify == "all") {
    s.notify = NotifyMode::All;
  } else if (*notify == "mentions") {
    s.notify = NotifyMode::Mentions;
  } else {
    return std::unexpected(StoreError::corrupt("notify"));
  }
  s.hidden = row.read_int(1).value_or(0) != 0;
  s.archived = row.read_int(2).value_or(0) != 0;
  s.allowed = row.read_int(6).value_or(0) != 0;
  s.remote_transcription = row.read_int(8).value_or(0) != 0;
  s.draft = row.read_text(5);
  return s;
}

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The stored settings by conversation id text.
using StoredStates = std::unordered_map<std::string, StoredState, TextHash, std::equal_to<>>;

StoreResult<StoredStates> load_states(Connection& connection) {
  auto stmt = prepare(connection,
                      "SELECT conversation_id, hidden, archived, pinned, muted_until, draft, allowed, notify, "
                      "remote_transcription FROM conversation_state");
  if (!stmt) return std::unexpected(stmt.error());
  StoredStates states;
  while (true) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    states.emplace((*stmt)->read_text_view(0).value_or(""), state_from_row(**stmt));
  }
  return states;
}

// Fills `out`, a fresh row, from the current row of the list's read.
StoreResult<void> conversation_from_row(const Statement& row, const StoredStates& states, ConversationRow& out) {
  // id, title, last_activity, unread_count, peer_contact_name, peer_profile_name, peer_phone, expire_timer
  auto id_text = row.read_text_view(0).value_or("");
  auto id = conversation_id_parse(id_text);
  if (!id) return std::unexpected(StoreError::corrupt("conversation id"));
  out.id = *id;
  if (id->is_group()) {
    out.name = row.read_text(1);
  } else {
    out.name = direct_display_name(row.read_text_view(4), row.read_text_view(5));
    out.phone = row.read_text(6);
  }
  if (auto last = row.read_int(2)) {
    if (*last < 0) return std::unexpected(StoreError::corrupt("last_activity"));
    out.last_activity = static_cast<std::uint64_t>(*last);
  }
  auto unread = row.read_int(3).value_or(0);
  if (unread < 0 || unread > std::int64_t{UINT32_MAX}) return std::unexpected(StoreError::corrupt("unread_count"));
  out.unread_count = static_cast<std::uint32_t>(unread);
  auto timer = row.read_int(7).value_or(0);
  if (timer < 0 || timer > std::int64_t{UINT32_MAX}) return std::unexpected(StoreError::corrupt("expire_timer"));
  out.expire_timer = static_cast<std::uint32_t>(timer);
  if (!states.empty()) {
    if (auto state = states.find(id_text); state != states.end()) {
      if (!state->second) return std::unexpected(state->second.error());
      out.state = *state->second;
    }
  }
  return {};
}

StoreResult<std::size_t> conversation_count(Connection& connection) {
  auto count = prepare(connection, "SELECT count(*) FROM conversations");
  if (!count) return std::unexpected(count.error());
  auto counted = (*count)->step();
  if (!counted) return std::unexpected(sql_error(counted.error()));
  if (!*counted) return 0;
  return static_cast<std::size_t>(std::max<std::int64_t>(0, (*count)->read_int(0).value_or(0)));
}

}  // namespace

StoreResult<std::vector<ConversationRow>> db_load_conversations(Connection& connection) {
  // One read of every conversation in the order of the conversations_by_activity index, which
  // holds all the columns the list shows, the person's names included: no sort, and no look-up
  // of each row in the table or of each person. The user's settings (rows for a few
  // conversations as a rule) are read beforehand in one go and matched by id, rather than looked
  // up for each of thousands of conversations. The pinned ones then move to the front by
  // position in a stable sort, which keeps the index order (newest activity first, none last,
  // then the id) among equal positions.
  auto states = load_states(connection);
  if (!states) return std::unexpected(states.error());
  auto stmt = prepare(connection,
                      "SELECT id, title, last_activity, unread_count, peer_contact_name, peer_profile_name, "
                      "peer_phone, expire_timer FROM conversations INDEXED BY conversations_by_activity "
                      "ORDER BY last_activity DESC, id");
  if (!stmt) return std::unexpected(stmt.error());
  // Sized once: growing the list row by row moved every row again at each growth and touched
  // fresh memory each time (most of the list's time with thousands of conversations).
  auto count = conversation_count(connection);
  if (!count) return std::unexpected(count.error());
  // Places for the pinned rows at the front, one per pinning setting (a setting whose
  // conversation is gone leaves a spare place, dropped at the end), so that the other rows are
  // not all moved once the pinned ones are known.
  const auto places = static_cast<std::size_t>(
      std::ranges::count_if(*states, [](const auto& entry) { return entry.second && entry.second->pinned; }));
  std::vector<ConversationRow> rows;
  rows.reserve(*count + places);
  rows.resize(places);
  std::vector<ConversationRow> pinned;
  while (true) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    auto& converted = rows.emplace_back();
    if (auto done = conversation_from_row(**stmt, *states, converted); !done) return std::unexpected(done.error());
    if (converted.state.pinned) {
      pinned.push_back(std::move(converted));
      rows.pop_back();
    }
  }
  std::ranges::stable_sort(pinned, {}, [](const ConversationRow& row) { return *row.state.pinned; });
  std::ranges::move(pinned, rows.begin());
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(pinned.size()),
             rows.begin() + static_cast<std::ptrdiff_t>(places));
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

StoreResult<void> db_mark_read(Connection& connection, const ConversationId& conversation, std::uint64_t at) {
  if (!expiry_start_fits(at)) return std::unexpected(StoreError::out_of_range("timestamp"));
  auto tx = WriteScope::begin(connection);
  if (!tx) return std::unexpected(tx.error());
  auto read =
      unread_read(connection, conversation_id_display(conversation), static_cast<std::int64_t>(at), std::nullopt);
  if (!read) return std::unexpected(read.error());
  if (auto done = tx->commit(); !done) return std::unexpected(done.error());
  return {};
}

}  // namespace ovla::core
