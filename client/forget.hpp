#pragma once
// Forgetting messages that disappeared: what the client store keeps of them goes, so that no
// catch-up brings them back.

#include <cstdint>
#include <expected>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client-store/contents.hpp"
#include "client/error.hpp"

namespace quarnet {

// A message by its sender and sending time, as the kept contents name it.
struct ForgottenMessage {
  ServiceId sender;
  std::uint64_t sent_at = 0;
  bool operator==(const ForgottenMessage&) const = default;
};

// What forgetting leaves of the messages themselves.
enum class Forgetting : std::uint8_t {
  Whole,          // they disappeared or were deleted for the account alone: nothing of them stays
  KeepDeletions,  // they were deleted for everyone: what the deletion left of each stays (its sender
                  // and time, no body), from which every catch-up tells the history of the deletion
};

// Records each message as gone (client-store/gone_messages.hpp), then removes its kept content (in
// whichever thread keeps it, found by its envelope's time or its own; what a deletion for everyone
// left of it too, unless `forgetting` keeps that) and the contents naming one (reactions and their
// removals, edits, deletions, the account's own in transcripts, receipts of it alone), however dated, and takes the text, mentions
// and attachments of a quote naming one out of the contents that quote it, and its time out of a
// receipt of others too: all found through what each kept content names, without reading a thread. A message kept nowhere is passed over, so forgetting twice does
// what forgetting once did. Errors: Store.
boost::asio::awaitable<std::expected<void, ClientManagerError>> manager_forget_messages(
    ClientStore store, std::vector<ForgottenMessage> messages, Forgetting forgetting = Forgetting::Whole);

// A reading made on this device that the history couldn't take yet, kept as the read sync another
// of the account's devices would have sent (`own`'s, from `device`, sent at `at`, ms since the
// epoch, naming `read`: a message by its sender and time, each a newest one read of its
// conversation), in the account's own thread: the catch-up applies it as one, and
// manager_forget_read_syncs removes it once the history took it. Nothing is kept when `read` is
// empty or `at` is a time no stored content can have. Errors: Store.
boost::asio::awaitable<std::expected<void, ClientManagerError>> manager_keep_reading(ClientStore store, ServiceId own,
                                                                                     std::uint8_t device,
                                                                                     std::vector<ForgottenMessage> read,
                                                                                     std::uint64_t at);

// Removes the read syncs `own` (the account's devices) sent at these times (ms since the epoch)
// from the thread keeping them; a content there that is no read sync stays, and a time kept
// nowhere is passed over. Errors: Store.
boost::asio::awaitable<std::expected<void, ClientManagerError>> manager_forget_read_syncs(
    ClientStore store, ServiceId own, std::vector<std::uint64_t> sent_at);

}  // namespace quarnet
