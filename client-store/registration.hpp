#pragma once
// The account's registration record and its JSON document, the value of the kv row
// "registration".

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include "client-store/ids.hpp"
#include "platform/log/field.hpp"

namespace quarnet {

enum class SignalServers : std::uint8_t { Staging, Production };

enum class CountryCodeSource : std::uint8_t { Plus, Idd, Number, Default };

struct PhoneNumber {
  std::uint16_t code = 0;
  CountryCodeSource source = CountryCodeSource::Plus;
  // Bits 0 to 55: the national significant number; bits 56 to 63: the count of leading zeros.
  std::uint64_t national = 0;
  std::optional<std::string> extension;
  std::optional<std::string> carrier;

  bool operator==(const PhoneNumber&) const = default;
};

using ProfileKey = std::array<std::uint8_t, 32>;

struct RegistrationData {
  SignalServers signal_servers = SignalServers::Production;
  std::optional<std::string> device_name;
  PhoneNumber phone_number;
  Uuid uuid{};
  Uuid pni{};
  platform::log::Secret<std::string> password;
  std::optional<std::uint32_t> device_id;
  std::uint32_t registration_id = 0;
  std::optional<std::uint32_t> pni_registration_id;
  platform::log::Secret<ProfileKey> profile_key;

  bool operator==(const RegistrationData& other) const;
};

// Reads one document; only JSON whitespace may surround it. The error is the reader's message
// followed by where reading stopped (" at line 1 column 12").
std::expected<RegistrationData, std::string> registration_data_read(std::string_view text);
// The compact document, keys in declaration order, absent values as null.
std::string registration_data_write(const RegistrationData& data);

}  // namespace quarnet
