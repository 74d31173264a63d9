#include "client-store/ids.hpp"

namespace quarnet {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string uuid_text(const Uuid& uuid) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[uuid[i] >> 4];
    out += digits[uuid[i] & 0x0f];
  }
  return out;
}

std::optional<Uuid> uuid_parse_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid uuid{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    uuid[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return uuid;
}

std::string ServiceId::text() const {
  return kind == ServiceIdKind::Pni ? "PNI:" + uuid_text(uuid) : uuid_text(uuid);
}

std::optional<ServiceId> ServiceId::parse(std::string_view text) {
  if (text.starts_with("PNI:")) {
    auto uuid = uuid_parse_hyphenated(text.substr(4));
    if (!uuid) return std::nullopt;
    return ServiceId::pni(*uuid);
  }
  auto uuid = uuid_parse_hyphenated(text);
  if (!uuid) return std::nullopt;
  return ServiceId::aci(*uuid);
}

}  // namespace quarnet
