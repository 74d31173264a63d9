#pragma once
// Received envelopes by their key (a digest of the encrypted content, the same for every delivery
// of one envelope). Opening an envelope writes its protocol changes (the
// ratchet moved on, a pre-key used) and its content here in one transaction; only then is the
// envelope acknowledged. The content stays until it has been dealt with (saved, or dropped on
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

// Whether the protocol changes of an envelope went in.
enum class KeepOutcome : std::uint8_t {
  Kept,
  ReusedBaseKey,  // the message reuses a last-resort post-quantum key: a replay, nothing written
};

struct ReceivedEnvelopes {
  ClientStore store;

  boost::asio::awaitable<StoreResult<ReceivedState>> state(const Uuid& envelope_key);

  // In one transaction: the protocol changes of `identity`, and, when the envelope has a GUID, its
  // row (pending with the content, or handled at once when it opened to nothing).
  boost::asio::awaitable<StoreResult<KeepOutcome>> keep(StoreIdentity identity,
                                                        const platform::signal::StoreChanges& changes,
                                                        std::optional<Uuid> envelope_key,
                                                        const ReceivedContent* content,
                                                        std::chrono::system_clock::time_point now);

  // The content has been dealt with: its row is kept as handled, without the content.
  boost::asio::awaitable<StoreResult<void>> mark_handled(const Uuid& envelope_key);

  // The contents not yet dealt with, in the order they arrived. A row that no longer reads is
  // marked handled with an ERROR (it cannot be dealt with by any later start either).
  boost::asio::awaitable<StoreResult<std::vector<PendingEnvelope>>> pending();

  // Forgets the handled rows that arrived before `before`.
  boost::asio::awaitable<StoreResult<void>> forget_handled(std::chrono::system_clock::time_point before);
};

}  // namespace quarnet
