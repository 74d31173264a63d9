#pragma once
// The rows of people and conversations and their counters: created on demand, refreshed from
// contact and group records, and the unread counts recounted after a read on another device.
// Run on the database's worker thread inside the caller's request.

#include <optional>
#include <string>
#include <vector>

#include "core/store/request.hpp"
#include "core/store/rows.hpp"
#include "platform/sqlite/connection.hpp"

namespace ovla::core {

// Inserts the person's row when missing; an existing row is left as it is.
StoreResult<void> ensure_recipient_row(platform::sqlite::Connection& connection, const ServiceId& person);

// Inserts the conversation's row (and a direct conversation's peer) when missing; returns the id
// text that other rows refer to.
StoreResult<std::string> ensure_conversation_row(platform::sqlite::Connection& connection,
                                                 const ConversationId& conversation);

// Replaces the names and phone of each person (an absent value clears a stored one) and makes
// sure each has a direct conversation. One transaction.
StoreResult<void> upsert_contacts(platform::sqlite::Connection& connection, const std::vector<ContactRecord>& contacts);

// Stores each group's title and replaces its member rows. One transaction.
StoreResult<void> upsert_groups(platform::sqlite::Connection& connection, const std::vector<GroupRecord>& groups);

// Lowers the unread counts of the conversations whose messages were read on another device to
// the incoming messages after the newest one read; never raises a count. Starts at `at` (ms) the
// waiting timers of the messages up to the newest one read. With the reading's place in the
// backend's order (`arrival`: a catch-up applying a kept read sync again), a message placed after
// it is not read, in the count and the timers alike; one without a place is read by its position.
// Returns the changes, sorted by conversation. One transaction.
StoreResult<std::vector<UnreadDecrease>> unread_recount_after_read(platform::sqlite::Connection& connection,
                                                                   const std::vector<MessageRef>& messages,
                                                                   std::uint64_t at,
                                                                   std::optional<std::uint64_t> arrival);

// The conversation of each message, found as unread_recount_after_read finds those it is given;
// none for one the store doesn't hold.
StoreResult<std::vector<std::optional<ConversationId>>> read_places(platform::sqlite::Connection& connection,
                                                                    const std::vector<MessageRef>& messages);

// Keeps the unread count true when a message leaves (it disappears, or is deleted for the account
// alone or by its author): the count counts the newest received messages that are neither deleted
// nor notices, so the message counts as unread when no more of those than the count are at or
// after it. If it does, the count drops by one. Call before the message's row changes; true when it
// counted.
StoreResult<bool> unread_forget(platform::sqlite::Connection& connection, std::int64_t message_id);
// Whether the message counts as unread now, as unread_forget judges it, writing nothing: the
// conversation whose count it is one of, or none.
StoreResult<std::optional<std::string>> unread_place(platform::sqlite::Connection& connection, std::int64_t message_id);

}  // namespace ovla::core
