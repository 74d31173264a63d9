#pragma once
// The client manager's one error type: a kind with a fixed text, and for the kinds that wrap a
// lower layer's error, that error's own text (and its debug rendering) after the kind's prefix.
// The lower layers' errors are kept as their texts, so this header needs none of their libraries;
// the `from_*` helpers beside each layer's use build them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client-store/error.hpp"
#include "client-store/ids.hpp"
#include "service/config/error.hpp"

namespace quarnet {

// Why a stored or received value is not a valid thread.
enum class ThreadParseError : std::uint8_t { InvalidServiceId, InvalidGroupMasterKey };
std::string_view thread_parse_error_text(ThreadParseError error);
std::string_view thread_parse_error_name(ThreadParseError error);

// "Thread(group=[a, ff, 0, 7c])" (the first four bytes of the key) or "Thread(contact=<service id>)".
std::string thread_text(const Thread& thread);

struct ClientManagerError {
  enum class Kind : std::uint8_t {
    CaptchaRequired,
    IoError,
    JsonError,
    Base64Error,
    TryFromSliceError,
    PhoneNumberError,
    UuidError,
    InvalidThread,
    ProtocolError,
    ServiceError,
    ProfileManagerError,
    MessageSenderError,
    AlreadyRegisteredError,
    NotYetRegisteredError,
    ProvisioningError,
    NoProvisioningMessageReceived,
    LinkingError,
    RelinkNecessary,
    MissingKeyError,
    MessagePipeNotStarted,
    MessagePipeInterruptedError,
    ParseContactError,
    AttachmentCipherError,
    UnknownGroup,
    UnknownRecipient,
    Timeout,
    Store,
    PushChallengeRequired,
    RequestingCodeForbidden,
    UnexpectedAttachmentChecksum,
    UnverifiedRegistrationSession,
    ProfileCipherError,
    NotPrimaryDevice,
    NotSecondaryDevice,
    UpdatePreKeyFailure,
    InvalidDeviceId,
    InvalidUsername,
  };

  Kind kind = Kind::Store;
  // The carried value's display text (for MissingKeyError: the record's name), and its debug
  // rendering for the debug form; both empty for kinds that carry nothing.
  std::string inner;
  std::string inner_debug;
  // For ServiceError, and for a MessageSenderError that carries one (manager_error_from_sender):
  // the service's error itself (its kind, retry-after, ...), beside its text.
  std::optional<brenik::ServiceError> service;
  // For Store: whose failure it is, as the client store's error said.
  std::optional<ClientStoreError::Blame> store_blame{};
  // A send's failure after the service took the content (saving the sent copy): it went out.
  bool went_out = false;

  static ClientManagerError plain(Kind kind) { return {kind, {}, {}, std::nullopt}; }
  static ClientManagerError wrapping(Kind kind, std::string inner, std::string inner_debug = {});
  static ClientManagerError store(const ClientStoreError& error);
  static ClientManagerError invalid_thread(ThreadParseError error);
  static ClientManagerError missing_key(std::string name) {
    return {Kind::MissingKeyError, std::move(name), {}, std::nullopt};
  }
  static ClientManagerError timeout() { return wrapping(Kind::Timeout, "deadline has elapsed", "Elapsed(())"); }

  // The display text: the kind's text, with the carried value's text after its prefix.
  std::string text() const;
  // The kind's name, or "Name(<carried value's debug rendering>)".
  std::string debug() const;
  // The database itself failed (full, I/O, busy, closed): the same work may succeed later.
  bool is_storage_failure() const { return store_blame == ClientStoreError::Blame::Store; }

  bool operator==(const ClientManagerError& other) const {
    return kind == other.kind && inner == other.inner && inner_debug == other.inner_debug;
  }
};

// A service error as the manager's ServiceError, the service's own error kept beside its text.
ClientManagerError manager_error_from_service(const brenik::ServiceError& error);

std::string_view client_manager_error_name(ClientManagerError::Kind kind);

}  // namespace quarnet
