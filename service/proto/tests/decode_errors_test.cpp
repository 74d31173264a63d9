// Decode errors: the kind's text and the (message, field) pairs from the failing field outwards.

#include <gtest/gtest.h>

#include "service/proto/attachment_pointer.pb.hpp"
#include "service/proto/content.pb.hpp"
#include "service/proto/tests/wire_bytes.hpp"

namespace brenik::proto {
namespace {

using namespace testing;
using platform::proto::decode;

// Shared head of the error texts, so that the rows state only the pairs and the kind's own
// message.
constexpr std::string_view kPrefix = "failed to decode Protobuf message: ";

// One row of the table: bytes to decode as a Content and the text of the error they must give. The
// name becomes part of the test's name, so it must be unique in the table and use only letters,
// digits and underscores.
struct Case {
  // googletest finds this through the argument's type and uses it to print the parameter; without
  // it a row would be shown as a dump of the object's bytes.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
  const char* name;
  Bytes input;
  std::string expected;  // after "failed to decode Protobuf message: "
};

// Holds no state of its own; it only gives TEST_P its parameter type.
class ContentDecodeErrorTest : public ::testing::TestWithParam<Case> {};

TEST_P(ContentDecodeErrorTest, FailsWithTheExpectedText) {
  const Case& c = GetParam();
  auto decoded = decode<Content>(c.input);
  // Has to be fatal, because the next line reads error(), which is there only when the decode
  // failed.
  ASSERT_FALSE(decoded.has_value());
  // The full text is compared, so each row fixes the kind, the pairs, their order and the
  // punctuation between them.
  EXPECT_EQ(decoded.error().text(), std::string(kPrefix) + c.expected);
}

// Groups nested `depth` deep in the undeclared field 12, with `inner` inside the innermost one.
Bytes nested_groups(int depth, const Bytes& inner) {
  // Writes the start-group keys, then the inner bytes, then as many end-group keys. On the wire
  // those keys are 0x63 and 0x64 (12 * 8 + 3 and 12 * 8 + 4), so a depth of 2 around nothing gives
  // 63 63 64 64.
  Bytes out;
  for (int i = 0; i < depth; ++i) out = cat({out, key(12, 3)});
  out = cat({out, inner});
  // The levels share one field number, so the closing keys need no reversed order to match their
  // openings.
  for (int i = 0; i < depth; ++i) out = cat({out, key(12, 4)});
  return out;
}

// Ten bytes with the continuation bit set, then a zero. A 64-bit varint takes at most ten bytes,
// so the reader must give up when the tenth still asks for more, even though the bits read so far
// are all zero.
Bytes eleven_byte_varint() { return raw({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}); }

// The length errors differ by where the read ends. A data message of declared length 2 whose field
// takes 5 bytes overruns only its own limit: "delimited length exceeded". A length of 10 with 2
// bytes left overruns the input: "buffer underflow". A positions run of six bytes holds one float
// and half of another; with two bytes after it the second float can be read but ends past the run,
// and without them the input runs out. In tenth_byte_above_one, nine bytes already carry 63 bits,
// so the tenth may add only one.
INSTANTIATE_TEST_SUITE_P(
    Table, ContentDecodeErrorTest,
    ::testing::Values(
        // Keys and varints of Content itself carry no pair.
        Case{"varint_of_eleven_bytes", cat({key(12, 0), eleven_byte_varint()}), "invalid varint"},
        Case{"declared_varint_of_eleven_bytes", in_data_message(cat({key(4, 0), eleven_byte_varint()})),
             "DataMessage.flags: Content.content: invalid varint"},
        Case{"tenth_byte_above_one",
             cat({key(20, 0), raw({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02})}), "invalid varint"},
        Case{"varint_cut_off", cat({key(20, 0), raw({0x80})}), "invalid varint"},
        Case{"key_beyond_32_bits", varint(std::uint64_t{1} << 32), "invalid key value: 4294967296"},
        Case{"wire_type_6", raw({0x0e}), "invalid wire type value: 6"},
        Case{"wire_type_7", raw({0x0f}), "invalid wire type value: 7"},
        Case{"field_number_0", raw({0x00}), "invalid tag value: 0"},
        Case{"stray_end_group", key(12, 4), "unexpected end group tag"},
        Case{"end_group_of_another_field", cat({key(12, 3), key(13, 4)}), "unexpected end group tag"},
        Case{"field_inside_the_100th_group", nested_groups(100, vfield(1, 1)), "recursion limit reached"},
        Case{"skipped_value_beyond_input", cat({key(12, 2), varint(5), raw({1})}), "buffer underflow"},
        Case{"skipped_fixed64_cut_off", cat({key(12, 1), raw({1, 2, 3})}), "buffer underflow"},
        // Content's own fields.
        Case{"data_message_as_varint", vfield(1, 1),
             "Content.content: invalid wire type: Varint (expected LengthDelimited)"},
        Case{"pni_signature_as_varint", vfield(10, 1),
             "Content.pni_signature_message: invalid wire type: Varint (expected LengthDelimited)"},
        Case{"pni_signature_bad_field", lfield(10, cat({key(1, 2), raw({5})})),
             "PniSignatureMessage.pni: Content.pni_signature_message: buffer underflow"},
        Case{"nested_length_beyond_input", cat({key(1, 2), varint(10), vfield(7, 1)}),
             "Content.content: buffer underflow"},
        Case{"nested_last_field_runs_past_its_end", cat({key(1, 2), varint(2), lfield(1, text("abc"))}),
             "Content.content: delimited length exceeded"},
        Case{"broken_member_after_a_valid_one", cat({lfield(6, vfield(1, 1)), key(1, 2), varint(2), raw({0x20, 0x80})}),
             "DataMessage.flags: Content.content: invalid varint"},
        // Small messages.
        Case{"typing_action_broken_varint", lfield(6, cat({key(2, 0), raw({0x80})})),
             "TypingMessage.action: Content.content: invalid varint"},
        Case{"receipt_packed_run_ends_inside_varint", cat({lfield(5, cat({key(2, 2), varint(1), raw({0x80, 0x01})}))}),
             "ReceiptMessage.timestamp: Content.content: delimited length exceeded"},
        Case{"receipt_timestamp_fixed64", lfield(5, cat({key(2, 1), raw({1, 0, 0, 0, 0, 0, 0, 0})})),
             "ReceiptMessage.timestamp: Content.content: invalid wire type: SixtyFourBit (expected Varint)"},
        Case{"receipt_type_as_bytes", lfield(5, lfield(1, raw({1}))),
             "ReceiptMessage.r#type: Content.content: invalid wire type: LengthDelimited (expected Varint)"},
        Case{"edit_data_message_body", lfield(11, lfield(2, lfield(1, not_utf8()))),
             "DataMessage.body: EditMessage.data_message: Content.content: invalid string value: data is not UTF-8 "
             "encoded"},
        // DataMessage and its parts.
        Case{"body_not_utf8", in_data_message(lfield(1, not_utf8())),
             "DataMessage.body: Content.content: invalid string value: data is not UTF-8 encoded"},
        Case{"attachments_as_varint", in_data_message(vfield(2, 1)),
             "DataMessage.attachments: Content.content: invalid wire type: Varint (expected LengthDelimited)"},
        Case{"attachment_content_type", in_data_message(lfield(2, lfield(2, not_utf8()))),
             "AttachmentPointer.content_type: DataMessage.attachments: Content.content: invalid string value: data is "
             "not UTF-8 encoded"},
        Case{"attachment_cdn_id_seven_bytes", in_data_message(lfield(2, cat({key(1, 1), raw({1, 2, 3, 4, 5, 6, 7})}))),
             "AttachmentPointer.attachment_identifier: DataMessage.attachments: Content.content: buffer underflow"},
        Case{"pin_seconds_broken_varint", in_data_message(lfield(27, cat({key(3, 0), raw({0x80})}))),
             "PinMessage.pin_duration: DataMessage.pin_message: Content.content: invalid varint"},
        Case{"poll_question_not_utf8", in_data_message(lfield(24, lfield(1, not_utf8()))),
             "PollCreate.question: DataMessage.poll_create: Content.content: invalid string value: data is not UTF-8 "
             "encoded"},
        Case{"poll_options_as_varint", in_data_message(lfield(24, vfield(3, 1))),
             "PollCreate.options: DataMessage.poll_create: Content.content: invalid wire type: Varint (expected "
             "LengthDelimited)"},
        Case{"poll_vote_run_ends_inside_varint",
             in_data_message(cat({lfield(26, cat({key(3, 2), varint(2), raw({0x01, 0x80})})), vfield(7, 1)})),
             "PollVote.option_indexes: DataMessage.poll_vote: Content.content: delimited length exceeded"},
        Case{"notification_note_not_utf8", in_data_message(lfield(20, lfield(1, lfield(2, not_utf8())))),
             "Notification.note: Payment.item: DataMessage.payment: Content.content: invalid string value: data is not "
             "UTF-8 encoded"},
        Case{"mobile_coin_receipt_beyond_input",
             in_data_message(lfield(20, lfield(1, lfield(1, cat({key(1, 2), varint(9)}))))),
             "MobileCoin.receipt: Notification.transaction: Payment.item: DataMessage.payment: Content.content: buffer "
             "underflow"},
        Case{"activation_type_broken", in_data_message(lfield(20, lfield(2, cat({key(1, 0), raw({0x80})})))),
             "Activation.r#type: Payment.item: DataMessage.payment: Content.content: invalid varint"},
        Case{"phone_value_not_utf8", in_data_message(lfield(9, lfield(3, lfield(1, not_utf8())))),
             "Phone.value: Contact.number: DataMessage.contact: Content.content: invalid string value: data is not "
             "UTF-8 encoded"},
        Case{"contact_number_as_varint", in_data_message(lfield(9, vfield(3, 1))),
             "Contact.number: DataMessage.contact: Content.content: invalid wire type: Varint (expected "
             "LengthDelimited)"},
        Case{"postal_city_not_utf8", in_data_message(lfield(9, lfield(5, lfield(6, not_utf8())))),
             "PostalAddress.city: Contact.address: DataMessage.contact: Content.content: invalid string value: data is "
             "not UTF-8 encoded"},
        Case{"quoted_attachment_file_name", in_data_message(lfield(8, lfield(4, lfield(2, not_utf8())))),
             "QuotedAttachment.file_name: Quote.attachments: DataMessage.quote: Content.content: invalid string value: "
             "data is not UTF-8 encoded"},
        Case{"quote_type_as_bytes", in_data_message(lfield(8, lfield(7, raw({})))),
             "Quote.r#type: DataMessage.quote: Content.content: invalid wire type: LengthDelimited (expected Varint)"},
        Case{"reaction_timestamp_broken", in_data_message(lfield(16, cat({key(5, 0), raw({0x80})}))),
             "Reaction.target_sent_timestamp: DataMessage.reaction: Content.content: invalid varint"},
        Case{"body_range_style_as_bytes", in_data_message(lfield(18, lfield(4, raw({1})))),
             "BodyRange.associated_value: DataMessage.body_ranges: Content.content: invalid wire type: LengthDelimited "
             "(expected Varint)"},
        Case{"sticker_data_pointer", in_data_message(lfield(11, lfield(4, lfield(7, not_utf8())))),
             "AttachmentPointer.file_name: Sticker.data: DataMessage.sticker: Content.content: invalid string value: "
             "data is not UTF-8 encoded"},
        // Stories.
        Case{"gradient_positions_as_varint", lfield(9, lfield(4, lfield(6, vfield(5, 1)))),
             "Gradient.positions: TextAttachment.background: StoryMessage.attachment: Content.content: invalid wire "
             "type: Varint (expected ThirtyTwoBit)"},
        Case{
            "positions_run_of_six_with_bytes_after",
            lfield(9, lfield(4, lfield(6, cat({key(5, 2), varint(6), raw({0, 0, 0, 0, 0, 0}), vfield(1, 1)})))),
            "Gradient.positions: TextAttachment.background: StoryMessage.attachment: Content.content: delimited length "
            "exceeded"},
        Case{"positions_run_of_six_at_the_end",
             cat({key(9, 2), varint(12), key(4, 2), varint(10), key(6, 2), varint(8), key(5, 2), varint(6),
                  raw({0, 0, 0, 0, 0, 0})}),
             "Gradient.positions: TextAttachment.background: StoryMessage.attachment: Content.content: buffer "
             "underflow"},
        // Calls.
        Case{"ice_update_id_broken", lfield(3, lfield(3, cat({key(1, 0), raw({0x80})}))),
             "IceUpdate.id: CallMessage.ice_update: Content.content: invalid varint"},
        Case{"ice_update_as_varint", lfield(3, vfield(3, 1)),
             "CallMessage.ice_update: Content.content: invalid wire type: Varint (expected LengthDelimited)"},
        Case{"hangup_as_varint", lfield(3, vfield(7, 1)),
             "CallMessage.hangup: Content.content: invalid wire type: Varint (expected LengthDelimited)"},
        Case{"hangup_device_id_broken", lfield(3, lfield(7, cat({key(3, 0), raw({0x80})}))),
             "Hangup.device_id: CallMessage.hangup: Content.content: invalid varint"},
        Case{"key_inside_nested_message", lfield(3, lfield(1, raw({0x0f}))),
             "CallMessage.offer: Content.content: invalid wire type value: 7"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Shares its suite name with the parameterised tests without a clash, since those are registered
// under the Table/ prefix.
TEST(ContentDecodeErrorTest, ContextPairsAreKeptInnermostFirst) {
  // The bad string is field 2 of an attachment, which is field 2 of the data message inside the
  // Content, so three levels each contribute a pair.
  auto decoded = decode<Content>(in_data_message(lfield(2, lfield(2, not_utf8()))));
  ASSERT_FALSE(decoded);
  using platform::proto::DecodeContext;
  // Checks the kind and the pairs as values, where the table sees them only joined into one text.
  EXPECT_EQ(decoded.error().kind(), platform::proto::DecodeErrorKind::InvalidString);
  // Each pair after the first names the field that held the message before it. The last one gives
  // the oneof, content, rather than the member chosen in it.
  EXPECT_EQ(decoded.error().context(),
            (std::vector<DecodeContext>{
                {"AttachmentPointer", "content_type"}, {"DataMessage", "attachments"}, {"Content", "content"}}));
}

// The accepted side of the nesting limit: a hundred groups pass while the innermost is empty,
// whereas the table's row with a field inside the hundredth is refused.
TEST(ContentDecodeErrorTest, EmptyGroupsOneHundredDeepAreSkipped) {
  auto decoded = decode<Content>(nested_groups(100, {}));
  // The streamed text is evaluated only when the assertion fails, so error() is not read after a
  // successful decode.
  ASSERT_TRUE(decoded) << decoded.error().text();
  // Skipped groups must leave no trace: the result equals a Content in which nothing was set.
  EXPECT_EQ(*decoded, Content{});
}

// A peer's message may not cost far more memory than its size: 100,000 empty contacts (200 KB)
// would take about 100 MB once decoded.
TEST(ContentDecodeErrorTest, EmptyRepeatedMessagesBeyondTheDecodedBudgetAreRefused) {
  Bytes contacts;
  contacts.reserve(200'000);
  // Two bytes per contact: 0x4a is the key of field 9 with wire type 2 (9 * 8 + 2) and 0x00 is a
  // length of zero. A hundred thousand of them fill the 200,000 bytes reserved above.
  for (int i = 0; i < 100'000; ++i) contacts.insert(contacts.end(), {0x4a, 0x00});  // contact = 9, empty
  auto decoded = decode<Content>(in_data_message(contacts));
  ASSERT_FALSE(decoded);
  // The input is well formed and its lengths add up, so the refusal has to come from the decoded
  // size and not from a parsing error.
  EXPECT_EQ(decoded.error().kind(), platform::proto::DecodeErrorKind::MessageTooLargeWhenDecoded);
  // The limit reports its place like other errors do: the repeated field being filled, then the
  // field around it.
  EXPECT_EQ(decoded.error().text(),
            std::string(kPrefix) + "DataMessage.contact: Content.content: message too large when decoded");

  // A handful of them, as a real message carries, still decode.
  Bytes few;
  // The same two-byte element, 200 bytes in total, so what separates the two outcomes is the
  // number of contacts and not their being empty.
  for (int i = 0; i < 100; ++i) few.insert(few.end(), {0x4a, 0x00});
  auto small = decode<Content>(in_data_message(few));
  ASSERT_TRUE(small) << small.error().text();
  // Makes sure that the data message was kept, beyond the decode reporting success.
  ASSERT_TRUE(small->content);
}

// Here the attachment pointer is itself the outermost message, so its own pair is the only one. In
// the table the same kinds of failure inside a data message are followed by
// DataMessage.attachments and Content.content.
TEST(AttachmentPointerDecodeErrorTest, TopLevelErrorsCarryTheirOwnPair) {
  struct Row {
    Bytes input;
    std::string expected;
  };
  // Fields 1 and 15 are members of one oneof, so errors in either are reported under its name,
  // attachment_identifier, while the plain field 7 is reported as file_name. The second row sends
  // field 1 with the wrong wire type; the third has the right one but only seven of the eight
  // bytes it needs.
  for (const Row& row : std::vector<Row>{
           {lfield(7, not_utf8()), "AttachmentPointer.file_name: invalid string value: data is not UTF-8 encoded"},
           {vfield(1, 5), "AttachmentPointer.attachment_identifier: invalid wire type: Varint (expected SixtyFourBit)"},
           {cat({key(1, 1), raw({1, 2, 3, 4, 5, 6, 7})}), "AttachmentPointer.attachment_identifier: buffer underflow"},
           {cat({lfield(15, not_utf8())}),
            "AttachmentPointer.attachment_identifier: invalid string value: data is not UTF-8 encoded"},
       }) {
    auto decoded = decode<AttachmentPointer>(row.input);
    // Fatal for the whole test, so rows after a failing one are not tried.
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().text(), std::string(kPrefix) + row.expected);
  }
}

}  // namespace
}  // namespace brenik::proto
