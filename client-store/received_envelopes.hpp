#pragma once
// Received envelopes by their key (a digest of the encrypted content, the same for every delivery
// of one envelope). Opening envelopes writes their protocol changes (the ratchet moved on, a
// pre-key used) and their contents here in one transaction (a batch of envelopes that arrived
// together shares it); only then are the envelopes acknowledged. The content stays until it has been dealt with (saved, or dropped on
// purpose) and is then marked handled, so that:
//   - a crash or a failing save after that transaction loses nothing: the content is dealt with
//     from here on the next start (a redelivery of the envelope finds it here too);
//   - a redelivered envelope that was already dealt with is recognised and only acknowledged,
//     never opened a second time (which would fail, the ratchet having moved on).
// Handled rows are kept (without their content) for a while and then forgotten.

#include <chrono>
#include <optional>
#include <variant>
#include <vector>

#include "client-store/contents.hpp"
#include "client-store/protocol_store.hpp"
#include "client-store/thread_message_rows.hpp"

namespace quarnet {

namespace received {
struct Unknown {};
struct Pending {
  ReceivedContent content;
};
struct Handled {};
}  // namespace received
using ReceivedState = std::variant<received::Unknown, received::Pending, received::Handled>;

struct PendingEnvelope {
  Uuid envelope_key{};
  ReceivedContent content;
  std::chrono::system_clock::time_point received_at{};
};

// How far the contents kept by earlier runs have been read: the rows after `after`, up to `last`
// (the newest row when the reading began: what is kept after it is dealt with as it arrives, by the
// run that keeps it). `done`: nothing is left to read.
struct PendingCursor {
  std::int64_t after = 0;
  std::optional<std::int64_t> last;  // none: the reading hasn't begun
  bool done = false;
};

struct PendingPage {
  std::vector<PendingEnvelope> envelopes;
  PendingCursor next;
};

// One envelope of a batch written together: the protocol changes its opening made (on top of the
// batch's earlier envelopes) and, when it has a key, its content (none: it opened to nothing).
struct KeptEnvelope {
  StoreIdentity identity = StoreIdentity::Aci;
  const platform::signal::StoreChanges* changes = nullptr;
  std::optional<Uuid> envelope_key;
  const ReceivedContent* content = nullptr;
};

// How far a batch went in. The envelopes before `kept` are written; the one at `kept` (when there
// is one) was refused for itself: it uses a last-resort post-quantum key again (a replay). Those
// after it are not written either: they were opened on top of it.
struct KeepOutcome {
  std::size_t kept = 0;
  bool reused_base_key = false;
};

struct ReceivedEnvelopes {
  ClientStore store;

  // What is known of each envelope, read together.
  boost::asio::awaitable<StoreResult<std::vector<ReceivedState>>> states(const std::vector<Uuid>& envelope_keys);

  // In one transaction, envelope by envelope: its protocol changes, and, when it has a key, its row
  // (pending with the content, or handled at once when it kept no content). A replayed envelope is
  // rolled back alone and ends the batch there (the ones before it are committed); any failure of
  // the store, whatever SQLite's code, writes nothing of the batch and is returned as SQLite gave it.
  boost::asio::awaitable<StoreResult<KeepOutcome>> keep(const std::vector<KeptEnvelope>& envelopes,
                                                        std::chrono::system_clock::time_point now);

  // The content has been dealt with: its row is kept as handled, without the content.
  boost::asio::awaitable<StoreResult<void>> mark_handled(const Uuid& envelope_key);

  // In one transaction: the contents whose save is a row of their own, and the envelopes dealt with
  // marked handled.
  boost::asio::awaitable<StoreResult<void>> settle(std::vector<ThreadMessageRow> saves, std::vector<Uuid> handled);

  // The next page of up to `limit` contents not yet dealt with, in the order they arrived, and where
  // the page after it starts. A row that no longer reads is marked handled with an ERROR (it cannot
  // be dealt with by any later start either).
  boost::asio::awaitable<StoreResult<PendingPage>> pending(PendingCursor from, std::size_t limit);

  // Forgets the handled rows that arrived before `before`.
  boost::asio::awaitable<StoreResult<void>> forget_handled(std::chrono::system_clock::time_point before);
};

}  // namespace quarnet
