// The contact list that answers a request for this device's contacts, read back from the blob
// the answer uploads.

#include <gtest/gtest.h>

#include "client/contact_details_answer.hpp"
#include "service/sender/upload.hpp"

namespace quarnet {
namespace {

// The seed sets several fields at once, so two records differ in each of them: seed 2 gives a uuid
// of all 2s, a timer of 120 and version 2.
ContactRecord record(std::uint8_t seed, std::string name, std::optional<std::string> phone = std::nullopt) {
  ContactRecord r;
  r.uuid.fill(seed);
  r.name = std::move(name);
  r.phone_number = std::move(phone);
  r.expire_timer = 60u * seed;
  r.expire_timer_version = seed;
  r.inbox_position = seed;
  return r;
}

// Writes the list and reads it back with the stream reader. Ann has both optional parts and Bo
// neither, so presence and absence are both covered.
TEST(ContactDetailsAnswer, TheBlobCarriesEveryContactWithItsNumberAndAvatar) {
  ContactRecord ann = record(1, "Ann", "+14155550100");
  const std::vector<std::uint8_t> face(1000, 0xAB);
  ann.avatar = ContactRecord::Avatar{"image/png", face};
  ContactRecord bo = record(2, "Bo");

  const auto blob = brenik::contact_details_blob(contact_details_list({ann, bo}));
  brenik::ContactDetailsStream stream(blob);

  auto first = stream.next();
  ASSERT_TRUE(std::holds_alternative<brenik::Contact>(first));
  const auto& a = std::get<brenik::Contact>(first);
  EXPECT_EQ(a.name, "Ann");
  EXPECT_EQ(a.uuid, ann.uuid);
  // The number travels as an integer, without its plus sign.
  EXPECT_EQ(a.phone_number, 14155550100u);
  EXPECT_EQ(a.expire_timer, 60u);
  EXPECT_EQ(a.expire_timer_version, 1u);
  ASSERT_TRUE(a.avatar);
  EXPECT_EQ(a.avatar->content_type, "image/png");
  const auto bytes = a.avatar->bytes.bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), face);

  auto second = stream.next();
  ASSERT_TRUE(std::holds_alternative<brenik::Contact>(second));
  const auto& b = std::get<brenik::Contact>(second);
  EXPECT_EQ(b.name, "Bo");
  EXPECT_EQ(b.phone_number, std::nullopt);
  EXPECT_FALSE(b.avatar);
  // The end must follow directly after the second contact.
  EXPECT_TRUE(std::holds_alternative<brenik::ContactStreamEnd>(stream.next()));
}

// Ann's valid number doesn't save her entry when Bo's fails. The three bad forms have no digits, a
// trailing letter, and 20 nines, which exceed 64 bits.
TEST(ContactDetailsAnswer, ANumberThatDoesNotParseEmptiesTheWholeList) {
  for (const std::string phone : {"+", "+1415x", "+99999999999999999999"}) {
    const auto list = contact_details_list({record(1, "Ann", "+14155550100"), record(2, "Bo", phone)});
    EXPECT_TRUE(list.empty()) << phone;
  }
  // Ann alone yields one entry, so the empty lists above come from Bo's number.
  EXPECT_EQ(contact_details_list({record(1, "Ann", "+14155550100")}).size(), 1u);
}

}  // namespace
}  // namespace quarnet
