// The content payload conversion, the "p1:" attachment handle and the body-range offset mapping.

#include <gtest/gtest.h>

#include "service/proto/attachment_id.hpp"
#include "service/proto/body_range_offsets.hpp"
#include "service/proto/content_payload.hpp"
#include "service/proto/tests/wire_bytes.hpp"

namespace brenik::proto {
namespace {

using namespace testing;

// A failed decode is recorded without ending the test, because an ASSERT macro cannot be used in a
// function that returns a value. The empty Content returned then lets the caller carry on.
Content content_of(const Bytes& input) {
  auto c = platform::proto::decode<Content>(input);
  EXPECT_TRUE(c.has_value());
  return c ? *c : Content{};
}

TEST(ContentPayloadTest, MovesTheMemberIntoItsKind) {
  // Field 6 holds the typing message. Field 7 is no payload member, so its arriving later does not
  // displace the typing message.
  auto payload = content_payload_from(content_of(cat({lfield(6, vfield(1, 5)), lfield(7, raw({1}))})));
  ASSERT_TRUE(payload);
  EXPECT_EQ(std::get<TypingMessage>(*payload).timestamp, 5u);

  // A member of length zero still counts as present, so this converts instead of being
  // unsupported.
  payload = content_payload_from(content_of(lfield(2, {})));
  ASSERT_TRUE(payload);
  EXPECT_EQ(debug(*payload),
            "SynchronizeMessage(SyncMessage { read: [], sticker_pack_operation: [], viewed: [], padding: None, "
            "content: None })");
}

TEST(ContentPayloadTest, WithoutMemberIsUnsupported) {
  // All three inputs have to decode as a Content, so the refusal comes from the conversion: no
  // bytes, field 7 alone, and field 10.
  for (const Bytes& input : {Bytes{}, lfield(7, raw({1})), lfield(10, {})}) {
    auto payload = content_payload_from(content_of(input));
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error().text(), "unsupported content");
  }
}

TEST(ContentPayloadTest, DecodesTheDecryptionErrorMember) {
  auto empty = content_payload_from(content_of(lfield(8, {})));
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<DecryptionErrorMessage>(*empty), DecryptionErrorMessage{});

  auto filled = content_payload_from(content_of(lfield(8, cat({lfield(1, raw({5})), vfield(2, 9), vfield(3, 2)}))));
  ASSERT_TRUE(filled);
  EXPECT_EQ(debug(*filled),
            "DecryptionErrorMessage(DecryptionErrorMessage { ratchet_key: Some([5]), timestamp: Some(9), device_id: "
            "Some(2) })");

  // 0x10 is the key of field 2 as a varint, and 0x80 announces another byte that is not there.
  // content_of still accepts the input, so these bytes are parsed during the conversion, and the
  // error has no Content context.
  auto broken = content_payload_from(content_of(lfield(8, raw({0x10, 0x80}))));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(),
            "Error decoding protobuf frame: failed to decode Protobuf message: DecryptionErrorMessage.timestamp: "
            "invalid varint");
}

TEST(AttachmentIdTest, RoundTripsEveryDeclaredField) {
  AttachmentPointer p;
  p.attachment_identifier = AttachmentPointer::CdnKey{"abc"};
  p.content_type = "x";
  p.key = Bytes(64, 0xab);
  p.size = 5;
  p.digest = Bytes(32, 1);
  p.flags = 11;
  p.cdn_number = 3;
  p.upload_timestamp = 1700000000000u;
  p.client_uuid = Bytes{1, 2};
  std::string id = attachment_id_from_pointer(p);
  // The handle is the prefix plus the encoded pointer in hex: 7a 03 616263 is field 15 with "abc",
  // then 12 01 78 is field 2 with "x". The oneof comes first although its number is higher.
  EXPECT_TRUE(id.starts_with("p1:7a03616263120178"));
  EXPECT_EQ(attachment_pointer_from_id(id), p);

  std::string upper = id;
  // Starts at 3 to keep the prefix in lower case, since "P1:" is refused while upper-case hex
  // digits are accepted.
  for (std::size_t i = 3; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_EQ(attachment_pointer_from_id(upper), p);

  EXPECT_EQ(attachment_id_from_pointer(AttachmentPointer{}), "p1:");
  EXPECT_EQ(attachment_pointer_from_id("p1:"), AttachmentPointer{});
}

TEST(AttachmentIdTest, RefusesMalformedHandles) {
  // "p1:7" has half a byte and "p1:zz" is not hex. "p1:0f" is good hex but a bad message: 0x0f
  // means field 1 with wire type 7, which protobuf does not define.
  for (std::string_view id : {"mock:cat.png", "p1:7", "p1:zz", "p2:", "p1:0f", "P1:"}) {
    EXPECT_FALSE(attachment_pointer_from_id(id)) << id;
  }
}

TEST(BodyRangeOffsetsTest, MapsUtf16UnitsToByteOffsetsAndBack) {
  // Six bytes but four UTF-16 units, as the emoji takes four bytes and two units. The literal is
  // split because a hex escape would otherwise take in the following b.
  const std::string body =
      "a\xF0\x9F\x98\x80"
      "b";  // a, an emoji above U+FFFF, b
  EXPECT_EQ(utf16_range_to_bytes(body, 3, 1), (ByteRange{5, 1}));
  EXPECT_EQ(utf16_range_to_bytes(body, 1, 2), (ByteRange{1, 4}));
  EXPECT_EQ(utf16_range_to_bytes(body, 0, 4), (ByteRange{0, 6}));
  EXPECT_FALSE(utf16_range_to_bytes(body, 2, 1));  // starts inside the emoji
  EXPECT_FALSE(utf16_range_to_bytes(body, 0, 2));  // ends inside the emoji
  EXPECT_FALSE(utf16_range_to_bytes(body, 3, 2));  // ends past the body
  EXPECT_FALSE(utf16_range_to_bytes(body, UINT32_MAX, UINT32_MAX));

  EXPECT_EQ(byte_range_to_utf16(body, 5, 1), (Utf16Range{3, 1}));
  EXPECT_EQ(byte_range_to_utf16(body, 1, 4), (Utf16Range{1, 2}));
  EXPECT_FALSE(byte_range_to_utf16(body, 2, 1));  // inside the emoji
  EXPECT_FALSE(byte_range_to_utf16(body, 5, 2));  // past the body
  // SIZE_MAX + 2 wraps round to 1, which lies inside the body, so a check of the sum alone would
  // accept this range.
  EXPECT_FALSE(byte_range_to_utf16(body, SIZE_MAX, 2));
}

}  // namespace
}  // namespace brenik::proto
