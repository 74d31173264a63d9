#pragma once
// The one-to-one conversations' timers that messages set in passing: a plain message (or the
// transcript of one the account sent) that carries a newer timer version than the contact's, with
// another timer than the stored one, sets the conversation's timer as a timer update would, and the
// conversation shows the notice of it. The history keeps one message per sender and time, which
// the message itself takes, so the notice is made from this record, kept with the contact's row
// (ContentStore::save_contact): live and at every start's catch-up alike, once, whatever ends the
// run between.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client-store/client_store.hpp"
#include "client-store/ids.hpp"
#include "platform/sqlite/connection.hpp"

namespace quarnet {

struct TimerSetInPassing {
  MessageKey message;       // the message that set it: its sender and its own time
  std::uint32_t timer = 0;  // seconds; 0: turned off
  bool operator==(const TimerSetInPassing&) const = default;
};

struct TimersSetInPassing {
  ClientStore store;

  // The timer the message set in passing, if it set one.
  boost::asio::awaitable<StoreResult<std::optional<std::uint32_t>>> set_by(const MessageKey& message);
  // Those the messages of `thread` set, oldest first.
  boost::asio::awaitable<StoreResult<std::vector<TimerSetInPassing>>> of_thread(const Thread& thread);
};

// Records `set` for the thread of `thread_key` (thread_key_bytes), inside the caller's
// transaction; a message's record is written once.
std::expected<void, platform::sqlite::Error> timer_set_in_passing_write(platform::sqlite::Connection& connection,
                                                                        std::span<const std::uint8_t> thread_key,
                                                                        const TimerSetInPassing& set);

}  // namespace quarnet
