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
// How a search finds its messages. The search index leaves the candidates: the messages that hold
// the trigrams of the words. Few are read one by one, by their ids; among many, the hits are found
// sooner by reading the newest messages, in the result order, until enough hold the words.
struct SearchWays {
  // The most trigrams the index is asked for; 0: the search does without it.
  std::uint32_t index_trigrams = std::numeric_limits<std::uint32_t>::max();
  // How many candidates are few enough to be read one by one. Absent: from the number of
  // messages, up to where reading them costs about what finding the limit's candidates among the
  // newest messages would.
  std::optional<std::uint64_t> candidates_read;
  // How many of the newest messages (of the newest candidates, with the index) are read before
  // the search turns to reading every candidate (without the index, every message) after all; 0:
  // never read newest first. Absent: four times the limit's candidates, 4096 messages without the
  // index.
  std::optional<std::uint64_t> newest_first_rows;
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
