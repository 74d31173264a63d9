/*
 * Pins down what the identifier, phone and time readers accept, what they refuse and what they
 * log. One sample UUID feeds the identifier tests in text and binary form, so a result can be
 * compared with the same value whichever way it was read. The lenient readers run under a log
 * capture, as a warning is part of their behaviour, and so is silence when nothing was malformed.
 */
#include <gtest/gtest.h>

#include "platform/log/capture.hpp"
#include "service/ids/ids.hpp"

using namespace brenik;
using namespace std::chrono_literals;

namespace {
const char* kText = "4fa8e4cf-6b7a-4e9c-9a3d-0123456789ab";
// Dereferences the result unchecked, so `kText` has to stay a valid UUID.
Uuid uuid_a() { return *uuid_parse_any(kText); }
// Gives 16 bytes, or 17 with a prefix: the two lengths the binary ServiceId reader tells apart.
std::vector<std::uint8_t> bytes_of(const Uuid& u, std::optional<std::uint8_t> prefix = std::nullopt) {
  std::vector<std::uint8_t> v;
  if (prefix) v.push_back(*prefix);
  v.insert(v.end(), u.begin(), u.end());
  return v;
}
}  // namespace

TEST(Uuid, TextForms) {
  EXPECT_EQ(uuid_text(uuid_a()), kText);
  // Upper case, bare digits, braces and a URN with mixed case must all give the same 16 bytes.
  for (const char* form : {"4FA8E4CF-6B7A-4E9C-9A3D-0123456789AB", "4fa8e4cf6b7a4e9c9a3d0123456789ab",
                           "{4fa8e4cf-6b7a-4e9c-9a3d-0123456789ab}", "URN:uuid:4fa8e4cf-6b7a-4e9c-9a3d-0123456789ab"}) {
    auto parsed = uuid_parse_any(form);
    ASSERT_TRUE(parsed) << form;
    EXPECT_EQ(*parsed, uuid_a()) << form;
  }
  const std::string layout = "invalid character or group layout in UUID text";
  // Texts of a wrong length report that length; those of 32, 36, 38 or 45 characters get the
  // layout error. The parenthesised one has 38 characters but the wrong brackets, and "urn:uid::"
  // is as long as the real prefix, so the length check alone would let both through.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "invalid length: expected 32, 36, 38 or 45 characters, found 0"},
      {"4fa8e4cf-6b7a-4e9c-9a3d-0123456789a", "invalid length: expected 32, 36, 38 or 45 characters, found 35"},
      {"4fa8e4cf_6b7a_4e9c_9a3d_0123456789ab", layout},
      {"{4fa8e4cf-6b7a-4e9c-9a3d-0123456789ab", "invalid length: expected 32, 36, 38 or 45 characters, found 37"},
      {"4fa8e4cf6b7a4e9c9a3d0123456789ag", layout},
      {"(4fa8e4cf-6b7a-4e9c-9a3d-0123456789ab)", layout},
      {"urn:uid::4fa8e4cf-6b7a-4e9c-9a3d-0123456789ab", layout},
  };
  for (const auto& [text, error] : bad) {
    auto parsed = uuid_parse_any(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), error) << text;
  }
}

TEST(LenientReaders, UuidFields) {
  platform::log::LogCapture logged;
  auto b = bytes_of(uuid_a());
  // The text is junk, yet nothing may be logged: good bytes end the search before the text is
  // parsed.
  EXPECT_EQ(service_id_from_uuid_fields(std::span<const std::uint8_t>(b), "junk"), uuid_a());
  EXPECT_TRUE(logged.lines().empty());
  // One byte short of a UUID, so the reader must warn and then use the text.
  std::vector<std::uint8_t> short_bytes(15, 1);
  EXPECT_EQ(service_id_from_uuid_fields(std::span<const std::uint8_t>(short_bytes), kText), uuid_a());
  EXPECT_TRUE(logged.contains("WARN brenik::utils: invalid binary UUID length"));
  EXPECT_EQ(service_id_from_uuid_fields(std::nullopt, "{4fa8e4cf-6b7a-4e9c-9a3d-0123456789ab}"), uuid_a());
  // Cleared so that the next check can't be met by the earlier warning.
  logged.clear();
  EXPECT_EQ(service_id_from_uuid_fields(std::nullopt, "nope"), std::nullopt);
  EXPECT_TRUE(logged.contains("WARN brenik::utils: unparseable UUID error="));
  logged.clear();
  // Both fields absent is a normal case: none, without a warning.
  EXPECT_EQ(service_id_from_uuid_fields(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_TRUE(logged.lines().empty());
}

TEST(LenientReaders, ServiceIds) {
  platform::log::LogCapture logged;
  auto aci = bytes_of(uuid_a());
  auto pni = bytes_of(uuid_a(), 0x01);
  auto zero = bytes_of(uuid_a(), 0x00);
  std::string pni_text = std::string("PNI:") + kText;
  // The two fields disagree on the kind. The 16 bytes win, so the result is an ACI despite the
  // "PNI:" text.
  EXPECT_EQ(service_id_parse_lenient(std::span<const std::uint8_t>(aci), pni_text),
            (ServiceId{ServiceIdKind::Aci, uuid_a()}));
  EXPECT_EQ(service_id_parse_lenient(std::span<const std::uint8_t>(pni), std::nullopt),
            (ServiceId{ServiceIdKind::Pni, uuid_a()}));
  EXPECT_TRUE(logged.lines().empty());
  // 17 bytes with prefix 0x00 are not read as an ACI with its kind spelled out.
  EXPECT_EQ(service_id_parse_lenient(std::span<const std::uint8_t>(zero), std::nullopt), std::nullopt);
  EXPECT_TRUE(logged.contains("WARN brenik::utils: unparseable binary ServiceId"));
  // The same refused bytes now come with a text, and that decides: the result is a PNI.
  EXPECT_EQ(service_id_parse_lenient(std::span<const std::uint8_t>(zero), pni_text),
            (ServiceId{ServiceIdKind::Pni, uuid_a()}));
  EXPECT_EQ(service_id_parse_lenient(std::nullopt, "4FA8E4CF-6B7A-4E9C-9A3D-0123456789AB"),
            (ServiceId{ServiceIdKind::Aci, uuid_a()}));
  logged.clear();
  // Stricter than the UUID reader: the prefix is case-sensitive, an ACI takes none, and the braced
  // and unhyphenated forms that `uuid_parse_any` accepts are refused, as is a leading space.
  for (std::string bad : {std::string("pni:") + kText, std::string("ACI:") + kText, std::string("{") + kText + "}",
                          std::string(" ") + kText, std::string("4fa8e4cf6b7a4e9c9a3d0123456789ab")}) {
    EXPECT_EQ(service_id_parse_lenient(std::nullopt, bad), std::nullopt) << bad;
  }
  // One warning for each of the five texts, and none about bytes, since none were given.
  EXPECT_EQ(logged.lines().size(), 5u);
  EXPECT_TRUE(logged.contains("WARN brenik::utils: unparseable utf8 ServiceId"));
  logged.clear();
  EXPECT_EQ(service_id_parse_lenient(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_TRUE(logged.lines().empty());
}

TEST(PhoneNumbers, ParseAndE164) {
  struct Case {
    const char* text;
    std::uint16_t code;
    const char* national;
  };
  // Covers calling codes of one, two and three digits, and one number written with separators that
  // must parse like its plain form.
  const Case good[] = {
      {"+14155550123", 1, "4155550123"},      {"+447700900123", 44, "7700900123"},
      {"+4915112345678", 49, "15112345678"},  {"+393123456789", 39, "3123456789"},
      {"+1 (415) 555-0123", 1, "4155550123"}, {"+35312345678", 353, "12345678"},
      {"+79161234567", 7, "9161234567"},      {"+8613800138000", 86, "13800138000"},
  };
  for (const auto& c : good) {
    auto p = phone_number_parse(c.text);
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(p->country_code, c.code) << c.text;
    EXPECT_EQ(p->national_number, c.national) << c.text;
    // Takes each number to an integer and back, which must give an equal value; the integer's
    // digits must also match the text form after the plus.
    auto n = phone_number_to_e164(*p);
    EXPECT_EQ("+" + std::to_string(n), p->e164());
    EXPECT_EQ(phone_number_from_e164(n), *p);
  }
  struct Bad {
    const char* text;
    PhoneNumberError error;
  };
  // In "+1-" the code is found but no national digits follow, so it is too short, not malformed.
  // "+1234567890123456" has 16 digits, one over the limit. A line break is not among the allowed
  // separators.
  const Bad bad[] = {
      {"", PhoneNumberError::NotANumber},
      {"4155550123", PhoneNumberError::NotANumber},
      {"+", PhoneNumberError::NotANumber},
      {"+1-", PhoneNumberError::TooShort},
      {"+1abc", PhoneNumberError::NotANumber},
      {"+0123456", PhoneNumberError::InvalidCountryCode},
      {"+2101234567", PhoneNumberError::InvalidCountryCode},  // 210, 21 and 2 are not assigned
      {"+1234567890123456", PhoneNumberError::TooLong},
      {"+12", PhoneNumberError::TooShort},
      {"+1\n4155550123", PhoneNumberError::NotANumber},
  };
  for (const auto& c : bad) {
    auto p = phone_number_parse(c.text);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error(), c.error) << c.text;
  }
  // None of 9, 99 and 999 is a listed calling code, so the integer route fails as the text route
  // would.
  EXPECT_FALSE(phone_number_from_e164(999123456));
  EXPECT_EQ(phone_number_error_text(PhoneNumberError::InvalidCountryCode), "Invalid country calling code");
}

TEST(Timestamps, MillisecondsRoundDown) {
  using clock = std::chrono::system_clock;
  // 1999.9 ms gives 1999: the fraction is dropped, not rounded to 2000.
  EXPECT_EQ(timestamp_millis(clock::time_point(1999900us)), 1999u);
  EXPECT_EQ(timestamp_millis(clock::time_point(0s)), 0u);
  EXPECT_EQ(timestamp_millis(clock::time_point(-1s)).error(), "unix epoch in the past");
  auto now = timestamp_now_millis();
  ASSERT_TRUE(now);
  // A lower bound that a count in seconds would miss by a factor of about a thousand, so it checks
  // the unit as well as the clock.
  EXPECT_GT(*now, 1'700'000'000'000u);
}

TEST(TextForms, AccountAndGroupIds) {
  AccountIdentifiers ids{uuid_a(), uuid_a()};
  EXPECT_EQ(ids.text(), std::string("aci=") + kText + " pni=" + kText);
  std::array<std::uint8_t, 32> g{};
  // Only the first and last bytes are set, which fixes the byte order and shows that zero bytes
  // keep both digits: 2 + 60 + 2 = 64.
  g[0] = 0xab;
  g[31] = 0x01;
  EXPECT_EQ(group_id_text(g), "ab" + std::string(60, '0') + "01");
}
