// The sync, transport, provisioning and record messages: decoding with their error contexts, the
// encoding order where a oneof or an empty member makes it unusual, and their renderings.

#include <gtest/gtest.h>

#include "service/proto/contact_details.pb.hpp"
#include "service/proto/content.pb.hpp"
#include "service/proto/envelope.pb.hpp"
#include "service/proto/group_member.pb.hpp"
#include "service/proto/provisioning.pb.hpp"
#include "service/proto/sticker_pack.pb.hpp"
#include "service/proto/tests/wire_bytes.hpp"
#include "service/proto/websocket.pb.hpp"

namespace brenik::proto {
namespace {

using namespace testing;
using platform::proto::debug;
using platform::proto::debug_alternate;
using platform::proto::debug_log_safe;
using platform::proto::decode;
using platform::proto::encode;

// Stripped by decode_error so that the tables can list just the field contexts and the cause.
constexpr std::string_view kPrefix = "failed to decode Protobuf message: ";

// A Content holding a sync message with these fields.
Bytes in_sync_message(const Bytes& fields) { return lfield(2, fields); }

// Returns the error for a failed decode. A success gives "(decoded)", which matches none of the
// expected texts, so input that is wrongly accepted still fails its comparison.
template <class M>
std::string decode_error(const Bytes& input) {
  auto decoded = decode<M>(input);
  if (decoded) return "(decoded)";
  const std::string text = decoded.error().text();
  // Text without the prefix is passed on unchanged, so an error of another form shows up in the
  // mismatch instead of being cut at the wrong place.
  return text.starts_with(kPrefix) ? text.substr(kPrefix.size()) : text;
}

TEST(SyncMessageDecode, ErrorsNameEveryPairFromTheFailingFieldOutwards) {
  struct Case {
    const char* name;
    Bytes sync_fields;
    std::string expected;
  };
  // Contexts run from the innermost field outwards. In the first row, field 16 holds a key for
  // field 2 and the byte 0x80, which promises more but ends there. The error therefore names
  // Viewed.timestamp, then SyncMessage.viewed, then Content.content. Members of a oneof are
  // reported under the oneof's name, so a transcript appears as SyncMessage.content and not as
  // sent.
  const Case cases[] = {
      {"viewed timestamp with a broken varint", lfield(16, cat({key(2, 0), raw({0x80})})),
       "Viewed.timestamp: SyncMessage.viewed: Content.content: invalid varint"},
      {"read sent as a varint", vfield(5, 1),
       "SyncMessage.read: Content.content: invalid wire type: Varint (expected LengthDelimited)"},
      {"read sender that is not text", lfield(5, lfield(3, not_utf8())),
       "Read.sender_aci: SyncMessage.read: Content.content: invalid string value: data is not UTF-8 encoded"},
      {"transcript recipient status that is not text", lfield(1, lfield(5, lfield(3, not_utf8()))),
       "UnidentifiedDeliveryStatus.destination_service_id: Sent.unidentified_status: SyncMessage.content: "
       "Content.content: invalid string value: data is not UTF-8 encoded"},
      {"distribution list id sent as a varint", lfield(1, lfield(9, vfield(2, 1))),
       "StoryMessageRecipient.distribution_list_ids: Sent.story_message_recipients: SyncMessage.content: "
       "Content.content: invalid wire type: Varint (expected LengthDelimited)"},
      {"blocked group id sent as a varint", lfield(6, vfield(2, 1)),
       "Blocked.group_ids: SyncMessage.content: Content.content: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {"call log conversation sent as a varint", lfield(21, vfield(3, 1)),
       "CallLogEvent.conversation_id: SyncMessage.content: Content.content: invalid wire type: Varint "
       "(expected LengthDelimited)"},
      {"backfill status with a broken varint", lfield(25, lfield(3, lfield(1, cat({key(2, 0), raw({0x80})})))),
       "AttachmentData.data: AttachmentDataList.attachments: AttachmentBackfillResponse.data: "
       "SyncMessage.content: Content.content: invalid varint"},
      {"deleted message author that is not text", lfield(22, lfield(1, lfield(2, lfield(1, not_utf8())))),
       "AddressableMessage.author: MessageDeletes.messages: DeleteForMe.message_deletes: SyncMessage.content: "
       "Content.content: invalid string value: data is not UTF-8 encoded"},
  };
  for (const Case& c : cases) {
    // The name is added to the failure message because all rows share one test, and a failing row
    // does not stop the ones after it.
    EXPECT_EQ(decode_error<Content>(in_sync_message(c.sync_fields)), c.expected) << c.name;
  }
}

// Wraps the fields in a Content, decodes that and returns the inner sync message. The fields must
// form a valid message, as the result is read right after the check. It returns by value because
// the decoded Content ends with this function.
SyncMessage sync_of(const Bytes& content) {
  auto decoded = decode<Content>(in_sync_message(content));
  EXPECT_TRUE(decoded) << decoded.error().text();
  const auto& member = std::get<Content::SyncMessage>(*decoded->content);
  return member.value;
}

TEST(SyncMessageDecode, MembersFollowTheOneofRules) {
  // Sent twice: the two transcripts combine; a different member afterwards replaces it.
  const SyncMessage twice = sync_of(cat({lfield(1, vfield(2, 5)), lfield(1, lfield(7, text("x")))}));
  // The timestamp comes from the first transcript and the destination from the second, so a
  // repeated member is merged field by field and what was set earlier survives.
  const auto& sent = std::get<SyncMessage::Sent>(*twice.content).value;
  EXPECT_EQ(sent.timestamp, 5u);
  EXPECT_EQ(sent.destination_service_id, "x");

  // Here the later member is of a different kind. It replaces the transcript even though it has no
  // content of its own.
  const SyncMessage replaced = sync_of(cat({lfield(1, vfield(2, 5)), lfield(13, Bytes{})}));
  EXPECT_TRUE(std::holds_alternative<SyncMessage::Keys>(*replaced.content));

  // A username change's body is skipped, whatever it holds, and re-encodes as an empty member.
  const SyncMessage username = sync_of(lfield(26, cat({vfield(1, 7), lfield(3, text("ignored"))})));
  ASSERT_TRUE(std::holds_alternative<SyncMessage::UsernameChange>(*username.content));
  // Field 26 with a length is the key 26 * 8 + 2 = 210, which takes two varint bytes, d2 01. The
  // 00 is the empty length.
  EXPECT_EQ(encode(username), raw({0xd2, 0x01, 0x00}));

  // Undeclared numbers 3 and 17 leave no trace.
  const SyncMessage skipped = sync_of(cat({vfield(3, 1), lfield(17, text("x")), lfield(8, Bytes{})}));
  // 0x42 is field 8 with a length, and 00 is that length. The padding was sent empty and is
  // written back empty, so presence survives the round trip.
  EXPECT_EQ(encode(skipped), raw({0x42, 0x00}));
}

TEST(SyncMessageEncode, TheOneofIsWrittenFirstWhateverItsMemberNumber) {
  SyncMessage m;
  m.padding = Bytes{9};
  // The list entry is created and filled in one step, as emplace_back returns a reference to it.
  m.read.emplace_back().timestamp = 1;
  SyncMessage_CallEvent call;
  call.call_id = 2;
  m.content = SyncMessage::CallEvent{std::move(call)};
  // The call event (19) before read (5) and padding (8).
  EXPECT_EQ(encode(m), cat({lfield(19, vfield(2, 2)), lfield(5, vfield(2, 1)), lfield(8, raw({9}))}));
}

TEST(SyncMessageRendering, FieldsInDeclarationOrderAndSecretsRedacted) {
  struct Case {
    const char* name;
    Bytes sync_fields;
    std::string expected;
  };
  // The expected text is that of the whole sync message, so a value landing in a wrong field would
  // show too. UsernameChange has no braces because it has no fields to show. In the last row,
  // identity_key is field 2 and destination_aci is field 5, yet the latter is printed first
  // because it is declared first.
  const Case cases[] = {
      {"empty", {}, "SyncMessage { read: [], sticker_pack_operation: [], viewed: [], padding: None, content: None }"},
      {"username change", lfield(26, Bytes{}),
       "SyncMessage { read: [], sticker_pack_operation: [], viewed: [], padding: None, content: "
       "Some(UsernameChange(UsernameChange)) }"},
      {"request of an unlisted type", lfield(4, vfield(1, 2)),
       "SyncMessage { read: [], sticker_pack_operation: [], viewed: [], padding: None, content: "
       "Some(Request(Request { r#type: Some(2) })) }"},
      {"sticker pack removal with its key redacted",
       lfield(10, cat({lfield(1, raw({1, 2})), lfield(2, raw({7, 7, 7})), vfield(3, 1)})),
       "SyncMessage { read: [], sticker_pack_operation: [StickerPackOperation { pack_id: Some([1, 2]), "
       "pack_key: Some(<redacted 3 bytes>), r#type: Some(Remove) }], viewed: [], padding: None, content: None }"},
      {"keys redacted", lfield(13, cat({lfield(3, text("abcd")), lfield(4, raw({1, 2}))})),
       "SyncMessage { read: [], sticker_pack_operation: [], viewed: [], padding: None, content: "
       "Some(Keys(Keys { account_entropy_pool: Some(<redacted 4 bytes>), media_root_backup_key: "
       "Some(<redacted 2 bytes>) })) }"},
      {"backfill error", lfield(25, vfield(4, 0)),
       "SyncMessage { read: [], sticker_pack_operation: [], viewed: [], padding: None, content: "
       "Some(AttachmentBackfillResponse(AttachmentBackfillResponse { target_message: None, "
       "target_conversation: None, data: Some(Error(MessageNotFound)) })) }"},
      {"call event names and an unlisted number", lfield(19, cat({vfield(4, 2), vfield(5, 2), vfield(6, 9)})),
       "SyncMessage { read: [], sticker_pack_operation: [], viewed: [], padding: None, content: "
       "Some(CallEvent(CallEvent { conversation_id: None, call_id: None, timestamp: None, r#type: "
       "Some(VideoCall), direction: Some(Outgoing), event: Some(9) })) }"},
      {"verified in declaration order", lfield(7, cat({lfield(2, raw({5})), lfield(5, text("a"))})),
       "SyncMessage { read: [], sticker_pack_operation: [], viewed: [], padding: None, content: "
       "Some(Verified(Verified { destination_aci: Some(\"a\"), identity_key: Some([5]), state: None, "
       "null_message: None, destination_aci_binary: None })) }"},
  };
  for (const Case& c : cases) {
    // Uses the plain rendering, in which secrets are already reduced to their length. The log-safe
    // form is stricter and is tested separately.
    EXPECT_EQ(debug(sync_of(c.sync_fields)), c.expected) << c.name;
  }

  ConversationIdentifier group;
  // The member has its own wrapper type, so the variant knows which identifier is meant even when
  // others hold the same kind of value.
  group.identifier = ConversationIdentifier::ThreadGroupId{Bytes{1, 2, 3}};
  EXPECT_EQ(debug(group), "ConversationIdentifier { identifier: Some(ThreadGroupId([1, 2, 3])) }");

  SyncMessage request;
  SyncMessage_Request contacts;
  contacts.type = SyncMessage_Request_Type::Contacts;
  request.content = SyncMessage::Request{contacts};
  // An enum inside an optional also gets a line of its own, and the nested levels keep adding four
  // spaces. Empty lists stay on one line as [], like None.
  EXPECT_EQ(debug_alternate(request),
            "SyncMessage {\n"
            "    read: [],\n"
            "    sticker_pack_operation: [],\n"
            "    viewed: [],\n"
            "    padding: None,\n"
            "    content: Some(\n"
            "        Request(\n"
            "            Request {\n"
            "                r#type: Some(\n"
            "                    Contacts,\n"
            "                ),\n"
            "            },\n"
            "        ),\n"
            "    ),\n"
            "}");
}

TEST(LogSafeRendering, ElidesWhatPeopleWroteAndWhoTheyAre) {
  // A transcript of "hello" to a phone number: the log-safe form shows neither, the plain one both.
  const SyncMessage m =
      sync_of(lfield(1, cat({lfield(1, text("+15550100")), vfield(2, 5), lfield(3, lfield(1, text("hello")))})));
  const std::string safe = debug_log_safe(m);
  EXPECT_EQ(safe.find("hello"), std::string::npos) << safe;
  // Searches without the leading "+1", so a number printed with its prefix removed would be caught
  // as well.
  EXPECT_EQ(safe.find("5550100"), std::string::npos) << safe;
  // The elided form keeps the length, which shows that the field was present. Without these
  // positive checks, a rendering that dropped the fields altogether would pass the two searches
  // above.
  EXPECT_NE(safe.find("destination_e164: Some(<elided 9 bytes>)"), std::string::npos) << safe;
  EXPECT_NE(safe.find("body: Some(<elided 5 bytes>)"), std::string::npos) << safe;
  // Values that are not personal text stay readable, so the log can still be matched by timestamp.
  EXPECT_NE(safe.find("timestamp: Some(5)"), std::string::npos) << safe;
  const std::string plain = debug(m);
  // Proves that the body did reach the message, so its absence from the log-safe form is the work
  // of the elision.
  EXPECT_NE(plain.find("body: Some(\"hello\")"), std::string::npos) << plain;

  ContactDetails contact;
  contact.name = "Alice";
  contact.number = "+15550100";
  contact.aci = "a";
  // The name and number are elided, but the aci is printed as it is. Absent fields show None as in
  // the plain form, so the layout is the same in both.
  EXPECT_EQ(debug_log_safe(contact),
            "ContactDetails { number: Some(<elided 9 bytes>), name: Some(<elided 5 bytes>), avatar: None, "
            "expire_timer: None, aci: Some(\"a\"), inbox_position: None, expire_timer_version: None, "
            "aci_binary: None }");

  // An attachment's thumbnail, digest and incremental MAC, and a quoted file's name, by length.
  DataMessage_Quote_QuotedAttachment quoted;
  quoted.file_name = "tax return 2024.pdf";
  AttachmentPointer pointer;
  // Round brackets matter here: this makes three bytes of value 1, where braces would make the two
  // bytes 3 and 1.
  pointer.thumbnail = platform::proto::Bytes(3, 1);
  pointer.digest = platform::proto::Bytes(32, 2);
  pointer.incremental_mac = platform::proto::Bytes(4, 3);
  // The pointer is nested inside the quoted attachment to show that elision reaches inner
  // messages.
  quoted.thumbnail = pointer;
  const std::string quote = debug_log_safe(quoted);
  EXPECT_NE(quote.find("file_name: Some(<elided 19 bytes>)"), std::string::npos) << quote;
  // Both messages have a field called thumbnail: the outer one holds the pointer, the inner one
  // bytes. The search names three neighbouring fields in declaration order, which fits the inner
  // one.
  EXPECT_NE(quote.find("thumbnail: Some(<elided 3 bytes>), digest: Some(<elided 32 bytes>), "
                       "incremental_mac: Some(<elided 4 bytes>)"),
            std::string::npos)
      << quote;
}

TEST(WebSocketMessages, EncodeInNumberOrderAndRender) {
  WebSocketMessage request;
  request.type = WebSocketMessage::Type::Request;
  // Creates the optional request in place and returns a reference to it, so the lines below fill
  // the frame's own copy.
  auto& r = request.request.emplace();
  r.verb = "PUT";
  r.path = "/v1/x";
  r.id = 7;
  r.headers = {"a:1", "b:2"};
  // The id is set before the headers and also written before them, since it is field 4 and they
  // are field 5. Each header is a separate entry with its own key, and number 3 is missing because
  // nothing set here uses it.
  EXPECT_EQ(encode(request),
            cat({vfield(1, 1), lfield(2, cat({lfield(1, text("PUT")), lfield(2, text("/v1/x")), vfield(4, 7),
                                              lfield(5, text("a:1")), lfield(5, text("b:2"))}))}));

  WebSocketResponseMessage ok;
  ok.id = 7;
  ok.status = 200;
  ok.message = "OK";
  // The empty header list and the unset body add no bytes, so the encoding ends with the message
  // text.
  EXPECT_EQ(encode(ok), cat({vfield(1, 7), vfield(2, 200), lfield(3, text("OK"))}));
  EXPECT_EQ(
      debug(ok),
      "WebSocketResponseMessage { id: Some(7), status: Some(200), message: Some(\"OK\"), headers: [], body: None }");

  // An unlisted frame type survives; a header that is not text fails the whole frame.
  auto odd = decode<WebSocketMessage>(vfield(1, 5));
  ASSERT_TRUE(odd);
  // Keeping the number means that a frame of an unknown type is written back byte for byte as it
  // came.
  EXPECT_EQ(encode(*odd), vfield(1, 5));
  EXPECT_EQ(debug(*odd), "WebSocketMessage { r#type: Some(5), request: None, response: None }");
  // The bad text sits in field 5 of the response, which is field 3 of the frame. One header that
  // is not valid text is enough to lose the whole response.
  EXPECT_EQ(decode_error<WebSocketMessage>(lfield(3, lfield(5, not_utf8()))),
            "WebSocketResponseMessage.headers: WebSocketMessage.response: invalid string value: data is not UTF-8 "
            "encoded");
}

TEST(Envelopes, DecodeTheirFieldsAndSkipTheRest) {
  // The fields checked below are 1, 5, 7 and 11. The others are mixed in between them, so the
  // decoder has to step over or store varints, bytes and text without losing its place.
  const Bytes input = cat({vfield(1, 8), vfield(2, 1), vfield(5, 1700000000000), vfield(7, 3), lfield(8, raw({1, 2})),
                           lfield(11, text("aci")), lfield(18, text("?")), vfield(23, 1)});
  auto envelope = decode<Envelope>(input);
  ASSERT_TRUE(envelope) << envelope.error().text();
  EXPECT_EQ(envelope->type, Envelope::Type::PlaintextContent);
  EXPECT_EQ(envelope->client_timestamp, 1700000000000u);
  EXPECT_EQ(envelope->source_device_id, 3u);
  EXPECT_EQ(envelope->source_service_id, "aci");
  // No server timestamp was sent, and the client's one is not used in its stead.
  EXPECT_FALSE(envelope->server_timestamp.has_value());
  // 28 is the length of the expected beginning, including the space after the comma. It leaves out
  // the remaining fields, as the point is that type 2 has no name and is shown as a number.
  EXPECT_EQ(debug(*decode<Envelope>(vfield(1, 2))).substr(0, 28), "Envelope { r#type: Some(2), ");
}

TEST(ProvisionMessages, DecodeAsTheLinkingCodeReadsThemWithSecretsRedacted) {
  // Field 9 is sent as 2 to the power of 32 plus 1, which is too wide for its 32-bit field, and
  // field 7 as 2, which is neither 0 nor 1.
  auto m = decode<ProvisionMessage>(cat({vfield(7, 2), vfield(9, (std::uint64_t{1} << 32) + 1), lfield(13, text("?")),
                                         lfield(19, raw({1})), lfield(2, raw({1, 2, 3})), lfield(4, text("code"))}));
  ASSERT_TRUE(m) << m.error().text();
  // Any varint other than zero reads as true, so the 2 is accepted.
  EXPECT_EQ(m->read_receipts, true);
  // The high bits are dropped: the low 32 bits of 4294967297 are 1. Overflow is not a decode
  // error.
  EXPECT_EQ(m->provisioning_version, 1u);
  const std::string shown = debug(*m);
  EXPECT_NE(shown.find("aci_identity_key_private: Some(<redacted 3 bytes>)"), std::string::npos) << shown;
  EXPECT_NE(shown.find("provisioning_code: Some(<redacted 4 bytes>)"), std::string::npos) << shown;
  // The closing quote is part of the search because the field name provisioning_code itself
  // contains "code". With the quote, just the rendered value could match.
  EXPECT_EQ(shown.find("code\""), std::string::npos) << shown;

  // The same field fails in two ways: here by its wire type, before any content is read, and below
  // by its content.
  EXPECT_EQ(decode_error<ProvisionMessage>(vfield(8, 1)),
            "ProvisionMessage.aci: invalid wire type: Varint (expected LengthDelimited)");
  EXPECT_EQ(decode_error<ProvisionMessage>(lfield(8, not_utf8())),
            "ProvisionMessage.aci: invalid string value: data is not UTF-8 encoded");
  EXPECT_TRUE(decode<ProvisionMessage>(lfield(6, not_utf8())));  // bytes need no UTF-8
}

TEST(Records, MembersHaveNoPresenceAndStickersDo) {
  // Fields of Member are plain values, so nothing sent and a default value sent look the same: the
  // role is 0 and the id is empty.
  auto empty = decode<Member>(Bytes{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->role, 0);
  EXPECT_TRUE(empty->user_id.empty());
  // Field 1 comes twice and is not a list, so the second value replaces the first. The role has
  // all 64 bits set, which read as a signed 32-bit number gives -1.
  auto member = decode<Member>(cat({lfield(1, raw({1})), lfield(1, raw({2})), vfield(2, 0xFFFFFFFFFFFFFFFFull),
                                    lfield(6, not_utf8()), vfield(8, 1)}));
  ASSERT_TRUE(member) << member.error().text();
  EXPECT_EQ(member->user_id, raw({2}));
  EXPECT_EQ(member->role, -1);
  // The label emoji is held as bytes, so text that is not UTF-8 passes through unchanged, unlike a
  // sticker's emoji below.
  EXPECT_EQ(member->label_emoji, not_utf8());

  // Field 4 is a list, so the two entries make two stickers. They are not merged as a repeated
  // single message would be.
  auto pack =
      decode<Pack>(cat({lfield(1, text("Cats")), lfield(4, vfield(1, 3)), lfield(4, lfield(3, text("image/webp")))}));
  ASSERT_TRUE(pack);
  // Must stop the test on failure, because the lines below index into the list.
  ASSERT_EQ(pack->stickers.size(), 2u);
  EXPECT_EQ(pack->stickers[0].id, 3u);
  EXPECT_FALSE(pack->stickers[0].emoji.has_value());
  // The cover is a single sticker in field 3, and its emoji is declared as text, so the wrong
  // bytes fail the whole pack.
  EXPECT_EQ(decode_error<Pack>(lfield(3, lfield(2, not_utf8()))),
            "Sticker.emoji: Pack.cover: invalid string value: data is not UTF-8 encoded");
}

TEST(ContactDetailsRecords, ARecordIsWrittenAsTheContactsBlobExpectsIt) {
  // The frame of a contact named "A" without phone or avatar: 63 bytes of record after its length.
  ContactDetails c;
  c.name = "A";
  // Set to zero on purpose: an optional field that holds zero is still written, and the expected
  // size depends on it. The version below works the same way.
  c.expire_timer = 0;
  c.aci = "00000000-0000-4000-8000-000000000001";
  c.expire_timer_version = 0;
  c.aci_binary = Bytes(16, 0);
  const Bytes record = encode(c);
  // The sum is 3 for the name, 2 for the timer, 38 for the aci (36 characters plus key and
  // length), 2 for the version and 18 for the binary aci. The size is asserted first because the
  // slices below use fixed positions.
  ASSERT_EQ(record.size(), 63u);
  // 12 01 'A' is field 2, 40 00 is field 8 with the zero timer, and 4a 24 opens field 9 with a
  // length of 36.
  EXPECT_EQ(Bytes(record.begin(), record.begin() + 7), raw({0x12, 0x01, 'A', 0x40, 0x00, 0x4a, 0x24}));
  // The text of the aci takes bytes 7 to 42, so field 12 starts at 43 with its zero version. 6a 10
  // then opens field 13 with 16 bytes.
  EXPECT_EQ(Bytes(record.begin() + 43, record.begin() + 47), raw({0x60, 0x00, 0x6a, 0x10}));
}

}  // namespace
}  // namespace brenik::proto
