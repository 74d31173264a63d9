#include "service/http/prekeys.hpp"

#include <fmt/format.h>

namespace brenik {

namespace {

using json::Json;

std::expected<std::vector<const Json*>, std::string> required(
    const Json& value, std::string_view type, std::initializer_list<std::string_view> fields,
    std::optional<std::size_t> optional_index = std::nullopt) {
  std::vector<const Json*> v;
  if (auto r = json::record(value, type, fields, v); !r) return std::unexpected(r.error());
  std::size_t i = 0;
  for (auto name : fields) {
    if (!v[i] && optional_index != i) return std::unexpected(fmt::format("missing field `{}`", name));
    ++i;
  }
  return v;
}

std::expected<std::vector<std::uint8_t>, std::string> b64(const Json& v, std::string_view what) {
  auto s = json::string_of(v, what);
  if (!s) return std::unexpected(s.error());
  auto bytes = base64_decode(*s);
  if (!bytes) return std::unexpected(fmt::format("invalid Base64 in `{}`", what));
  return std::move(*bytes);
}

std::expected<std::uint32_t, std::string> u32(const Json& v, std::string_view what) {
  auto n = json::unsigned_of(v, UINT32_MAX, what);
  if (!n) return std::unexpected(n.error());
  return std::uint32_t(*n);
}

std::expected<PreKeyEntity, std::string> pre_key_entity(const Json& value) {
  auto v = required(value, "PreKeyEntity", {"keyId", "publicKey"});
  if (!v) return std::unexpected(v.error());
  auto id = u32(*(*v)[0], "keyId");
  if (!id) return std::unexpected(id.error());
  auto key = b64(*(*v)[1], "publicKey");
  if (!key) return std::unexpected(key.error());
  return PreKeyEntity{*id, std::move(*key)};
}

std::expected<SignedPreKeyEntity, std::string> signed_entity(const Json& value, std::string_view type) {
  auto v = required(value, type, {"keyId", "publicKey", "signature"});
  if (!v) return std::unexpected(v.error());
  auto id = u32(*(*v)[0], "keyId");
  if (!id) return std::unexpected(id.error());
  auto key = b64(*(*v)[1], "publicKey");
  if (!key) return std::unexpected(key.error());
  auto sig = b64(*(*v)[2], "signature");
  if (!sig) return std::unexpected(sig.error());
  return SignedPreKeyEntity{*id, std::move(*key), std::move(*sig)};
}

std::expected<PreKeyResponseItem, std::string> item(const Json& value) {
  auto v =
      required(value, "PreKeyResponseItem", {"deviceId", "registrationId", "signedPreKey", "preKey", "pqPreKey"}, 3);
  if (!v) return std::unexpected(v.error());
  auto device = json::unsigned_of(*(*v)[0], 255, "deviceId");
  if (!device) return std::unexpected(device.error());
  if (*device == 0 || *device >= 128) return std::unexpected(std::string("invalid device id"));
  PreKeyResponseItem out;
  out.device_id = std::uint8_t(*device);
  auto reg = u32(*(*v)[1], "registrationId");
  if (!reg) return std::unexpected(reg.error());
  out.registration_id = *reg;
  auto spk = signed_entity(*(*v)[2], "SignedPreKeyEntity");
  if (!spk) return std::unexpected(spk.error());
  out.signed_pre_key = std::move(*spk);
  if ((*v)[3] && !(*v)[3]->is_null()) {
    auto pk = pre_key_entity(*(*v)[3]);
    if (!pk) return std::unexpected(pk.error());
    out.pre_key = std::move(*pk);
  }
  auto pq = signed_entity(*(*v)[4], "KyberPreKeyEntity");
  if (!pq) return std::unexpected(pq.error());
  out.pq_pre_key = std::move(*pq);
  return out;
}

std::string_view body_of(const WebSocketResponse& reply) {
  if (!reply.body) return {};
  return std::string_view(reinterpret_cast<const char*>(reply.body->data()), reply.body->size());
}

}  // namespace

std::expected<PreKeyStatus, std::string> pre_key_status_decode_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  auto v = required(*parsed, "PreKeyStatus", {"count", "pqCount"});
  if (!v) return std::unexpected(v.error());
  auto count = u32(*(*v)[0], "count");
  if (!count) return std::unexpected(count.error());
  auto pq = u32(*(*v)[1], "pqCount");
  if (!pq) return std::unexpected(pq.error());
  return PreKeyStatus{*count, *pq};
}

std::expected<PreKeyResponse, std::string> pre_key_response_decode_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  auto v = required(*parsed, "PreKeyResponse", {"identityKey", "devices"});
  if (!v) return std::unexpected(v.error());
  PreKeyResponse out;
  auto key = b64(*(*v)[0], "identityKey");
  if (!key) return std::unexpected(key.error());
  out.identity_key = std::move(*key);
  if (!(*v)[1]->is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
  for (const auto& element : *(*v)[1]) {
    auto i = item(element);
    if (!i) return std::unexpected(i.error());
    out.devices.push_back(std::move(*i));
  }
  return out;
}

std::expected<PreKeyStatus, ServiceError> pre_key_status_decode(WebSocketResponse reply) {
  auto r = pre_key_status_decode_text(body_of(reply));
  if (!r) return std::unexpected(ServiceError::json_decode(r.error()));
  return *r;
}

std::expected<PreKeyResponse, ServiceError> pre_key_response_decode(WebSocketResponse reply) {
  auto r = pre_key_response_decode_text(body_of(reply));
  if (!r) return std::unexpected(ServiceError::json_decode(r.error()));
  return std::move(*r);
}

std::string pre_key_entity_json(const PreKeyEntity& e) {
  return fmt::format("{{\"keyId\":{},\"publicKey\":\"{}\"}}", e.key_id,
                     base64_encode(e.public_key.data(), e.public_key.size()));
}

std::string signed_pre_key_entity_json(const SignedPreKeyEntity& e) {
  return fmt::format("{{\"keyId\":{},\"publicKey\":\"{}\",\"signature\":\"{}\"}}", e.key_id,
                     base64_encode(e.public_key.data(), e.public_key.size()),
                     base64_encode(e.signature.data(), e.signature.size()));
}

}  // namespace brenik
