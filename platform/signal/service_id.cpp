/*
 * Converts a service id to and from its text and byte forms. The kind travels as a "PNI:" prefix
 * in text, as an extra leading byte in the variable-length binary form, and as a byte that is
 * always present in the fixed-width form.
 */
#include "platform/signal/service_id.hpp"

#include <cstring>

#include "platform/base/uuid.hpp"

namespace platform::signal {

std::string ServiceId::text() const {
  return kind == ServiceIdKind::Pni ? "PNI:" + platform::base::uuid_text(uuid) : platform::base::uuid_text(uuid);
}

std::optional<ServiceId> ServiceId::parse(std::string_view text) {
  const bool pni = text.starts_with("PNI:");
  // Without the prefix the text goes to the UUID parser as it is, so any other prefix is left for
  // that parser to judge.
  if (pni) text.remove_prefix(4);
  auto uuid = platform::base::uuid_parse_hyphenated(text);
  if (!uuid) return std::nullopt;
  return pni ? ServiceId::pni(*uuid) : ServiceId::aci(*uuid);
}

Bytes ServiceId::binary() const {
  Bytes out;
  out.reserve(17);
  // The length tells the kinds apart: 16 bytes for an ACI, 17 for a PNI.
  if (kind == ServiceIdKind::Pni) out.push_back(0x01);
  out.insert(out.end(), uuid.begin(), uuid.end());
  return out;
}

std::array<std::uint8_t, 17> ServiceId::fixed_width() const {
  std::array<std::uint8_t, 17> out{};
  out[0] = static_cast<std::uint8_t>(kind);
  std::memcpy(out.data() + 1, uuid.data(), 16);
  return out;
}

Result<ServiceId> ServiceId::from_fixed_width(ByteView bytes) {
  if (bytes.size() != 17) return std::unexpected(SignalError::invalid_argument("service id has the wrong length"));
  // Tested before the cast, so that kind only takes one of the two named values.
  if (bytes[0] > 1) return std::unexpected(SignalError::invalid_argument("service id has an unknown kind"));
  ServiceId id;
  id.kind = static_cast<ServiceIdKind>(bytes[0]);
  std::memcpy(id.uuid.data(), bytes.data() + 1, 16);
  return id;
}

}  // namespace platform::signal
