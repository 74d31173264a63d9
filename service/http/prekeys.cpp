/*
 * Decodes pre-key replies from JSON into structs and writes single pre-keys back as JSON. Each
 * record reader gives read_record a form that lists the member names and a callback that fills the
 * member for a given index, so the order of names in the form and the indexes in the callback must
 * change together. The readers nest: a response reads its devices through item, which reads their
 * keys through the entity readers, and the first error is passed up unchanged. The public decoders
 * run these readers over a whole text or a websocket reply's body.
 */
#include "service/http/prekeys.hpp"

#include <fmt/format.h>

#include "platform/base/base64.hpp"
#include "platform/base/json_reader.hpp"

namespace brenik {

namespace {

namespace platform_json = platform::base::json;
using platform_json::into;
using platform_json::Read;
using platform_json::Reader;
using platform_json::ReadError;
using platform_json::RecordForm;
using Fail = std::unexpected<ReadError>;

Read<std::uint32_t> u32(Reader& reader) {
  // The limit passed here is what makes the narrowing cast below lossless.
  auto value = platform_json::unsigned_value(reader, UINT32_MAX, "u32");
  if (!value) return Fail(value.error());
  return static_cast<std::uint32_t>(*value);
}

Read<std::vector<std::uint8_t>> base64_field(Reader& reader) {
  auto text = platform_json::borrowed_string_value(reader);
  if (!text) return Fail(text.error());
  // Padding may be left out, so "AQI=" and "AQI" both give the bytes 01 02. The result owns its
  // bytes and no longer depends on the borrowed text. No key length is checked here.
  auto bytes = platform::base::base64_decode(*text, platform::base::Base64Padding::Optional);
  if (!bytes) return Fail(ReadError{bytes.error().text()});
  return std::move(*bytes);
}

Read<PreKeyEntity> pre_key_entity(Reader& reader) {
  static const RecordForm form{"PreKeyEntity", {"keyId", "publicKey"}};
  PreKeyEntity entity;
  auto read = platform_json::read_record(reader, form, [&](std::size_t field) -> Read<void> {
    if (field == 0) return into(u32(reader), entity.key_id);
    return into(base64_field(reader), entity.public_key);
  });
  if (!read) return Fail(read.error());
  return entity;
}

Read<SignedPreKeyEntity> signed_entity(Reader& reader, std::string_view type) {
  // Not static, unlike the other forms, because the type name differs between calls; a static form
  // would keep the first caller's name for both kinds of key.
  const RecordForm form{type, {"keyId", "publicKey", "signature"}};
  SignedPreKeyEntity entity;
  auto read = platform_json::read_record(reader, form, [&](std::size_t field) -> Read<void> {
    if (field == 0) return into(u32(reader), entity.key_id);
    // The conditional picks which of the two vectors receives the decoded bytes, index 1 being
    // publicKey and 2 signature.
    return into(base64_field(reader), field == 1 ? entity.public_key : entity.signature);
  });
  if (!read) return Fail(read.error());
  return entity;
}

Read<std::uint8_t> device_id(Reader& reader) {
  auto value = platform_json::unsigned_value(reader, 255, "u8");
  if (!value) return Fail(value.error());
  // Accepts 1 to 127. Values over 255 already fail in the read above, while 0 and 128 to 255 get
  // this message.
  if (*value == 0 || *value >= 128) return Fail(ReadError{"invalid device id"});
  return static_cast<std::uint8_t>(*value);
}

Read<std::optional<PreKeyEntity>> optional_pre_key(Reader& reader) {
  // Three outcomes: an error ends the read, a null gives an empty optional, and anything else is
  // read as an entity.
  auto null = platform_json::null_value(reader);
  if (!null) return Fail(null.error());
  if (*null) return std::optional<PreKeyEntity>{};
  auto entity = pre_key_entity(reader);
  if (!entity) return Fail(entity.error());
  return std::optional<PreKeyEntity>(std::move(*entity));
}

Read<PreKeyResponseItem> item(Reader& reader) {
  // preKey is also named in the second list; it is the one member stored as an optional, which
  // stays empty if nothing fills it.
  static const RecordForm form{
      "PreKeyResponseItem", {"deviceId", "registrationId", "signedPreKey", "preKey", "pqPreKey"}, {"preKey"}};
  PreKeyResponseItem out;
  auto read = platform_json::read_record(reader, form, [&](std::size_t field) -> Read<void> {
    switch (field) {
      case 0: return into(device_id(reader), out.device_id);
      case 1: return into(u32(reader), out.registration_id);
      case 2: return into(signed_entity(reader, "SignedPreKeyEntity"), out.signed_pre_key);
      case 3: return into(optional_pre_key(reader), out.pre_key);
      // The Kyber key has the same layout as the signed one, so the reader is shared and only the
      // type name differs.
      default: return into(signed_entity(reader, "KyberPreKeyEntity"), out.pq_pre_key);
    }
  });
  if (!read) return Fail(read.error());
  return out;
}

Read<PreKeyStatus> pre_key_status(Reader& reader) {
  static const RecordForm form{"PreKeyStatus", {"count", "pqCount"}};
  PreKeyStatus status;
  auto read = platform_json::read_record(reader, form, [&](std::size_t field) -> Read<void> {
    return into(u32(reader), field == 0 ? status.count : status.pq_count);
  });
  if (!read) return Fail(read.error());
  return status;
}

Read<PreKeyResponse> pre_key_response(Reader& reader) {
  static const RecordForm form{"PreKeyResponse", {"identityKey", "devices"}};
  PreKeyResponse response;
  auto read = platform_json::read_record(reader, form, [&](std::size_t field) -> Read<void> {
    if (field == 0) return into(base64_field(reader), response.identity_key);
    // The inner callback reads one device per call and appends it, which keeps the order of the
    // array. A single bad device fails the whole response, and those already read are dropped with
    // it.
    return platform_json::sequence(reader, [&]() -> Read<void> {
      auto device = item(reader);
      if (!device) return Fail(device.error());
      response.devices.push_back(std::move(*device));
      return {};
    });
  });
  if (!read) return Fail(read.error());
  return response;
}

}  // namespace

std::expected<PreKeyStatus, std::string> pre_key_status_decode_text(std::string_view text) {
  return platform_json::read_document<PreKeyStatus>(text, pre_key_status);
}

std::expected<PreKeyResponse, std::string> pre_key_response_decode_text(std::string_view text) {
  return platform_json::read_document<PreKeyResponse>(text, pre_key_response);
}

// The status holds plain numbers, so nothing in the result refers to the reply, which ends with
// this call.
std::expected<PreKeyStatus, ServiceError> pre_key_status_decode(WebSocketResponse reply) {
  auto r = pre_key_status_decode_text(websocket_body_bytes(reply));
  if (!r) return std::unexpected(ServiceError::json_decode(r.error()));
  return *r;
}

std::expected<PreKeyResponse, ServiceError> pre_key_response_decode(WebSocketResponse reply) {
  auto r = pre_key_response_decode_text(websocket_body_bytes(reply));
  if (!r) return std::unexpected(ServiceError::json_decode(r.error()));
  // Moves the response out, sparing a copy of the key vectors and the device list.
  return std::move(*r);
}

std::string pre_key_entity_json(const PreKeyEntity& e) {
  // Doubled braces are fmt's escape for literal ones. Nothing needs JSON escaping, since a number
  // and base64 text contain no quotes, backslashes or control characters.
  return fmt::format("{{\"keyId\":{},\"publicKey\":\"{}\"}}", e.key_id,
                     base64_encode(e.public_key.data(), e.public_key.size()));
}

// Also serves KyberPreKeyEntity, which is an alias of the same struct. The member names match
// those that signed_entity reads.
std::string signed_pre_key_entity_json(const SignedPreKeyEntity& e) {
  return fmt::format("{{\"keyId\":{},\"publicKey\":\"{}\",\"signature\":\"{}\"}}", e.key_id,
                     base64_encode(e.public_key.data(), e.public_key.size()),
                     base64_encode(e.signature.data(), e.signature.size()));
}

}  // namespace brenik
