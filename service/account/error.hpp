#pragma once
// The error of provisioning and linking: one kind per way a link can fail, each with its fixed
// text. A service error and an error of the Signal Protocol library travel inside.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/signal/error.hpp"
#include "service/config/error.hpp"

namespace brenik {

enum class ProvisioningErrorKind : std::uint8_t {
  MissingUrl,
  BadVersionNumber,
  MissingPublicKey,
  MissingPrivateKey,
  InvalidPublicKey,
  InvalidPrivateKey,
  MissingUuid,
  MissingMessage,
  MissingProfileKey,
  MissingPhoneNumber,
  InvalidPhoneNumber,
  MissingProvisioningCode,
  MismatchedMac,
  AesPaddingError,
  InvalidStep,
  DecodeError,
  WsError,
  WsClosing,
  ServiceError,
  ProtocolError,
  InvalidDeviceId,
  EncryptOnlyProvisioningCipher,
  InvalidProfileKey,
  InvalidAccountEntropyPool,
  InvalidEphemeralBackupKey,
};

class ProvisioningError {
 public:
  ProvisioningError(ProvisioningErrorKind kind) : kind_(kind) {}  // NOLINT: kinds without payload
  // A kind whose text shows an inner text (a parser's message, a reason, a key error).
  static ProvisioningError with_detail(ProvisioningErrorKind kind, std::string detail);
  static ProvisioningError service(brenik::ServiceError error);
  static ProvisioningError protocol(platform::signal::SignalError error);
  static ProvisioningError ephemeral_backup_key_length(std::size_t length);

  ProvisioningErrorKind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  const std::optional<brenik::ServiceError>& service_error() const { return service_; }
  const std::optional<platform::signal::SignalError>& protocol_error() const { return protocol_; }

  std::string text() const;

 private:
  ProvisioningErrorKind kind_;
  std::string detail_;
  std::optional<brenik::ServiceError> service_;
  std::optional<platform::signal::SignalError> protocol_;
};

}  // namespace brenik
