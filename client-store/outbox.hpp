#pragma once
// The outbox: the account's own edits and deletions for everyone of its messages, and its reactions
// to any message, kept from the moment they are made until the service takes them, so that neither a failed send nor the end of
// a run (a quit, a kill, a full disk elsewhere) loses one. A change is kept in the same transaction
// that applies it to the thread (the edit's or the reaction's content, or the deleted message's row
// emptied), so the
// store never shows a change it would not send, nor sends one it doesn't show. Its row holds the
// content to send (the edit with its text; the deletion, which holds none) until the service takes
// it; then only what it was stays, so that a start tells the history it went out, until
// `outbox_taken_kept_for` has passed.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client-store/client_store.hpp"
#include "client-store/contents.hpp"
#include "client-store/ids.hpp"
#include "client-store/thread_message_rows.hpp"

namespace quarnet {

// How long a change the service took stays recorded (without its content), in wall-clock time.
inline constexpr std::chrono::days outbox_taken_kept_for{7};

enum class OutboxState : std::uint8_t {
  Waiting = 0,  // not taken yet: sent again on each connection
  Failed = 1,   // refused for good, or failing for too long: sent again only when the user asks
  Taken = 2,    // the service took it
};

struct OutboxEntry {
  std::int64_t seq = 0;  // the order in which the changes were made
  Thread thread;
  std::int64_t target_ts = 0;  // the changed message, the account's own unless reacted to
  std::int64_t ts = 0;         // the change's own time, that of its content
  bool deletion = false;
  // For a reaction (set, or taken back), the sender of the message reacted to; none for an edit or a
  // deletion. A reaction stands for the account's earlier reactions to that message, an edit or a
  // deletion for the earlier edits and deletion of it: neither replaces the other.
  std::optional<ServiceId> reaction_author;
  // An edit (or a reaction to the account's message) kept while its message's send was under way:
  // it goes out only once the message did, or it would reach the contact ahead of it.
  bool needs_message = false;
  std::optional<brenik::proto::ContentPayload> body;  // what goes out; none once taken, or when it doesn't read
  OutboxState state = OutboxState::Waiting;
  std::optional<std::string> failure;           // why it stopped, for a Failed one
  std::optional<std::int64_t> first_failed_at;  // wall-clock ms of its first failed try
  std::int64_t tries = 0;                       // its failed tries counted so far (failed_try)
  // The group members whose copies the service took: a change sent again goes only to the others.
  std::vector<Uuid> taken_by;
};

struct Outbox {
  ClientStore store;

  // Keeps a change made now, with `applied` (what it makes of the thread) written in the same
  // transaction; the rows of earlier changes of the same message that the service hasn't taken go,
  // as this one stands for them (for a reaction, the earlier reactions' contents leave the thread
  // too: none of them went out; a deletion keeps the members an earlier deletion of the message
  // reached: they have it). Its sequence number.
  boost::asio::awaitable<StoreResult<std::int64_t>> keep(const Thread& thread, std::int64_t target_ts, std::int64_t ts,
                                                         bool deletion, bool needs_message,
                                                         const brenik::proto::ContentPayload& body,
                                                         std::optional<ThreadMessageRow> applied,
                                                         std::optional<ServiceId> reaction_author = std::nullopt);

  // The changes still waiting, in the order they were made.
  boost::asio::awaitable<StoreResult<std::vector<OutboxEntry>>> waiting();
  // Every change recorded for `thread` (waiting, failed or taken), in the order they were made.
  boost::asio::awaitable<StoreResult<std::vector<OutboxEntry>>> of_thread(const Thread& thread);

  // The service took it: its content goes, and so do the taken rows older than
  // outbox_taken_kept_for at `now` (wall-clock ms). Whether a later change of the same message is
  // still recorded unsent.
  boost::asio::awaitable<StoreResult<bool>> taken(std::int64_t seq, std::int64_t now);
  // A try failed at `now` (wall-clock ms), counted; how many failed tries it has now.
  boost::asio::awaitable<StoreResult<std::int64_t>> failed_try(std::int64_t seq, std::int64_t now);
  // The service took the copies of these group members (added to those it took before).
  boost::asio::awaitable<StoreResult<void>> taken_by(std::int64_t seq, std::vector<Uuid> members);
  // Stopped for good, with why. False when a later change of the same message replaced it
  // meanwhile (its row is gone): that one stands for it. A reaction's content leaves its thread
  // with it, so that no catch-up shows a reaction nobody got.
  boost::asio::awaitable<StoreResult<bool>> failed(std::int64_t seq, std::string why);
};

}  // namespace quarnet
