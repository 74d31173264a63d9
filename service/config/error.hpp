#pragma once
// The one error of every call to the Signal service (REST, websocket, CDN transfers and the
// cryptography around them), and the smaller error types whose texts come with it.

#include <any>
#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/quoted.hpp"
#include "platform/signal/service_id.hpp"

namespace brenik {

// A signed span of whole seconds and nanoseconds, as a "retry-after" value holds it.
using RetryDuration = std::chrono::nanoseconds;

// The ISO 8601 text of a span: "PT30S", "PT1.5S", "P0D", "-PT1.5S" (seconds are never broken up).
std::string duration_text(RetryDuration span);

// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string_view status_reason(std::uint16_t status);

// "500 Internal Server Error", "599 <unknown status code>".
std::string status_text(std::uint16_t status);

enum class ServiceErrorKind : std::uint8_t {
  Timeout,
  InvalidUrl,
  InvalidAddressType,
  InvalidPhoneNumber,
  SendError,
  IO,
  JsonDecodeError,
  ProtobufDecodeError,
  BinaryEncodingError,
  Base64DecodeError,
  RateLimitExceeded,
  Unauthorized,
  Locked,
  UnhandledResponseCode,
  WsError,
  WsClosing,
  Padding,
  PaddingVersion,
  InvalidFrame,
  MacError,
  SignalProtocolError,
  SealedSenderDecryptionError,
  InvalidDeviceId,
  ProofRequiredError,
  MismatchedDevicesException,
  StaleDevices,
  CredentialsCacheError,
  GroupsV2Error,
  GroupsV2DecryptionError,
  ZkGroupDeserializationFailure,
  ZkGroupVerificationFailure,
  UnsupportedContent,
  NotFoundError,
  DecryptDeviceInfoFieldError,
  UnknownCdnVersion,
  DeviceLimitReached,
  DeprecatedVersion,
  ServerRejected,
  UnregisteredRecipient,
  MessageTooLarge,
  MultiRecipientMismatchedDevices,
  MultiRecipientStaleDevices,
  InvalidDeviceVerificationCode,
  DeviceCapabilityDowngrade,
  NoSuchSession,
  InvalidVerificationSessionId,
  TokenNotAccepted,
  RegistrationSessionConflict,
  VerificationSessionRateLimited,
  InvalidTransportMode,
  VerificationDeliveryFailed,
  DeviceTransferAvailable,
  UsernameHashNotSet,
  AttachmentTooLarge,
  ChallengeNotAccepted,
  Http,
  Curve,
  Hpke,
  Fingerprint,
};

// The kind of a service identifier (which of the account's two identities).
using platform::signal::ServiceIdKind;

// A ServiceError is its kind plus the payload that kind carries. Records (a registration-lock
// failure, mismatched devices, ...) travel as their debug rendering in `detail`, which is what the
// texts show of them; inner errors of other components travel as their text in `detail`.
class ServiceError {
 public:
  ServiceErrorKind kind() const { return kind_; }
  // The one-line text of the error.
  std::string text() const;

  // Payload access. The text shows the head of a reply body (platform/base/head.hpp); detail()
  // holds it whole.
  const std::string& detail() const { return detail_; }  // reason, inner text or rendering
  std::uint16_t status() const { return status_; }       // UnhandledResponseCode
  const std::optional<RetryDuration>& retry_after() const { return retry_after_; }
  std::uint32_t number() const { return number_; }    // CDN number, padding version, current
  std::uint32_t number2() const { return number2_; }  // max of DeviceLimitReached
  // The HTTP status an `Http` error carries when a reply had an error status.
  std::optional<std::uint16_t> http_status() const { return http_status_; }
  // The failure lies with this device (its store, its cryptographic back end) rather than with
  // what it was given: the same work may succeed later. Set where the error is built from its
  // cause, so that it survives any later wrapping of the record.
  bool local_failure() const { return local_failure_; }
  void set_local_failure(bool local) { local_failure_ = local; }

  // Builders, one per kind that carries something; `simple` for the kinds without payload.
  static ServiceError simple(ServiceErrorKind kind);
  static ServiceError with_detail(ServiceErrorKind kind, std::string detail);
  static ServiceError timeout(std::string reason) { return with_detail(ServiceErrorKind::Timeout, std::move(reason)); }
  static ServiceError invalid_url(std::string inner) {
    return with_detail(ServiceErrorKind::InvalidUrl, std::move(inner));
  }
  static ServiceError invalid_address_type(ServiceIdKind kind);
  static ServiceError invalid_frame(std::string reason) {
    return with_detail(ServiceErrorKind::InvalidFrame, std::move(reason));
  }
  static ServiceError json_decode(std::string inner) {
    return with_detail(ServiceErrorKind::JsonDecodeError, std::move(inner));
  }
  static ServiceError io(std::string inner) { return with_detail(ServiceErrorKind::IO, std::move(inner)); }
  static ServiceError rate_limit(std::optional<RetryDuration> retry_after);
  static ServiceError unhandled(std::uint16_t status, std::string body);
  static ServiceError unknown_cdn(std::uint32_t cdn);
  static ServiceError padding_version(std::uint32_t version);
  static ServiceError device_limit(std::uint32_t current, std::uint32_t max);
  static ServiceError locked(std::string rendering) {
    return with_detail(ServiceErrorKind::Locked, std::move(rendering));
  }
  // A kind whose payload is a record: its debug rendering is the text's part, the record itself
  // stays readable through record<T>() (mismatched or stale devices, proof required, ...).
  static ServiceError with_record(ServiceErrorKind kind, std::string rendering, std::any record) {
    ServiceError e = with_detail(kind, std::move(rendering));
    e.record_ = std::make_shared<const std::any>(std::move(record));
    return e;
  }
  template <class T>
  const T* record() const {
    return record_ ? std::any_cast<T>(record_.get()) : nullptr;
  }
  // An error of the HTTP client (transport, TLS, time-out, a reply status from 400 to 599).
  static ServiceError http(std::string inner, std::optional<std::uint16_t> status = std::nullopt);

 private:
  ServiceErrorKind kind_ = ServiceErrorKind::Unauthorized;
  std::string detail_;
  std::uint16_t status_ = 0;
  std::optional<RetryDuration> retry_after_;
  std::uint32_t number_ = 0;
  std::uint32_t number2_ = 0;
  std::optional<std::uint16_t> http_status_;
  bool local_failure_ = false;
  std::shared_ptr<const std::any> record_;
};

// Errors of the attachment cipher.
enum class AttachmentCipherError : std::uint8_t { MacError, PaddingError };
std::string_view attachment_cipher_error_text(AttachmentCipherError error);

// Errors of reading the contacts of a contacts sync.
struct ParseContactError {
  enum class Kind : std::uint8_t { Protobuf, Uuid, MissingUuid, MissingProfileKey, MissingAvatarContentType };
  Kind kind = Kind::Protobuf;
  std::string inner;
  std::string text() const;
};

// Errors of an attachment upload.
struct AttachmentUploadError {
  enum class Kind : std::uint8_t { Service, IoError };
  Kind kind = Kind::IoError;
  std::optional<ServiceError> service;
  std::string text() const;
};

// Errors of the profile cipher. Utf8Error carries the decoder's description ("invalid utf-8
// sequence of 1 bytes from index 3", "incomplete utf-8 byte sequence from index 5").
struct ProfileCipherError {
  enum class Kind : std::uint8_t { EncryptionError, Utf8Error, InputTooLong };
  Kind kind = Kind::EncryptionError;
  std::string utf8_error;
  std::string text() const;
};

// Errors of a profile fetch: the service's or the cipher's, with the inner text unchanged.
struct ProfileManagerError {
  std::optional<ServiceError> service;
  std::optional<ProfileCipherError> cipher;
  std::string text() const { return service ? service->text() : cipher ? cipher->text() : std::string(); }
};

// Errors of the group credentials cache.
struct CredentialsCacheError {
  enum class Kind : std::uint8_t { ReadError, WriteError };
  Kind kind = Kind::ReadError;
  std::string message;
  std::string text() const;
  // The CredentialsCacheError kind of ServiceError carrying this error.
  ServiceError to_service_error() const {
    return ServiceError::with_detail(ServiceErrorKind::CredentialsCacheError, text());
  }
};

// Debug rendering helpers for records: a text in double quotes with escapes.
using platform::base::debug_quoted;

}  // namespace brenik
