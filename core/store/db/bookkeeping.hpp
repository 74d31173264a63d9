#pragma once
// The rows of people and conversations: created on demand, refreshed from contact and group
// records. Run on the database's worker thread inside the caller's request.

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

}  // namespace ovla::core
