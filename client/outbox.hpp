#pragma once
// Keeping the account's own edits and deletions for everyone, and its reactions, in the outbox
// (client-store/outbox.hpp) as they are made, before anything goes out: the change is applied to
// its thread in the same transaction (the edit or the reaction kept as the account's own content,
// the deleted message's row emptied), so that every catch-up shows it, and a deletion then forgets what named
// the message (its edits and reactions, the quotes' text), as a received deletion does.

#include <cstdint>
#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "client-store/client_store.hpp"
#include "client-store/ids.hpp"
#include "client/error.hpp"
#include "service/sender/sender.hpp"

namespace quarnet {

// The change `body` (an EditMessage, or a DataMessage deleting `target_ts`) of the account's
// message sent at `target_ts` in `thread`, or a reaction (a DataMessage) to a message sent then,
// made at `ts`: kept with what it changes, its content stamped with `ts` as its send will be. An
// edit or a reaction made while the message's send is under way (`message_sending`) is kept as one
// that goes out only once the message did. Its sequence number.
// Errors: Store.
boost::asio::awaitable<std::expected<std::int64_t, ClientManagerError>> manager_outbox_keep(
    ClientStore store, ServiceId own, std::uint8_t device, Thread thread, std::int64_t target_ts, std::int64_t ts,
    brenik::OutgoingContent body, bool message_sending);

// Whether the account's message sent at `target_ts` in `thread` went out: a send saves what the
// service took in the thread, so a message whose send failed, or was cut off by the end of a run,
// isn't there. Errors: Store.
boost::asio::awaitable<std::expected<bool, ClientManagerError>> manager_outbox_message_went_out(ClientStore store,
                                                                                                ServiceId own,
                                                                                                Thread thread,
                                                                                                std::int64_t target_ts);

// Whether a content is a deletion for everyone.
bool outgoing_is_deletion(const brenik::OutgoingContent& body);

// The sender of the message a content reacts to; none for any other content, or an author that
// doesn't read.
std::optional<ServiceId> outgoing_reaction_author(const brenik::OutgoingContent& body);

}  // namespace quarnet
