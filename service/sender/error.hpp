/*
 * A tagged record: `kind` says which of the other members carry the cause, the static factories
 * set both together, and text() reads them back by kind.
 */
#pragma once
// The message sender's one error type: one kind per failure, each with a fixed text.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/signal/error.hpp"
#include "service/config/error.hpp"
#include "service/envelope/protocol_error.hpp"
#include "service/ids/ids.hpp"

namespace brenik {

struct MessageSenderError {
  enum class Kind : std::uint8_t {
    ServiceError,
    ProtocolError,
    InvalidPrivateKey,
    InvalidDeviceId,
    AttachmentUploadError,
    SendSyncMessageError,
    UntrustedIdentity,
    MaximumRetriesLimitExceeded,
    ProofRequired,
    NotFound,
    NoMessagesToSend,
  };
  // A default-built error already has a valid kind, so code that fills the members by hand must
  // set this too.
  Kind kind = Kind::NoMessagesToSend;
  std::optional<brenik::ServiceError> service;            // ServiceError
  std::optional<platform::signal::SignalError> protocol;  // ProtocolError
  std::optional<brenik::AttachmentUploadError> upload;    // AttachmentUploadError
  // None of the factories below fills it, so it stays empty unless set by hand. text() also prints
  // it for ProtocolError and AttachmentUploadError when their optional is empty.
  std::string detail;                                     // the cause of the other kinds
  ServiceId service_id;                                   // UntrustedIdentity, NotFound
  std::string token;                                      // ProofRequired
  std::vector<std::string> options;                       // ProofRequired

  static MessageSenderError of(brenik::ServiceError error);
  static MessageSenderError of(platform::signal::SignalError error);
  static MessageSenderError of(brenik::AttachmentUploadError error);
  static MessageSenderError simple(Kind kind);
  // The sender also uses this when no identity key is stored for the recipient after encrypting.
  static MessageSenderError untrusted_identity(ServiceId address);
  static MessageSenderError not_found(ServiceId service_id);
  static MessageSenderError proof_required(std::string token, std::vector<std::string> options);

  std::string text() const;
};

}  // namespace brenik
