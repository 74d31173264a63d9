#include "core/store/db/write_event.hpp"

#include <algorithm>
#include <chrono>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "core/store/db/bookkeeping.hpp"
#include "core/store/db/expiry.hpp"
#include "core/store/db/message_rows.hpp"
#include "core/store/db/removed_files.hpp"
#include "core/store/db/search_index.hpp"
#include "core/store/db/sql.hpp"
#include "core/store/db/unread.hpp"
#include "platform/base/overloaded.hpp"
#include "platform/log/log.hpp"

namespace ovla::core {

using platform::sqlite::Connection;

namespace {

constexpr std::string_view log_target = "ovla_core::store::db";

// Milliseconds since the epoch by the local clock; 0 for a clock set before 1970.
std::uint64_t local_clock_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

StoreResult<void> upsert_reaction(Connection& connection, std::int64_t message_id, const ServiceId& sender,
                                  const std::string& emoji) {
  auto stmt = prepare(connection,
                      "INSERT INTO reactions (message_id, sender, emoji) VALUES (?1, ?2, ?3) "
                      "ON CONFLICT (message_id, sender) DO UPDATE SET emoji = excluded.emoji");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, message_id).bind(2, service_id_display(sender)).bind(3, emoji);
  OVLA_STORE_SQL((*stmt)->run());
  return {};
}

StoreResult<void> insert_attachment(Connection& connection, std::int64_t message_id, const AttachmentRecord& a) {
  std::optional<std::int64_t> size;
  if (a.size) {
    auto stored = stored_integer(*a.size, "attachment size");
    if (!stored) return std::unexpected(stored.error());
    size = *stored;
  }
  auto columns = attachment_status_columns(a.status);
  if (!columns) return std::unexpected(columns.error());
  auto stmt = prepare(connection,
                      "INSERT INTO attachments "
                      "(message_id, backend_id, content_type, file_name, size, width, height, status, local_path, "
                      "voice_note, duration_secs, waveform, transcript, transcript_source) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)
      ->bind(1, message_id)
      .bind(2, a.backend_id)
      .bind(3, a.content_type)
      .bind(4, a.file_name)
      .bind(5, size)
      .bind(6, a.width)
      .bind(7, a.height)
      .bind(8, columns->status)
      .bind(9, columns->local_path)
      .bind(10, a.voice_note)
      .bind(11, a.duration_secs)
      .bind(12, a.waveform)
      .bind(13, a.transcript)
      .bind(14, transcript_source_column(a.transcript_source));
  OVLA_STORE_SQL((*stmt)->run());
  // The row names its file (a send's copy, listed before it was made): it leaves the list.
  if (const auto* file = std::get_if<AttachmentStatus::Downloaded>(&a.status.kind))
    return file_unlist(connection, file->path);
  return {};
}

// A repeated start offset is dropped: the first mention there stays.
StoreResult<void> insert_mentions(Connection& connection, std::int64_t message_id,
                                  const std::vector<MentionRecord>& mentions) {
  for (const auto& mention : mentions) {
    auto start = stored_integer(mention.start, "mention");
    auto length = stored_integer(mention.length, "mention");
    if (!start) return std::unexpected(start.error());
    if (!length) return std::unexpected(length.error());
    auto stmt = prepare(connection,
                        "INSERT INTO mentions (message_id, start, length, service_id) VALUES (?1, ?2, ?3, ?4) "
                        "ON CONFLICT (message_id, start) DO NOTHING");
    if (!stmt) return std::unexpected(stmt.error());
    (*stmt)->bind(1, message_id).bind(2, *start).bind(3, *length).bind(4, service_id_display(mention.service_id));
    OVLA_STORE_SQL((*stmt)->run());
  }
  return {};
}

// Which messages find_message_id finds.
enum class Finding : std::uint8_t { Any, NotDeleted };

// The row id of the message (sender, sent_at) in the conversation, if stored (and, with
// Finding::NotDeleted, not deleted for everyone).
StoreResult<std::optional<std::int64_t>> find_message_id(Connection& connection, const MessageRef& target,
                                                         const ConversationId& conversation,
                                                         Finding finding = Finding::Any) {
  auto sent_at = stored_integer(target.sent_at, "timestamp");
  if (!sent_at) return std::unexpected(sent_at.error());
  auto stmt =
      prepare(connection, finding == Finding::Any ? "SELECT id FROM messages WHERE sender = ?1 AND sent_at = ?2 "
                                                    "AND conversation_id = ?3"
                                                  : "SELECT id FROM messages WHERE sender = ?1 AND sent_at = ?2 "
                                                    "AND conversation_id = ?3 AND deleted = 0");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, message_sender_text(target)).bind(2, *sent_at).bind(3, conversation_id_display(conversation));
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(sql_error(row.error()));
  if (!*row) return std::optional<std::int64_t>{};
  return (*stmt)->read_int(0);
}

// A copy of a stored message refreshes the attachment handles and fills what is still unknown.
StoreResult<void> refresh_attachments(Connection& connection, const MessageRecord& m, std::int64_t sent_at) {
  auto find = prepare(connection, "SELECT id FROM messages WHERE sender = ?1 AND sent_at = ?2");
  if (!find) return std::unexpected(find.error());
  (*find)->bind(1, message_sender_text(message_ref(m))).bind(2, sent_at);
  auto found = (*find)->step();
  if (!found) return std::unexpected(sql_error(found.error()));
  if (!*found) return {};
  std::int64_t message_id = (*find)->read_int(0).value_or(0);

  auto list = prepare(connection, "SELECT id FROM attachments WHERE message_id = ?1 ORDER BY id");
  if (!list) return std::unexpected(list.error());
  (*list)->bind(1, message_id);
  std::vector<std::int64_t> stored;
  while (true) {
    auto row = (*list)->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    stored.push_back((*list)->read_int(0).value_or(0));
  }

  std::size_t pairs = std::min(stored.size(), m.attachments.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const AttachmentRecord& a = m.attachments[i];
    if (a.backend_id.empty()) continue;
    auto update = prepare(connection,
                          "UPDATE attachments SET backend_id = ?1, "
                          "width = coalesce(width, ?2), "
                          "height = coalesce(height, ?3), "
                          "voice_note = CASE WHEN ?4 != 0 THEN 1 ELSE voice_note END, "
                          "duration_secs = coalesce(duration_secs, ?5), "
                          "waveform = coalesce(waveform, ?6) "
                          "WHERE id = ?7");
    if (!update) return std::unexpected(update.error());
    (*update)
        ->bind(1, a.backend_id)
        .bind(2, a.width)
        .bind(3, a.height)
        .bind(4, a.voice_note)
        .bind(5, a.duration_secs)
        .bind(6, a.waveform)
        .bind(7, stored[i]);
    OVLA_STORE_SQL((*update)->run());
  }
  return {};
}

// The timer columns of a message: a notice has no timer of its own; the expiry time is set once
// the timer has started.
struct TimerColumns {
  std::optional<std::uint32_t> expire_timer;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> expires_at;
};

StoreResult<TimerColumns> timer_columns(const MessageRecord& m) {
  if (m.timer_change) return TimerColumns{};
  if (m.expire_started_at && !expiry_start_fits(*m.expire_started_at)) {
    return std::unexpected(StoreError::out_of_range("timestamp"));
  }
  TimerColumns columns{m.expire_timer, std::nullopt, std::nullopt};
  if (m.expire_started_at) columns.started_at = static_cast<std::int64_t>(*m.expire_started_at);
  if (auto at = message_expires_at(m)) columns.expires_at = static_cast<std::int64_t>(*at);
  return columns;
}

// Notes where the backend placed a message it kept (a catch-up tells it), on a row written before
// without it.
StoreResult<void> arrival_note(Connection& connection, const std::string& sender, std::int64_t sent_at,
                               std::int64_t arrival) {
  auto note =
      prepare(connection, "UPDATE messages SET arrival = ?3 WHERE sender = ?1 AND sent_at = ?2 AND arrival IS NOT ?3");
  if (!note) return std::unexpected(note.error());
  (*note)->bind(1, sender).bind(2, sent_at).bind(3, arrival);
  OVLA_STORE_SQL((*note)->run());
  return {};
}

// Inserts the message's own row unless a message with its sender and time is stored or expired;
// true when the row was added. `conversation` and `sender` are the message's ids as stored
// (message_sender_text). Its place in the backend's order (`arrival`), when told, is kept on the
// row, a stored one included.
StoreResult<bool> insert_message_row(Connection& connection, const MessageRecord& m, const std::string& conversation,
                                     const std::string& sender, std::optional<std::uint64_t> arrival) {
  auto sent_at = stored_integer(m.sent_at, "timestamp");
  if (!sent_at) return std::unexpected(sent_at.error());
  std::optional<std::int64_t> place;
  if (arrival) {
    auto stored = stored_integer(*arrival, "arrival");
    if (!stored) return std::unexpected(stored.error());
    place = *stored;
  }
  auto timer = timer_columns(m);
  if (!timer) return std::unexpected(timer.error());
  std::optional<std::int64_t> quote_sent_at;
  if (m.quote) {
    auto stored = stored_integer(m.quote->sent_at, "timestamp");
    if (!stored) return std::unexpected(stored.error());
    quote_sent_at = *stored;
  }
  std::optional<std::int64_t> edited_at;
  if (m.edited_at) {
    auto stored = stored_integer(*m.edited_at, "timestamp");
    if (!stored) return std::unexpected(stored.error());
    edited_at = *stored;
  }
  auto received_at = stored_integer(local_clock_ms(), "timestamp");
  if (!received_at) return std::unexpected(received_at.error());
  // An expired message stays gone, however often the backend hands it over again.
  auto expired = expired_mark_exists(connection, sender, *sent_at);
  if (!expired) return std::unexpected(expired.error());
  if (*expired) return false;

  auto insert = prepare(connection,
                        "INSERT INTO messages (conversation_id, sender, sent_at, received_at, body, "
                        "quote_sender, quote_sent_at, quote_preview, edited_at, deleted, direction, status, "
                        "expire_timer, expire_started_at, expires_at, timer_change, arrival, unread) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18) "
                        "ON CONFLICT (sender, sent_at) DO NOTHING");
  if (!insert) return std::unexpected(insert.error());
  std::optional<std::string> quote_sender;
  std::optional<std::string_view> quote_preview;
  if (m.quote) {
    quote_sender = service_id_display(m.quote->author);
    // A reply to a message that expired keeps no copy of its text, as the expiry left older ones.
    auto quotes_expired = expired_mark_exists(connection, *quote_sender, *quote_sent_at);
    if (!quotes_expired) return std::unexpected(quotes_expired.error());
    if (m.quote->preview && !*quotes_expired) quote_preview = *m.quote->preview;
  }
  std::optional<std::string_view> status;
  if (m.status) status = message_status_text(*m.status);
  (*insert)
      ->bind(1, conversation)
      .bind(2, sender)
      .bind(3, *sent_at)
      .bind(4, *received_at)
      .bind(5, m.body)
      .bind(6, quote_sender)
      .bind(7, quote_sent_at)
      .bind(8, quote_preview)
      .bind(9, edited_at)
      .bind(10, m.deleted)
      .bind(11, m.status ? "outgoing" : "incoming")
      .bind(12, status)
      .bind(13, timer->expire_timer)
      .bind(14, timer->started_at)
      .bind(15, timer->expires_at)
      .bind(16, m.timer_change)
      .bind(17, place)
      .bind(18, unread_on_arrival(m) ? std::optional<std::int64_t>(1) : std::nullopt);
  OVLA_STORE_SQL((*insert)->run());
  if (connection.changes() == 0) {
    if (place) {
      if (auto noted = arrival_note(connection, sender, *sent_at, *place); !noted)
        return std::unexpected(noted.error());
    }
    return false;
  }
  // The search index catches up on the new message before the next search. Noted here rather than
  // by a trigger: a trigger on the insert would make every message of a burst keep a statement
  // journal, which SQLite then walks at the end of each statement (a burst's cost grew with its
  // square).
  auto note = prepare(connection, "INSERT INTO message_search_pending (message_id) VALUES (?1) ON CONFLICT DO NOTHING");
  if (!note) return std::unexpected(note.error());
  (*note)->bind(1, connection.last_insert_rowid());
  OVLA_STORE_SQL((*note)->run());
  return true;
}

// What added messages change in one conversation's counters: the newest of their times, and how
// many of them arrive unread (flagged so by their rows).
struct ActivityDelta {
  std::int64_t newest = 0;
  std::int64_t unread = 0;
};

ActivityDelta activity_of(const MessageRecord& m) {
  return ActivityDelta{static_cast<std::int64_t>(m.sent_at), unread_on_arrival(m) ? 1 : 0};
}

StoreResult<void> add_activity(Connection& connection, const std::string& conversation, const ActivityDelta& delta) {
  auto counters = prepare(connection,
                          "UPDATE conversations SET last_activity = max(coalesce(last_activity, ?1), ?1), "
                          "unread_count = unread_count + ?2 WHERE id = ?3");
  if (!counters) return std::unexpected(counters.error());
  (*counters)->bind(1, delta.newest).bind(2, delta.unread).bind(3, conversation);
  OVLA_STORE_SQL((*counters)->run());
  return {};
}

StoreResult<void> write_message(Connection& connection, const MessageRecord& m, std::optional<std::uint64_t> arrival) {
  auto tx = WriteScope::begin(connection);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = ensure_recipient_row(connection, m.sender); !r) return r;
  auto conversation = ensure_conversation_row(connection, m.conversation);
  if (!conversation) return std::unexpected(conversation.error());

  auto inserted = insert_message_row(connection, m, *conversation, message_sender_text(message_ref(m)), arrival);
  if (!inserted) return std::unexpected(inserted.error());
  if (!*inserted) {
    if (auto r = refresh_attachments(connection, m, static_cast<std::int64_t>(m.sent_at)); !r) return r;
  } else {
    std::int64_t message_id = connection.last_insert_rowid();
    for (const auto& reaction : m.reactions) {
      if (auto r = upsert_reaction(connection, message_id, reaction.sender, reaction.emoji); !r) return r;
    }
    for (const auto& attachment : m.attachments) {
      if (auto r = insert_attachment(connection, message_id, attachment); !r) return r;
    }
    if (auto r = insert_mentions(connection, message_id, m.mentions); !r) return r;
    if (auto r = add_activity(connection, *conversation, activity_of(m)); !r) return r;
  }
  if (auto done = tx->commit(); !done) return std::unexpected(done.error());
  return {};
}

// Sent < Delivered < Read only move forward; Sending and Failed give way to any report.
MessageStatus merge_status(MessageStatus stored, MessageStatus reported) {
  auto progressed = [](MessageStatus s) {
    return s == MessageStatus::Sent || s == MessageStatus::Delivered || s == MessageStatus::Read;
  };
  if (!progressed(stored)) return reported;
  if (!progressed(reported)) return stored;
  return std::max(stored, reported);  // the enumeration's order is Sent < Delivered < Read
}

StoreResult<void> write_receipt(Connection& connection, const BackendEvent::Receipt& receipt) {
  auto sent_at = stored_integer(receipt.message.sent_at, "timestamp");
  if (!sent_at) return std::unexpected(sent_at.error());
  const std::string sender = service_id_display(receipt.message.sender);
  const std::optional<std::string> recipient =
      receipt.recipient ? std::optional(service_id_display(*receipt.recipient)) : std::nullopt;
  // Whether the recipient is one the message went to: the direct conversation's other person, or
  // a member of its group.
  auto find = prepare(connection,
                      "SELECT m.id, m.status, c.peer = ?3 OR EXISTS (SELECT 1 FROM group_members g "
                      "WHERE g.group_id = c.id AND g.service_id = ?3) "
                      "FROM messages m JOIN conversations c ON c.id = m.conversation_id "
                      "WHERE m.sender = ?1 AND m.sent_at = ?2 AND m.direction = 'outgoing'");
  if (!find) return std::unexpected(find.error());
  (*find)->bind(1, sender).bind(2, *sent_at).bind(3, recipient);
  auto row = (*find)->step();
  if (!row) return std::unexpected(sql_error(row.error()));
  if (!*row) {
    OVLA_DEBUG(log_target, "delivery update for an unknown message");
    return {};
  }
  std::int64_t message_id = (*find)->read_int(0).value_or(0);
  auto stored = message_status_parse((*find)->read_text(1).value_or(""));
  if (!stored) return std::unexpected(StoreError::corrupt("status"));
  if (recipient && (*find)->read_int(2).value_or(0) == 0) {
    OVLA_DEBUG(log_target, "refused a receipt from someone the message didn't go to");
    return {};
  }

  MessageStatus merged = merge_status(*stored, receipt.status);
  if (merged != *stored) {
    auto update = prepare(connection, "UPDATE messages SET status = ?1 WHERE id = ?2");
    if (!update) return std::unexpected(update.error());
    (*update)->bind(1, message_status_text(merged)).bind(2, message_id);
    OVLA_STORE_SQL((*update)->run());
  }
  // The message went out: its timer, waiting since its writing, starts (a time the store can't
  // hold starts nothing; a later report does).
  if (receipt.at && status_went_out(receipt.status) && expiry_start_fits(*receipt.at)) {
    auto start = prepare(connection,
                         "UPDATE messages SET expire_started_at = ?1, expires_at = ?1 + expire_timer * 1000 "
                         "WHERE id = ?2 AND expire_timer > 0 AND expire_started_at IS NULL");
    if (!start) return std::unexpected(start.error());
    (*start)->bind(1, static_cast<std::int64_t>(*receipt.at)).bind(2, message_id);
    OVLA_STORE_SQL((*start)->run());
  }

  bool acknowledged = receipt.status == MessageStatus::Delivered || receipt.status == MessageStatus::Read;
  if (!receipt.recipient || !receipt.at || !acknowledged) return {};
  auto at = stored_integer(*receipt.at, "timestamp");
  if (!at) return std::unexpected(at.error());
  auto upsert = prepare(connection,
                        "INSERT INTO message_receipts (sender, sent_at, recipient, status, updated_at) "
                        "VALUES (?1, ?2, ?3, ?4, ?5) "
                        "ON CONFLICT(sender, sent_at, recipient) DO UPDATE SET "
                        "status = CASE WHEN message_receipts.status = 'read' THEN 'read' ELSE excluded.status END, "
                        "updated_at = CASE "
                        "WHEN message_receipts.status = 'read' AND excluded.status = 'delivered' "
                        "THEN message_receipts.updated_at ELSE excluded.updated_at END");
  if (!upsert) return std::unexpected(upsert.error());
  (*upsert)
      ->bind(1, sender)
      .bind(2, *sent_at)
      .bind(3, service_id_display(*receipt.recipient))
      .bind(4, message_status_text(receipt.status))
      .bind(5, *at);
  OVLA_STORE_SQL((*upsert)->run());
  return {};
}

StoreResult<void> write_reaction(Connection& connection, const BackendEvent::Reaction& reaction) {
  // A message deleted for everyone takes no reaction, whatever order the events come in.
  auto message_id = find_message_id(connection, reaction.target, reaction.conversation, Finding::NotDeleted);
  if (!message_id) return std::unexpected(message_id.error());
  if (!*message_id) {
    OVLA_DEBUG(log_target, "reaction to an unknown or deleted message");
    return {};
  }
  if (reaction.emoji) return upsert_reaction(connection, **message_id, reaction.sender, *reaction.emoji);
  auto remove = prepare(connection, "DELETE FROM reactions WHERE message_id = ?1 AND sender = ?2");
  if (!remove) return std::unexpected(remove.error());
  (*remove)->bind(1, **message_id).bind(2, service_id_display(reaction.sender));
  OVLA_STORE_SQL((*remove)->run());
  return {};
}

StoreResult<void> write_edit(Connection& connection, const BackendEvent::Edit& edit) {
  auto edited_at = stored_integer(edit.edited_at, "timestamp");
  if (!edited_at) return std::unexpected(edited_at.error());
  auto tx = WriteScope::begin(connection);
  if (!tx) return std::unexpected(tx.error());
  auto sent_at = stored_integer(edit.target.sent_at, "timestamp");
  if (!sent_at) return std::unexpected(sent_at.error());

  auto update = prepare(connection,
                        "UPDATE messages SET body = ?1, edited_at = ?2 "
                        "WHERE sender = ?3 AND sent_at = ?4 AND conversation_id = ?5 AND deleted = 0 "
                        "AND (edited_at IS NULL OR edited_at < ?2) RETURNING id");
  if (!update) return std::unexpected(update.error());
  (*update)
      ->bind(1, edit.body)
      .bind(2, *edited_at)
      .bind(3, service_id_display(edit.target.sender))
      .bind(4, *sent_at)
      .bind(5, conversation_id_display(edit.conversation));
  auto row = (*update)->step();
  if (!row) return std::unexpected(sql_error(row.error()));
  std::optional<std::int64_t> message_id;
  if (*row) {
    message_id = (*update)->read_int(0);
    OVLA_STORE_SQL((*update)->run());  // finishes the statement
  }

  if (message_id) {
    auto clear = prepare(connection, "DELETE FROM mentions WHERE message_id = ?1");
    if (!clear) return std::unexpected(clear.error());
    (*clear)->bind(1, *message_id);
    OVLA_STORE_SQL((*clear)->run());
    if (auto r = insert_mentions(connection, *message_id, edit.mentions); !r) return r;
  }
  if (auto done = tx->commit(); !done) return std::unexpected(done.error());
  return {};
}

// True when the message was one of its conversation's unread ones.
StoreResult<bool> write_remote_delete(Connection& connection, const BackendEvent::RemoteDelete& deletion) {
  auto tx = WriteScope::begin(connection);
  if (!tx) return std::unexpected(tx.error());
  auto message_id = find_message_id(connection, deletion.target, deletion.conversation);
  if (!message_id) return std::unexpected(message_id.error());
  if (!*message_id) return false;  // rolled back: nothing was written
  // Its downloaded files go with it, listed before their rows go.
  if (auto listed = message_files_list(connection, **message_id); !listed) return std::unexpected(listed.error());
  auto unread = unread_leave(connection, **message_id);
  if (!unread) return std::unexpected(unread.error());

  auto run = [&](std::string_view sql) -> StoreResult<void> {
    auto stmt = prepare(connection, sql);
    if (!stmt) return std::unexpected(stmt.error());
    (*stmt)->bind(1, **message_id);
    OVLA_STORE_SQL((*stmt)->run());
    return {};
  };
  // No reading marks a tombstone read: a timer still waiting for one starts now (its content is
  // gone, nothing unseen is lost), so that the tombstone too disappears.
  auto start = prepare(connection,
                       "UPDATE messages SET expire_started_at = ?2, expires_at = ?2 + expire_timer * 1000 "
                       "WHERE id = ?1 AND expire_timer > 0 AND expire_started_at IS NULL");
  if (!start) return std::unexpected(start.error());
  auto now = stored_integer(local_clock_ms(), "timestamp");
  if (!now) return std::unexpected(now.error());
  (*start)->bind(1, **message_id).bind(2, *now);
  OVLA_STORE_SQL((*start)->run());
  for (std::string_view sql :
       {"UPDATE messages SET deleted = 1, body = NULL, quote_preview = NULL WHERE id = ?1",
        "DELETE FROM reactions WHERE message_id = ?1", "DELETE FROM attachments WHERE message_id = ?1",
        "DELETE FROM mentions WHERE message_id = ?1"}) {
    if (auto r = run(sql); !r) return std::unexpected(r.error());
  }
  // Its receipts go, and the replies quoting it keep no copy of its text (through messages_by_quote).
  for (std::string_view sql : {"DELETE FROM message_receipts WHERE sender = ?1 AND sent_at = ?2",
                               "UPDATE messages SET quote_preview = NULL "
                               "WHERE quote_sent_at = ?2 AND quote_sender = ?1 AND quote_preview IS NOT NULL"}) {
    auto stmt = prepare(connection, sql);
    if (!stmt) return std::unexpected(stmt.error());
    (*stmt)
        ->bind(1, service_id_display(deletion.target.sender))
        .bind(2, static_cast<std::int64_t>(deletion.target.sent_at));
    OVLA_STORE_SQL((*stmt)->run());
  }
  // The deleted text leaves the search index now, rather than waiting in its pending table.
  const std::int64_t deleted[] = {**message_id};
  if (auto taken = search_index_take_in(connection, deleted); !taken) return std::unexpected(taken.error());
  if (auto done = tx->commit(); !done) return std::unexpected(done.error());
  return *unread;
}

// The account's own change of its message stands so now; a message not kept here takes nothing.
StoreResult<void> write_change_state(Connection& connection, const BackendEvent::ChangeState& change) {
  auto sent_at = stored_integer(change.target.sent_at, "timestamp");
  if (!sent_at) return std::unexpected(sent_at.error());
  auto update = prepare(connection,
                        "UPDATE messages SET change_sending = ?1 "
                        "WHERE sender = ?2 AND sent_at = ?3 AND conversation_id = ?4 AND direction = 'outgoing'");
  if (!update) return std::unexpected(update.error());
  std::optional<std::string> state;
  if (change.state) state = std::string(change_sending_text(*change.state));
  (*update)
      ->bind(1, state)
      .bind(2, service_id_display(change.target.sender))
      .bind(3, *sent_at)
      .bind(4, conversation_id_display(change.conversation));
  OVLA_STORE_SQL((*update)->run());
  return {};
}

// Messages deleted for the account alone go as those that disappeared: due at once, so that the
// next expiry pass removes them with everything tied to them (reactions, attachments and their
// files, the search index's copy, quotes' previews) and leaves their marks.
StoreResult<void> write_local_delete(Connection& connection, const BackendEvent::LocalDelete& deletion) {
  for (const MessageRef& message : deletion.messages) {
    auto sent_at = stored_integer(message.sent_at, "timestamp");
    if (!sent_at) return std::unexpected(sent_at.error());
    auto due = prepare(connection, "UPDATE messages SET expires_at = 0 WHERE sender = ?1 AND sent_at = ?2");
    if (!due) return std::unexpected(due.error());
    (*due)->bind(1, message_sender_text(message)).bind(2, *sent_at);
    OVLA_STORE_SQL((*due)->run());
  }
  return {};
}

// A message with no rows of its own beside the message row (no reactions, attachments or
// mentions) whose values all fit the database: a run of them is written together.
bool plain_message(const BackendEvent& event) {
  const auto* e = std::get_if<BackendEvent::Message>(&event.kind);
  if (!e) return false;
  const MessageRecord& m = e->message;
  return m.reactions.empty() && m.attachments.empty() && m.mentions.empty() && fits_stored_integer(m.sent_at) &&
         (!m.quote || fits_stored_integer(m.quote->sent_at)) && (!m.edited_at || fits_stored_integer(*m.edited_at)) &&
         (!m.expire_started_at || expiry_start_fits(*m.expire_started_at));
}

// The most plain messages written under one savepoint. The savepoint keeps a copy of each page its
// writes change until it is released: bounded runs keep that copy small.
constexpr std::size_t plain_run_max = 1024;

// Rows that events of a burst made or found and that stay for the rest of its transaction: the
// sender and conversation rows of runs already written need no second look.
struct KnownRows {
  std::unordered_set<std::string> recipients;
  std::unordered_set<std::string> conversations;
};

// Writes a run of plain messages with the outcome of writing each alone, in order, in fewer
// statements: the sender's and the conversation's rows are made on first sight only, a copy of a
// stored message changes nothing (it has no attachments to refresh), and each conversation's
// activity and unread count move once, by the messages added to it. Rows the run makes are added
// to `made`, for the caller to keep once the run stands.
StoreResult<void> write_plain_messages(Connection& connection, std::span<const BackendEvent> run,
                                       const KnownRows& known, KnownRows& made) {
  std::unordered_map<std::string, std::size_t> delta_of;  // conversations seen, and their entry in `deltas`
  std::vector<std::pair<std::string, std::optional<ActivityDelta>>> deltas;  // none while nothing was added
  for (const BackendEvent& event : run) {
    const auto& [m, arrival] = std::get<BackendEvent::Message>(event.kind);
    std::string sender = service_id_display(m.sender);
    if (!known.recipients.contains(sender) && !made.recipients.contains(sender)) {
      if (auto r = ensure_recipient_row(connection, m.sender); !r) return r;
      made.recipients.insert(sender);
    }
    std::string place = conversation_id_display(m.conversation);
    auto seen = delta_of.find(place);
    if (seen == delta_of.end()) {
      if (!known.conversations.contains(place)) {
        auto ensured = ensure_conversation_row(connection, m.conversation);
        if (!ensured) return std::unexpected(ensured.error());
        if (const auto* peer = m.conversation.direct_peer()) made.recipients.insert(service_id_display(*peer));
        made.conversations.insert(place);
      }
      seen = delta_of.emplace(place, deltas.size()).first;
      deltas.emplace_back(place, std::nullopt);
    }
    auto inserted = insert_message_row(connection, m, place, message_sender_text(message_ref(m)), arrival);
    if (!inserted) return std::unexpected(inserted.error());
    if (!*inserted) continue;
    std::optional<ActivityDelta>& delta = deltas[seen->second].second;
    const ActivityDelta added = activity_of(m);
    if (!delta) {
      delta = added;
    } else {
      delta->newest = std::max(delta->newest, added.newest);
      delta->unread += added.unread;
    }
  }
  // The update one message at a time makes, with the newest time and the sum of the unread.
  for (const auto& [place, delta] : deltas) {
    if (!delta) continue;
    if (auto r = add_activity(connection, place, *delta); !r) return r;
  }
  return {};
}

}  // namespace

StoreResult<EventWritten> store_write_event(Connection& connection, BackendEvent event) {
  // One handler per event kind: a kind without one does not compile. Only a deletion for
  // everyone says more than that it was written.
  if (auto* deletion = std::get_if<BackendEvent::RemoteDelete>(&event.kind)) {
    auto unread = write_remote_delete(connection, *deletion);
    if (!unread) return std::unexpected(unread.error());
    return EventWritten{*unread ? std::optional(deletion->conversation) : std::nullopt};
  }
  auto written = std::visit(
      platform::base::overloaded{
          [&](BackendEvent::Message& e) -> StoreResult<void> {
            return write_message(connection, e.message, e.arrival);
          },
          [&](BackendEvent::Receipt& e) -> StoreResult<void> { return write_receipt(connection, e); },
          [&](BackendEvent::Reaction& e) -> StoreResult<void> { return write_reaction(connection, e); },
          [&](BackendEvent::Edit& e) -> StoreResult<void> { return write_edit(connection, e); },
          [](BackendEvent::RemoteDelete&) -> StoreResult<void> { return {}; },  // above
          [&](BackendEvent::LocalDelete& e) -> StoreResult<void> { return write_local_delete(connection, e); },
          [&](BackendEvent::ChangeState& e) -> StoreResult<void> { return write_change_state(connection, e); },
          [&](BackendEvent::ReadElsewhere& e) -> StoreResult<void> {
            auto recounted =
                unread_read_sync(connection, e.messages, e.at.value_or(local_clock_ms()), e.arrival, e.named_alone);
            if (!recounted) return std::unexpected(recounted.error());
            return {};
          },
          [&](BackendEvent::Contact& e) -> StoreResult<void> { return upsert_contacts(connection, {e.contact}); },
          [&](BackendEvent::Group& e) -> StoreResult<void> { return upsert_groups(connection, {e.group}); },
          // Connection, Typing and Error are not kept; a refused reaction is kept as the Reaction
          // event that takes it back.
          [](BackendEvent::Connection&) -> StoreResult<void> { return {}; },
          [](BackendEvent::Typing&) -> StoreResult<void> { return {}; },
          [](BackendEvent::Error&) -> StoreResult<void> { return {}; },
          [](BackendEvent::ReactionRefused&) -> StoreResult<void> { return {}; }},
      event.kind);
  if (!written) return std::unexpected(written.error());
  return EventWritten{};
}

StoreResult<std::vector<StoreResult<EventWritten>>> store_write_events(Connection& connection,
                                                                       std::vector<BackendEvent> events) {
  auto tx = connection.begin();
  if (!tx) return std::unexpected(sql_error(tx.error()));
  // The savepoint statements come from the statement cache: compiled once, not per event.
  auto savepoint = [&connection](std::string_view sql) -> StoreResult<void> {
    auto stmt = prepare(connection, sql);
    if (!stmt) return std::unexpected(stmt.error());
    OVLA_STORE_SQL((*stmt)->run());
    return {};
  };
  std::vector<StoreResult<EventWritten>> results;
  results.reserve(events.size());
  auto write_alone = [&](BackendEvent& event) -> StoreResult<void> {
    if (auto r = savepoint("SAVEPOINT ovla_event"); !r) return r;
    auto written = store_write_event(connection, std::move(event));
    // The database failed rather than the event (full, say: SQLite may have rolled back the whole
    // transaction already): the burst ends here, nothing of it written, to be written again in order.
    if (!written && written.error().is_storage_failure()) return std::unexpected(written.error());
    if (!written) {
      if (auto r = savepoint("ROLLBACK TO ovla_event"); !r) return r;
    }
    if (auto r = savepoint("RELEASE ovla_event"); !r) return r;
    results.push_back(std::move(written));
    return {};
  };
  KnownRows known;
  for (std::size_t i = 0; i < events.size();) {
    std::size_t end = i;
    while (end < events.size() && end - i < plain_run_max && plain_message(events[end])) ++end;
    if (end - i >= 2) {
      // A run of plain messages is written together under one savepoint. Should that fail (nothing
      // planned for: their values were checked), it is undone and its messages are written one by
      // one, so that each fails or converges as it would alone.
      KnownRows made;
      if (auto r = savepoint("SAVEPOINT ovla_event"); !r) return std::unexpected(r.error());
      auto written =
          write_plain_messages(connection, std::span<const BackendEvent>(events).subspan(i, end - i), known, made);
      if (!written && written.error().is_storage_failure()) return std::unexpected(written.error());
      if (!written) {
        OVLA_DEBUG(log_target, "a run of messages written one by one after the run failed");
        if (auto r = savepoint("ROLLBACK TO ovla_event"); !r) return std::unexpected(r.error());
      }
      if (auto r = savepoint("RELEASE ovla_event"); !r) return std::unexpected(r.error());
      if (written) {
        known.recipients.merge(made.recipients);
        known.conversations.merge(made.conversations);
        results.resize(results.size() + (end - i), EventWritten{});
        i = end;
        continue;
      }
    } else {
      end = i + 1;
    }
    for (; i < end; ++i) {
      if (auto r = write_alone(events[i]); !r) return std::unexpected(r.error());
    }
  }
  OVLA_STORE_SQL(tx->commit());
  return results;
}

}  // namespace ovla::core
