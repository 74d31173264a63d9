/*
 * Turns identifiers, phone numbers and clock times from outside into checked values, and back into
 * text or integers. The identifier readers prefer the binary field, and fall back to the text with
 * a warning when the bytes are malformed. Phone numbers all go through one parser, including those
 * given as an integer, so the same rules hold for both. Bad input comes back as an error value or
 * as none.
 */
#include "service/ids/ids.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/base/hex.hpp"
#include "platform/log/log.hpp"

namespace brenik {

namespace {

// The name these warnings are logged under; log checks match on it.
constexpr std::string_view target = "brenik::utils";

// The ITU-T E.164 country calling codes in service (geographic and non-geographic).
constexpr std::uint16_t calling_codes[] = {
    1,   7,   20,  27,  30,  31,  32,  33,  34,  36,  39,  40,  41,  43,  44,  45,  46,  47,  48,  49,  51,  52,
    53,  54,  55,  56,  57,  58,  60,  61,  62,  63,  64,  65,  66,  81,  82,  84,  86,  90,  91,  92,  93,  94,
    95,  98,  211, 212, 213, 216, 218, 220, 221, 222, 223, 224, 225, 226, 227, 228, 229, 230, 231, 232, 233, 234,
    235, 236, 237, 238, 239, 240, 241, 242, 243, 244, 245, 246, 247, 248, 249, 250, 251, 252, 253, 254, 255, 256,
    257, 258, 260, 261, 262, 263, 264, 265, 266, 267, 268, 269, 290, 291, 297, 298, 299, 350, 351, 352, 353, 354,
    355, 356, 357, 358, 359, 370, 371, 372, 373, 374, 375, 376, 377, 378, 380, 381, 382, 383, 385, 386, 387, 389,
    420, 421, 423, 500, 501, 502, 503, 504, 505, 506, 507, 508, 509, 590, 591, 592, 593, 594, 595, 596, 597, 598,
    599, 670, 672, 673, 674, 675, 676, 677, 678, 679, 680, 681, 682, 683, 685, 686, 687, 688, 689, 690, 691, 692,
    800, 808, 850, 852, 853, 855, 856, 870, 878, 880, 881, 882, 883, 886, 888, 960, 961, 962, 963, 964, 965, 966,
    967, 968, 970, 971, 972, 973, 974, 975, 976, 977, 979, 992, 993, 994, 995, 996, 998,
};

// Binary search needs `calling_codes` in ascending order: a code added out of place could be
// missed, or hide others.
bool known_calling_code(std::uint16_t code) {
  return std::binary_search(std::begin(calling_codes), std::end(calling_codes), code);
}

}  // namespace

std::expected<Uuid, std::string> uuid_parse_any(std::string_view text) {
  if (auto parsed = platform::base::uuid_parse_any(text)) return *parsed;
  // The shared parser gives no reason, so it is derived from the length: 32 digits, 36 with four
  // hyphens, 38 with braces, 45 with the nine characters of "urn:uuid:". A text of one of these
  // lengths must have failed on its characters or layout.
  switch (text.size()) {
    case 32:
    case 36:
    case 38:
    case 45: return std::unexpected(std::string("invalid character or group layout in UUID text"));
    default:
      return std::unexpected(
          fmt::format("invalid length: expected 32, 36, 38 or 45 characters, found {}", text.size()));
  }
}

// Well-formed bytes win without the text being looked at, even if the two disagree. With both
// fields absent the result is none and nothing is logged, since a missing id is not malformed.
std::optional<Uuid> service_id_from_uuid_fields(std::optional<std::span<const std::uint8_t>> bytes,
                                                std::optional<std::string_view> text) {
  if (bytes) {
    if (bytes->size() == 16) {
      Uuid u;
      std::copy(bytes->begin(), bytes->end(), u.begin());
      return u;
    }
    // No return here: a wrong length is logged, and the text still gets its chance.
    OVLA_WARN(target, "invalid binary UUID length");
  }
  if (!text) return std::nullopt;
  auto parsed = uuid_parse_any(*text);
  if (!parsed) {
    OVLA_WARN(target, "unparseable UUID", {"error", parsed.error()});
    return std::nullopt;
  }
  return *parsed;
}

// Same order as the UUID reader, but the kind must be recovered too: from the length and prefix of
// the bytes, or from the text's own prefix.
std::optional<ServiceId> service_id_parse_lenient(std::optional<std::span<const std::uint8_t>> bytes,
                                                  std::optional<std::string_view> text) {
  if (bytes) {
    if (bytes->size() == 16) {
      ServiceId id{ServiceIdKind::Aci, {}};
      std::copy(bytes->begin(), bytes->end(), id.uuid.begin());
      return id;
    }
    // The size is checked first, so the prefix is never read from an empty span. 17 bytes starting
    // with anything but 0x01, such as 0x00, are refused.
    if (bytes->size() == 17 && (*bytes)[0] == 0x01) {
      ServiceId id{ServiceIdKind::Pni, {}};
      std::copy(bytes->begin() + 1, bytes->end(), id.uuid.begin());
      return id;
    }
    OVLA_WARN(target, "unparseable binary ServiceId");
  }
  if (!text) return std::nullopt;
  if (auto parsed = ServiceId::parse(*text)) return parsed;
  OVLA_WARN(target, "unparseable utf8 ServiceId");
  return std::nullopt;
}

std::string PhoneNumber::e164() const { return fmt::format("+{}{}", country_code, national_number); }

std::string_view phone_number_error_text(PhoneNumberError error) {
  switch (error) {
    case PhoneNumberError::NotANumber: return "The string supplied did not seem to be a phone number";
    case PhoneNumberError::InvalidCountryCode: return "Invalid country calling code";
    case PhoneNumberError::TooShort: return "The string supplied is too short to be a phone number";
    case PhoneNumberError::TooLong: return "The string supplied is too long to be a phone number";
  }
  // Reached only by a value that is none of the enumerators.
  return "";
}

// Strips the separators, then splits the digits into calling code and national number. For "+1
// (415) 555-0123" the digits are 14155550123, the code is 1 and the rest is 4155550123.
std::expected<PhoneNumber, PhoneNumberError> phone_number_parse(std::string_view text) {
  if (text.empty() || text.front() != '+') return std::unexpected(PhoneNumberError::NotANumber);
  std::string digits;
  bool last_was_digit = false;
  // Starts after the plus. The `i > 1` test below refuses a separator directly behind it, so "+ 1"
  // is not a number.
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      digits += c;
      last_was_digit = true;
    } else if ((c == ' ' || c == '-' || c == '.' || c == '(' || c == ')') && (i > 1)) {
      last_was_digit = false;
    } else {
      return std::unexpected(PhoneNumberError::NotANumber);
    }
    // Stops at the 21st digit, which bounds the work on long input; the real limit is applied once
    // the code is known.
    if (digits.size() > 20) return std::unexpected(PhoneNumberError::TooLong);
  }
  (void)last_was_digit;
  if (digits.empty()) return std::unexpected(PhoneNumberError::NotANumber);
  // Must come before the search: "01" would convert to 1 and pass for calling code 1.
  if (digits.front() == '0') return std::unexpected(PhoneNumberError::InvalidCountryCode);
  // Tries one, two, then three digits. No code in the table is the start of another, so the first
  // match is the only one: for 35312345678, 3 and 35 are not listed and 353 is.
  for (std::size_t len = 1; len <= 3 && len <= digits.size(); ++len) {
    auto code = static_cast<std::uint16_t>(std::stoi(digits.substr(0, len)));
    if (!known_calling_code(code)) continue;
    std::string national = digits.substr(len);
    // "+12" has code 1 and a single digit left, so it is too short.
    if (national.size() < 2) return std::unexpected(PhoneNumberError::TooShort);
    // E.164 allows at most 15 digits in all.
    if (digits.size() > 15) return std::unexpected(PhoneNumberError::TooLong);
    return PhoneNumber{code, std::move(national)};
  }
  return std::unexpected(PhoneNumberError::InvalidCountryCode);
}

// Goes through the text parser, so an integer is held to the same rules; 0 becomes "+0" and is
// refused for its calling code.
std::expected<PhoneNumber, PhoneNumberError> phone_number_from_e164(std::uint64_t number) {
  return phone_number_parse(fmt::format("+{}", number));
}

// Appends the national digits to the code one by one: 44 and "77" give 44, 447, 4477. It relies on
// `national_number` holding digits only. A parsed number has at most 15 digits, which fits in 64
// bits.
std::uint64_t phone_number_to_e164(const PhoneNumber& phone) {
  std::uint64_t value = phone.country_code;
  for (char c : phone.national_number) value = value * 10 + std::uint64_t(c - '0');
  return value;
}

std::expected<std::uint64_t, std::string> timestamp_millis(std::chrono::system_clock::time_point at) {
  auto since = at.time_since_epoch();
  // Checked before the casts below, where a negative count would wrap to a huge unsigned value.
  if (since.count() < 0) return std::unexpected(std::string("unix epoch in the past"));
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  std::uint64_t seconds = std::uint64_t(nanos / 1'000'000'000);
  std::uint64_t rest = std::uint64_t(nanos % 1'000'000'000);
  if (seconds > (UINT64_MAX - rest / 1'000'000) / 1000) return std::unexpected(std::string("millis overflow"));
  // Integer division drops the part below a millisecond: 1.9999 s is 1 second and 999900000 ns,
  // giving 1000 + 999 = 1999.
  return seconds * 1000 + rest / 1'000'000;
}

std::expected<std::uint64_t, std::string> timestamp_now_millis() {
  return timestamp_millis(std::chrono::system_clock::now());
}

std::string AccountIdentifiers::text() const { return "aci=" + uuid_text(aci) + " pni=" + uuid_text(pni); }

std::string group_id_text(const std::array<std::uint8_t, 32>& id) { return platform::base::hex_encode(id); }

// Names the kind for both, unlike the text form, where an ACI has no prefix.
std::string service_id_debug(const ServiceId& id) {
  return fmt::format("<{}:{}>", id.kind == ServiceIdKind::Pni ? "PNI" : "ACI", uuid_text(id.uuid));
}

}  // namespace brenik
