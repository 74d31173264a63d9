/*
 * Builds provisioning errors and renders them as text. Each factory sets a kind and at most one
 * payload: a detail string, a whole service error or a whole protocol error. text() then picks the
 * message by kind and adds the payload where that kind has a place for it.
 */
#include "service/account/error.hpp"

#include <fmt/format.h>

namespace brenik {

// Accepts any kind, but text() shows the detail only for some of them: with InvalidDeviceId it
// appears after the colon, with MissingUuid it is dropped.
ProvisioningError ProvisioningError::with_detail(ProvisioningErrorKind kind, std::string detail) {
  ProvisioningError e(kind);
  e.detail_ = std::move(detail);
  return e;
}

// The nested error is kept whole rather than flattened, and text() asks it for its wording only
// when the message is needed.
ProvisioningError ProvisioningError::service(brenik::ServiceError error) {
  ProvisioningError e(ProvisioningErrorKind::ServiceError);
  e.service_ = std::move(error);
  return e;
}

ProvisioningError ProvisioningError::protocol(platform::signal::SignalError error) {
  ProvisioningError e(ProvisioningErrorKind::ProtocolError);
  e.protocol_ = std::move(error);
  return e;
}

// The length is stored as decimal text: 16 reads "expected 32 bytes, got 16".
ProvisioningError ProvisioningError::ephemeral_backup_key_length(std::size_t length) {
  return with_detail(ProvisioningErrorKind::InvalidEphemeralBackupKey, std::to_string(length));
}

std::string ProvisioningError::text() const {
  using K = ProvisioningErrorKind;
  // There is no default label, so compilers that check enum switches can point out a kind added
  // without a message.
  switch (kind_) {
    case K::MissingUrl: return "no provisioning URL received";
    case K::BadVersionNumber: return "bad version number (unsupported)";
    case K::MissingPublicKey: return "missing public key";
    case K::MissingPrivateKey: return "missing private key";
    case K::InvalidPublicKey: return "invalid public key";
    case K::InvalidPrivateKey: return "invalid privat key";
    case K::MissingUuid: return "missing UUID";
    case K::MissingMessage: return "no provisioning message received";
    case K::MissingProfileKey: return "missing profile key";
    case K::MissingPhoneNumber: return "missing phone number";
    case K::InvalidPhoneNumber: return fmt::format("invalid phone number: {}", detail_);
    case K::MissingProvisioningCode: return "missing provisioning code";
    case K::MismatchedMac: return "mismatched MAC";
    case K::AesPaddingError: return fmt::format("AES CBC padding error: {}", detail_);
    case K::InvalidStep: return "invalid provisioning step received";
    case K::DecodeError: return fmt::format("Protobuf decoding error: {}", detail_);
    case K::WsError: return fmt::format("Websocket error: {}", detail_);
    case K::WsClosing: return "Websocket closing";
    // An error made through with_detail has this kind but no nested error, so the detail string
    // stands in. The protocol case below works the same way.
    case K::ServiceError: return fmt::format("Service error: {}", service_ ? service_->text() : detail_);
    case K::ProtocolError: return fmt::format("Signal Protocol error: {}", protocol_ ? protocol_->text() : detail_);
    case K::InvalidDeviceId: return fmt::format("invalid device ID: {}", detail_);
    case K::EncryptOnlyProvisioningCipher: return "ProvisioningCipher in encrypt-only mode";
    case K::InvalidProfileKey: return "invalid profile key bytes";
    case K::InvalidAccountEntropyPool: return fmt::format("invalid account entropy pool: {}", detail_);
    case K::InvalidEphemeralBackupKey:
      return fmt::format("invalid ephemeral backup key length: expected 32 bytes, got {}", detail_);
  }
  // Reached only when the kind matches none of the cases above.
  return "provisioning error";
}

}  // namespace brenik
