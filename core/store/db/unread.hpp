#pragma once
// What is unread in ovla.db, decided here alone. Each received message carries a flag
// (messages.unread: 1 while unread, NULL once read or never counted), and a conversation's
// unread_count is the number of its flagged messages, written in the same statement group as every
// change of a flag:
// - a received message arrives unread, unless it is a notice or deleted for everyone
//   (unread_on_arrival, written with its row);
// - a reading made here reads every flagged message of its conversation (unread_read);
// - a read sync reads the flagged messages up to the newest it names in each conversation, but
//   for those the backend placed after it (unread_read_sync);
// - a message that leaves (deleted for everyone, by the phone for the account alone, by its
//   timer) lowers the count only if it is flagged (unread_leave).
// A reading starts the waiting timers of exactly the messages it marks read. Run on the database's
// worker thread inside the caller's request.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/records.hpp"
#include "core/store/request.hpp"
#include "core/store/rows.hpp"
#include "platform/sqlite/connection.hpp"

namespace ovla::core {

// Whether a message the store adds arrives unread: received, neither a notice nor deleted.
bool unread_on_arrival(const MessageRecord& message);

// Where a read sync reached in one conversation: its messages at or before this (sent time, sender
// text) are read, but for those the backend placed at or after `arrived_before` when it is given
// (a kept reading applied again reads nothing that came after it).
struct ReadUpTo {
  std::int64_t sent_at = 0;
  std::string sender;
  std::optional<std::int64_t> arrived_before;
};

// Marks read the conversation's flagged messages (all of them, or those `upto` reaches), starting
// their waiting timers at `at` (ms, checked by the caller: expiry_start_fits), and lowers its count
// by them; returns how many it read.
StoreResult<std::int64_t> unread_read(platform::sqlite::Connection& connection, const std::string& conversation,
                                      std::int64_t at, const std::optional<ReadUpTo>& upto);

// A read sync: the messages it names, each the newest read of its conversation, read what they
// reach (unread_read). With the sync's place in the backend's order (`arrival`: a catch-up applying
// a kept read sync again), a message placed after it is not read. One `named_alone` (a reading
// made here, kept) reads exactly the messages it names. Returns the conversations whose counts
// fell, with the fall, sorted by conversation. One transaction.
StoreResult<std::vector<UnreadDecrease>> unread_read_sync(platform::sqlite::Connection& connection,
                                                          const std::vector<MessageRef>& messages, std::uint64_t at,
                                                          std::optional<std::uint64_t> arrival,
                                                          bool named_alone = false);

// The conversation of each message, found as unread_read_sync finds those it is given; none for one
// the store doesn't hold.
StoreResult<std::vector<std::optional<ConversationId>>> read_places(platform::sqlite::Connection& connection,
                                                                    const std::vector<MessageRef>& messages);

// The conversation's flagged messages, in the pages' order: what a reading of it reads now.
StoreResult<std::vector<MessageRef>> unread_in(platform::sqlite::Connection& connection,
                                               const std::string& conversation);

// The conversation whose count counts the message (it is flagged unread), or none; writes nothing.
StoreResult<std::optional<std::string>> unread_of(platform::sqlite::Connection& connection, std::int64_t message_id);

// A message leaving the history (or its count, deleted for everyone): when flagged, the flag goes
// and its conversation's count drops by one. Call before its row changes; true when it counted.
StoreResult<bool> unread_leave(platform::sqlite::Connection& connection, std::int64_t message_id);

}  // namespace ovla::core
