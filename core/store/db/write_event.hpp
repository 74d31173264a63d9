#pragma once
// Writing what a backend reports into the history database so that it converges whatever the
// order and however often the reports come: a message is stored once, a late edit or delivery
// report never undoes a newer one, and reports about messages the database never saw are dropped.

#include "core/model/backend_event.hpp"
#include "core/store/request.hpp"
#include "platform/sqlite/connection.hpp"

namespace ovla::core {

// Applies one event; runs on the database's worker thread. Message, Edit and RemoteDelete are all
// or nothing; Receipt and Reaction run statement by statement. Reactions, edits and deletions
// apply only to a message of the event's own conversation.
StoreResult<void> store_write_event(platform::sqlite::Connection& connection, BackendEvent event);

}  // namespace ovla::core
