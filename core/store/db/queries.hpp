#pragma once
// The database work of the store's query and bookkeeping requests, one family per file:
// conversation_requests.cpp, message_requests.cpp, fact_requests.cpp. Each runs on the database's
// worker thread with the connection to itself for the whole request.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/store/db/search_index.hpp"
#include "core/store/request.hpp"
#include "core/store/rows.hpp"
#include "platform/sqlite/connection.hpp"

namespace ovla::core {

// conversation_requests.cpp
// Pinned first by position, then newest activity first (none last), then by id text.
StoreResult<std::vector<ConversationRow>> db_load_conversations(platform::sqlite::Connection& connection);
StoreResult<void> db_set_conversation_state(platform::sqlite::Connection& connection,
                                            const ConversationId& conversation, const ConversationState& state);
// Also starts the conversation's waiting timers at `at` (ms).
StoreResult<void> db_mark_read(platform::sqlite::Connection& connection, const ConversationId& conversation,
                               std::uint64_t at);

// message_requests.cpp
// Oldest first; at most `limit` messages strictly before the cursor (by sent time, then sender).
StoreResult<std::vector<MessageRecord>> db_messages_before(platform::sqlite::Connection& connection,
                                                           const ConversationId& conversation, std::uint32_t limit,
                                                           const std::optional<MessageRef>& cursor);
// Oldest first; up to `limit` at or before the anchor time and up to `limit` after it.
StoreResult<std::vector<MessageRecord>> db_messages_around(platform::sqlite::Connection& connection,
                                                           const ConversationId& conversation, std::uint32_t limit,
                                                           std::uint64_t anchor);
// How a search finds its messages; by default, the way the search plans. The search index leaves
// the candidates: the messages that hold the grams of the words. The plain walk reads every
// message of the scope newest first until the limit's hits; the candidates are walked the same
// way (the others passed by unread), or all read by their ids and sorted.
struct SearchWays {
  enum class Way { Planned, Plain, Walk, Read };
  Way way = Way::Planned;
  // The most grams the index is asked for; 0: the search does without it.
  std::uint32_t index_grams = std::numeric_limits<std::uint32_t>::max();
  // With more noted messages than this, the search reads the span of their ids instead of the
  // ids themselves (search_index_noted_candidates).
  std::uint64_t noted_listed = search_noted_listed;
  // The most messages the plain walk reads first, before the index is asked; absent: as many as
  // the plan allows.
  std::optional<std::uint64_t> walk_tried;
};
// Newest first; every word of the query in the body or an attachment's transcript.
StoreResult<std::vector<SearchHit>> db_search_messages(platform::sqlite::Connection& connection,
                                                       const std::optional<ConversationId>& conversation,
                                                       const std::string& query, std::uint32_t limit,
                                                       const SearchWays& ways = {});
StoreResult<std::vector<ReceiptRecord>> db_load_receipts(platform::sqlite::Connection& connection,
                                                         const MessageRef& message);
StoreResult<void> db_update_attachment(platform::sqlite::Connection& connection, const MessageRef& message,
                                       std::uint64_t index, const AttachmentRecord& attachment);
// Outgoing messages still "sending" become "failed"; returns how many.
StoreResult<std::uint64_t> db_fail_unsent(platform::sqlite::Connection& connection);

// fact_requests.cpp
StoreResult<std::optional<std::string>> db_get_app_state(platform::sqlite::Connection& connection,
                                                         const std::string& key);
// All entries in one transaction.
StoreResult<void> db_set_app_states(platform::sqlite::Connection& connection,
                                    const std::vector<std::pair<std::string, std::string>>& entries);
StoreResult<void> db_set_app_state(platform::sqlite::Connection& connection, const std::string& key,
                                   const std::string& value);
StoreResult<void> db_delete_app_state(platform::sqlite::Connection& connection, const std::string& key);
StoreResult<std::map<ServiceId, std::string>> db_load_nicknames(platform::sqlite::Connection& connection);
StoreResult<void> db_set_nickname(platform::sqlite::Connection& connection, const ServiceId& person,
                                  const std::optional<std::string>& nickname);

}  // namespace ovla::core
