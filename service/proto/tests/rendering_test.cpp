// The debug rendering of decoded messages: declaration order, None/Some, enums by name or number,
// oneofs as Some(Member(value)), redacted secrets, and the alternate multi-line form.

#include <gtest/gtest.h>

#include <functional>

#include "service/proto/content.pb.hpp"
#include "service/proto/content_payload.hpp"
#include "service/proto/tests/wire_bytes.hpp"

namespace brenik::proto {
namespace {

using namespace testing;

// A decode error is returned as text instead of being asserted here, so a broken row fails its
// comparison with the reason in view.
template <class M>
std::string rendered(const Bytes& input) {
  auto decoded = platform::proto::decode<M>(input);
  if (!decoded) return "decode failed: " + decoded.error().text();
  return platform::proto::debug(*decoded);
}

// One row of the table. Rows for different message types fit in one list because the type is
// hidden inside the callable.
struct Case {
  // GoogleTest finds this overload by argument-dependent lookup and prints the row's name in place
  // of a dump of the object's bytes.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits and underscores.
  const char* name;
  // Runs in the test body, not while the table is built, so decoding happens inside the test that
  // reports it.
  std::function<std::string()> render;
  std::string expected;
};

class RenderingTest : public ::testing::TestWithParam<Case> {};

TEST_P(RenderingTest, RendersAsExpected) {
  const Case& c = GetParam();
  EXPECT_EQ(c.render(), c.expected);
}

// Rows become separate tests, such as Table/RenderingTest.RendersAsExpected/typing. Several rows
// pin how a raw varint is read: 4294967295 is printed unchanged as the unsigned vote_count, but as
// -1 for the activation type, because enum values are signed 32-bit numbers.
INSTANTIATE_TEST_SUITE_P(
    Table, RenderingTest,
    ::testing::Values(
        Case{"typing",
             [] {
               // The explicit zero in field 2 counts as present and renders as the name Started. A
               // field that was not sent, like group_id, renders as None.
               return rendered<TypingMessage>(cat({vfield(1, 5), vfield(2, 0)}));
             },
             "TypingMessage { timestamp: Some(5), action: Some(Started), group_id: None }"},
        Case{"typing_empty_group_id", [] { return rendered<TypingMessage>(lfield(3, {})); },
             "TypingMessage { timestamp: None, action: None, group_id: Some([]) }"},
        Case{"typing_unknown_action", [] { return rendered<TypingMessage>(vfield(2, 5)); },
             "TypingMessage { timestamp: None, action: Some(5), group_id: None }"},
        Case{"receipt_read_unpacked_then_packed",
             [] {
               // The repeated field comes first as a single varint and then as a packed run. Both
               // forms are accepted within one message and append in wire order, giving [5, 6].
               return rendered<ReceiptMessage>(cat({vfield(1, 1), vfield(2, 5), lfield(2, raw({6}))}));
             },
             "ReceiptMessage { r#type: Some(Read), timestamp: [5, 6] }"},
        Case{"receipt_unknown_type", [] { return rendered<ReceiptMessage>(vfield(1, 7)); },
             "ReceiptMessage { r#type: Some(7), timestamp: [] }"},
        Case{"edit", [] { return rendered<EditMessage>(vfield(1, 5)); },
             "EditMessage { target_sent_timestamp: Some(5), data_message: None }"},
        Case{"data_message_body_and_timestamp",
             [] {
               // Field 7 arrives before field 1, yet body is printed first: the output follows the
               // declaration, not the wire. The full list also pins that unset optionals show None
               // and unset repeated fields show [].
               return rendered<DataMessage>(cat({vfield(7, 5), lfield(1, text("hi"))}));
             },
             "DataMessage { body: Some(\"hi\"), attachments: [], group_v2: None, flags: None, expire_timer: None, "
             "expire_timer_version: None, profile_key: None, timestamp: Some(5), quote: None, contact: [], preview: "
             "[], sticker: None, required_protocol_version: None, is_view_once: None, reaction: None, delete: None, "
             "body_ranges: [], group_call_update: None, payment: None, story_context: None, gift_badge: None, "
             "poll_create: None, poll_terminate: None, poll_vote: None, pin_message: None, unpin_message: None, "
             "admin_delete: None }"},
        Case{"vote_count_all_bits", [] { return rendered<DataMessage::PollVote>(vfield(4, 4294967295u)); },
             "PollVote { target_author_aci_binary: None, target_sent_timestamp: None, option_indexes: [], vote_count: "
             "Some(4294967295) }"},
        Case{"pin_seconds_then_forever",
             [] {
               // Fields 3 and 4 belong to one oneof, so the later one wins and the 60 seconds
               // leave no trace.
               return rendered<DataMessage::PinMessage>(cat({vfield(3, 60), vfield(4, 1)}));
             },
             "PinMessage { target_author_aci_binary: None, target_sent_timestamp: None, pin_duration: "
             "Some(PinDurationForever(true)) }"},
        Case{"pin_forever_then_seconds",
             [] {
               // The same two fields the other way round. The result follows arrival order, not
               // field number, so the seconds win here.
               return rendered<DataMessage::PinMessage>(cat({vfield(4, 1), vfield(3, 60)}));
             },
             "PinMessage { target_author_aci_binary: None, target_sent_timestamp: None, pin_duration: "
             "Some(PinDurationSeconds(60)) }"},
        Case{"poll_vote_mixed_forms",
             [] {
               // Switches from unpacked to packed and back. The values stay in arrival order, and
               // the final 0 is kept as an element although zero is the type's default value.
               return rendered<DataMessage::PollVote>(cat({vfield(3, 1), lfield(3, raw({2, 3})), vfield(3, 0)}));
             },
             "PollVote { target_author_aci_binary: None, target_sent_timestamp: None, option_indexes: [1, 2, 3, 0], "
             "vote_count: None }"},
        Case{"poll_create_options",
             [] {
               // Strings have no packed form, so each option has its own key, and a second one
               // appends instead of replacing the first.
               return rendered<DataMessage::PollCreate>(cat({lfield(3, text("a")), lfield(3, text("b"))}));
             },
             "PollCreate { question: None, allow_multiple: None, options: [\"a\", \"b\"] }"},
        Case{"story_context",
             [] {
               // The binary form of the author is a field of its own: filling it leaves author_aci
               // at None. Bytes are printed as a list of numbers, not as text.
               return rendered<DataMessage::StoryContext>(cat({vfield(2, 7), lfield(3, raw({1}))}));
             },
             "StoryContext { author_aci: None, sent_timestamp: Some(7), author_aci_binary: Some([1]) }"},
        Case{"payment_notification_then_activation",
             [] {
               // The activation in field 2 replaces the notification from field 1 together with
               // its note. Its type is an explicit 0, shown by name as Request.
               return rendered<DataMessage::Payment>(cat({lfield(1, lfield(2, text("x"))), lfield(2, vfield(1, 0))}));
             },
             "Payment { item: Some(Activation(Activation { r#type: Some(Request) })) }"},
        Case{"payment_notification",
             [] {
               // Three levels of nesting: the receipt bytes sit in MobileCoin, inside the
               // transaction, inside the notification. The note is field 2 and the transaction
               // field 1, but note is declared first and so is printed first.
               return rendered<DataMessage::Payment>(
                   lfield(1, cat({lfield(1, lfield(1, raw({1, 2}))), lfield(2, text("x"))})));
             },
             "Payment { item: Some(Notification(Notification { note: Some(\"x\"), transaction: "
             "Some(MobileCoin(MobileCoin { receipt: Some([1, 2]) })) })) }"},
        Case{"payment_empty", [] { return rendered<DataMessage::Payment>({}); }, "Payment { item: None }"},
        Case{"activation_minus_one", [] { return rendered<DataMessage::Payment>(lfield(2, vfield(1, 4294967295u))); },
             "Payment { item: Some(Activation(Activation { r#type: Some(-1) })) }"},
        Case{"quote",
             [] {
               // The type in field 7 is sent as 0 and shows as Some(Normal). Had it not been sent,
               // it would show None, so the two cases can be told apart in the output.
               return rendered<DataMessage::Quote>(cat({vfield(1, 5), lfield(3, text("hi")), vfield(7, 0)}));
             },
             "Quote { id: Some(5), author_aci: None, text: Some(\"hi\"), attachments: [], body_ranges: [], r#type: "
             "Some(Normal), author_aci_binary: None }"},
        Case{"reaction",
             [] {
               // A bool sent as 0 gives Some(false), which is different from a reaction that does
               // not say whether it removes anything.
               return rendered<DataMessage::Reaction>(cat({lfield(1, text("x")), vfield(2, 0), vfield(5, 5)}));
             },
             "Reaction { emoji: Some(\"x\"), remove: Some(false), target_author_aci: None, target_sent_timestamp: "
             "Some(5), target_author_aci_binary: None }"},
        Case{"delete", [] { return rendered<DataMessage::Delete>(vfield(1, 5)); },
             "Delete { target_sent_timestamp: Some(5) }"},
        Case{"group_call_update", [] { return rendered<DataMessage::GroupCallUpdate>({}); },
             "GroupCallUpdate { era_id: None }"},
        Case{"sticker",
             [] {
               // The pack id is printed byte by byte, while the key beside it is a secret field.
               // Since no key was sent, it shows None, so redaction does not hide absence.
               return rendered<DataMessage::Sticker>(cat({lfield(1, raw({1, 2})), vfield(3, 7), lfield(5, text("x"))}));
             },
             "Sticker { pack_id: Some([1, 2]), pack_key: None, sticker_id: Some(7), data: None, emoji: Some(\"x\") }"},
        Case{
            "sticker_pack_key_redacted",
            [] {
              // A secret that is present gives away its length and nothing else: three bytes in,
              // and the values 1, 2, 3 do not appear.
              return rendered<DataMessage::Sticker>(lfield(2, raw({1, 2, 3})));
            },
            "Sticker { pack_id: None, pack_key: Some(<redacted 3 bytes>), sticker_id: None, data: None, emoji: None }"},
        Case{"pointer_cdn_id",
             [] {
               // Wire type 1 is a fixed 64-bit value in eight little-endian bytes, so 0x2a
               // followed by seven zeros is 42. Field 1 is a member of the oneof, which is
               // declared last and therefore printed last.
               return rendered<AttachmentPointer>(cat({key(1, 1), raw({0x2a, 0, 0, 0, 0, 0, 0, 0})}));
             },
             "AttachmentPointer { client_uuid: None, content_type: None, key: None, size: None, thumbnail: None, "
             "digest: None, incremental_mac: None, chunk_size: None, file_name: None, flags: None, width: None, "
             "height: None, caption: None, blur_hash: None, upload_timestamp: None, cdn_number: None, "
             "attachment_identifier: Some(CdnId(42)) }"},
        Case{"pointer_key_redacted",
             [] {
               // The attachment key is reduced to its length, but the CdnKey in field 15 is
               // printed in full: redaction goes by field, not by the word key in a name.
               return rendered<AttachmentPointer>(cat({lfield(3, Bytes(64, 7)), lfield(15, text("abc"))}));
             },
             "AttachmentPointer { client_uuid: None, content_type: None, key: Some(<redacted 64 bytes>), size: None, "
             "thumbnail: None, digest: None, incremental_mac: None, chunk_size: None, file_name: None, flags: None, "
             "width: None, height: None, caption: None, blur_hash: None, upload_timestamp: None, cdn_number: None, "
             "attachment_identifier: Some(CdnKey(\"abc\")) }"},
        Case{"gradient",
             [] {
               // Wire type 5 is a fixed 32-bit value, so the positions arrive here as two separate
               // floats. The bytes 00 00 80 3f are 0x3f800000 in little-endian order, which is
               // 1.0. Whole numbers keep their ".0" in the output.
               return rendered<TextAttachment_Gradient>(cat({vfield(3, 90), vfield(4, 1), vfield(4, 2), key(5, 5),
                                                             raw({0, 0, 0, 0}), key(5, 5), raw({0, 0, 0x80, 0x3f})}));
             },
             "Gradient { start_color: None, end_color: None, angle: Some(90), colors: [1, 2], positions: [0.0, 1.0] }"},
        Case{"gradient_small_and_fractional_positions",
             [] {
               // The same positions field in packed form: eight bytes split into two floats,
               // 0x3727c5ac and 0x3f000000. The first is small enough to be printed with an
               // exponent, as 1e-5, while 0.5 is printed as a plain decimal.
               return rendered<TextAttachment_Gradient>(lfield(5, raw({0xac, 0xc5, 0x27, 0x37, 0, 0, 0, 0x3f})));
             },
             "Gradient { start_color: None, end_color: None, angle: None, colors: [], positions: [1e-5, 0.5] }"},
        Case{"body_range_style",
             [] {
               // The start of 0 is kept as Some(0), which matters because it is a real offset. The
               // style is an enum inside a oneof, so its name is wrapped twice. In the row after
               // this one, the None within Style is the name of enum value 0, not an absent value.
               return rendered<BodyRange>(cat({vfield(1, 0), vfield(2, 5), vfield(4, 1)}));
             },
             "BodyRange { start: Some(0), length: Some(5), associated_value: Some(Style(Bold)) }"},
        Case{"body_range_style_none", [] { return rendered<BodyRange>(vfield(4, 0)); },
             "BodyRange { start: None, length: None, associated_value: Some(Style(None)) }"},
        Case{"group_context_master_key_redacted",
             [] {
               // The master key is cut down to its length while the revision next to it stays
               // readable.
               return rendered<GroupContextV2>(cat({lfield(1, Bytes(32, 1)), vfield(2, 3)}));
             },
             "GroupContextV2 { master_key: Some(<redacted 32 bytes>), revision: Some(3), group_change: None }"},
        Case{"group_context_revision", [] { return rendered<GroupContextV2>(vfield(2, 3)); },
             "GroupContextV2 { master_key: None, revision: Some(3), group_change: None }"},
        Case{"text_attachment_color",
             [] {
               // 9 is not a listed text style, so the number is shown instead of failing the
               // decode. The background is a oneof and closes the output although other fields are
               // absent before it.
               return rendered<TextAttachment>(cat({vfield(2, 9), vfield(7, 7)}));
             },
             "TextAttachment { text: None, text_style: Some(9), text_foreground_color: None, text_background_color: "
             "None, preview: None, background: Some(Color(7)) }"},
        Case{"call_message",
             [] {
               // Covers enum names in two nested messages: 1 is OfferVideoCall in the offer and
               // HandleImmediately in the opaque part. The word opaque names both a bytes field of
               // the offer and a message of the call, and they render differently.
               return rendered<CallMessage>(cat({lfield(1, cat({vfield(1, 7), vfield(3, 1), lfield(4, raw({1, 2}))})),
                                                 lfield(5, vfield(1, 7)), vfield(9, 2), lfield(10, vfield(2, 1))}));
             },
             "CallMessage { offer: Some(Offer { id: Some(7), r#type: Some(OfferVideoCall), opaque: Some([1, 2]) }), "
             "answer: None, ice_update: [], busy: Some(Busy { id: Some(7) }), hangup: None, destination_device_id: "
             "Some(2), opaque: Some(Opaque { data: None, urgency: Some(HandleImmediately) }) }"},
        Case{"call_message_empty", [] { return rendered<CallMessage>({}); },
             "CallMessage { offer: None, answer: None, ice_update: [], busy: None, hangup: None, "
             "destination_device_id: None, opaque: None }"},
        Case{"hangup_unknown_type", [] { return rendered<CallMessage::Hangup>(vfield(2, 9)); },
             "Hangup { id: None, r#type: Some(9), device_id: None }"},
        Case{"offer_id_full_range", [] { return rendered<CallMessage::Offer>(vfield(1, UINT64_MAX)); },
             "Offer { id: Some(18446744073709551615), r#type: None, opaque: None }"},
        Case{"name_order", [] { return rendered<DataMessage::Contact::Name>(lfield(7, text("n"))); },
             "Name { given_name: None, family_name: None, prefix: None, suffix: None, middle_name: None, nickname: "
             "Some(\"n\") }"},
        Case{
            "phone_and_postal_types",
            [] {
              // Enum names belong to their own type: 4 is Custom for a phone but has no name for a
              // postal address, where it shows as Some(4). The email's 0 is likewise unlisted, so
              // even a zero can be shown as a number.
              return rendered<DataMessage::Contact>(
                  cat({lfield(3, vfield(2, 4)), lfield(4, vfield(2, 0)), lfield(5, vfield(1, 4))}));
            },
            "Contact { name: None, number: [Phone { value: None, r#type: Some(Custom), label: None }], email: [Email { "
            "value: None, r#type: Some(0), label: None }], address: [PostalAddress { r#type: Some(4), label: None, "
            "street: None, pobox: None, neighborhood: None, city: None, region: None, postcode: None, country: None "
            "}], avatar: None, organization: None }"},
        Case{"text_escapes", [] { return rendered<DataMessage::GroupCallUpdate>(lfield(1, text("a\"b\\c\nd\x1b"))); },
             "GroupCallUpdate { era_id: Some(\"a\\\"b\\\\c\\nd\\u{1b}\") }"},
        Case{"payload_null", [] { return debug(ContentPayload(NullMessage{})); },
             "NullMessage(NullMessage { padding: None })"},
        Case{"sync_message_skips_undeclared_fields", [] { return rendered<SyncMessage>(vfield(3, 1)); },
             "SyncMessage { read: [], sticker_pack_operation: [], viewed: [], padding: None, content: None }"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A plain TEST, so it runs once and takes no row from the table.
TEST(RenderingTest, AlternateFormPutsEachFieldOnItsOwnLine) {
  TypingMessage t;
  t.timestamp = 5;
  t.group_id = Bytes{1, 2};
  // Wrappers and lists open a new level of four spaces, and the items inside them end with a
  // comma, the last one included. None stays on the line of its field. The outermost closing brace
  // has neither a comma nor a line break after it.
  EXPECT_EQ(platform::proto::debug_alternate(t),
            "TypingMessage {\n"
            "    timestamp: Some(\n"
            "        5,\n"
            "    ),\n"
            "    action: None,\n"
            "    group_id: Some(\n"
            "        [\n"
            "            1,\n"
            "            2,\n"
            "        ],\n"
            "    ),\n"
            "}");
  // The payload's kind is a wrapper around the message, so the message's own fields start two
  // levels in.
  EXPECT_EQ(debug_alternate(ContentPayload(NullMessage{})),
            "NullMessage(\n"
            "    NullMessage {\n"
            "        padding: None,\n"
            "    },\n"
            ")");
}

}  // namespace
}  // namespace brenik::proto
