// Received data messages to message, reaction and deletion events.

#include "backend/convert/data_message.hpp"

#include <gtest/gtest.h>

#include "backend/convert/tests/test_ids.hpp"
#include "platform/proto/message.hpp"
#include "service/proto/attachment_id.hpp"

namespace ovla::backend {
namespace {

namespace pb = brenik::proto;
using namespace testing;
using core::BackendEvent;

// A status of nullopt marks a message somebody else sent; the account's own messages come with a
// status, as the transcript in MessageFields does. In a one-to-one conversation the sender and the
// conversation both name kAlice, so a test that must tell them apart needs another origin.
const MessageOrigin kIncoming{
    .sender = kAlice, .conversation = core::ConversationId::direct(kAlice), .status = std::nullopt};

// Copies only the first key_length bytes of the key, so 31 gives a key one byte short. The length
// must not exceed the key's own size, or the copy would read past its end.
pb::GroupContextV2 group_context(std::size_t key_length) {
  auto key = master_key(7);
  pb::GroupContextV2 context;
  context.master_key = std::vector<std::uint8_t>(key.begin(), key.begin() + key_length);
  context.revision = 3;
  return context;
}

// Built from the same seed 7 as group_context, so the two must change together. The id comes from
// the key alone; the revision plays no part in it.
core::ConversationId expected_group() { return core::ConversationId::group(group_id_from_master_key(master_key(7))); }

// Uses EXPECT_EQ because ASSERT_EQ can't be used in a function that returns a value. With no event
// at(0) throws, and with another kind of event std::get throws; gtest reports either as a failure
// of the running test. The record is returned by value, so a caller may bind it to a const
// reference although the event list was a temporary.
core::MessageRecord message_of(const std::vector<BackendEvent>& events) {
  EXPECT_EQ(events.size(), 1u);
  return std::get<BackendEvent::Message>(events.at(0).kind).message;
}

// A complete reaction that also carries a body, so that a test sees at once if the text leaks
// through as a message. Tests break one field at a time in their own copy.
pb::DataMessage reaction_message() {
  pb::DataMessage message;
  message.body = "ignored";
  message.timestamp = 500;
  pb::DataMessage::Reaction reaction;
  reaction.emoji = "👍";
  reaction.remove = false;
  reaction.target_author_aci = kBobText;
  reaction.target_sent_timestamp = 42;
  message.reaction = reaction;
  return message;
}

// A reaction with no usable target gives no event at all: the conversion doesn't fall back to the
// body, which would otherwise show up as a message saying "ignored".
TEST(DataMessageToEvent, ReactionDecidesAloneAndNeedsItsTarget) {
  auto events = data_message_to_event(reaction_message(), kIncoming, 1);
  ASSERT_EQ(events.size(), 1u);
  // The target pairs the time 42 with kBob, who wrote the message reacted to. The reaction
  // message's own time 500 and the fallback time 1 must not appear here, and kAlice is only the
  // one who reacts.
  EXPECT_EQ(events[0], (BackendEvent{BackendEvent::Reaction{.conversation = core::ConversationId::direct(kAlice),
                                                            .sender = kAlice,
                                                            .target = core::MessageRef{.sent_at = 42, .sender = kBob},
                                                            .emoji = "👍"}}));

  auto no_time = reaction_message();
  no_time.reaction->target_sent_timestamp.reset();
  EXPECT_TRUE(data_message_to_event(no_time, kIncoming, 1).empty());

  // No binary author is set either, so the unreadable text leaves nothing to name the target's
  // author with.
  auto no_author = reaction_message();
  no_author.reaction->target_author_aci = "not a uuid";
  EXPECT_TRUE(data_message_to_event(no_author, kIncoming, 1).empty());
}

// An expected emoji of nullopt stands for a reaction taken back, which is not the same as an empty
// emoji string.
TEST(DataMessageToEvent, ReactionEmojiAndTargetForms) {
  struct Case {
    const char* name;
    std::optional<std::string> emoji;
    std::optional<bool> remove;
    std::optional<std::string> author_text;
    std::optional<std::vector<std::uint8_t>> author_bytes;
    std::optional<std::string> expected_emoji;
    core::ServiceId expected_target;
  };
  // The remove flag wins over an emoji sent with it. The author is read from the text first, with
  // a "PNI:" prefix choosing the other kind of id, and the bytes count only when the text is
  // absent or doesn't parse.
  const Case cases[] = {
      {"removed keeps no emoji", "👍", true, kBobText, std::nullopt, std::nullopt, kBob},
      {"empty emoji stays empty", "", false, kBobText, std::nullopt, "", kBob},
      {"no emoji", std::nullopt, std::nullopt, kBobText, std::nullopt, std::nullopt, kBob},
      {"PNI target", "👍", false, "PNI:" + kAliceText, std::nullopt, "👍", kAlicePni},
      {"bad text falls back to bytes", "👍", false, "garbage", bytes_of(kBob.uuid), "👍", kBob},
      {"bad PNI text falls back to bytes", "👍", false, "PNI:garbage", bytes_of(kBob.uuid), "👍", kBob},
      {"bytes alone", "👍", false, std::nullopt, bytes_of(kBob.uuid), "👍", kBob},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = reaction_message();
    // All four fields are overwritten, also with nullopt, so that nothing from reaction_message
    // stays behind. Otherwise "bytes alone" would still have kBob's text and prove nothing.
    message.reaction->emoji = c.emoji;
    message.reaction->remove = c.remove;
    message.reaction->target_author_aci = c.author_text;
    message.reaction->target_author_aci_binary = c.author_bytes;
    auto events = data_message_to_event(message, kIncoming, 1);
    // Guards the access to events[0] below. A failure here leaves the whole test, so the later
    // cases don't run.
    ASSERT_EQ(events.size(), 1u);
    const auto& reaction = std::get<BackendEvent::Reaction>(events[0].kind);
    EXPECT_EQ(reaction.emoji, c.expected_emoji);
    EXPECT_EQ(reaction.target.sender, c.expected_target);
  }
}

// A deletion names only a time. The author is taken from the origin, so a sender can reach no
// messages but their own: time 77 from kAlice becomes the target {77, kAlice}. The group context
// still decides the conversation.
TEST(DataMessageToEvent, DeleteTargetsTheSendersOwnMessage) {
  pb::DataMessage message;
  message.delete_ = pb::DataMessage::Delete{.target_sent_timestamp = 77};
  message.group_v2 = group_context(32);
  auto events = data_message_to_event(message, kIncoming, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (BackendEvent{BackendEvent::RemoteDelete{.conversation = expected_group(),
                                                                .target = core::MessageRef{77, kAlice}}}));

  // Unlike a reaction without its target, a deletion without a time is passed over and the rest of
  // the message is read as usual, so its body still arrives.
  pb::DataMessage without_target;
  without_target.delete_ = pb::DataMessage::Delete{};
  without_target.body = "still a message";
  EXPECT_EQ(message_of(data_message_to_event(without_target, kIncoming, 1)).body, "still a message");
}

// A key of the wrong length doesn't lose the message: it lands in the conversation of its origin,
// here the direct one with kAlice. The same message with the full key goes to the group.
TEST(DataMessageToEvent, GroupContextNeedsA32ByteKey) {
  pb::DataMessage message;
  message.body = "hi";
  message.group_v2 = group_context(31);
  EXPECT_EQ(message_of(data_message_to_event(message, kIncoming, 1)).conversation,
            core::ConversationId::direct(kAlice));
  message.group_v2 = group_context(32);
  EXPECT_EQ(message_of(data_message_to_event(message, kIncoming, 1)).conversation, expected_group());
}

TEST(DataMessageToEvent, StickerBodyAndImage) {
  struct Case {
    const char* name;
    std::optional<std::string> body;
    std::optional<std::string> emoji;
    std::optional<std::string> expected_body;
  };
  const Case cases[] = {
      {"no emoji", std::nullopt, std::nullopt, "\n[sticker]"},
      {"empty body counts as none", "", std::nullopt, "\n[sticker]"},
      {"emoji", std::nullopt, "🐱", "\n[sticker] 🐱"},
      {"trailing white space cut", std::nullopt, "🐱 \t\u3000\u00a0", "\n[sticker] 🐱"},
      {"white space emoji", std::nullopt, " ", "\n[sticker]"},
      {"a body wins", "look", "🐱", "look"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::DataMessage message;
    message.body = c.body;
    message.sticker = pb::DataMessage::Sticker{};
    message.sticker->emoji = c.emoji;
    // Content type, width and height are left out, so the record must fill in image/webp and 512
    // by 512.
    message.sticker->data = pb::AttachmentPointer{};
    // The file name and flags are set to show that they don't carry over: the record has no file
    // name and is not a voice note.
    message.sticker->data->file_name = "sticker.webp";
    message.sticker->data->flags = 1;
    // An ordinary attachment next to the sticker fixes the order: the message's own attachments
    // come first and the sticker's image last.
    pb::AttachmentPointer photo;
    photo.content_type = "image/jpeg";
    message.attachments.push_back(photo);
    const auto& record = message_of(data_message_to_event(message, kIncoming, 1));
    EXPECT_EQ(record.body, c.expected_body);
    ASSERT_EQ(record.attachments.size(), 2u);
    EXPECT_EQ(record.attachments[0].content_type, "image/jpeg");
    const core::AttachmentRecord& image = record.attachments[1];
    EXPECT_EQ(image.content_type, "image/webp");
    EXPECT_EQ(image.width, 512u);
    EXPECT_EQ(image.height, 512u);
    EXPECT_EQ(image.file_name, std::nullopt);
    EXPECT_FALSE(image.voice_note);
    EXPECT_TRUE(record.mentions.empty());
  }

  // Values the sticker does carry are kept, and each side is filled in by itself: width 300 stays,
  // while height 0 counts as unknown and becomes 512.
  pb::DataMessage sized;
  sized.sticker = pb::DataMessage::Sticker{};
  sized.sticker->data = pb::AttachmentPointer{};
  sized.sticker->data->content_type = "image/png";
  sized.sticker->data->width = 300;
  sized.sticker->data->height = 0;
  const auto& record = message_of(data_message_to_event(sized, kIncoming, 1));
  EXPECT_EQ(record.attachments.at(0).content_type, "image/png");
  EXPECT_EQ(record.attachments.at(0).width, 300u);
  EXPECT_EQ(record.attachments.at(0).height, 512u);

  pb::DataMessage imageless;
  imageless.sticker = pb::DataMessage::Sticker{};
  EXPECT_TRUE(message_of(data_message_to_event(imageless, kIncoming, 1)).attachments.empty());
}

// A quote and a timer only go along with a message and don't make one. An empty body counts as no
// body, so nothing is left to show.
TEST(DataMessageToEvent, NothingToShowGivesNoEvent) {
  pb::DataMessage message;
  message.body = "";
  message.timestamp = 5;
  message.quote = pb::DataMessage::Quote{};
  message.quote->id = 4;
  message.quote->author_aci = kBobText;
  message.expire_timer = 60;
  EXPECT_TRUE(data_message_to_event(message, kIncoming, 1).empty());

  // One attachment is enough for an event, even with all its fields unset. The empty body then
  // comes out as nullopt, not as an empty string.
  message.attachments.push_back(pb::AttachmentPointer{});
  const auto& record = message_of(data_message_to_event(message, kIncoming, 1));
  EXPECT_EQ(record.body, std::nullopt);
  EXPECT_EQ(record.attachments.size(), 1u);
}

TEST(DataMessageToEvent, MessageFields) {
  pb::DataMessage message;
  message.body = "hello";
  // The message has no timestamp of its own, so the last argument, 999, becomes its sent_at.
  auto events = data_message_to_event(message, kIncoming, 999);
  core::MessageRecord expected;
  expected.conversation = core::ConversationId::direct(kAlice);
  expected.sender = kAlice;
  expected.sent_at = 999;
  expected.body = "hello";
  // Compares whole records, so a field that the conversion fills in without cause also fails here.
  EXPECT_EQ(events, std::vector<BackendEvent>{BackendEvent{BackendEvent::Message{expected}}});

  // From here on the message's own time wins over the 999 passed in.
  message.timestamp = 123;
  // The origin of a message the account sent from another device: the sender is the account and
  // the conversation is the other person. Taking the conversation from the sender would file it
  // under kOwn.
  const MessageOrigin transcript{
      .sender = kOwn, .conversation = core::ConversationId::direct(kBob), .status = core::MessageStatus::Sent};
  const auto& sent = message_of(data_message_to_event(message, transcript, 999));
  EXPECT_EQ(sent.sent_at, 123u);
  EXPECT_EQ(sent.status, core::MessageStatus::Sent);
  EXPECT_EQ(sent.sender, kOwn);
  EXPECT_EQ(sent.conversation, core::ConversationId::direct(kBob));
}

// A message carries its own timer (0: none) and no start: a received one starts when read. A
// timer update is a notice of the new timer, whatever text came with it, and nothing in a group.
TEST(DataMessageToEvent, TimersAndTimerUpdates) {
  pb::DataMessage message;
  message.body = "soon gone";
  message.timestamp = 10;
  message.expire_timer = 30;
  auto timed = message_of(data_message_to_event(message, kIncoming, 1));
  EXPECT_EQ(timed.expire_timer, 30u);
  EXPECT_FALSE(timed.expire_started_at);
  EXPECT_FALSE(timed.timer_change);
  message.expire_timer = 0;
  EXPECT_FALSE(message_of(data_message_to_event(message, kIncoming, 1)).expire_timer);

  struct Case {
    const char* name;
    std::optional<std::uint32_t> timer;
    std::optional<std::string> body;
    std::uint32_t change;
  };
  // An update without a timer means that the timer was turned off, so the change is 0 and not
  // nullopt. The field must be set in either case, since it is what makes the record a notice.
  const Case cases[] = {
      {"set", 604800, std::nullopt, 604800},
      {"turned off", std::nullopt, std::nullopt, 0},
      {"with a text", 60, "ignored", 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::DataMessage update;
    // This flag is what makes the message a timer update. Without it the first two rows would have
    // nothing to show and the third would be a plain text with a timer.
    update.flags = 2;
    update.timestamp = 20;
    update.expire_timer = c.timer;
    update.expire_timer_version = 4;
    update.body = c.body;
    // Body and expire_timer stay unset in the expected record: the text sent along is dropped, and
    // the notice itself doesn't expire.
    core::MessageRecord expected;
    expected.conversation = core::ConversationId::direct(kAlice);
    expected.sender = kAlice;
    expected.sent_at = 20;
    expected.timer_change = c.change;
    EXPECT_EQ(message_of(data_message_to_event(update, kIncoming, 1)), expected);
    // The key has its full 32 bytes, so the group is recognised and the update is dropped. A short
    // key would leave it in the direct conversation.
    update.group_v2 = group_context(32);
    EXPECT_TRUE(data_message_to_event(update, kIncoming, 1).empty());
  }
}

// A quote needs both an id and an author that can be read. If either fails, only the quote is
// dropped: message_of still expects the reply itself.
TEST(DataMessageToEvent, Quotes) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> id;
    std::optional<std::string> author_text;
    std::optional<std::vector<std::uint8_t>> author_bytes;
    std::optional<std::string> text;
    std::optional<core::QuoteRecord> expected;
  };
  // One byte short of the 16 that a UUID has, so it can't be read as an author.
  std::vector<std::uint8_t> short_bytes(15, 1);
  // Empty quoted text and missing quoted text stay apart: the first gives an empty preview, the
  // second none.
  const Case cases[] = {
      {"full", 10, kBobText, std::nullopt, "preview text", core::QuoteRecord{10, kBob, "preview text"}},
      {"empty text", 10, kBobText, std::nullopt, "", core::QuoteRecord{10, kBob, ""}},
      {"no text", 10, kBobText, std::nullopt, std::nullopt, core::QuoteRecord{10, kBob, std::nullopt}},
      {"PNI author", 10, "PNI:" + kAliceText, std::nullopt, "x", core::QuoteRecord{10, kAlicePni, "x"}},
      {"15 bytes only", 10, std::nullopt, short_bytes, "x", std::nullopt},
      {"no id", std::nullopt, kBobText, std::nullopt, "x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::DataMessage message;
    message.body = "reply";
    message.quote = pb::DataMessage::Quote{};
    message.quote->id = c.id;
    message.quote->author_aci = c.author_text;
    message.quote->author_aci_binary = c.author_bytes;
    message.quote->text = c.text;
    EXPECT_EQ(message_of(data_message_to_event(message, kIncoming, 1)).quote, c.expected);
  }
}

// A quote keeps no mentions of its own: its preview says who the placeholders named.
TEST(DataMessageToEvent, QuotePreviewWritesMentionsAsNames) {
  // U+FFFC takes a single UTF-16 unit, which is why each mention below has length 1. In UTF-8 it
  // takes three bytes.
  const std::string placeholder = "\uFFFC";
  auto mention = [](std::uint32_t start, const std::string& aci) {
    pb::BodyRange range;
    range.start = start;
    range.length = 1;
    range.associated_value = pb::BodyRange::MentionAci{aci};
    return range;
  };
  // The own id becomes "@You" and a listed id its name. kBob is left out on purpose, so his
  // mention falls back to a short form of the id.
  const MentionNames names{.own = kOwn, .known = {{kAlice, "Alice Liddell"}}};
  struct Case {
    const char* name;
    std::string text;
    std::vector<pb::BodyRange> ranges;
    std::string expected;
  };
  // Starts count UTF-16 units. In the row with several, the emoji fills units 0 and 1, the first
  // placeholder is unit 2, " and " fills 3 to 7 and the second placeholder is unit 8. The ranges
  // come in reverse, so replacing must not depend on their order. In the last row start 1 falls
  // inside the emoji, so the range is skipped and the text stays whole.
  const Case cases[] = {
      {"a known contact", placeholder + " lunch?", {mention(0, kAliceText)}, "@Alice Liddell lunch?"},
      {"somebody unknown", "ask " + placeholder, {mention(4, kBobText)}, "ask @aaaaaaaa"},
      {"the account", placeholder + " can you…", {mention(0, kOwnText)}, "@You can you…"},
      {"several, out of order",
       "\U0001F600" + placeholder + " and " + placeholder,
       {mention(8, kOwnText), mention(2, kAliceText)},
       "\U0001F600@Alice Liddell and @You"},
      {"none", "plain words", {}, "plain words"},
      {"a range off a character", "\U0001F600 hi", {mention(1, kAliceText)}, "\U0001F600 hi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::DataMessage message;
    message.body = "reply";
    message.quote = pb::DataMessage::Quote{};
    message.quote->id = 4;
    message.quote->author_aci = kBobText;
    message.quote->text = c.text;
    message.quote->body_ranges = c.ranges;
    auto quote = message_of(data_message_to_event(message, kIncoming, 1, names)).quote;
    // Ends the test here if the quote is missing, because the next line dereferences it.
    ASSERT_TRUE(quote);
    EXPECT_EQ(quote->preview, c.expected);
  }
}

TEST(BodyRangesToMentions, Utf16OffsetsBecomeByteOffsets) {
  const std::string body = "a\U0001F600b";  // a, U+1F600 (4 bytes, 2 units), b
  // All three parts are optional, so that a row can leave one out and show that the range is then
  // dropped.
  auto range =
      [](std::optional<std::uint32_t> start, std::optional<std::uint32_t> length,
         std::optional<std::variant<pb::BodyRange::MentionAci, pb::BodyRange::Style, pb::BodyRange::MentionAciBinary>>
             value) {
        pb::BodyRange r;
        r.start = start;
        r.length = length;
        r.associated_value = std::move(value);
        return r;
      };
  const pb::BodyRange::MentionAci bob{kBobText};
  struct Case {
    const char* name;
    pb::BodyRange range;
    std::optional<core::MentionRecord> expected;
  };
  // In the body, a is unit 0 and byte 0, the emoji units 1 and 2 and bytes 1 to 4, b unit 3 and
  // byte 5. Start 3 thus becomes byte 5, and the whole body of 4 units becomes 6 bytes. Start 2
  // would split the emoji and is dropped. An empty range may sit at the end, unit 4, but one of
  // length 1 there runs over.
  const Case cases[] = {
      {"after the emoji", range(3, 1, bob), core::MentionRecord{5, 1, kBob}},
      {"inside the emoji", range(2, 1, bob), std::nullopt},
      {"empty at the end", range(4, 0, bob), core::MentionRecord{6, 0, kBob}},
      {"past the end", range(4, 1, bob), std::nullopt},
      {"whole body", range(0, 4, bob), core::MentionRecord{0, 6, kBob}},
      {"PNI text", range(0, 1, pb::BodyRange::MentionAci{"PNI:" + kAliceText}), core::MentionRecord{0, 1, kAlicePni}},
      {"binary", range(0, 1, pb::BodyRange::MentionAciBinary{bytes_of(kBob.uuid)}), core::MentionRecord{0, 1, kBob}},
      {"binary of 17 bytes", range(0, 1, pb::BodyRange::MentionAciBinary{std::vector<std::uint8_t>(17, 1)}),
       std::nullopt},
      {"text that does not parse", range(0, 1, pb::BodyRange::MentionAci{"bob"}), std::nullopt},
      {"style", range(0, 1, pb::BodyRange::Style{1}), std::nullopt},
      {"no value", range(0, 1, std::nullopt), std::nullopt},
      {"no start", range(std::nullopt, 1, bob), std::nullopt},
      {"no length", range(0, std::nullopt, bob), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Views the row's single range as a list of one, without copying it.
    auto mentions = body_ranges_to_mentions(body, std::span(&c.range, 1));
    if (c.expected) {
      EXPECT_EQ(mentions, std::vector<core::MentionRecord>{*c.expected});
    } else {
      EXPECT_TRUE(mentions.empty());
    }
  }

  // Incoming messages read mentions from their own body only, in range order.
  pb::DataMessage message;
  message.body = body;
  // The middle range starts inside the emoji and is dropped without harming its neighbours. The
  // other two keep the order they came in and are not sorted by position: byte 5 comes before byte
  // 0.
  message.body_ranges = {range(3, 1, bob), range(2, 1, bob), range(0, 1, bob)};
  EXPECT_EQ(message_of(data_message_to_event(message, kIncoming, 1)).mentions,
            (std::vector<core::MentionRecord>{{5, 1, kBob}, {0, 1, kBob}}));
}

// Zero is treated by field: a size of 0 is kept as a real size, while a width of 0 means unknown
// and becomes nullopt. An empty file name is kept as well.
TEST(AttachmentRecord, FromPointer) {
  pb::AttachmentPointer pointer;
  pointer.content_type = "audio/aac";
  pointer.file_name = "";
  pointer.size = 0;
  pointer.width = 0;
  pointer.height = 480;
  pointer.flags = 3;
  pointer.key = std::vector<std::uint8_t>(64, 9);
  core::AttachmentRecord record = attachment_record(pointer);
  EXPECT_EQ(record.content_type, "audio/aac");
  EXPECT_EQ(record.file_name, "");
  EXPECT_EQ(record.size, 0u);
  EXPECT_EQ(record.width, std::nullopt);
  EXPECT_EQ(record.height, 480u);
  EXPECT_TRUE(record.voice_note);
  EXPECT_EQ(record.status, core::AttachmentStatus::remote());
  EXPECT_EQ(record.duration_secs, std::nullopt);
  // The id holds the entire pointer, so it also brings back what the record has no field for or
  // has changed, such as the key and the width of 0.
  EXPECT_EQ(brenik::proto::attachment_pointer_from_id(record.backend_id), pointer);

  // A missing content type becomes an empty string, but a missing size stays nullopt.
  pb::AttachmentPointer bare;
  EXPECT_EQ(attachment_record(bare).content_type, "");
  EXPECT_EQ(attachment_record(bare).size, std::nullopt);
  EXPECT_FALSE(attachment_record(bare).voice_note);

  pb::AttachmentPointer sized;
  sized.size = 10;
  // Pins the exact text of an id, with the size 10 as its last byte, 0a in hex. The round trip
  // above would still pass if writing and reading changed together; this line would not.
  EXPECT_EQ(attachment_record(sized).backend_id, "p1:200a");
}

}  // namespace
}  // namespace ovla::backend
