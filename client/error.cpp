/*
 * Builds the manager's errors and renders them for display and for debugging. A table indexed by
 * the kind's numeric value supplies each kind's name and its text or prefix, and two predicates
 * decide whether the carried value is shown. The factories fill in the carried texts, and some
 * also attach the lower layer's error details for callers that must act on them. text() and
 * debug() read only the kind and the carried texts, so those attachments never change what is
 * printed.
 */
#include "client/error.hpp"

#include <fmt/format.h>

namespace quarnet {

namespace {

// The service's captcha page for registration.
constexpr std::string_view captcha_page = "https://signalcaptchas.org/registration/generate.html";

// The carried text is appended directly, so a prefix has to end with its own separator, as
// "timeout: " does.
struct KindInfo {
  std::string_view name;
  std::string_view text;  // the whole text, or the prefix before the carried value's text
};

// Rows must stand in the order of the Kind enumerators, because the position is the lookup key.
// text() composes the messages for CaptchaRequired and MissingKeyError itself, as their value sits
// in mid-sentence.
constexpr KindInfo kind_info[] = {
    {"CaptchaRequired", ""},
    {"IoError", "input/output error: "},
    {"JsonError", "JSON error: "},
    {"Base64Error", "error decoding base64 data: "},
    {"TryFromSliceError", "wrong slice size: "},
    {"PhoneNumberError", "phone number parsing error: "},
    {"UuidError", "UUID decoding error: "},
    {"InvalidThread", "Invalid thread: "},
    {"ProtocolError", "Signal Protocol library error: "},
    {"ServiceError", "brenik error: "},
    {"ProfileManagerError", "brenik error: "},
    {"MessageSenderError", "brenik sending error: "},
    {"AlreadyRegisteredError", "this client is already registered with Signal"},
    {"NotYetRegisteredError", "this client is not yet registered, please register or link as a secondary device"},
    {"ProvisioningError", "failed to provision device: "},
    {"NoProvisioningMessageReceived", "no provisioning message received"},
    {"LinkingError", "qr code error"},
    {"RelinkNecessary", "please relink your client"},
    {"MissingKeyError", "missing key "},
    {"MessagePipeNotStarted",
     "message pipe not started, you need to start receiving messages before you can send anything back"},
    {"MessagePipeInterruptedError", "receiving pipe was interrupted"},
    {"ParseContactError", "failed to parse contact information: "},
    {"AttachmentCipherError", "failed to decrypt attachment: "},
    {"UnknownGroup", "unknown group"},
    {"UnknownRecipient", "unknown recipient"},
    {"Timeout", "timeout: "},
    {"Store", "store error: "},
    {"PushChallengeRequired", "push challenge required (not implemented)"},
    {"RequestingCodeForbidden", "Not allowed to request verification code, reason unknown: "},
    {"UnexpectedAttachmentChecksum", "attachment sha256 checksum did not match"},
    {"UnverifiedRegistrationSession", "Unverified registration session (i.e. wrong verification code)"},
    {"ProfileCipherError", "profile cipher error"},
    {"NotPrimaryDevice",
     "An operation was requested that requires the registration to be primary, but it was only secondary"},
    {"NotSecondaryDevice",
     "An operation was requested that requires the registration to be secondary, but it was primary"},
    {"UpdatePreKeyFailure", "Failed to get initial messages after uploading pre-keys"},
    {"InvalidDeviceId", "invalid device ID (out of bounds)"},
    {"InvalidUsername", "invalid Signal username: "},
};
// Kinds count from 0, so the last one plus 1 is the number of rows. This catches a missing or
// surplus row but not two swapped ones, and a kind added after InvalidUsername has to take its
// place here.
static_assert(std::size(kind_info) == static_cast<std::size_t>(ClientManagerError::Kind::InvalidUsername) + 1);

// The index isn't checked against the table, so the kind must be one of the declared enumerators.
const KindInfo& info(ClientManagerError::Kind kind) { return kind_info[static_cast<std::size_t>(kind)]; }

// Kinds whose text is fixed whatever they carry.
bool shows_inner(ClientManagerError::Kind kind) {
  using K = ClientManagerError::Kind;
  // True for the kinds whose display text ends with the carried text. A new wrapping kind has to
  // be added here, or the default hides its value from text() and, through carries(), from debug()
  // as well.
  switch (kind) {
    case K::IoError:
    case K::JsonError:
    case K::Base64Error:
    case K::TryFromSliceError:
    case K::PhoneNumberError:
    case K::UuidError:
    case K::InvalidThread:
    case K::ProtocolError:
    case K::ServiceError:
    case K::ProfileManagerError:
    case K::MessageSenderError:
    case K::ProvisioningError:
    case K::ParseContactError:
    case K::AttachmentCipherError:
    case K::Timeout:
    case K::Store:
    case K::RequestingCodeForbidden:
    case K::InvalidUsername: return true;
    default: return false;
  }
}

// Kinds that carry a value (shown or not), for the debug rendering.
bool carries(ClientManagerError::Kind kind) {
  using K = ClientManagerError::Kind;
  // These two carry a value that shows_inner() leaves out: text() places the missing key's name
  // itself, and the profile cipher's display text stays fixed while its debug form shows the
  // cause.
  return shows_inner(kind) || kind == K::MissingKeyError || kind == K::ProfileCipherError;
}

}  // namespace

std::string_view thread_parse_error_text(ThreadParseError error) {
  return error == ThreadParseError::InvalidServiceId ? "invalid service ID" : "invalid group master key";
}

std::string_view thread_parse_error_name(ThreadParseError error) {
  return error == ThreadParseError::InvalidServiceId ? "InvalidServiceId" : "InvalidGroupMasterKey";
}

// Bytes are printed in hex without padding, so 0x0a appears as "a". A thread without a group key
// is taken to be a contact's, and its contact id is then dereferenced.
std::string thread_text(const Thread& thread) {
  if (const auto* key = thread.group_key()) {
    return fmt::format("Thread(group=[{:x}, {:x}, {:x}, {:x}])", (*key)[0], (*key)[1], (*key)[2], (*key)[3]);
  }
  return "Thread(contact=" + thread.contact_id()->text() + ")";
}

std::string_view client_manager_error_name(ClientManagerError::Kind kind) { return info(kind).name; }

ClientManagerError ClientManagerError::wrapping(Kind kind, std::string inner, std::string inner_debug) {
  // Must come before inner is moved from in the next line. A caller with no separate debug
  // rendering gets the display text in both forms.
  if (inner_debug.empty()) inner_debug = inner;
  return {kind, std::move(inner), std::move(inner_debug), std::nullopt};
}

ClientManagerError ClientManagerError::store(const ClientStoreError& error) {
  auto wrapped = wrapping(Kind::Store, error.text());
  // is_storage_failure() looks at this field alone, so a Store error made through wrapping()
  // directly would not count as a storage failure.
  wrapped.store_blame = error.blame;
  return wrapped;
}

// The display text and the enumerator's name go in separately: InvalidServiceId reads "Invalid
// thread: invalid service ID" in text() and "InvalidThread(InvalidServiceId)" in debug().
ClientManagerError ClientManagerError::invalid_thread(ThreadParseError error) {
  return wrapping(Kind::InvalidThread, std::string(thread_parse_error_text(error)),
                  std::string(thread_parse_error_name(error)));
}

std::string ClientManagerError::text() const {
  const auto& i = info(kind);
  switch (kind) {
    case Kind::CaptchaRequired: return fmt::format("captcha from {} required", captcha_page);
    case Kind::MissingKeyError: return fmt::format("missing key {} in config DB", inner);
    default: break;
  }
  // With the value from timeout(), this gives "timeout: deadline has elapsed".
  if (shows_inner(kind)) return std::string(i.text) + inner;
  return std::string(i.text);
}

std::string ClientManagerError::debug() const {
  const auto& i = info(kind);
  if (!carries(kind)) return std::string(i.name);
  if (kind == Kind::MissingKeyError) return fmt::format("{}(\"{}\")", i.name, inner);
  // The fallback serves errors built without wrapping(), whose debug text may be empty. timeout()
  // sets its own, giving "Timeout(Elapsed(()))".
  return fmt::format("{}({})", i.name, inner_debug.empty() ? inner : inner_debug);
}

ClientManagerError manager_error_from_service(const brenik::ServiceError& error) {
  auto wrapped = ClientManagerError::wrapping(ClientManagerError::Kind::ServiceError, error.text());
  // Lets callers read the error's kind without parsing text. Equality ignores this field: two
  // errors with the same kind and texts compare equal.
  wrapped.service = error;
  return wrapped;
}

}  // namespace quarnet
