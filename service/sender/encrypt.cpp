/*
 * Pads one plaintext, encrypts it with the session stored for one device address and, given a
 * sender certificate, seals the ciphertext once more before filling that device's
 * OutgoingPushMessage. The session record is loaded here only to check it and to take its version
 * and registration id; the library's encrypt call is handed the stores themselves. Every step
 * returns early on failure, so nothing is encrypted until the session has passed its checks.
 */
#include "service/sender/encrypt.hpp"

#include <sodium.h>

#include "platform/log/log.hpp"
#include "platform/signal/session.hpp"
#include "platform/signal/session_state.hpp"
#include "service/config/configuration.hpp"
#include "service/envelope/padding.hpp"
#include "service/sender/error.hpp"

namespace brenik {

namespace sig = platform::signal;
using platform::runtime::Task;

namespace {

constexpr std::string_view kCipherTarget = "brenik::cipher";

std::string base64(std::span<const std::uint8_t> bytes) { return base64_encode(bytes.data(), bytes.size()); }

}  // namespace

Task<std::expected<OutgoingPushMessage, ServiceError>> encrypt(
    sig::SessionStore& sessions, sig::IdentityKeyStore& identities, const sig::ProtocolAddress& address,
    const sig::SenderCertificate* sender_certificate, std::span<const std::uint8_t> content,
    const platform::log::Span& parent, const EncryptClock& clock) {
  // An empty clock function tests false and gives way to the system clock. The session check and
  // the encryption each take their own reading.
  auto now = [&] { return clock ? clock() : std::chrono::system_clock::now(); };
  platform::log::Span span = parent.child("encrypt", {{"self", "ServiceCipher { .. }"},
                                                      {"address", address.to_string()},
                                                      {"with_unidentified_access", sender_certificate != nullptr},
                                                      {"content_length", content.size()}});
  (void)span;

  auto loaded = co_await sessions.load_session(address);
  if (!loaded) co_return std::unexpected(signal_protocol_error(loaded.error()));
  if (!*loaded)
    co_return std::unexpected(signal_protocol_error(sig::SignalError::session_not_found(address.to_string())));
  const sig::SessionRecord& record = **loaded;

  // A check that fails and a check that answers no both end as session-not-found, the kind for
  // which MessageSender deletes the session and tries once more.
  auto usable = sig::has_usable_sender_chain(record, now());
  if (!usable || !*usable)
    co_return std::unexpected(signal_protocol_error(sig::SignalError::session_not_found(address.to_string())));

  auto version = sig::session_version(record);
  if (!version) co_return std::unexpected(signal_protocol_error(version.error()));
  auto registration_id = sig::remote_registration_id(record);
  if (!registration_id) co_return std::unexpected(signal_protocol_error(registration_id.error()));

  auto padded = pad_message_body(*version, content);
  if (!padded) co_return std::unexpected(padded.error());
  // Declared after `padded`, so its destructor runs while the buffer still exists, and it runs on
  // every way out from here on, error returns included.
  struct Wipe {
    std::vector<std::uint8_t>& bytes;
    ~Wipe() { sodium_memzero(bytes.data(), bytes.size()); }
  } wipe{*padded};

  auto message = co_await sig::message_encrypt(*padded, address, sessions, identities, now());
  if (!message) co_return std::unexpected(signal_protocol_error(message.error()));

  OutgoingPushMessage out;
  out.destination_device_id = address.device_id().value();
  out.destination_registration_id = *registration_id;
  if (sender_certificate) {
    auto usmc = sig::UnidentifiedSenderMessageContent::create(message->type, *sender_certificate, message->serialized,
                                                              sig::content_hint::kDefault, {});
    auto sealed = co_await sig::sealed_sender_encrypt(address, usmc, identities);
    if (!sealed) co_return std::unexpected(signal_protocol_error(sealed.error()));
    out.type = kEnvelopeUnidentifiedSender;
    out.content = base64(*sealed);
  } else {
    // Without a certificate a PreKey message gives type 3 and any other gives type 1; with one,
    // either kind travels inside type 6.
    out.type = message->type == sig::CiphertextMessageType::PreKey ? kEnvelopePrekeyMessage : kEnvelopeDoubleRatchet;
    out.content = base64(message->serialized);
  }
  co_return out;
}

}  // namespace brenik
