#pragma once
// Encrypting one outgoing plaintext for one device: the session's padding, then the session's
// Double Ratchet (a pre-key message until the peer answers) or, with a sender certificate, the
// same sealed for unidentified delivery. The result is that device's element of the send body.

#include <chrono>
#include <expected>
#include <span>

#include "platform/log/span.hpp"
#include "platform/runtime/task.hpp"
#include "platform/signal/sealed_sender.hpp"
#include "platform/signal/stores.hpp"
#include "service/config/error.hpp"
#include "service/sender/outgoing.hpp"

namespace brenik {

// The wall clock the encryption reads (tests fix it).
using EncryptClock = std::function<std::chrono::system_clock::time_point()>;

// Runs inside the INFO span `encrypt` (target brenik::cipher) opened under `parent`. No usable
// session (none stored, no current state or sending chain, or an unacknowledged pre-key message
// over 30 days old) is the library's session-not-found error for the address. Every failure of
// the library or a store is a SignalProtocolError that keeps the library's error readable.
platform::runtime::Task<std::expected<OutgoingPushMessage, ServiceError>> encrypt(
    platform::signal::SessionStore& sessions, platform::signal::IdentityKeyStore& identities,
    const platform::signal::ProtocolAddress& address, const platform::signal::SenderCertificate* sender_certificate,
    std::span<const std::uint8_t> content, const platform::log::Span& parent, const EncryptClock& clock = {});

}  // namespace brenik
