/*
 * Builds the sender's errors and renders them as text. Each factory sets the kind together with
 * the members that text() reads for that kind, so the two stay in step. The `of` overloads are
 * picked by the type of the cause, and that choice decides the kind.
 */
#include "service/sender/error.hpp"

#include <fmt/format.h>

#include "platform/base/head.hpp"
#include "service/sender/outgoing.hpp"

namespace brenik {

MessageSenderError MessageSenderError::of(brenik::ServiceError error) {
  MessageSenderError e;
  e.kind = Kind::ServiceError;
  e.service = std::move(error);
  return e;
}

// For a library error passed on directly. One already wrapped in a ServiceError takes the other
// overload and keeps kind ServiceError, and only that form makes the sender delete a session and
// retry.
MessageSenderError MessageSenderError::of(platform::signal::SignalError error) {
  MessageSenderError e;
  e.kind = Kind::ProtocolError;
  e.protocol = std::move(error);
  return e;
}

MessageSenderError MessageSenderError::of(brenik::AttachmentUploadError error) {
  MessageSenderError e;
  e.kind = Kind::AttachmentUploadError;
  e.upload = std::move(error);
  return e;
}

// Leaves the other members at their defaults, so it suits kinds whose text needs no cause:
// InvalidDeviceId made this way reads "invalid device ID: " with nothing after it.
MessageSenderError MessageSenderError::simple(Kind kind) {
  MessageSenderError e;
  e.kind = kind;
  return e;
}

MessageSenderError MessageSenderError::untrusted_identity(ServiceId address) {
  MessageSenderError e;
  e.kind = Kind::UntrustedIdentity;
  e.service_id = address;
  return e;
}

MessageSenderError MessageSenderError::not_found(ServiceId service_id) {
  MessageSenderError e;
  e.kind = Kind::NotFound;
  e.service_id = service_id;
  return e;
}

MessageSenderError MessageSenderError::proof_required(std::string token, std::vector<std::string> options) {
  MessageSenderError e;
  e.kind = Kind::ProofRequired;
  e.token = std::move(token);
  e.options = std::move(options);
  return e;
}

std::string MessageSenderError::text() const {
  switch (kind) {
    // An absent `service` adds nothing to the text, while the protocol and upload cases fall back
    // to `detail`.
    case Kind::ServiceError: return "service error: " + (service ? service->text() : std::string());
    case Kind::ProtocolError: return "protocol error: " + (protocol ? protocol->text() : detail);
    case Kind::InvalidPrivateKey: return "invalid private key: " + detail;
    case Kind::InvalidDeviceId: return "invalid device ID: " + detail;
    case Kind::AttachmentUploadError: return "Failed to upload attachment " + (upload ? upload->text() : detail);
    case Kind::SendSyncMessageError: return "primary device can't send sync message " + detail;
    case Kind::UntrustedIdentity: return "Untrusted identity key with " + service_id_debug(service_id);
    case Kind::MaximumRetriesLimitExceeded: return "Exceeded maximum number of retries";
    case Kind::ProofRequired: {
      // The service's options and token: their heads.
      const auto quoted = [](const std::string& option) { return platform::base::debug_quoted_head(option); };
      return fmt::format("Proof of type {} required using token {}", platform::base::list_head(options, quoted),
                         platform::base::text_head(token));
    }
    case Kind::NotFound: return "Recipient not found: " + service_id_debug(service_id);
    case Kind::NoMessagesToSend:
      return "no messages were encrypted: this should not really happen and most likely implies a logic error";
  }
  // Reached only if `kind` holds a value outside the enumerators, since each of those returns
  // above.
  return {};
}

}  // namespace brenik
