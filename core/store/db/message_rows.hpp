#pragma once
// The reading side of the messages table: one row becomes a MessageRecord, and a whole page gets
// its reactions, attachments and mentions in one batched query each. Also the column values an
// AttachmentStatus is stored as.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/request.hpp"
#include "platform/sqlite/connection.hpp"
#include "platform/sqlite/statement.hpp"

namespace ovla::core {

// The columns every message query selects, in this order (the search puts conversation_id first).
inline constexpr std::string_view message_columns =
    "id, sender, sent_at, body, quote_sender, quote_sent_at, quote_preview, edited_at, deleted, direction, status, "
    "expire_timer, expire_started_at, timer_change, change_sending";

struct MessageRow {
  std::int64_t id = 0;  // the row id; attaches the details, never part of the record
  MessageRecord message;
};

// Decodes the message columns of the current row, starting at column `first`, for the given
// conversation; the first stored value that cannot be read fails with Corrupt.
StoreResult<MessageRow> message_from_row(const platform::sqlite::Statement& row, int first,
                                         const ConversationId& conversation);

// Fills the attachments, mentions and reactions of every message of a page in place (`ids` and
// `messages` in page order, one id per message). Queries only the page's own message ids.
StoreResult<void> page_details_load(platform::sqlite::Connection& connection, const std::vector<std::int64_t>& ids,
                                    std::vector<MessageRecord>& messages);
// The same for messages held elsewhere (search hits): `message_at(i)` is the message of `ids[i]`.
StoreResult<void> page_details_load(platform::sqlite::Connection& connection, const std::vector<std::int64_t>& ids,
                                    const std::function<MessageRecord&(std::size_t)>& message_at);

struct AttachmentStatusColumns {
  std::string_view status;
  std::optional<std::string> local_path;
};

// "remote", "downloaded" with the path, or "failed"; an empty or non-UTF-8 path is OutOfRange
// "attachment path".
StoreResult<AttachmentStatusColumns> attachment_status_columns(const AttachmentStatus& status);

// The stored text of a transcript source. "demo" is not admitted by the column's check, so a
// demo transcript keeps its text without a source rather than failing the whole write.
std::optional<std::string_view> transcript_source_column(const std::optional<TranscriptSource>& source);

}  // namespace ovla::core
