#pragma once
// The Backend interface: everything the app wants from the messaging world. Implemented by the
// Signal backend, the demo backend and the allowlist guard. Every operation runs on the loop
// thread's runtime and either succeeds or fails with one BackendFailure; several may be in flight
// at once. What happens unasked arrives as BackendEvent values on the event channel that the
// backend was given when it started (bounded, capacity backend_event_capacity).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/model/backend_event.hpp"
#include "core/model/backend_failure.hpp"
#include "core/model/ids.hpp"
#include "core/model/outgoing.hpp"
#include "core/model/records.hpp"

namespace ovla::core {

// Capacity of the backend's event channel (and of the allowlist guard's output channel).
inline constexpr std::size_t backend_event_capacity = 1024;

template <class T>
using BackendResult = std::expected<T, BackendFailure>;

template <class T>
using BackendTask = boost::asio::awaitable<BackendResult<T>>;

class Backend {
 public:
  virtual ~Backend() = default;

  virtual BackendCapabilities capabilities() const = 0;

  // Operations, in declaration order.
  virtual BackendTask<AccountIdentity> account() = 0;
  virtual BackendTask<std::vector<ContactRecord>> contacts() = 0;
  virtual BackendTask<std::vector<GroupRecord>> groups() = 0;
  // What the backend kept from earlier runs for these conversations.
  virtual BackendTask<std::vector<BackendEvent>> kept_events(std::vector<ConversationId> conversations) = 0;
  virtual BackendTask<void> send_message(ConversationId conversation, OutgoingMessage message) = 0;
  // remove = true withdraws the account's reaction to target.
  virtual BackendTask<void> send_reaction(ConversationId conversation, std::string emoji, bool remove,
                                          MessageRef target) = 0;
  // target_sent_at names a message of the account itself. An edit or a deletion for everyone is
  // done once the backend has kept it (with what it changes), not once it went out: the backend
  // sends it until the service takes it, also after a restart, and reports its course as
  // BackendEvent::ChangeState (taken, or failed for good).
  virtual BackendTask<void> edit_message(ConversationId conversation, std::uint64_t target_sent_at,
                                         std::string new_body, std::vector<MentionRecord> new_mentions) = 0;
  virtual BackendTask<void> delete_message(ConversationId conversation, std::uint64_t target_sent_at) = 0;
  virtual BackendTask<void> send_read_receipts(std::vector<MessageRef> messages) = 0;
  virtual BackendTask<void> send_typing(ConversationId conversation, TypingAction action) = 0;
  virtual BackendTask<std::vector<std::uint8_t>> fetch_attachment(AttachmentId id) = 0;
  // Sets a conversation's disappearing-messages timer (seconds, 0: off) and tells its members.
  virtual BackendTask<void> set_expire_timer(ConversationId conversation, std::uint32_t seconds) = 0;
  // Forgets what the backend keeps of messages that disappeared, and of what names them (edits, reactions,
  // deletions), so that nothing brings them back.
  virtual BackendTask<void> forget_messages(std::vector<MessageRef> messages) = 0;
  // Forgets the read syncs of the account's own devices sent at these times (ms since the epoch),
  // once the history has taken them: a catch-up applies them no more.
  virtual BackendTask<void> forget_read_syncs(std::vector<std::uint64_t> sent_at) = 0;
  // Keeps a reading made here that the history couldn't take yet as a read sync sent at `at` (ms
  // since the epoch) naming `read` (the messages of each conversation it reaches, newest), so that the next
  // start's catch-up applies it if the run ends first; forget_read_syncs removes it once taken.
  virtual BackendTask<void> keep_reading(std::vector<MessageRef> read, std::uint64_t at) = 0;
  // Ends once none of the edits and deletions it keeps is being sent (at once when none is): the
  // end of a run waits on it, for a while, so that one the service takes meanwhile is known taken.
  virtual BackendTask<void> changes_settled() = 0;
};

}  // namespace ovla::core
