/*
 * Writes and reads the text form of service ids; the prefix test is case-sensitive, so "pni:" and
 * a UUID fails the 36-character parse and gives nothing.
 */
#include "client-store/ids.hpp"

namespace quarnet {

std::string ServiceId::text() const { return kind == ServiceIdKind::Pni ? "PNI:" + uuid_text(uuid) : uuid_text(uuid); }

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
