/*
 * Checks how conversation and service ids are read from text, written back and ordered. The
 * parsing cases run a text through conversation_id_parse and write an accepted id back with
 * conversation_id_display, so they fix both what is accepted and the single form it is written in.
 * The ordering test sorts shuffled lists with the ids' own comparison and compares the whole
 * result. Shared helpers supply one UUID text and UUIDs that differ just in their outer bytes.
 */
#include "core/model/ids.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ovla::core {
namespace {

// Lower case with hyphens, the form ids are displayed in, so it can stand both as input and as
// expected output.
constexpr const char* uuid_text = "a1b2c3d4-0000-4000-8000-00000000beef";

// The bytes in between stay zero, so a comparison is settled by the first byte and, when that is
// equal, by the last.
Uuid uuid_of(std::uint8_t first, std::uint8_t last = 0) {
  Uuid u{};
  u[0] = first;
  u[15] = last;
  return u;
}

TEST(ConversationIdParse, AcceptsAndRejects) {
  const std::string hex64(64, 'a');
  struct Case {
    std::string text;
    std::optional<std::string> displayed;  // the text form of the parsed id, or nothing
  };
  // Unhyphenated, upper-case, braced and urn:uuid: forms are accepted but come back as lower-case
  // hyphenated text, while the "direct:" and "PNI:" prefixes must match in case.
  const std::vector<Case> cases = {
      {std::string("direct:") + uuid_text, std::string("direct:") + uuid_text},
      {std::string("direct:PNI:") + uuid_text, std::string("direct:PNI:") + uuid_text},
      {"direct:A1B2C3D4000040008000000000000BEEF", std::nullopt},  // 33 digits
      {"direct:A1B2C3D40000400080000000000BEEF0", "direct:a1b2c3d4-0000-4000-8000-0000000beef0"},
      {std::string("direct:{") + uuid_text + "}", std::string("direct:") + uuid_text},
      {std::string("direct:urn:uuid:") + uuid_text, std::string("direct:") + uuid_text},
      {"direct:PNI:", std::nullopt},
      {"direct:PNI", std::nullopt},
      {"direct:", std::nullopt},
      {"direct:a1b2c3d4-0000-4000-8000-00000000beeg", std::nullopt},
      {"direct:a1b2c3d4-0000-4000-8000_00000000beef", std::nullopt},
      {std::string("direct:pni:") + uuid_text, std::nullopt},
      {std::string("Direct:") + uuid_text, std::nullopt},
      {"group:" + hex64, "group:" + hex64},
      {"group:" + std::string(64, 'F'), "group:" + std::string(64, 'f')},
      {"group:" + std::string(63, 'a'), std::nullopt},
      {"group:" + std::string(65, 'a'), std::nullopt},
      {"group:" + std::string(63, 'a') + "g", std::nullopt},
      {"group:", std::nullopt},
      {"other:" + hex64, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = conversation_id_parse(c.text);
    // Stops the test on a mismatch, so that both optionals hold a value when they are dereferenced
    // below.
    ASSERT_EQ(parsed.has_value(), c.displayed.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(conversation_id_display(*parsed), *c.displayed) << c.text;
    }
  }
}

TEST(ConversationIdParse, PniPrefixSelectsTheKind) {
  auto aci = conversation_id_parse(std::string("direct:") + uuid_text);
  auto pni = conversation_id_parse(std::string("direct:PNI:") + uuid_text);
  ASSERT_TRUE(aci && pni);
  EXPECT_EQ(aci->direct_peer()->kind, ServiceIdKind::Aci);
  EXPECT_EQ(pni->direct_peer()->kind, ServiceIdKind::Pni);
  EXPECT_EQ(aci->direct_peer()->uuid, pni->direct_peer()->uuid);
}

TEST(ServiceIdDisplay, AciAndPni) {
  auto uuid = uuid_parse(uuid_text).value();
  EXPECT_EQ(service_id_display(ServiceId::aci(uuid)), uuid_text);
  EXPECT_EQ(service_id_display(ServiceId::pni(uuid)), std::string("PNI:") + uuid_text);
  // The prefix's 4 characters and the UUID's 36 make 40.
  EXPECT_EQ(service_id_display(ServiceId::pni(uuid)).size(), 40u);
}

TEST(Orders, AciBeforePniAndDirectBeforeGroup) {
  // The PNI has the lowest bytes here yet must sort last: the kind is compared before the UUID.
  std::vector<ServiceId> ids = {ServiceId::pni(uuid_of(0x00)), ServiceId::aci(uuid_of(0xff)),
                                ServiceId::aci(uuid_of(0x01, 0x02)), ServiceId::aci(uuid_of(0x01, 0x01))};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<ServiceId>{ServiceId::aci(uuid_of(0x01, 0x01)), ServiceId::aci(uuid_of(0x01, 0x02)),
                                         ServiceId::aci(uuid_of(0xff)), ServiceId::pni(uuid_of(0x00))}));

  GroupId low{};
  GroupId high{};
  // As a signed byte 0x80 would be -128 and sort before zero, so this also checks that bytes
  // compare as unsigned.
  high[0] = 0x80;
  std::vector<ConversationId> convs = {
      ConversationId::group(high), ConversationId::direct(ServiceId::pni(uuid_of(0xff))), ConversationId::group(low),
      ConversationId::direct(ServiceId::aci(uuid_of(0x00)))};
  std::sort(convs.begin(), convs.end());
  EXPECT_EQ(convs, (std::vector<ConversationId>{ConversationId::direct(ServiceId::aci(uuid_of(0x00))),
                                                ConversationId::direct(ServiceId::pni(uuid_of(0xff))),
                                                ConversationId::group(low), ConversationId::group(high)}));
}

}  // namespace
}  // namespace ovla::core
