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
//
// A content that waits for a check that can't be made for now has its tries counted here, across
// connections and restarts, and is given up (marked handled) once they are spent. One that waits
// for the message it names (an edit or a deletion of a message not stored) is marked so, as only
// those count toward what one sender may keep waiting. One whose handling fails because the store
// does (full, I/O, ...) counts nothing: it stays as it is, however long that lasts.

#include <chrono>
#include <cstdint>
#include <map>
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

// The contents kept by earlier runs as their reading begins: the cursor (up to the newest row now),
// and how far each conversation's rows reach, for what arrives for it meanwhile to wait behind them.
struct PendingStart {
  PendingCursor cursor;
  std::map<std::vector<std::uint8_t>, std::int64_t> thread_last;  // by thread key: its last row
  std::int64_t unknown_last = 0;  // the last row kept without its thread (before threads were kept)
};

// When a content that waits for a check that can't be made for now is given up: once it has waited
// `tries` times and `waiting` of the account's online time has passed since it began to.
struct GiveUpRule {
  std::int64_t tries = 0;
  std::chrono::milliseconds waiting{};
};

// What dealing with a run of contents came to, written together.
struct Settlement {
  std::vector<ThreadMessageRow> saves;   // the contents whose save is a row of their own
  std::vector<Uuid> handled;             // dealt with
  std::vector<Uuid> waited;              // waited for a check: a try each
  std::vector<Uuid> waited_for_message;  // waited for the message they name: a try each, marked so
  std::chrono::milliseconds online{};    // the account's time online so far

  bool empty() const { return saves.empty() && handled.empty() && waited.empty() && waited_for_message.empty(); }
};

// One envelope of a batch written together: the protocol changes its opening made (on top of the
// batch's earlier envelopes) and, when it has a key, its content (none: it opened to nothing).
struct KeptEnvelope {
  StoreIdentity identity = StoreIdentity::Aci;
  const platform::signal::StoreChanges* changes = nullptr;
  std::optional<Uuid> envelope_key;
  const ReceivedContent* content = nullptr;
  std::vector<std::uint8_t> thread_key{};  // the content's thread (thread_key_bytes; empty: none)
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

  // In one transaction: the contents whose save is a row of their own, the envelopes dealt with
  // marked handled, a try for each content that waited (marked as waiting for a check or for the
  // message it names, by its latest wait), and the online time, the records of gone messages past
  // their time forgotten (gone_messages_expire). Returns the contents given up by
  // `rule` (marked handled), of those that waited.
  boost::asio::awaitable<StoreResult<std::vector<Uuid>>> settle(Settlement settlement, GiveUpRule rule);

  // Gives up (marks handled) the oldest of the contents `sender` (a service id's text) has waiting
  // for the message they name, past the newest `keep` of them: the keys given up. What waits for a
  // check is never given up so: it may still prove valid, and only its tries give it up.
  boost::asio::awaitable<StoreResult<std::vector<Uuid>>> give_up_waiting_past(std::string sender, std::size_t keep);

  // The account's time online as last kept (none kept: zero).
  boost::asio::awaitable<StoreResult<std::chrono::milliseconds>> online_time();

  // Begins reading what earlier runs kept.
  boost::asio::awaitable<StoreResult<PendingStart>> pending_start();

  // The next page of up to `limit` contents not yet dealt with, in the order they arrived, and where
  // the page after it starts (a cursor that hasn't begun ends at the newest row now). A row that no
  // longer reads is marked handled with an ERROR (it cannot be dealt with by any later start either).
  boost::asio::awaitable<StoreResult<PendingPage>> pending(PendingCursor from, std::size_t limit);

  // Forgets the handled rows that arrived before `before`.
  boost::asio::awaitable<StoreResult<void>> forget_handled(std::chrono::system_clock::time_point before);
};

}  // namespace quarnet
