#include "service/http/profile.hpp"

#include <fmt/format.h>

namespace brenik {

namespace {

using json::Json;

// Members of an object by name, or the leading elements of the array form (the rest absent).
std::expected<std::vector<const Json*>, std::string> members(const Json& value, std::string_view type_name,
                                                             std::initializer_list<std::string_view> fields,
                                                             std::size_t min_array) {
  std::vector<const Json*> out(fields.size(), nullptr);
  if (value.is_array()) {
    if (value.size() < min_array || value.size() > fields.size())
      return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(),
                                         type_name, fields.size()));
    for (std::size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
    return out;
  }
  std::vector<const Json*> v;
  if (auto r = json::record(value, type_name, fields, v); !r) return std::unexpected(r.error());
  return v;
}

std::expected<bool, std::string> boolean(const Json* v, std::string_view what) {
  if (!v) return false;
  if (!v->is_boolean())
    return std::unexpected(fmt::format("invalid type: {}, expected a boolean for `{}`", v->type_name(), what));
  return v->get<bool>();
}

std::expected<std::string, std::string> text_or_empty(const Json* v, std::string_view what) {
  if (!v) return std::string();
  return json::string_of(*v, what);
}

std::expected<std::optional<std::string>, std::string> optional_text(const Json* v, std::string_view what) {
  if (!v || v->is_null()) return std::optional<std::string>();
  auto s = json::string_of(*v, what);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

std::expected<std::optional<std::vector<std::uint8_t>>, std::string> base64_field_deserialize(const Json* v,
                                                                                              std::string_view what) {
  auto text = optional_text(v, what);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<std::vector<std::uint8_t>>();
  auto bytes = base64_decode(**text);
  if (!bytes) return std::unexpected(fmt::format("invalid Base64 in `{}`", what));
  return std::optional<std::vector<std::uint8_t>>(std::move(*bytes));
}

}  // namespace

std::expected<DeviceCapabilities, std::string> device_capabilities_decode(const Json& value) {
  auto m =
      members(value, "DeviceCapabilities",
              {"storage", "transfer", "attachmentBackfill", "spqr", "profiles_v2", "usernameChangeSyncMessage"}, 0);
  if (!m) return std::unexpected(m.error());
  DeviceCapabilities c;
  bool* fields[] = {&c.storage, &c.transfer,    &c.attachment_backfill,
                    &c.spqr,    &c.profiles_v2, &c.username_change_sync_message};
  for (int i = 0; i < 6; ++i) {
    auto b = boolean((*m)[i], "capabilities");
    if (!b) return std::unexpected(b.error());
    *fields[i] = *b;
  }
  return c;
}

std::expected<std::vector<Badge>, std::string> signal_profile_badge_decode(const Json& value) {
  if (!value.is_array())
    return std::unexpected(fmt::format("invalid type: {}, expected a sequence", value.type_name()));
  std::vector<Badge> out;
  for (const auto& item : value) {
    auto m = members(item, "Badge",
                     {"id", "category", "name", "description", "sprites6", "expiration", "visible", "duration"}, 0);
    if (!m) return std::unexpected(m.error());
    Badge b;
    std::string* texts[] = {&b.id, &b.category, &b.name, &b.description};
    for (int i = 0; i < 4; ++i) {
      auto t = text_or_empty((*m)[i], "badge");
      if (!t) return std::unexpected(t.error());
      *texts[i] = std::move(*t);
    }
    if (const Json* s = (*m)[4]) {
      if (!s->is_array()) return std::unexpected(std::string("invalid type: expected a sequence for `sprites6`"));
      for (const auto& sprite : *s) {
        auto t = json::string_of(sprite, "sprites6");
        if (!t) return std::unexpected(t.error());
        b.sprites6.push_back(std::move(*t));
      }
    }
    if (const Json* e = (*m)[5]; e && !e->is_null()) {
      if (!e->is_number()) return std::unexpected(std::string("invalid type: expected f64 for `expiration`"));
      b.expiration = e->get<double>();
    }
    auto visible = boolean((*m)[6], "visible");
    if (!visible) return std::unexpected(visible.error());
    b.visible = *visible;
    if (const Json* d = (*m)[7]) {
      if (d->is_number_unsigned() && d->get<std::uint64_t>() > std::uint64_t(INT64_MAX))
        return std::unexpected(std::string("invalid value: integer out of range for `duration`"));
      if (!d->is_number_integer()) return std::unexpected(std::string("invalid type: expected i64 for `duration`"));
      b.duration = d->get<std::int64_t>();
    }
    out.push_back(std::move(b));
  }
  return out;
}

std::expected<SignalServiceProfile, std::string> signal_service_profile_decode_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  auto m = members(*parsed, "SignalServiceProfile",
                   {"identityKey", "name", "about", "aboutEmoji", "avatar", "unidentifiedAccess",
                    "unrestrictedUnidentifiedAccess", "capabilities", "badges"},
                   8);
  if (!m) return std::unexpected(m.error());
  auto& v = *m;
  SignalServiceProfile p;
  std::optional<std::vector<std::uint8_t>>* bytes[] = {&p.identity_key, &p.name, &p.about, &p.about_emoji};
  const char* names[] = {"identityKey", "name", "about", "aboutEmoji"};
  for (int i = 0; i < 4; ++i) {
    auto b = base64_field_deserialize(v[i], names[i]);
    if (!b) return std::unexpected(b.error());
    *bytes[i] = std::move(*b);
  }
  auto avatar = optional_text(v[4], "avatar");
  if (!avatar) return std::unexpected(avatar.error());
  p.avatar = std::move(*avatar);
  auto ua = optional_text(v[5], "unidentifiedAccess");
  if (!ua) return std::unexpected(ua.error());
  p.unidentified_access = std::move(*ua);
  auto unrestricted = boolean(v[6], "unrestrictedUnidentifiedAccess");
  if (!unrestricted) return std::unexpected(unrestricted.error());
  p.unrestricted_unidentified_access = *unrestricted;
  if (!v[7]) return std::unexpected(std::string("missing field `capabilities`"));
  auto caps = device_capabilities_decode(*v[7]);
  if (!caps) return std::unexpected(caps.error());
  p.capabilities = *caps;
  if (v[8]) {
    auto badges = signal_profile_badge_decode(*v[8]);
    if (!badges) return std::unexpected(badges.error());
    p.badges = std::move(*badges);
  }
  return p;
}

std::expected<SignalServiceProfile, ServiceError> signal_service_profile_decode(WebSocketResponse reply) {
  auto p = signal_service_profile_decode_text(websocket_body_bytes(reply));
  if (!p) return std::unexpected(ServiceError::json_decode(p.error()));
  return std::move(*p);
}

void account_attributes_write_capabilities(std::string& out, bool& has_member,
                                           const std::optional<DeviceCapabilities>& caps) {
  if (has_member) out += ',';
  has_member = true;
  out += "\"capabilities\":";
  if (!caps) {
    out += "null";
    return;
  }
  auto b = [](bool v) { return v ? "true" : "false"; };
  out += fmt::format(
      "{{\"storage\":{},\"transfer\":{},\"attachmentBackfill\":{},\"spqr\":{},\"profiles_v2\":{},"
      "\"usernameChangeSyncMessage\":{}}}",
      b(caps->storage), b(caps->transfer), b(caps->attachment_backfill), b(caps->spqr), b(caps->profiles_v2),
      b(caps->username_change_sync_message));
}

}  // namespace brenik
