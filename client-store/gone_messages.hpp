#pragma once
// Messages that disappeared or were deleted, kept as their sender and sending time alone (no
// text): a resent copy of one (encrypted afresh, so new to the received envelopes' keys), an edit,
// a reaction or a deletion naming one is settled at once and keeps nothing, and a reply quoting one
// is kept without the quote's text. A record stays for `gone_kept_for` of the account's time online.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client-store/client_store.hpp"
#include "client-store/ids.hpp"
#include "platform/sqlite/connection.hpp"

namespace quarnet {

// How long a record stays, in the account's time online: what names a message can come days after
// it (a sender resends a message when this device asks, edits and deletes it, reacts to it and
// quotes it later), and what the service queued while the account was offline arrives once it is
// online again, so days offline don't count. A month of it covers what a sender does days later,
// and a record costs a row of a few dozen bytes.
inline constexpr std::chrono::days gone_kept_for{30};

struct GoneMessage {
  MessageKey message;
  std::optional<Thread> thread;  // the thread that kept it, when known
  bool deleted_here = false;     // deleted for the account alone, on another of its devices
};

struct GoneMessages {
  ClientStore store;

  // Records the messages as gone as of the account's time online kept now. A message recorded
  // before keeps its thread and its mark of a deletion here, and its time moves on.
  boost::asio::awaitable<StoreResult<void>> record(std::vector<GoneMessage> messages);

  // Which of `messages` are recorded.
  boost::asio::awaitable<StoreResult<std::set<MessageKey>>> among(std::vector<MessageKey> messages);

  // The messages of `thread` deleted for the account alone, oldest first.
  boost::asio::awaitable<StoreResult<std::vector<MessageKey>>> deleted_here(const Thread& thread);
};

// Forgets the records older than `gone_kept_for` at the account's time online `online` (ms); run
// inside the caller's transaction.
std::expected<void, platform::sqlite::Error> gone_messages_expire(platform::sqlite::Connection& connection,
                                                                  std::int64_t online);

}  // namespace quarnet
