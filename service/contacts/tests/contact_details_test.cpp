/*
 * Builds contacts blobs byte by byte and reads them back through the stream. The helpers write
 * well-formed records, and the tests append raw bytes wherever they need damage. Log capture is
 * part of the checks, because a damaged blob and a clean end both return the same end step and
 * differ only in the warning.
 */
#include <gtest/gtest.h>

#include "platform/log/capture.hpp"
#include "platform/proto/message.hpp"
#include "service/contacts/contact_details.hpp"

using namespace brenik;

namespace {

const char* kAci = "4fa8e4cf-6b7a-4e9c-9a3d-0123456789ab";

// Writes seven bits per byte, lowest first, with the top bit set on every byte but the last: 300
// becomes 0xAC 0x02.
void varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(std::uint8_t(v | 0x80));
    v >>= 7;
  }
  out.push_back(std::uint8_t(v));
}

// The avatar bytes are appended as they are. Their length has to be set in d.avatar by the caller,
// which lets a test make the two disagree.
void record(std::vector<std::uint8_t>& blob, const proto::ContactDetails& d, std::vector<std::uint8_t> avatar = {}) {
  auto bytes = platform::proto::encode(d);
  varint(blob, bytes.size());
  blob.insert(blob.end(), bytes.begin(), bytes.end());
  blob.insert(blob.end(), avatar.begin(), avatar.end());
}

proto::ContactDetails with_aci(std::string aci = kAci) {
  proto::ContactDetails d;
  d.aci = std::move(aci);
  return d;
}

Contact contact(ContactStep step) {
  EXPECT_TRUE(std::holds_alternative<Contact>(step));
  // EXPECT_TRUE does not stop the test, so a wrong step yields an empty contact here instead of an
  // exception from std::get.
  return std::holds_alternative<Contact>(step) ? std::get<Contact>(step) : Contact{};
}
bool is_end(const ContactStep& step) { return std::holds_alternative<ContactStreamEnd>(step); }

}  // namespace

TEST(ContactDetailsStream, EmptyAndMinimal) {
  ContactDetailsStream empty({});
  EXPECT_TRUE(is_end(empty.next()));
  std::vector<std::uint8_t> blob;
  record(blob, with_aci());
  ContactDetailsStream s(blob);
  auto c = contact(s.next());
  EXPECT_EQ(uuid_text(c.uuid), kAci);
  EXPECT_EQ(c.name, "");
  EXPECT_FALSE(c.phone_number);
  EXPECT_FALSE(c.avatar);
  EXPECT_EQ(c.expire_timer + c.expire_timer_version + c.inbox_position, 0u);
  EXPECT_TRUE(is_end(s.next()));
}

TEST(ContactDetailsStream, FieldsAvatarsAndErrors) {
  platform::log::LogCapture logged;
  std::vector<std::uint8_t> blob;
  // 1: binary ACI wins; avatar of three bytes; numbers.
  auto d1 = with_aci("00000000-0000-0000-0000-000000000001");
  // Differs from the text ACI above, so the resulting uuid shows which of the two fields was used.
  d1.aci_binary = std::vector<std::uint8_t>(16, 0x11);
  d1.name = "Ada";
  d1.number = "+123";
  d1.expire_timer = 60;
  d1.expire_timer_version = 2;
  d1.inbox_position = 7;
  d1.avatar = proto::ContactDetails::Avatar{std::string("image/jpeg"), 3u};
  record(blob, d1, {1, 2, 3});
  // 2: no ACI at all, with avatar bytes that must be skipped.
  proto::ContactDetails d2;
  d2.avatar = proto::ContactDetails::Avatar{std::string("image/png"), 2u};
  // If these two bytes were not skipped, the next step would read the first 9 as a record length
  // and lose its place.
  record(blob, d2, {9, 9});
  // 3: avatar length without content type: bytes consumed, warning.
  auto d3 = with_aci();
  // Zero is refused as a phone number, so this record gives two warnings and still a contact.
  d3.number = "0";
  d3.avatar = proto::ContactDetails::Avatar{std::nullopt, 1u};
  record(blob, d3, {5});
  // 4: content type without length: nothing consumed, warning.
  auto d4 = with_aci();
  d4.number = "123";
  d4.avatar = proto::ContactDetails::Avatar{std::string("image/gif"), std::nullopt};
  record(blob, d4);
  // 5: an avatar running past the end.
  auto d5 = with_aci();
  d5.avatar = proto::ContactDetails::Avatar{std::string("image/gif"), 10u};
  // Claims ten bytes and supplies four. It has to come last, because the stream then jumps to the
  // end of the blob.
  record(blob, d5, {1, 2, 3, 4});

  ContactDetailsStream s(blob);
  auto c1 = contact(s.next());
  Uuid elevens;
  elevens.fill(0x11);
  EXPECT_EQ(c1.uuid, elevens);
  EXPECT_EQ(c1.name, "Ada");
  EXPECT_EQ(c1.phone_number, 123u);
  EXPECT_EQ(c1.expire_timer, 60u);
  EXPECT_EQ(c1.expire_timer_version, 2u);
  EXPECT_EQ(c1.inbox_position, 7u);
  ASSERT_TRUE(c1.avatar);
  EXPECT_EQ(c1.avatar->content_type, "image/jpeg");
  EXPECT_EQ(std::vector<std::uint8_t>(c1.avatar->bytes.bytes().begin(), c1.avatar->bytes.bytes().end()),
            (std::vector<std::uint8_t>{1, 2, 3}));

  auto e2 = s.next();
  ASSERT_TRUE(std::holds_alternative<ParseContactError>(e2));
  EXPECT_EQ(std::get<ParseContactError>(e2).text(), "missing UUID");

  // Cleared so that the checks below match warnings of the third record alone.
  logged.clear();
  auto c3 = contact(s.next());
  EXPECT_FALSE(c3.avatar);
  EXPECT_FALSE(c3.phone_number);
  EXPECT_TRUE(
      logged.contains("WARN brenik::models: unparseable phone number e=\"number would be zero for non-zero type\""));
  EXPECT_TRUE(logged.contains("WARN brenik::models: missing avatar content-type, skipping."));

  auto c4 = contact(s.next());
  EXPECT_FALSE(c4.avatar);
  EXPECT_EQ(c4.phone_number, 123u);

  logged.clear();
  auto c5 = contact(s.next());
  EXPECT_FALSE(c5.avatar);
  EXPECT_TRUE(logged.contains(
      "WARN brenik::receiver: contact avatar runs past the end of the contact list length=10 remaining=4"));
  EXPECT_TRUE(is_end(s.next()));
}

TEST(ContactDetailsStream, GarbageEndsTheStream) {
  std::vector<std::uint8_t> blob;
  record(blob, with_aci());
  // The top bit announces another byte and none follows, so the length cannot be read.
  blob.push_back(0xFF);
  ContactDetailsStream s(blob);
  contact(s.next());
  EXPECT_TRUE(is_end(s.next()));
  // A length beyond the blob, and a record that does not decode.
  ContactDetailsStream beyond(std::vector<std::uint8_t>{0x05, 0x0a});
  // The length says 5 and one byte is left.
  EXPECT_TRUE(is_end(beyond.next()));
  // The record's first byte, 0x0f, means field 1 with wire type 7, which protobuf does not define.
  ContactDetailsStream bad(std::vector<std::uint8_t>{0x02, 0x0f, 0x00});
  EXPECT_TRUE(is_end(bad.next()));
}

TEST(E164Numbers, ContactNumbers) {
  EXPECT_EQ(e164_number_parse("+123"), 123u);
  EXPECT_EQ(e164_number_parse("123"), 123u);
  // One plus sign is stripped, so "++1" still meets a non-digit. The last entry is 2^64, one more
  // than fits.
  for (const char* bad : {"+0", "0", "+", "", "12a", "++1", "18446744073709551616"})
    EXPECT_FALSE(e164_number_parse(bad)) << bad;
}

TEST(ContactDetailsStream, DamagedOrOversizedBlobsEndWithAWarning) {
  platform::log::LogCapture logged;
  struct Case {
    std::vector<std::uint8_t> tail;
    std::string fault;
  };
  std::vector<std::uint8_t> big_length;
  varint(big_length, kMaxContactRecordBytes + 1);
  // The filler makes the claimed 65537 bytes really present. Otherwise the check for running past
  // the end would come first and hide the size limit.
  big_length.resize(big_length.size() + kMaxContactRecordBytes + 1, 0);
  // In the undecodable case, 0x0a opens a length-delimited field 1 that claims 5 bytes, but the
  // two-byte record ends there.
  for (const Case& c : {Case{{0xff}, "malformed record length"}, Case{{0x05, 0x0a}, "record runs past the end"},
                        Case{{0x02, 0x0a, 0x05}, "undecodable record"}, Case{big_length, "record too large"}}) {
    logged.clear();
    std::vector<std::uint8_t> blob;
    record(blob, with_aci());
    blob.insert(blob.end(), c.tail.begin(), c.tail.end());
    ContactDetailsStream s(blob);
    contact(s.next());
    EXPECT_TRUE(is_end(s.next()));
    // The unread count equals the whole tail, its length prefix included, because the position had
    // not moved when the fault was found.
    EXPECT_TRUE(logged.contains("WARN brenik::receiver: contact list ends early fault=\"" + c.fault +
                                "\" contacts_read=1 unread_bytes=" + std::to_string(c.tail.size())))
        << c.fault;
    // A stopped stream stays at its end.
    EXPECT_TRUE(is_end(s.next()));
  }
  // A clean end says nothing.
  logged.clear();
  std::vector<std::uint8_t> blob;
  record(blob, with_aci());
  ContactDetailsStream s(blob);
  contact(s.next());
  EXPECT_TRUE(is_end(s.next()));
  EXPECT_TRUE(logged.lines().empty());
}

TEST(ContactDetailsStream, CountIsBounded) {
  platform::log::LogCapture logged;
  std::vector<std::uint8_t> blob;
  // An empty message encodes to no bytes, so each record is a single zero length byte. The loop
  // writes one record more than the limit, which is the one unread byte in the warning below.
  for (std::size_t i = 0; i <= kMaxContactRecords; ++i) record(blob, proto::ContactDetails{});
  ContactDetailsStream s(blob);
  std::size_t steps = 0;
  while (!is_end(s.next())) ++steps;
  // These records have no ACI, so each step is a ParseContactError. They count towards the limit
  // like contacts do.
  EXPECT_EQ(steps, kMaxContactRecords);
  EXPECT_TRUE(logged.contains("fault=\"too many contacts\" contacts_read=100000 unread_bytes=1"));
}
