#pragma once
// Identifiers, phone numbers and times as they cross the wire: lenient readers for identifier
// fields the service sends twice (bytes and text), E.164 phone numbers with our own small parser,
// the clock in milliseconds, and the text forms of the account's identifiers and group ids.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/uuid.hpp"
#include "platform/signal/service_id.hpp"
#include "service/config/error.hpp"

namespace brenik {

using Uuid = std::array<std::uint8_t, 16>;

// An ACI or a PNI; text() and parse() are its "<uuid>" and "PNI:<uuid>" forms, binary() the 16
// UUID bytes for an ACI and 0x01 and the 16 bytes for a PNI.
using platform::signal::ServiceId;

// The lower-case hyphenated 8-4-4-4-12 form.
using platform::base::uuid_text;
// Any of the four standard text forms: 32 digits, hyphenated, braced, "urn:uuid:" (any case).
// Errors: "invalid length: expected 32, 36, 38 or 45 characters, found <n>" or, for a text of
// one of those lengths, "invalid character or group layout in UUID text".
std::expected<Uuid, std::string> uuid_parse_any(std::string_view text);

// 16 bytes, else (WARN "invalid binary UUID length") the text in any UUID form, else
// (WARN "unparseable UUID") none.
std::optional<Uuid> service_id_from_uuid_fields(std::optional<std::span<const std::uint8_t>> bytes,
                                                std::optional<std::string_view> text);
// 16 bytes (ACI) or 0x01 and 16 bytes (PNI), else (WARN "unparseable binary ServiceId") the text
// "<uuid>" or "PNI:<uuid>", else (WARN "unparseable utf8 ServiceId") none.
std::optional<ServiceId> service_id_parse_lenient(std::optional<std::span<const std::uint8_t>> bytes,
                                                  std::optional<std::string_view> text);

// A phone number as the parser reads it: calling code and national significant number.
struct PhoneNumber {
  std::uint16_t country_code = 0;
  std::string national_number;  // digits only
  bool operator==(const PhoneNumber&) const = default;
  // "+", the country code and the national number.
  std::string e164() const;
};

enum class PhoneNumberError : std::uint8_t { NotANumber, InvalidCountryCode, TooShort, TooLong };
std::string_view phone_number_error_text(PhoneNumberError error);

// Reads "+" and digits in international form (spaces, hyphens, dots and parentheses between
// digits are allowed), the country calling code found in the ITU table. Malformed text is an
// error value.
std::expected<PhoneNumber, PhoneNumberError> phone_number_parse(std::string_view text);

// The E.164 number as one integer, and back. A number the parser refuses is an error value.
std::expected<PhoneNumber, PhoneNumberError> phone_number_from_e164(std::uint64_t number);
std::uint64_t phone_number_to_e164(const PhoneNumber& phone);

// Milliseconds since the Unix epoch ("unix epoch in the past" / "millis overflow" as errors).
std::expected<std::uint64_t, std::string> timestamp_millis(std::chrono::system_clock::time_point at);
std::expected<std::uint64_t, std::string> timestamp_now_millis();

struct AccountIdentifiers {
  Uuid aci{};
  Uuid pni{};
  // "aci=<uuid> pni=<uuid>".
  std::string text() const;
};

// 64 lower-case hexadecimal digits.
std::string group_id_text(const std::array<std::uint8_t, 32>& id);

// "<ACI:uuid>" or "<PNI:uuid>", as error texts and log fields name a service id.
std::string service_id_debug(const ServiceId& id);

}  // namespace brenik
