// Encodings of values built in code: fields in ascending number, oneofs at their lowest member,
// present zero values written, nothing packed, enums sign-extended.

#include <gtest/gtest.h>

#include <functional>

#include "service/proto/content.pb.hpp"
#include "service/proto/tests/wire_bytes.hpp"

namespace brenik::proto {
namespace {

using namespace testing;
using platform::proto::encode;
using platform::proto::encoded_len;

// Checks on the way that encoded_len agrees with the bytes written, so the table cases below that
// call it test the size calculation along with the writer.
template <class M>
Bytes encoded(const M& m) {
  Bytes out = encode(m);
  EXPECT_EQ(out.size(), encoded_len(m));
  return out;
}

// One row of the table. The message is built inside a function, so that work and its size check
// run within the row's own test, and a failure there is reported under that name.
struct Case {
  // GoogleTest finds this by argument-dependent lookup and prints the name in place of the
  // object's raw bytes.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  std::function<Bytes()> encode;
  Bytes expected;
};

class EncodingTest : public ::testing::TestWithParam<Case> {};

TEST_P(EncodingTest, WritesTheExpectedBytes) {
  const Case& c = GetParam();
  EXPECT_EQ(c.encode(), c.expected);
}

DataMessage body_only(std::string body) {
  DataMessage m;
  m.body = std::move(body);
  return m;
}

// Keys in the expected bytes are field number * 8 + wire type (0 varint, 1 eight bytes, 2
// length-delimited, 5 four bytes). Body is field 1 with type 2, so its key is 10. Keys above 127
// take two bytes: field 17 as a varint is 136, written 136, 1.
INSTANTIATE_TEST_SUITE_P(
    Vectors, EncodingTest,
    ::testing::Values(
        Case{"pointer_key_size_chunk",
             [] {
               AttachmentPointer p;
               // The key is field 15 (122), yet it comes before size, field 4 (32): the oneof is
               // written at the place of its lowest member, cdn_id, field 1.
               p.attachment_identifier = AttachmentPointer::CdnKey{"abc"};
               p.size = 3;
               p.chunk_size = 1;
               return encoded(p);
             },
             raw({122, 3, 'a', 'b', 'c', 32, 3, 136, 1, 1})},
        Case{"pointer_cdn_key_before_content_type",
             [] {
               AttachmentPointer p;
               // Assigned first but written second: the order of assignment has no effect on the
               // order of the bytes.
               p.content_type = "x";
               p.attachment_identifier = AttachmentPointer::CdnKey{"abc"};
               return encoded(p);
             },
             raw({0x7A, 0x03, 0x61, 0x62, 0x63, 0x12, 0x01, 0x78})},
        Case{"pointer_cdn_id_fixed64",
             [] {
               AttachmentPointer p;
               // Key 0x09 is field 1 with wire type 1, so the value takes eight little-endian
               // bytes however small it is.
               p.attachment_identifier = AttachmentPointer::CdnId{1};
               return encoded(p);
             },
             raw({0x09, 0x01, 0, 0, 0, 0, 0, 0, 0})},
        Case{"body_hi", [] { return encoded(body_only("hi")); }, raw({10, 2, 104, 105})},
        Case{"is_view_once_false",
             [] {
               DataMessage m;
               // Presence decides, not the value: a set false is written as 112, 0, while an unset
               // field would leave no bytes.
               m.is_view_once = false;
               return encoded(m);
             },
             raw({112, 0})},
        Case{"flags_zero",
             [] {
               DataMessage m;
               m.flags = 0;
               return encoded(m);
             },
             raw({0x20, 0x00})},
        Case{"timestamp_then_body_ascending",
             [] {
               DataMessage m = body_only("x");
               // Timestamp is field 7 (56), so it follows the body at field 1.
               m.timestamp = 7;
               return encoded(m);
             },
             raw({10, 1, 'x', 56, 7})},
        Case{"empty_delete",
             [] {
               DataMessage m;
               // Field 17 as a length-delimited field has key 138, written 138, 1. The zero length
               // alone tells the reader that the message is present.
               m.delete_.emplace();
               return encoded(m);
             },
             raw({138, 1, 0})},
        Case{"reaction_remove_false",
             [] {
               DataMessage m;
               m.reaction.emplace().remove = false;
               return encoded(m);
             },
             raw({0x82, 0x01, 2, 16, 0})},
        Case{"quote_type_minus_one_ten_bytes",
             [] {
               DataMessage m;
               // -1 is sign-extended to 64 bits, which takes ten groups of seven bits: nine 0xff
               // bytes and a last 0x01. With the key 56 that makes the quote's length 11.
               m.quote.emplace().type = -1;
               return encoded(m);
             },
             raw({66, 11, 56, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
        Case{"avatar_is_profile_false",
             [] {
               DataMessage::Contact contact;
               // Lengths nest from the inside out: 16, 0 is two bytes, the avatar around it (50,
               // 2) makes four, and that is the contact's length.
               contact.avatar.emplace().is_profile = false;
               DataMessage m;
               m.contact.push_back(contact);
               return encoded(m);
             },
             raw({74, 4, 50, 2, 16, 0})},
        Case{"contact_two_phones_one_email",
             [] {
               DataMessage::Contact contact;
               // The email is added first, but numbers are field 3 (26) and emails field 4 (34),
               // so both phones precede it, in the order they were added. Three entries of five
               // bytes give the length 15.
               contact.email.emplace_back().value = "e";
               contact.number.emplace_back().value = "1";
               contact.number.emplace_back().value = "2";
               DataMessage m;
               m.contact.push_back(contact);
               return encoded(m);
             },
             raw({74, 15, 26, 3, 10, 1, '1', 26, 3, 10, 1, '2', 34, 3, 10, 1, 'e'})},
        Case{"payment_empty",
             [] {
               DataMessage m;
               m.payment.emplace();
               return encoded(m);
             },
             raw({162, 1, 0})},
        Case{"payment_activation_without_type",
             [] {
               DataMessage m;
               // The chosen member must survive even without contents: 18, 0 records that the
               // activation was picked.
               m.payment.emplace().item = DataMessage::Payment::Activation{};
               return encoded(m);
             },
             raw({162, 1, 2, 18, 0})},
        Case{"payment_activation_activated",
             [] {
               DataMessage m;
               DataMessage::Payment::Activation a;
               a.value.type = DataMessage_Payment_Activation_Type::Activated;
               m.payment.emplace().item = a;
               return encoded(m);
             },
             raw({162, 1, 4, 18, 2, 8, 1})},
        Case{"poll_vote_unpacked",
             [] {
               DataMessage::PollVote vote;
               // Each index repeats the key 24, giving six bytes. A packed list would be 26, 3, 0,
               // 2, 5 instead.
               vote.option_indexes = {0, 2, 5};
               DataMessage m;
               m.poll_vote = vote;
               return encoded(m);
             },
             raw({210, 1, 6, 24, 0, 24, 2, 24, 5})},
        Case{"pin_forever_only",
             [] {
               DataMessage::PinMessage pin;
               pin.pin_duration = DataMessage::PinMessage::PinDurationForever{true};
               DataMessage m;
               m.pin_message = pin;
               return encoded(m);
             },
             raw({218, 1, 2, 32, 1})},
        Case{"poll_create_allow_multiple_false_and_options",
             [] {
               DataMessage::PollCreate poll;
               poll.allow_multiple = false;
               // The empty option is written as 26, 0, so the list keeps its length and the
               // positions of its entries. The total is 2 + 3 + 2 + 3 = 10 bytes.
               poll.options = {"a", "", "c"};
               DataMessage m;
               m.poll_create = poll;
               return encoded(m);
             },
             raw({194, 1, 10, 16, 0, 26, 1, 'a', 26, 0, 26, 1, 'c'})},
        Case{"content_typing_started",
             [] {
               TypingMessage t;
               t.timestamp = 1;
               // Started has the number 0 and is still written (16, 0), because the field is set.
               t.action = TypingMessage_Action::Started;
               Content c;
               c.content = Content::TypingMessage{t};
               return encoded(c);
             },
             raw({50, 4, 8, 1, 16, 0})},
        Case{"content_receipt_read",
             [] {
               ReceiptMessage r;
               r.type = ReceiptMessage_Type::Read;
               r.timestamp = {5, 6};
               Content c;
               c.content = Content::ReceiptMessage{r};
               return encoded(c);
             },
             raw({42, 6, 8, 1, 16, 5, 16, 6})},
        Case{"receipt_never_packed",
             [] {
               ReceiptMessage r;
               // The type is left unset and so adds no bytes; only the two timestamps appear, each
               // with its own key.
               r.timestamp = {1, 2};
               return encoded(r);
             },
             raw({0x10, 0x01, 0x10, 0x02})},
        Case{"content_null_without_padding",
             [] {
               Content c;
               c.content = Content::NullMessage{};
               return encoded(c);
             },
             raw({34, 0})},
        Case{"null_message_empty_padding",
             [] {
               NullMessage n;
               // Empty bytes that are present give 10, 0; unset padding would give nothing, as in
               // the case above.
               n.padding.emplace();
               return encoded(n);
             },
             raw({10, 0})},
        Case{"content_empty", [] { return encoded(Content{}); }, Bytes{}},
        Case{"content_member_before_field_7",
             [] {
               Content c;
               c.sender_key_distribution_message = Bytes{9};
               // The typing message is field 6 (50) and the key distribution message field 7 (58),
               // so the member set last is written first.
               c.content = Content::TypingMessage{};
               return encoded(c);
             },
             raw({50, 0, 58, 1, 9})},
        Case{"content_story_before_field_10",
             [] {
               Content c;
               c.pni_signature_message.emplace();
               c.content = Content::StoryMessage{};
               return encoded(c);
             },
             raw({74, 0, 82, 0})},
        Case{"gradient_position_float",
             [] {
               TextAttachment_Gradient g;
               // Key 0x2D is field 5 with wire type 5. 1.0f is 0x3F800000, stored with its low
               // byte first.
               g.positions = {1.0f};
               return encoded(g);
             },
             raw({0x2D, 0x00, 0x00, 0x80, 0x3F})},
        Case{"gradient_colors_unpacked",
             [] {
               TextAttachment_Gradient g;
               g.colors = {1, 2};
               return encoded(g);
             },
             raw({0x20, 1, 0x20, 2})},
        Case{"story_context_ascending",
             [] {
               DataMessage::StoryContext s;
               s.author_aci_binary = Bytes{1};
               s.author_aci = "a";
               DataMessage m;
               m.story_context = s;
               return encoded(m);
             },
             raw({170, 1, 6, 10, 1, 'a', 26, 1, 1})},
        Case{"text_attachment_color_zero",
             [] {
               TextAttachment t;
               // Zero is a real choice within the oneof, so the color is written as 56, 0 and not
               // taken for an empty background.
               t.background = TextAttachment::Color{0};
               return encoded(t);
             },
             raw({56, 0})},
        Case{"call_message_fields",
             [] {
               CallMessage m;
               m.opaque.emplace().urgency = CallMessage_Opaque_Urgency::HandleImmediately;
               m.destination_device_id = 2;
               // The two updates come first as field 3 (26), the second one empty, then the device
               // id as field 9 (72) and opaque as field 10 (82), though opaque was set first.
               m.ice_update.emplace_back().id = 1;
               m.ice_update.emplace_back();
               return encoded(m);
             },
             raw({26, 2, 8, 1, 26, 0, 72, 2, 82, 2, 16, 1})}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(EncodingTest, NegativeEnumCountsElevenBytesWithItsKey) {
  ReceiptMessage r;
  r.type = -1;
  // One key byte plus ten for the sign-extended value. The length is checked by itself here, so a
  // wrong count shows apart from wrong bytes.
  EXPECT_EQ(encoded_len(r), 11u);
  EXPECT_EQ(encode(r), raw({8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
}

// Equal size and capacity show that the buffer was reserved at its final length and did not grow.
// The 300-byte body needs a two-byte length (300 is 0xAC, 0x02), and the three empty attachments
// still cost a key and a zero length each.
TEST(EncodingTest, EncodeAllocatesExactlyOnce) {
  DataMessage m = body_only(std::string(300, 'x'));
  m.attachments.resize(3);
  Content c;
  c.content = Content::DataMessage{m};
  Bytes out = encode(c);
  EXPECT_EQ(out.size(), out.capacity());
  EXPECT_EQ(out.size(), encoded_len(c));
  // An empty message has nothing to write, so no memory should be allocated at all.
  EXPECT_EQ(encode(Content{}).capacity(), 0u);
}

}  // namespace
}  // namespace brenik::proto
