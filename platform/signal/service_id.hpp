#pragma once
// A Signal account identifier, an ACI or a PNI, and its text and binary forms. The one service id
// type of the Signal layers (zkgroup, the service client and the client store); the program's model
// keeps its own, converted where the backend meets it.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/signal/bytes.hpp"
#include "platform/signal/error.hpp"

namespace platform::signal {

enum class ServiceIdKind : std::uint8_t { Aci = 0, Pni = 1 };

struct ServiceId {
  ServiceIdKind kind = ServiceIdKind::Aci;
  std::array<std::uint8_t, 16> uuid{};

  static ServiceId aci(const std::array<std::uint8_t, 16>& uuid) { return {ServiceIdKind::Aci, uuid}; }
  static ServiceId pni(const std::array<std::uint8_t, 16>& uuid) { return {ServiceIdKind::Pni, uuid}; }

  // The lower-case hyphenated UUID for an ACI, "PNI:" and the UUID for a PNI.
  std::string text() const;
  // Exactly those two forms: upper-case "PNI:", hexadecimal digits of either case.
  static std::optional<ServiceId> parse(std::string_view text);

  // The binary form: the 16 UUID bytes for an ACI, 0x01 and the 16 bytes for a PNI.
  Bytes binary() const;
  // The fixed-width form: a kind byte (0 ACI, 1 PNI) and the 16 bytes.
  std::array<std::uint8_t, 17> fixed_width() const;
  static Result<ServiceId> from_fixed_width(ByteView bytes);

  // Ordered by kind (ACI first), then by the UUID bytes.
  auto operator<=>(const ServiceId&) const = default;
};

}  // namespace platform::signal
