/*
 * Decodes rows of the messages table and its detail tables into records, and gives the stored text
 * for attachment states and transcript sources on the way back. A page is loaded in two steps:
 * message_from_row turns each row into a record plus its row id, then page_details_load takes
 * those ids and appends reactions, attachments and mentions to the matching records. The three
 * detail queries share one sorted id list and one choice between a range scan and single lookups.
 * A stored value that breaks a rule ends the load with a Corrupt error naming the column, instead
 * of being replaced by a default.
 */
#include "core/store/db/message_rows.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/store/db/sql.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::core {

using platform::sqlite::Connection;
using platform::sqlite::Statement;

namespace {

StoreError corrupt(std::string_view name) { return StoreError::corrupt(std::string(name)); }

// An optional integer column within 0..max, else Corrupt with the name.
StoreResult<std::optional<std::int64_t>> bounded(const Statement& row, int column, std::int64_t max,
                                                 std::string_view name) {
  // A column without a value skips the range test and is returned as an empty optional inside a
  // success, so callers have two layers to check: the outer one for failure, the inner one for
  // absence.
  auto value = row.read_int(column);
  if (value && (*value < 0 || *value > max)) return std::unexpected(corrupt(name));
  return value;
}

StoreResult<std::optional<std::uint32_t>> u32_column(const Statement& row, int column, std::string_view name) {
  // The bound makes the narrowing cast below lossless: 4294967295 passes, 4294967296 is Corrupt.
  auto value = bounded(row, column, UINT32_MAX, name);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<std::uint32_t>{};
  return std::optional<std::uint32_t>{static_cast<std::uint32_t>(**value)};
}

StoreResult<std::optional<std::uint64_t>> u64_column(const Statement& row, int column, std::string_view name) {
  // The upper bound is the largest value the signed column type can hold, so in effect only
  // negative numbers are refused here.
  auto value = bounded(row, column, INT64_MAX, name);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{static_cast<std::uint64_t>(**value)};
}

StoreResult<std::optional<MessageStatus>> direction_and_status(std::optional<std::string_view> direction,
                                                               std::optional<std::string_view> status) {
  // The two columns are valid only as a pair: an incoming message has no status, an outgoing one
  // must have one. "incoming" with any status, "outgoing" without one, an unknown direction and a
  // missing direction all fall through to the last return, since an empty optional never equals a
  // text.
  if (direction == "incoming" && !status) return std::optional<MessageStatus>{};
  if (direction == "outgoing" && status) {
    auto parsed = message_status_parse(*status);
    if (!parsed) return std::unexpected(corrupt("status"));
    return parsed;
  }
  return std::unexpected(corrupt("direction/status"));
}

StoreResult<AttachmentRecord> attachment_from_row(const Statement& row) {
  // Columns from 1: backend_id, content_type, file_name, size, width, height, status, local_path,
  // voice_note, duration_secs, waveform, transcript, transcript_source.
  AttachmentRecord a;
  // A missing backend_id or content_type becomes an empty string, while a missing file_name stays
  // absent in the record.
  a.backend_id = row.read_text(1).value_or("");
  a.content_type = row.read_text(2).value_or("");
  a.file_name = row.read_text(3);
  auto size = u64_column(row, 4, "attachment size");
  if (!size) return std::unexpected(size.error());
  a.size = *size;
  auto width = u32_column(row, 5, "attachment width");
  if (!width) return std::unexpected(width.error());
  a.width = *width;
  auto height = u32_column(row, 6, "attachment height");
  if (!height) return std::unexpected(height.error());
  a.height = *height;

  auto status = row.read_text_view(7);
  auto path = row.read_text(8);
  // A path counts only for "downloaded", where it is required: without one, or with an empty one,
  // the row drops to the error branch. A path stored beside "remote" or "failed" is ignored.
  if (status == "remote") {
    a.status = AttachmentStatus::remote();
  } else if (status == "downloaded" && path && !path->empty()) {
    a.status = AttachmentStatus::downloaded(std::move(*path));
  } else if (status == "failed") {
    a.status = AttachmentStatus::failed();
  } else {
    return std::unexpected(corrupt("attachment status"));
  }

  a.voice_note = row.read_int(9).value_or(0) != 0;
  auto duration = u32_column(row, 10, "attachment duration_secs");
  if (!duration) return std::unexpected(duration.error());
  a.duration_secs = *duration;
  a.waveform = row.read_blob(11);
  a.transcript = row.read_text(12);
  // No source is a valid state, also beside a transcript, because transcript_source_column writes
  // none for a demo transcript. Only a text that does not parse fails the row.
  if (auto source = row.read_text_view(13)) {
    auto parsed = transcript_source_parse(*source);
    if (!parsed) return std::unexpected(corrupt("transcript source"));
    a.transcript_source = parsed;
  }
  return a;
}

// How a page's detail queries find its messages' rows. Ids spread over a short stretch of the
// history (a page of a conversation's recent messages, or of a common word's hits) are read as one
// range of each index, the rows of the few messages between them passed over; ids spread wide are
// looked up one by one, each walked from the one bound list (`json_each`). Either statement has
// fixed text, compiled once and kept, whatever the page's size.
struct DetailIds {
  std::string list;  // the ids as one JSON array, each once, ascending
  // The lowest and highest id of the page, both inclusive; bound only when the range statement
  // runs.
  std::int64_t first = 0;
  std::int64_t last = 0;
  bool dense = false;
};

// A stretch of ids is read whole where it holds at most this many ids for each of the page's:
// the rows passed over then cost no more than the lookups saved.
constexpr std::uint64_t dense_ids_spread = 4;

// The ids must be sorted and there must be at least one, as front() and back() are read straight
// away; page_details_load returns early for an empty page. Sorting also puts equal ids side by
// side, so comparing neighbours is enough to count and skip repeats.
DetailIds detail_ids(const std::vector<std::pair<std::int64_t, std::size_t>>& sorted_ids) {
  DetailIds ids{"", sorted_ids.front().first, sorted_ids.back().first, false};
  std::uint64_t distinct = 0;
  for (std::size_t i = 0; i < sorted_ids.size(); ++i) {
    if (i == 0 || sorted_ids[i].first != sorted_ids[i - 1].first) ++distinct;
  }
  // The spread taken without overflow for any two ids.
  ids.dense =
      static_cast<std::uint64_t>(ids.last) - static_cast<std::uint64_t>(ids.first) < distinct * dense_ids_spread;
  // For ids 10, 12 and 17 the distance is 7, below 3 * 4 = 12, so the range is read and the list
  // stays empty. For 10 and 500 it is 490, not below 8, so the list becomes "[10,500]". A single
  // id has distance 0 and is always dense.
  if (ids.dense) return ids;
  ids.list = "[";
  ids.list.reserve(sorted_ids.size() * 8 + 2);
  for (std::size_t i = 0; i < sorted_ids.size(); ++i) {
    // A repeated id in the array would join its detail rows twice and so append each of them
    // twice.
    if (i > 0 && sorted_ids[i].first == sorted_ids[i - 1].first) continue;
    if (ids.list.size() > 1) ids.list += ',';
    ids.list += std::to_string(sorted_ids[i].first);
  }
  ids.list += ']';
  return ids;
}

// Runs one detail query over the page's messages: `by_range` (?1 and ?2 the first and last id)
// where they are dense, else `by_list` (?1 the JSON array). `apply` passes over rows of messages
// not on the page.
template <class Apply>
StoreResult<void> for_each_detail_row(Connection& connection, const DetailIds& ids, std::string_view by_list,
                                      std::string_view by_range, Apply apply) {
  // The same flag picks the statement and its bindings, so the two must stay in step. Both texts
  // must also select the same columns in the same order, since `apply` reads them by position
  // without knowing which one ran.
  auto stmt = prepare(connection, ids.dense ? by_range : by_list);
  if (!stmt) return std::unexpected(stmt.error());
  if (ids.dense) {
    (*stmt)->bind(1, ids.first).bind(2, ids.last);
  } else {
    (*stmt)->bind(1, ids.list);
  }
  while (true) {
    // A step has three outcomes: an error, false once the rows are used up, or true with a current
    // row. An error from `apply` stops the loop at once, and what earlier rows added to the
    // records stays there.
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    if (auto applied = apply(**stmt); !applied) return applied;
  }
  return {};
}

}  // namespace

StoreResult<MessageRow> message_from_row(const Statement& row, int first, const ConversationId& conversation) {
  // These offsets follow the order of message_columns, so a change to that list has to be made
  // here too. With `first` = 1, as when conversation_id leads the query, id is column 1, sender
  // column 2 and change_sending column 15.
  const int id = first, sender = first + 1, sent_at = first + 2, body = first + 3, quote_sender = first + 4,
            quote_sent_at = first + 5, quote_preview = first + 6, edited_at = first + 7, deleted = first + 8,
            direction = first + 9, status = first + 10, expire_timer = first + 11, expire_started_at = first + 12,
            timer_change = first + 13, change_sending = first + 14;
  MessageRow out;
  out.id = row.read_int(id).value_or(0);
  MessageRecord& m = out.message;

  auto q_sender = row.read_text_view(quote_sender);
  auto q_sent_at = row.read_int(quote_sent_at);
  // Sender and time of a quote are present together or absent together. The preview is optional,
  // and is read only when there is a quote.
  if (q_sender.has_value() != q_sent_at.has_value()) return std::unexpected(corrupt("quote"));
  if (q_sender) {
    auto author = service_id_parse(*q_sender);
    if (!author) return std::unexpected(corrupt("quote_sender"));
    if (*q_sent_at < 0) return std::unexpected(corrupt("quote_sent_at"));
    m.quote = QuoteRecord{static_cast<std::uint64_t>(*q_sent_at), *author, row.read_text(quote_preview)};
  }

  auto author = message_sender_parse(row.read_text_view(sender).value_or(""));
  if (!author) return std::unexpected(corrupt("sender"));
  m.sender = author->sender;
  m.in_passing = author->in_passing;
  // The -1 default lets one test refuse both a missing and a negative time; 0 is accepted.
  auto sent = row.read_int(sent_at).value_or(-1);
  if (sent < 0) return std::unexpected(corrupt("sent_at"));
  m.sent_at = static_cast<std::uint64_t>(sent);

  auto progress = direction_and_status(row.read_text_view(direction), row.read_text_view(status));
  if (!progress) return std::unexpected(progress.error());
  // Stays empty for an incoming message.
  m.status = *progress;

  if (auto edited = row.read_int(edited_at)) {
    if (*edited < 0) return std::unexpected(corrupt("edited_at"));
    m.edited_at = static_cast<std::uint64_t>(*edited);
  }
  // Taken from the caller, not from the row, so the caller must pass the conversation the row
  // belongs to.
  m.conversation = conversation;
  m.body = row.read_text(body);
  m.deleted = row.read_int(deleted).value_or(0) != 0;
  auto timer = u32_column(row, expire_timer, "expire_timer");
  if (!timer) return std::unexpected(timer.error());
  m.expire_timer = *timer;
  auto started = u64_column(row, expire_started_at, "expire_started_at");
  if (!started) return std::unexpected(started.error());
  m.expire_started_at = *started;
  auto change = u32_column(row, timer_change, "timer_change");
  if (!change) return std::unexpected(change.error());
  m.timer_change = *change;
  if (auto sending = row.read_text_view(change_sending)) {
    m.change_sending = change_sending_parse(*sending);
    if (!m.change_sending) return std::unexpected(corrupt("change_sending"));
  }
  return out;
}

StoreResult<void> page_details_load(Connection& connection, const std::vector<std::int64_t>& ids,
                                    std::vector<MessageRecord>& messages) {
  // `messages` needs at least as many elements as `ids`, because the index is not checked.
  return page_details_load(connection, ids, [&](std::size_t i) -> MessageRecord& { return messages[i]; });
}

StoreResult<void> page_details_load(Connection& connection, const std::vector<std::int64_t>& ids,
                                    const std::function<MessageRecord&(std::size_t)>& message_at) {
  // Also keeps detail_ids from being called with no ids.
  if (ids.empty()) return {};
  // Each id with its message's place, sorted by id: one allocation for the whole page.
  std::vector<std::pair<std::int64_t, std::size_t>> position;
  position.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) position.emplace_back(ids[i], i);
  // Pairs sort by id and then by place, so the search below finds the earliest place of an id.
  // Page ids 7, 3, 7 become (3,1), (7,0), (7,2), and details of 7 go to message 0.
  std::ranges::sort(position);
  auto record_of = [&](const Statement& row) -> MessageRecord* {
    const std::int64_t id = row.read_int(0).value_or(0);
    auto found = std::ranges::lower_bound(position, id, {}, &std::pair<std::int64_t, std::size_t>::first);
    // Null is an ordinary result: a range scan also meets rows of messages that lie between the
    // page's ids.
    return found == position.end() || found->first != id ? nullptr : &message_at(found->second);
  };

  const DetailIds id_list = detail_ids(position);
  // CROSS JOIN makes SQLite keep the written table order, walking the id list outside and looking
  // up reactions inside. Ordering by rowid mixes the messages' rows, which does no harm because
  // record_of finds the owner of each row on its own.
  auto reactions =
      for_each_detail_row(connection, id_list,
                          "SELECT r.message_id, r.sender, r.emoji FROM json_each(?1) j CROSS JOIN reactions r "
                          "ON r.message_id = j.value ORDER BY r.rowid",
                          "SELECT r.message_id, r.sender, r.emoji FROM reactions r "
                          "WHERE r.message_id BETWEEN ?1 AND ?2 ORDER BY r.rowid",
                          [&](const Statement& row) -> StoreResult<void> {
                            MessageRecord* m = record_of(row);
                            // Leaving before anything is parsed means a bad row of a message
                            // outside the page cannot fail this load.
                            if (!m) return {};
                            auto sender = service_id_parse(row.read_text_view(1).value_or(""));
                            if (!sender) return std::unexpected(corrupt("reaction sender"));
                            m->reactions.push_back(ReactionRecord{row.read_text(2).value_or(""), *sender});
                            return {};
                          });
  if (!reactions) return reactions;

  // message_id must stay in column 0 for record_of, and the rest in the order attachment_from_row
  // reads from column 1. The two sort orders differ, yet each message still gets its attachments
  // by ascending id.
  auto attachments = for_each_detail_row(
      connection, id_list,
      "SELECT a.message_id, a.backend_id, a.content_type, a.file_name, a.size, a.width, a.height, a.status, "
      "a.local_path, a.voice_note, a.duration_secs, a.waveform, a.transcript, a.transcript_source "
      "FROM json_each(?1) j CROSS JOIN attachments a ON a.message_id = j.value ORDER BY a.id",
      "SELECT a.message_id, a.backend_id, a.content_type, a.file_name, a.size, a.width, a.height, a.status, "
      "a.local_path, a.voice_note, a.duration_secs, a.waveform, a.transcript, a.transcript_source "
      "FROM attachments a WHERE a.message_id BETWEEN ?1 AND ?2 ORDER BY a.message_id, a.id",
      [&](const Statement& row) -> StoreResult<void> {
        MessageRecord* m = record_of(row);
        if (!m) return {};
        auto attachment = attachment_from_row(row);
        if (!attachment) return std::unexpected(attachment.error());
        m->attachments.push_back(std::move(*attachment));
        return {};
      });
  if (!attachments) return attachments;

  // Mentions reach each record in order of their start. This is the last query, so its result is
  // the result of the whole load.
  return for_each_detail_row(
      connection, id_list,
      "SELECT n.message_id, n.start, n.length, n.service_id FROM json_each(?1) j CROSS JOIN mentions n "
      "ON n.message_id = j.value ORDER BY n.message_id, n.start",
      "SELECT n.message_id, n.start, n.length, n.service_id FROM mentions n "
      "WHERE n.message_id BETWEEN ?1 AND ?2 ORDER BY n.message_id, n.start",
      [&](const Statement& row) -> StoreResult<void> {
        MessageRecord* m = record_of(row);
        if (!m) return {};
        auto person = service_id_parse(row.read_text_view(3).value_or(""));
        auto start = row.read_int(1).value_or(-1);
        auto length = row.read_int(2).value_or(-1);
        if (!person || start < 0 || length < 0) return std::unexpected(corrupt("mention"));
        m->mentions.push_back(
            MentionRecord{static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(length), *person});
        return {};
      });
}

StoreResult<AttachmentStatusColumns> attachment_status_columns(const AttachmentStatus& status) {
  if (const auto* downloaded = std::get_if<AttachmentStatus::Downloaded>(&status.kind)) {
    // attachment_from_row refuses "downloaded" with an empty path, so such a row could be written
    // but not read back.
    if (downloaded->path.empty() || !platform::text::utf8_valid(downloaded->path)) {
      return std::unexpected(StoreError::out_of_range("attachment path"));
    }
    return AttachmentStatusColumns{"downloaded", downloaded->path};
  }
  // Remote and failed attachments carry no path, so local_path is stored as absent.
  return AttachmentStatusColumns{attachment_status_text(status), std::nullopt};
}

std::optional<std::string_view> transcript_source_column(const std::optional<TranscriptSource>& source) {
  // Both cases store nothing, so after reading back a demo source looks the same as no source.
  if (!source || *source == TranscriptSource::Demo) return std::nullopt;
  return transcript_source_text(*source);
}

}  // namespace ovla::core
