#include "core/model/ids.hpp"

namespace ovla::core {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_hex(std::string& out, std::uint8_t byte) {
  out.push_back(hex_digits[byte >> 4]);
  out.push_back(hex_digits[byte & 0x0f]);
}

// Decodes exactly 2*N hex digits into N bytes.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_hex(std::string_view digits) {
  if (digits.size() != 2 * N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    int hi = hex_value(digits[2 * i]);
    int lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::optional<Uuid> parse_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_slot) {
      if (text[i] != '-') return std::nullopt;
    } else {
      digits.push_back(text[i]);
    }
  }
  return decode_hex<16>(digits);
}

}  // namespace

std::string uuid_display(const Uuid& uuid) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    append_hex(out, uuid[i]);
  }
  return out;
}

std::optional<Uuid> uuid_parse(std::string_view text) {
  constexpr std::string_view urn = "urn:uuid:";
  if (text.size() == 32) return decode_hex<16>(text);
  if (text.size() == 36) return parse_hyphenated(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return parse_hyphenated(text.substr(1, 36));
  }
  if (text.size() == urn.size() + 36 && text.starts_with(urn)) {
    return parse_hyphenated(text.substr(urn.size()));
  }
  return std::nullopt;
}

std::string service_id_display(const ServiceId& id) {
  if (id.kind == ServiceIdKind::Pni) return "PNI:" + uuid_display(id.uuid);
  return uuid_display(id.uuid);
}

std::string group_id_hex_display(const GroupId& id) {
  std::string out;
  out.reserve(64);
  for (auto byte : id) append_hex(out, byte);
  return out;
}

const ServiceId* ConversationId::direct_peer() const {
  const auto* direct = std::get_if<Direct>(&kind);
  return direct ? &direct->peer : nullptr;
}

const GroupId* ConversationId::group_id() const {
  const auto* group = std::get_if<Group>(&kind);
  return group ? &group->id : nullptr;
}

std::string conversation_id_display(const ConversationId& id) {
  if (const auto* peer = id.direct_peer()) return "direct:" + service_id_display(*peer);
  return "group:" + group_id_hex_display(*id.group_id());
}

std::optional<ConversationId> conversation_id_parse(std::string_view text) {
  constexpr std::string_view direct = "direct:";
  constexpr std::string_view group = "group:";
  constexpr std::string_view pni = "PNI:";
  if (text.starts_with(direct)) {
    std::string_view rest = text.substr(direct.size());
    bool is_pni = rest.starts_with(pni);
    auto uuid = uuid_parse(is_pni ? rest.substr(pni.size()) : rest);
    if (!uuid) return std::nullopt;
    return ConversationId::direct(is_pni ? ServiceId::pni(*uuid) : ServiceId::aci(*uuid));
  }
  if (text.starts_with(group)) {
    auto bytes = decode_hex<32>(text.substr(group.size()));
    if (!bytes) return std::nullopt;
    return ConversationId::group(*bytes);
  }
  return std::nullopt;
}

}  // namespace ovla::core
