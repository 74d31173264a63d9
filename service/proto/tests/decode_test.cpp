// Decoding: merge rules for repeated occurrences and oneofs, skipped fields, packed runs, 32-bit
// truncation, and re-encoding after a decode.

#include <gtest/gtest.h>

#include "service/proto/content.pb.hpp"
#include "service/proto/tests/wire_bytes.hpp"

namespace brenik::proto {
namespace {

using namespace testing;
using platform::proto::decode;
using platform::proto::encode;

template <class M>
M decoded(const Bytes& input) {
  auto m = decode<M>(input);
  // A function that returns a value cannot use the fatal ASSERT macros. A failed decode is
  // recorded here and the caller goes on with an empty message instead of reading a value that is
  // not there.
  EXPECT_TRUE(m.has_value()) << m.error().text();
  return m ? *m : M{};
}

template <class M>
Bytes reencoded(const Bytes& input) {
  // Comparing the result with the input shows what a decode kept, dropped or rewrote.
  return encode(decoded<M>(input));
}

TEST(DecodeTest, EmptyInputsDecodeToEmptyValues) {
  // Zero bytes are a valid message with no field set, not an error.
  EXPECT_EQ(decoded<Content>({}), Content{});
  EXPECT_EQ(decoded<AttachmentPointer>({}), AttachmentPointer{});
  EXPECT_EQ(decoded<DecryptionErrorMessage>({}), DecryptionErrorMessage{});
}

TEST(DecodeTest, OneofLaterMemberReplacesAndSameMemberMerges) {
  auto cdn_id = cat({key(1, 1), raw({1, 0, 0, 0, 0, 0, 0, 0})});
  auto cdn_key = lfield(15, text("abc"));
  // Both orders are tried, which shows that the place on the wire decides and not the field
  // number.
  EXPECT_TRUE(holds(decoded<AttachmentPointer>(cat({cdn_id, cdn_key})).attachment_identifier,
                    AttachmentPointer::CdnKey{"abc"}));
  EXPECT_TRUE(
      holds(decoded<AttachmentPointer>(cat({cdn_key, cdn_id})).attachment_identifier, AttachmentPointer::CdnId{1}));

  Content story = decoded<Content>(cat({in_data_message(lfield(1, text("x"))), lfield(9, vfield(5, 1))}));
  ASSERT_TRUE(story.content);
  EXPECT_TRUE(std::holds_alternative<Content::StoryMessage>(*story.content));

  // The same member twice is merged, not replaced: the later body "b" wins, while the attachments
  // add up to the empty one and the one of size 3.
  Content merged = decoded<Content>(cat({in_data_message(cat({lfield(1, text("a")), lfield(2, {})})),
                                         in_data_message(cat({lfield(1, text("b")), lfield(2, vfield(4, 3))}))}));
  const DataMessage& dm = std::get<Content::DataMessage>(*merged.content).value;
  EXPECT_EQ(dm.body, "b");
  ASSERT_EQ(dm.attachments.size(), 2u);
  EXPECT_EQ(dm.attachments[1].size, 3u);

  BodyRange range = decoded<BodyRange>(cat({lfield(3, text("x")), vfield(4, 2)}));
  EXPECT_TRUE(holds(range.associated_value, BodyRange::Style{2}));
  range = decoded<BodyRange>(cat({lfield(3, text("x")), vfield(4, 2), lfield(5, Bytes(16, 1))}));
  EXPECT_TRUE(holds(range.associated_value, BodyRange::MentionAciBinary{Bytes(16, 1)}));

  // The text attachment in field 4 gives way to the file attachment in field 3, whose two
  // occurrences then merge: size from the first, width from the second.
  StoryMessage file_story =
      decoded<StoryMessage>(cat({lfield(4, {}), lfield(3, vfield(4, 1)), lfield(3, vfield(9, 2))}));
  const auto& pointer = std::get<StoryMessage::FileAttachment>(*file_story.attachment).value;
  EXPECT_EQ(pointer.size, 1u);
  EXPECT_EQ(pointer.width, 2u);

  // A member sent with the value zero still counts as set, so colour 0 must differ from no
  // background at all.
  TextAttachment colour = decoded<TextAttachment>(vfield(7, 0));
  EXPECT_TRUE(holds(colour.background, TextAttachment::Color{0}));
  EXPECT_NE(colour, TextAttachment{});
}

TEST(DecodeTest, RepeatedOccurrencesOfSingularMessagesMerge) {
  // Each field comes twice. A later scalar replaces an earlier one, repeated fields grow, and what
  // the second occurrence leaves out stays: the second reaction sends only a timestamp, so the
  // emoji "x" is kept while the timestamp goes from 1 to 2.
  DataMessage dm = decoded<DataMessage>(cat({
      lfield(8, cat({lfield(3, text("first")), lfield(4, lfield(1, text("a")))})),
      lfield(8, cat({lfield(3, text("second")), lfield(4, lfield(1, text("b")))})),
      lfield(24, lfield(3, text("x"))),
      lfield(24, lfield(3, text("y"))),
      lfield(11, lfield(4, vfield(4, 1))),
      lfield(11, lfield(4, vfield(9, 2))),
      lfield(16, cat({lfield(1, text("x")), vfield(5, 1)})),
      lfield(16, vfield(5, 2)),
  }));
  EXPECT_EQ(dm.quote->text, "second");
  ASSERT_EQ(dm.quote->attachments.size(), 2u);
  EXPECT_EQ(dm.quote->attachments[1].content_type, "b");
  EXPECT_EQ(dm.poll_create->options, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(dm.sticker->data->size, 1u);
  EXPECT_EQ(dm.sticker->data->width, 2u);
  EXPECT_EQ(dm.reaction->emoji, "x");
  EXPECT_EQ(dm.reaction->target_sent_timestamp, 2u);

  // Merging reaches into nested messages: the second data message adds its timestamp without
  // clearing the body.
  EditMessage edit = decoded<EditMessage>(cat({lfield(2, lfield(1, text("a"))), lfield(2, vfield(7, 5))}));
  EXPECT_EQ(edit.data_message->body, "a");
  EXPECT_EQ(edit.data_message->timestamp, 5u);

  CallMessage call = decoded<CallMessage>(cat({lfield(1, vfield(1, 7)), lfield(1, lfield(4, raw({1})))}));
  EXPECT_EQ(call.offer->id, 7u);
  EXPECT_EQ(call.offer->opaque, Bytes{1});

  Preview preview = decoded<Preview>(cat({lfield(3, vfield(4, 1)), lfield(3, vfield(9, 2))}));
  EXPECT_EQ(preview.image->size, 1u);
  EXPECT_EQ(preview.image->width, 2u);
}

TEST(DecodeTest, UndeclaredFieldsAreSkippedAndNotWrittenBack) {
  // One field number in five forms: varint, eight fixed bytes, length-delimited, four fixed bytes
  // and a group with a field inside. Skipping the wrong number of bytes for one of them would
  // misread whatever follows.
  auto any_wire_type = [](std::uint64_t field) {
    return cat({vfield(field, 1), key(field, 1), raw({1, 2, 3, 4, 5, 6, 7, 8}), lfield(field, raw({1, 2})),
                key(field, 5), raw({1, 2, 3, 4}), key(field, 3), vfield(1, 1), key(field, 4)});
  };
  Bytes body = lfield(1, text("hi"));
  EXPECT_EQ(reencoded<DataMessage>(cat({any_wire_type(3), body, any_wire_type(13), any_wire_type(30)})), body);
  EXPECT_EQ(reencoded<DataMessage::Quote>(cat({any_wire_type(2), vfield(1, 5)})), vfield(1, 5));
  EXPECT_EQ(reencoded<DataMessage::Reaction>(cat({any_wire_type(3), vfield(2, 1)})), vfield(2, 1));
  // Undeclared fields are dropped inside the nested message too, yet the message itself stays
  // present and is written back with length zero.
  EXPECT_EQ(reencoded<DataMessage::Contact>(cat({any_wire_type(2), lfield(1, any_wire_type(6))})), lfield(1, {}));
  EXPECT_EQ(reencoded<AttachmentPointer>(cat({any_wire_type(16), any_wire_type(18), any_wire_type(21)})), Bytes{});
  EXPECT_EQ(reencoded<CallMessage>(cat({any_wire_type(4), any_wire_type(6), any_wire_type(8),
                                        lfield(1, any_wire_type(2)), lfield(3, any_wire_type(3))})),
            cat({lfield(1, {}), lfield(3, {})}));
  EXPECT_EQ(reencoded<DataMessage::Payment>(any_wire_type(3)), Bytes{});
  EXPECT_EQ(reencoded<Content>(cat({any_wire_type(12), lfield(10, any_wire_type(3))})), lfield(10, {}));
}

TEST(DecodeTest, ThirtyTwoBitFieldsKeepTheLowBits) {
  // 2^32 + 10 needs 33 bits; dropping the upper half leaves 10.
  EXPECT_EQ(decoded<AttachmentPointer>(vfield(4, (std::uint64_t{1} << 32) + 10)).size, 10u);
  EXPECT_EQ(decoded<DataMessage>(vfield(4, (std::uint64_t{1} << 32) + 1)).flags, 1u);
  EXPECT_EQ(decoded<DataMessage::Sticker>(vfield(3, 4294967297u)).sticker_id, 1u);
  EXPECT_EQ(decoded<DecryptionErrorMessage>(vfield(3, (std::uint64_t{7} << 32) + 3)).device_id, 3u);
  EXPECT_EQ(decoded<CallMessage>(vfield(9, std::uint64_t{1} << 32)).destination_device_id, 0u);
  // A bool is not cut down to its lowest bit, which would turn 2 into false; a value other than
  // zero is true.
  EXPECT_EQ(decoded<DataMessage::Reaction>(vfield(2, 2)).remove, true);

  // An enum of 2^32 - 1 is -1 and goes back out as a ten-byte varint.
  Bytes quote_type = vfield(7, 4294967295u);
  EXPECT_EQ(decoded<DataMessage::Quote>(quote_type).type, -1);
  EXPECT_EQ(reencoded<DataMessage::Quote>(quote_type), vfield(7, UINT64_MAX));
  // Unlike the enum above, an unsigned field is not sign-extended and comes back unchanged.
  EXPECT_EQ(reencoded<DataMessage>(vfield(4, UINT32_MAX)), vfield(4, UINT32_MAX));
  EXPECT_EQ(reencoded<DataMessage::Delete>(vfield(1, UINT64_MAX)), vfield(1, UINT64_MAX));
}

TEST(DecodeTest, RepeatedNumbersAcceptPackedAndUnpackedForms) {
  // Two single values, then a packed run of three: 3, 4 and the two-byte varint 0x80 0x01, which
  // is 128. They are appended in wire order.
  ReceiptMessage receipt =
      decoded<ReceiptMessage>(cat({vfield(2, 1), vfield(2, 2), lfield(2, raw({3, 4, 0x80, 0x01}))}));
  EXPECT_EQ(receipt.timestamp, (std::vector<std::uint64_t>{1, 2, 3, 4, 128}));

  // Floats are little-endian, so 00 00 80 3f is 1.0; the packed run of eight bytes holds 0.5 and
  // 2.0.
  auto gradient = decoded<TextAttachment_Gradient>(
      cat({key(5, 5), raw({0, 0, 0x80, 0x3f}), lfield(5, raw({0, 0, 0, 0x3f, 0, 0, 0, 0x40})), vfield(4, 1),
           lfield(4, raw({2, 3}))}));
  EXPECT_EQ(gradient.positions, (std::vector<float>{1.0f, 0.5f, 2.0f}));
  EXPECT_EQ(gradient.colors, (std::vector<std::uint32_t>{1, 2, 3}));
  // The encoder writes one key per element whichever form was read, and the colours of field 4
  // before the positions of field 5, so this differs from the input.
  EXPECT_EQ(encode(gradient), cat({vfield(4, 1), vfield(4, 2), vfield(4, 3), key(5, 5), raw({0, 0, 0x80, 0x3f}),
                                   key(5, 5), raw({0, 0, 0, 0x3f}), key(5, 5), raw({0, 0, 0, 0x40})}));

  // A packed run of length zero is valid and adds no element.
  EXPECT_TRUE(decoded<DataMessage::PollVote>(lfield(3, {})).option_indexes.empty());
}

TEST(DecodeTest, DecodedContentEncodesBackToTheSameBytes) {
  // The bytes must follow the order in which the encoder writes, since the comparison below is
  // exact; the attachment's field 15 therefore stands ahead of field 2.
  Bytes pointer = cat({lfield(15, text("key")), lfield(2, text("image/png")), lfield(3, Bytes(64, 1)), vfield(4, 10),
                       lfield(6, Bytes(32, 2)), vfield(8, 1), vfield(14, 3)});
  // The body range starts at an explicit 0, which has to be written back and not dropped as a
  // default.
  Bytes data = cat({lfield(1, text("hello")), lfield(2, pointer), vfield(7, 1700000000000u),
                    lfield(8, cat({vfield(1, 5), lfield(3, text("q")), lfield(5, text("aci"))})),
                    lfield(15, cat({lfield(1, Bytes(32, 3)), vfield(2, 4)})),
                    lfield(18, cat({vfield(1, 0), vfield(2, 3), lfield(3, text("aci"))}))});
  // Fields 7 and 10 travel beside the data message, and both must survive the round trip with it.
  Bytes content =
      cat({lfield(1, data), lfield(7, raw({1, 2})), lfield(10, cat({lfield(1, raw({1})), lfield(2, raw({2}))}))});
  EXPECT_EQ(reencoded<Content>(content), content);
}

}  // namespace
}  // namespace brenik::proto
