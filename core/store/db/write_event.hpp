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
// apply only to a message of the event's own conversation. A deletion for everyone says when it took
// an unread message away.
StoreResult<EventWritten> store_write_event(platform::sqlite::Connection& connection, BackendEvent event);

// Applies a burst of events in order in one transaction, each as store_write_event would alone:
// an event refused for its own values is rolled back to its own savepoint and the next one goes
// on. One result per event; the outer error when the database itself fails (the transaction can't
// begin or commit, or an event's write fails as full, I/O, ...): nothing of the burst is written
// then, so that it can all be written again, in order, once the database takes writes.
StoreResult<std::vector<StoreResult<EventWritten>>> store_write_events(platform::sqlite::Connection& connection,
                                                                       std::vector<BackendEvent> events);

}  // namespace ovla::core
