#pragma once
// Disappearing messages in the database: the next expiry, removing due messages with everything
// tied to them, and the marks that keep them from being written again (a reading starts the timers
// of what it reads: unread.hpp). Run on the database's worker thread inside the caller's request.
//
// A message's expiry time is its start plus its timer, kept in messages.expires_at and indexed
// (messages_expiring) only where set, so that finding what is due reads the due rows and nothing
// else. The marks (expired_messages) name each removed message by its sender and time until the
// backend has forgotten it too.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/store/request.hpp"
#include "platform/sqlite/connection.hpp"

namespace ovla::core {

// Whether the message (sender text, sent time) expired and is marked.
StoreResult<bool> expired_mark_exists(platform::sqlite::Connection& connection, const std::string& sender,
                                      std::int64_t sent_at);

// Sets the conversation's timer (seconds, 0: off) when it differs.
StoreResult<void> conversation_timer_set(platform::sqlite::Connection& connection, const std::string& conversation,
                                         std::uint32_t seconds);

// The request handlers.
StoreResult<std::optional<std::uint64_t>> db_next_expiry(platform::sqlite::Connection& connection);
// Oldest due first (by expiry time, then by row); one transaction.
StoreResult<std::vector<ExpiredMessage>> db_expire_due(platform::sqlite::Connection& connection, std::uint64_t now,
                                                       std::uint32_t limit);
// What db_expire_due would remove, read only, each unread as it counts now.
StoreResult<std::vector<ExpiredMessage>> db_messages_due(platform::sqlite::Connection& connection, std::uint64_t now,
                                                         std::uint32_t limit);
// Those of the messages that are unread now (unread_of), with their conversations, in the order
// given; read only.
StoreResult<std::vector<ExpiredMessage>> db_unread_among(platform::sqlite::Connection& connection,
                                                         const std::vector<MessageRef>& messages);
// By sent time, then sender text.
StoreResult<std::vector<ExpiredMessage>> db_expired_unforgotten(platform::sqlite::Connection& connection);
StoreResult<void> db_drop_expired_marks(platform::sqlite::Connection& connection,
                                        const std::vector<MessageRef>& messages);

}  // namespace ovla::core
