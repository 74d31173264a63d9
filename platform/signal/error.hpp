#pragma once
// The library's one error type. Each kind has a fixed display text; some carry a context (the
// call, message type or address concerned) and a detail.

#include <cstdint>
#include <expected>
#include <string>

namespace platform::signal {

enum class SignalErrorKind {
  InvalidState,             // a call could not succeed in the present state (stores use it)
  InvalidProtobufEncoding,  // a record or message did not decode
  InvalidMessage,           // a message of some type was refused
  NoKeyTypeIdentifier,      // a serialised key was empty
  BadKeyType,               // a serialised key's type byte is not the expected one
  BadKeyLength,             // a key has the wrong number of bytes
  BadKemKeyType,
  BadKemKeyLength,
  InvalidArgument,
  InvalidSession,  // a session record is unusable
  SessionNotFound,
  UntrustedIdentity,
  Unsupported,  // an operation this build cannot perform
  Internal,     // a cryptographic back end failed where it should not
  // Session messages and their processing.
  SignatureValidationFailed,      // a pre-key bundle's signature did not verify
  CiphertextMessageTooShort,      // detail: the length
  LegacyCiphertextVersion,        // detail: the version
  UnrecognizedCiphertextVersion,  // detail: the version
  UnrecognizedMessageVersion,     // detail: the version
  DuplicatedMessage,              // context: the chain's index, detail: the message counter
  // Sender keys and sealed sender.
  NoSenderKeyState,            // context: the distribution id
  InvalidSenderKeySession,     // context: the distribution id
  InvalidSealedSenderMessage,  // detail: the text
  UnknownSealedSenderVersion,  // detail: the version
  SealedSenderSelfSend,
  UnknownServerCertificateId,  // detail: the id
  InvalidRegistrationId,       // context: the address, detail: the id
};

struct SignalError {
  SignalErrorKind kind;
  std::string context;  // call name, message type or address, depending on the kind
  std::string detail;   // message text, or the key type and length for key errors
  // Set by a store that failed to do its part (its database answered with an error, whatever the
  // error): the fault is not the message's and the operation may succeed later, so what it was
  // given must not be given up.
  bool store_failure = false;

  // The display text, e.g. "invalid session: failed to decode session record protobuf".
  std::string text() const;

  static SignalError invalid_state(std::string call, std::string message);
  static SignalError invalid_protobuf();
  static SignalError invalid_message(std::string message_type, std::string text);
  static SignalError no_key_type();
  static SignalError bad_key_type(std::uint8_t type);
  static SignalError bad_key_length(std::uint8_t type, std::size_t length);
  static SignalError bad_kem_key_type(std::uint8_t type);
  static SignalError bad_kem_key_length(std::uint8_t type, std::size_t length);
  static SignalError invalid_argument(std::string text);
  static SignalError invalid_session(std::string text);
  static SignalError session_not_found(std::string address);
  static SignalError untrusted_identity(std::string address);
  static SignalError unsupported(std::string text);
  static SignalError internal(std::string text);
  static SignalError signature_validation_failed();
  static SignalError ciphertext_too_short(std::size_t length);
  static SignalError legacy_ciphertext_version(std::uint32_t version);
  static SignalError unrecognized_ciphertext_version(std::uint32_t version);
  static SignalError unrecognized_message_version(std::uint32_t version);
  static SignalError duplicated_message(std::uint32_t chain_index, std::uint32_t counter);
  static SignalError no_sender_key_state(std::string distribution_id);
  static SignalError invalid_sender_key_session(std::string distribution_id);
  static SignalError invalid_sealed_sender_message(std::string text);
  static SignalError unknown_sealed_sender_version(std::uint8_t version);
  static SignalError sealed_sender_self_send();
  static SignalError unknown_server_certificate_id(std::uint32_t id);
  static SignalError invalid_registration_id(std::string address, std::uint32_t id);

  bool operator==(const SignalError&) const = default;
};

template <typename T>
using Result = std::expected<T, SignalError>;

}  // namespace platform::signal
