/*
 * Builds the service's error values and renders them as text. The ServiceError factories set the
 * kind and the fields that belong to it, and text() later picks the fields to print by that same
 * kind, so a factory and its case in text() have to change together. duration_text and status_text
 * supply the retry delay and the HTTP status inside those messages. The smaller error types at the
 * end follow the same pattern, and AttachmentUploadError hands over to the ServiceError it
 * carries.
 */
#include "service/config/error.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/base/head.hpp"

namespace brenik {

// Writes a nanosecond count in ISO 8601 duration form using only seconds: 90 s gives "PT90S", not
// minutes and seconds. 1,500,000,000 gives "PT1.5S", and the same span below zero gives "-PT1.5S".
std::string duration_text(RetryDuration span) {
  using namespace std::chrono;
  std::string out;
  // The magnitude as unsigned, so the most negative span has one too.
  std::int64_t count = span.count();
  bool negative = count < 0;
  // Unsigned arithmetic wraps modulo 2^64, so 0 minus the converted count is the magnitude: -5
  // gives 5, and the minimum gives 9223372036854775808. Negating the signed value would overflow
  // there.
  std::uint64_t magnitude = negative ? std::uint64_t(0) - std::uint64_t(count) : std::uint64_t(count);
  if (negative) out += '-';
  out += 'P';
  // Zero has its own form, "P0D", without the "T" part. The sign cannot appear here, because a
  // negative count has a nonzero magnitude.
  if (magnitude == 0) {
    out += "0D";
    return out;
  }
  std::uint64_t seconds = magnitude / 1'000'000'000u;
  std::uint64_t nanos = magnitude % 1'000'000'000u;
  out += fmt::format("T{}", seconds);
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its place value:
    // 50,000,000 ns becomes "050000000" and, once the trailing zeros are cut, ".05". Without it
    // the result would read ".5". Since nanos is not 0, at least one digit remains.
    std::string fraction = fmt::format("{:09}", nanos);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    out += '.';
    out += fraction;
  }
  out += 'S';
  return out;
}

// The views point to string literals, so they stay valid for the whole run. A code without an
// entry, such as 599, gets the placeholder, so callers can print the result without a check.
std::string_view status_reason(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// 404 gives "404 Not Found"; 599 gives "599 <unknown status code>".
std::string status_text(std::uint16_t status) { return fmt::format("{} {}", status, status_reason(status)); }

// The base of the other factories: whatever is not set here keeps its default, so the getters of
// unrelated fields carry no meaning for this kind.
ServiceError ServiceError::simple(ServiceErrorKind kind) {
  ServiceError e;
  e.kind_ = kind;
  return e;
}

// For kinds whose text() case prints detail_. Some cases return the detail alone, so there it must
// be a complete message; others put a prefix before it.
ServiceError ServiceError::with_detail(ServiceErrorKind kind, std::string detail) {
  ServiceError e;
  e.kind_ = kind;
  e.detail_ = std::move(detail);
  return e;
}

// The detail is the name of the given kind, "ACI" or "PNI"; anything other than Aci is reported as
// "PNI".
ServiceError ServiceError::invalid_address_type(ServiceIdKind kind) {
  return with_detail(ServiceErrorKind::InvalidAddressType, kind == ServiceIdKind::Aci ? "ACI" : "PNI");
}

// An empty retry_after is allowed and means that no delay is known; text() then prints
// "unspecified".
ServiceError ServiceError::rate_limit(std::optional<RetryDuration> retry_after) {
  ServiceError e = simple(ServiceErrorKind::RateLimitExceeded);
  e.retry_after_ = retry_after;
  return e;
}

// The body is stored whole in detail_; text() shortens it through text_head only when printing.
ServiceError ServiceError::unhandled(std::uint16_t status, std::string body) {
  ServiceError e = with_detail(ServiceErrorKind::UnhandledResponseCode, std::move(body));
  e.status_ = status;
  return e;
}

// The CDN id shares number_ with the padding version and the device count, so number_ can be read
// only together with the kind.
ServiceError ServiceError::unknown_cdn(std::uint32_t cdn) {
  ServiceError e = simple(ServiceErrorKind::UnknownCdnVersion);
  e.number_ = cdn;
  return e;
}

ServiceError ServiceError::padding_version(std::uint32_t version) {
  ServiceError e = simple(ServiceErrorKind::PaddingVersion);
  e.number_ = version;
  return e;
}

// The order matters to text(): number_ is the current count and number2_ the maximum, as in
// "Device limit reached: 5 out of 6 devices."
ServiceError ServiceError::device_limit(std::uint32_t current, std::uint32_t max) {
  ServiceError e = simple(ServiceErrorKind::DeviceLimitReached);
  e.number_ = current;
  e.number2_ = max;
  return e;
}

// The status goes into http_status_, apart from the status_ that unhandled() sets. It is optional,
// and text() does not print it, so a caller that needs it must read the field.
ServiceError ServiceError::http(std::string inner, std::optional<std::uint16_t> status) {
  ServiceError e = with_detail(ServiceErrorKind::Http, std::move(inner));
  e.http_status_ = status;
  return e;
}

// Picks the message by kind alone and reads only the fields that its factory filled. Cases without
// a detail in their text, such as IO or MacError, drop any detail that was stored.
std::string ServiceError::text() const {
  using K = ServiceErrorKind;
  const std::string& d = detail_;
  // There is no default case, so compilers that check enum switches can point out a new kind that
  // has no text yet.
  switch (kind_) {
    case K::Timeout: return "Service request timed out: " + d;
    case K::InvalidUrl: return "invalid URL: " + d;
    case K::InvalidAddressType: return "wrong address type: " + d;
    case K::InvalidPhoneNumber: return "invalid phone number";
    case K::SendError: return "Error sending request: " + d;
    case K::IO: return "i/o error";
    case K::JsonDecodeError: return "Error decoding JSON: " + d;
    case K::ProtobufDecodeError: return "Error decoding protobuf frame: " + d;
    case K::BinaryEncodingError: return "error encoding or decoding bincode: " + d;
    case K::Base64DecodeError: return "error decoding base64 string: " + d;
    case K::RateLimitExceeded:
      // A delay of 30 s reads "Rate limit exceeded: retry after PT30S". Both branches of the
      // conditional are std::string, so they share one type.
      return "Rate limit exceeded: retry after " +
             (retry_after_ ? duration_text(*retry_after_) : std::string("unspecified"));
    case K::Unauthorized: return "Authorization failed";
    case K::Locked: return "Registration lock is set: " + d;
    case K::UnhandledResponseCode:
      // Status 500 with body "x" reads "Unexpected response: HTTP 500 Internal Server Error: "
      // followed by the head of the body.
      return fmt::format("Unexpected response: HTTP {}: {}", status_text(status_), platform::base::text_head(d));
    case K::WsError: return "Websocket error: " + d;
    case K::WsClosing: return "Websocket closing: " + d;
    case K::Padding: return "Invalid padding: Padding error";
    case K::PaddingVersion: return fmt::format("unknown padding version {}", number_);
    case K::InvalidFrame: return "Invalid frame: " + d;
    case K::MacError: return "MAC error";
    case K::SignalProtocolError: return "Protocol error: " + d;
    case K::SealedSenderDecryptionError: return "Sealed sender decryption error: " + d;
    case K::InvalidDeviceId: return "invalid device id: device ID is out of range";
    case K::ProofRequiredError: return "Proof required: " + d;
    // The detail is the whole message here, with no prefix; an empty detail gives an empty text.
    case K::MismatchedDevicesException: return d;
    case K::StaleDevices: return d;
    case K::CredentialsCacheError: return d;
    case K::GroupsV2Error: return "groups v2 (zero-knowledge) error";
    case K::GroupsV2DecryptionError: return d;
    case K::ZkGroupDeserializationFailure: return "Failed to deserialize " + d;
    case K::ZkGroupVerificationFailure: return "Verification failure in zkgroup";
    case K::UnsupportedContent: return "unsupported content";
    case K::NotFoundError: return "Not found.";
    case K::DecryptDeviceInfoFieldError: return "failed to decrypt field from device info: " + d;
    case K::UnknownCdnVersion: return fmt::format("Unknown CDN version {}", number_);
    case K::DeviceLimitReached: return fmt::format("Device limit reached: {} out of {} devices.", number_, number2_);
    case K::DeprecatedVersion: return "client version too old; upgrade required";
    case K::ServerRejected: return "request rejected by the server";
    case K::UnregisteredRecipient: return "recipient is not registered";
    case K::MessageTooLarge: return "message too large";
    case K::MultiRecipientMismatchedDevices: return "multi-recipient mismatched devices: " + d;
    case K::MultiRecipientStaleDevices: return "multi-recipient stale devices: " + d;
    case K::InvalidDeviceVerificationCode: return "invalid device verification code";
    case K::DeviceCapabilityDowngrade: return "device capabilities are a downgrade";
    case K::NoSuchSession: return "no such verification session";
    case K::InvalidVerificationSessionId: return "invalid or malformed verification session id";
    case K::TokenNotAccepted: return "verification token rejected: " + d;
    case K::RegistrationSessionConflict: return "verification session conflict: " + d;
    case K::VerificationSessionRateLimited: return "verification session rate limited: " + d;
    case K::InvalidTransportMode: return "verification transport not allowed: " + d;
    case K::VerificationDeliveryFailed: return "verification code delivery failed: " + d;
    case K::DeviceTransferAvailable: return "device transfer required";
    case K::UsernameHashNotSet: return "no username hash is set for this account";
    case K::AttachmentTooLarge: return "attachment too large";
    case K::ChallengeNotAccepted: return "challenge token not accepted";
    case K::Http: return "HTTP Beast error: " + d;
    case K::Curve: return d;
    case K::Hpke: return "Cryptographic error: HPKE Error: " + d;
    case K::Fingerprint: return "Fingerprint error: " + d;
  }
  // Reached only when kind_ holds a value that no case names; the result is then an empty string.
  return {};
}

// Anything other than MacError is described as a padding failure.
std::string_view attachment_cipher_error_text(AttachmentCipherError error) {
  return error == AttachmentCipherError::MacError ? "MAC verification error" : "Padding verification error";
}

// For Protobuf and Uuid the message is the wrapped error's own text in `inner`; the other kinds
// have fixed texts and ignore it.
std::string ParseContactError::text() const {
  switch (kind) {
    case Kind::Protobuf:
    case Kind::Uuid: return inner;
    case Kind::MissingUuid: return "missing UUID";
    case Kind::MissingProfileKey: return "missing profile key";
    case Kind::MissingAvatarContentType: return "missing avatar content-type";
  }
  return {};
}

// Both conditions are needed: `service` is dereferenced only after it is known to be set. A
// Service error without one falls through to the general read failure text.
std::string AttachmentUploadError::text() const {
  if (kind == Kind::Service && service) return service->text();
  return "Could not read attachment contents";
}

// utf8_error is used for Utf8Error alone and is appended after the prefix.
std::string ProfileCipherError::text() const {
  switch (kind) {
    case Kind::EncryptionError: return "Encryption error";
    case Kind::Utf8Error: return "UTF-8 decode error " + utf8_error;
    case Kind::InputTooLong: return "Input name too long";
  }
  return {};
}

std::string CredentialsCacheError::text() const {
  // The parentheses are needed because + binds tighter than ?:. Without them `message` would be
  // appended to the second text only, and a read error would lose it.
  return (kind == Kind::ReadError ? "failed to read values from cache: " : "failed to write values from cache: ") +
         message;
}

}  // namespace brenik
