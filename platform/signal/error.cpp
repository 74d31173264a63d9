/*
 * Builds the library's errors and turns them into display text. A factory stores a kind with what
 * it was given, split between context and detail, and numbers become text at that moment; text()
 * later picks a sentence by kind and puts the strings in. The factories and the switch depend on
 * each other: a kind whose sentence reads context needs a factory that fills context. The
 * factories leave store_failure at its default of false, so it has to be set afterwards.
 */
#include "platform/signal/error.hpp"

#include <cstdio>

#include "platform/base/head.hpp"

namespace platform::signal {

namespace {
// Pads to two digits, so 5 gives "0x05". A byte never needs more than two, so the four characters
// and the terminator fit the buffer and snprintf cannot cut them short.
std::string type_hex(std::uint8_t type) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", type);
  return buf;
}
// The name a key length error gives the key's type.
std::string type_name(std::uint8_t type) {
  // Only the two length errors ask for a name; the type errors show the byte itself, so type 0x05
  // is "Djb" in one and "0x05" in the other. A type not listed still gets its hex form.
  switch (type) {
    case 0x05: return "Djb";
    case 0x08: return "Kyber1024 key";
    default: return type_hex(type);
  }
}
}  // namespace

// store_failure does not show in the text, so two errors that differ only there read the same
// although operator== tells them apart.
std::string SignalError::text() const {
  // The context may be a peer's: a sealed sender's address is the text its certificate holds.
  const std::string named = base::text_head(context);
  // There is no default label, so a compiler that checks switches over enums can point out a new
  // kind that has no sentence here. The cases use named and not context, which keeps a peer's text
  // behind text_head; detail goes in as it stands.
  switch (kind) {
    case SignalErrorKind::InvalidState: return "invalid state for call to " + named + " to succeed: " + detail;
    case SignalErrorKind::InvalidProtobufEncoding: return "protobuf encoding was invalid";
    case SignalErrorKind::InvalidMessage: return "invalid " + named + " message: " + detail;
    case SignalErrorKind::NoKeyTypeIdentifier: return "no key type identifier";
    case SignalErrorKind::BadKeyType: return "bad key type <" + named + ">";
    // The length was stored as detail and the type's name as context, so detail comes first here:
    // 31 bytes of type 0x05 give "bad key length <31> for key with type <Djb>".
    case SignalErrorKind::BadKeyLength: return "bad key length <" + detail + "> for key with type <" + named + ">";
    case SignalErrorKind::BadKemKeyType: return "bad KEM key type <" + named + ">";
    case SignalErrorKind::BadKemKeyLength:
      return "bad KEM key length <" + detail + "> for key with type <" + named + ">";
    case SignalErrorKind::InvalidArgument: return "invalid argument: " + detail;
    case SignalErrorKind::InvalidSession: return "invalid session: " + detail;
    case SignalErrorKind::SessionNotFound: return "session with " + named + " not found";
    case SignalErrorKind::UntrustedIdentity: return "untrusted identity for address " + named;
    case SignalErrorKind::Unsupported: return "unsupported: " + detail;
    case SignalErrorKind::Internal: return "internal error: " + detail;
    case SignalErrorKind::SignatureValidationFailed: return "invalid signature detected";
    case SignalErrorKind::CiphertextMessageTooShort:
      return "ciphertext serialized bytes were too short <" + detail + ">";
    case SignalErrorKind::LegacyCiphertextVersion: return "ciphertext version was too old <" + detail + ">";
    case SignalErrorKind::UnrecognizedCiphertextVersion: return "ciphertext version was unrecognized <" + detail + ">";
    case SignalErrorKind::UnrecognizedMessageVersion: return "unrecognized message version <" + detail + ">";
    // The chain's index is printed first and the message counter second, so duplicated_message(2,
    // 7) ends in "2 / 7".
    case SignalErrorKind::DuplicatedMessage: return "message with old counter " + named + " / " + detail;
    case SignalErrorKind::NoSenderKeyState: return "missing sender key state for distribution ID " + named;
    case SignalErrorKind::InvalidSenderKeySession: return "invalid sender key session with distribution ID " + named;
    case SignalErrorKind::InvalidSealedSenderMessage: return "invalid sealed sender message: " + detail;
    case SignalErrorKind::UnknownSealedSenderVersion: return "unknown sealed sender message version " + detail;
    case SignalErrorKind::SealedSenderSelfSend: return "self send of a sealed sender message";
    case SignalErrorKind::UnknownServerCertificateId: return "unknown server certificate ID: " + detail;
    case SignalErrorKind::InvalidRegistrationId: return "invalid registration ID " + detail + " for " + named;
  }
  // Reached only when kind holds a value outside the enumerators, such as one cast from an
  // integer. Without it such a value would run off the end of a function that must return a
  // string.
  return "unknown error";
}

// The strings are taken by value and moved on, so a caller that passes a temporary pays for no
// second copy. The call's name must go to context and the reason to detail, as the sentence in
// text() expects.
SignalError SignalError::invalid_state(std::string call, std::string message) {
  return {SignalErrorKind::InvalidState, std::move(call), std::move(message)};
}
// Both strings stay empty because the sentence for this kind reads neither.
SignalError SignalError::invalid_protobuf() { return {SignalErrorKind::InvalidProtobufEncoding, {}, {}}; }
SignalError SignalError::invalid_message(std::string message_type, std::string text) {
  return {SignalErrorKind::InvalidMessage, std::move(message_type), std::move(text)};
}
SignalError SignalError::no_key_type() { return {SignalErrorKind::NoKeyTypeIdentifier, {}, {}}; }
SignalError SignalError::bad_key_type(std::uint8_t type) { return {SignalErrorKind::BadKeyType, type_hex(type), {}}; }
SignalError SignalError::bad_key_length(std::uint8_t type, std::size_t length) {
  return {SignalErrorKind::BadKeyLength, type_name(type), std::to_string(length)};
}
SignalError SignalError::bad_kem_key_type(std::uint8_t type) {
  return {SignalErrorKind::BadKemKeyType, type_hex(type), {}};
}
SignalError SignalError::bad_kem_key_length(std::uint8_t type, std::size_t length) {
  return {SignalErrorKind::BadKemKeyLength, type_name(type), std::to_string(length)};
}
SignalError SignalError::invalid_argument(std::string text) {
  return {SignalErrorKind::InvalidArgument, {}, std::move(text)};
}
SignalError SignalError::invalid_session(std::string text) {
  return {SignalErrorKind::InvalidSession, {}, std::move(text)};
}
SignalError SignalError::session_not_found(std::string address) {
  return {SignalErrorKind::SessionNotFound, std::move(address), {}};
}
SignalError SignalError::untrusted_identity(std::string address) {
  return {SignalErrorKind::UntrustedIdentity, std::move(address), {}};
}
SignalError SignalError::unsupported(std::string text) { return {SignalErrorKind::Unsupported, {}, std::move(text)}; }
SignalError SignalError::internal(std::string text) { return {SignalErrorKind::Internal, {}, std::move(text)}; }

SignalError SignalError::signature_validation_failed() { return {SignalErrorKind::SignatureValidationFailed, {}, {}}; }
// The length is kept as decimal text, so code that wants the number back has to parse detail.
SignalError SignalError::ciphertext_too_short(std::size_t length) {
  return {SignalErrorKind::CiphertextMessageTooShort, {}, std::to_string(length)};
}
SignalError SignalError::legacy_ciphertext_version(std::uint32_t version) {
  return {SignalErrorKind::LegacyCiphertextVersion, {}, std::to_string(version)};
}
SignalError SignalError::unrecognized_ciphertext_version(std::uint32_t version) {
  return {SignalErrorKind::UnrecognizedCiphertextVersion, {}, std::to_string(version)};
}
SignalError SignalError::unrecognized_message_version(std::uint32_t version) {
  return {SignalErrorKind::UnrecognizedMessageVersion, {}, std::to_string(version)};
}
SignalError SignalError::duplicated_message(std::uint32_t chain_index, std::uint32_t counter) {
  return {SignalErrorKind::DuplicatedMessage, std::to_string(chain_index), std::to_string(counter)};
}

SignalError SignalError::no_sender_key_state(std::string distribution_id) {
  return {SignalErrorKind::NoSenderKeyState, std::move(distribution_id), {}};
}
SignalError SignalError::invalid_sender_key_session(std::string distribution_id) {
  return {SignalErrorKind::InvalidSenderKeySession, std::move(distribution_id), {}};
}
SignalError SignalError::invalid_sealed_sender_message(std::string text) {
  return {SignalErrorKind::InvalidSealedSenderMessage, {}, std::move(text)};
}
// The byte is promoted to int for std::to_string, so it comes out as a decimal number and not as a
// character: 0x22 gives "34".
SignalError SignalError::unknown_sealed_sender_version(std::uint8_t version) {
  return {SignalErrorKind::UnknownSealedSenderVersion, {}, std::to_string(version)};
}
SignalError SignalError::sealed_sender_self_send() { return {SignalErrorKind::SealedSenderSelfSend, {}, {}}; }
SignalError SignalError::unknown_server_certificate_id(std::uint32_t id) {
  return {SignalErrorKind::UnknownServerCertificateId, {}, std::to_string(id)};
}
// The sentence names the id before the address, the reverse of the argument order, but the address
// still belongs in context so that it passes through text_head.
SignalError SignalError::invalid_registration_id(std::string address, std::uint32_t id) {
  return {SignalErrorKind::InvalidRegistrationId, std::move(address), std::to_string(id)};
}

}  // namespace platform::signal
