#include "service/http/certificates.hpp"

#include <cctype>

#include <fmt/format.h>

namespace brenik {

namespace {

using json::Json;

std::expected<std::vector<const Json*>, std::string> required(const Json& value, std::string_view type,
                                                              std::initializer_list<std::string_view> fields) {
  std::vector<const Json*> v;
  if (auto r = json::record(value, type, fields, v); !r) return std::unexpected(r.error());
  std::size_t i = 0;
  for (auto name : fields) {
    if (!v[i]) return std::unexpected(fmt::format("missing field `{}`", name));
    ++i;
  }
  return v;
}

std::string_view body_of(const WebSocketResponse& reply) {
  if (!reply.body) return {};
  return std::string_view(reinterpret_cast<const char*>(reply.body->data()), reply.body->size());
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> sender_certificate_decode_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  auto v = required(*parsed, "SenderCertificateJson", {"certificate"});
  if (!v) return std::unexpected(v.error());
  auto s = json::string_of(*(*v)[0], "certificate");
  if (!s) return std::unexpected(s.error());
  auto bytes = base64_decode(*s);
  if (!bytes) return std::unexpected(std::string("invalid Base64 in `certificate`"));
  return std::move(*bytes);
}

std::expected<std::vector<TemporalCredential>, std::string> credential_response_decode_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  auto v = required(*parsed, "CredentialResponse", {"credentials"});
  if (!v) return std::unexpected(v.error());
  if (!(*v)[0]->is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
  std::vector<TemporalCredential> out;
  for (const auto& item : *(*v)[0]) {
    auto f = required(item, "TemporalCredential", {"credential", "redemptionTime"});
    if (!f) return std::unexpected(f.error());
    auto c = json::string_of(*(*f)[0], "credential");
    if (!c) return std::unexpected(c.error());
    auto t = json::unsigned_of(*(*f)[1], UINT64_MAX, "redemptionTime");
    if (!t) return std::unexpected(t.error());
    out.push_back({std::move(*c), *t});
  }
  return out;
}

std::expected<std::string, std::string> username_hash_response_decode_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  auto v = required(*parsed, "UsernameHashResponse", {"uuid"});
  if (!v) return std::unexpected(v.error());
  return json::string_of(*(*v)[0], "uuid");
}

std::expected<std::vector<std::uint8_t>, ServiceError> sender_certificate_decode(WebSocketResponse reply) {
  auto r = sender_certificate_decode_text(body_of(reply));
  if (!r) return std::unexpected(ServiceError::json_decode(r.error()));
  return std::move(*r);
}

std::expected<std::string, ServiceError> username_hash_response_decode(WebSocketResponse reply) {
  auto r = username_hash_response_decode_text(body_of(reply));
  if (!r) return std::unexpected(ServiceError::json_decode(r.error()));
  return std::move(*r);
}

std::expected<std::string, ServiceError> username_owner_aci(const std::string& text) {
  bool plain = text.size() == 36;
  for (std::size_t i = 0; plain && i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    plain = dash ? text[i] == '-' : std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
  }
  if (plain) return text;
  return std::unexpected(
      ServiceError::invalid_address_type(text.starts_with("PNI:") ? ServiceIdKind::Pni : ServiceIdKind::Aci));
}

}  // namespace brenik
