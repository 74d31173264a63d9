/*
 * Turns the JSON text of three service replies into values and checks that an account id is a
 * plain UUID. The text decoders each open a document, read a record with one field through
 * `single_field_record`, and pass that field to a value reader. Failures travel up as `ReadError`
 * until the document reader gives them back as a string. The overloads taking a
 * `WebSocketResponse` feed the reply's body to the text decoders and wrap that string in a
 * `ServiceError`.
 */
#include "service/http/certificates.hpp"

#include <cctype>

#include "platform/base/base64.hpp"
#include "platform/base/json_reader.hpp"

namespace brenik {

namespace {

namespace platform_json = platform::base::json;
using platform_json::Read;
using platform_json::Reader;
using platform_json::ReadError;
using platform_json::RecordForm;
using Fail = std::unexpected<ReadError>;

// A record of one text field, read by `value`.
template <class T, class F>
Read<T> single_field_record(Reader& reader, std::string_view type, std::string_view field, F value) {
  // One field is declared, so the callback ignores the index it is given. `out` is returned only
  // when the whole record reads without error.
  const RecordForm form{type, {field}};
  T out{};
  auto read = platform_json::read_record(reader, form, [&](std::size_t) -> Read<void> {
    auto v = value(reader);
    if (!v) return Fail(v.error());
    out = std::move(*v);
    return {};
  });
  if (!read) return Fail(read.error());
  return out;
}

// The text is decoded at once, so the result owns its bytes and doesn't depend on the borrowed
// view. Padding is optional: "QUI=" and "QUI" both give the bytes 0x41 0x42.
Read<std::vector<std::uint8_t>> certificate_bytes(Reader& reader) {
  auto text = platform_json::borrowed_string_value(reader);
  if (!text) return Fail(text.error());
  auto bytes = platform::base::base64_decode(*text, platform::base::Base64Padding::Optional);
  if (!bytes) return Fail(ReadError{bytes.error().text()});
  return std::move(*bytes);
}

Read<TemporalCredential> temporal_credential(Reader& reader) {
  // The order of these names fixes the indexes the callback receives: 0 is the credential, and the
  // other one falls through to the time. Reordering them means changing the callback too.
  static const RecordForm form{"TemporalCredential", {"credential", "redemptionTime"}};
  TemporalCredential credential;
  auto read = platform_json::read_record(reader, form, [&](std::size_t field) -> Read<void> {
    if (field == 0) {
      auto text = platform_json::string_value(reader);
      if (!text) return Fail(text.error());
      credential.credential = std::move(*text);
      return {};
    }
    // The full 64-bit range is accepted, so no upper limit is imposed on the time here.
    auto time = platform_json::unsigned_value(reader, UINT64_MAX, "u64");
    if (!time) return Fail(time.error());
    credential.redemption_time = *time;
    return {};
  });
  if (!read) return Fail(read.error());
  return credential;
}

// An error in one entry is passed to `sequence`, and when that fails the entries gathered so far
// are dropped instead of returned as a partial list.
Read<std::vector<TemporalCredential>> credentials(Reader& reader) {
  std::vector<TemporalCredential> out;
  auto read = platform_json::sequence(reader, [&]() -> Read<void> {
    auto credential = temporal_credential(reader);
    if (!credential) return Fail(credential.error());
    out.push_back(std::move(*credential));
    return {};
  });
  if (!read) return Fail(read.error());
  return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> sender_certificate_decode_text(std::string_view text) {
  return platform_json::read_document<std::vector<std::uint8_t>>(text, [](Reader& reader) {
    return single_field_record<std::vector<std::uint8_t>>(reader, "SenderCertificateJson", "certificate",
                                                          certificate_bytes);
  });
}

std::expected<std::vector<TemporalCredential>, std::string> credential_response_decode_text(std::string_view text) {
  return platform_json::read_document<std::vector<TemporalCredential>>(text, [](Reader& reader) {
    return single_field_record<std::vector<TemporalCredential>>(reader, "CredentialResponse", "credentials",
                                                                credentials);
  });
}

std::expected<std::string, std::string> username_hash_response_decode_text(std::string_view text) {
  return platform_json::read_document<std::string>(text, [](Reader& reader) {
    return single_field_record<std::string>(reader, "UsernameHashResponse", "uuid", platform_json::string_value);
  });
}

// The reply is taken by value, so its body lives until decoding ends, and the returned bytes are
// independent of it.
std::expected<std::vector<std::uint8_t>, ServiceError> sender_certificate_decode(WebSocketResponse reply) {
  auto r = sender_certificate_decode_text(websocket_body_bytes(reply));
  if (!r) return std::unexpected(ServiceError::json_decode(r.error()));
  return std::move(*r);
}

std::expected<std::string, ServiceError> username_hash_response_decode(WebSocketResponse reply) {
  auto r = username_hash_response_decode_text(websocket_body_bytes(reply));
  if (!r) return std::unexpected(ServiceError::json_decode(r.error()));
  return std::move(*r);
}

std::expected<std::string, ServiceError> username_owner_aci(const std::string& text) {
  // 36 is 32 hex digits plus four dashes. Checking the length first keeps the indexing below in
  // bounds, and the loop stops at the first mismatch.
  bool plain = text.size() == 36;
  for (std::size_t i = 0; plain && i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast matters because `isxdigit` is undefined for negative `char` values other than EOF.
    // Both letter cases pass, and the text is returned as it came.
    plain = dash ? text[i] == '-' : std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
  }
  if (plain) return text;
  // The kind in the error comes from the prefix alone. "PNI:" before a UUID makes 40 characters,
  // fails the length test and reports `Pni`; other rejected text, even empty, reports `Aci`.
  return std::unexpected(
      ServiceError::invalid_address_type(text.starts_with("PNI:") ? ServiceIdKind::Pni : ServiceIdKind::Aci));
}

}  // namespace brenik
