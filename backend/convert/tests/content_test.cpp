// Received contents to backend events: receipts, typing, edits, sync messages and the kinds that
// show nothing.

#include "backend/convert/content.hpp"

#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "backend/convert/tests/test_ids.hpp"
#include "core/store/text_forms.hpp"
#include "platform/log/capture.hpp"

namespace ovla::backend {
namespace {

namespace pb = brenik::proto;
using namespace testing;
using core::BackendEvent;
using std::chrono::milliseconds;

// The 123 ms at the end would be lost if a conversion went through whole seconds, and the
// comparisons below would fail.
const ContentTime kTime{milliseconds(1'700'000'000'123)};
const ContentTime kBefore1970{milliseconds(-5000)};

// Events built with the default time carry 1'700'000'000'123 where they take the content's time,
// which the whole-event comparisons rely on.
ContentMeta from(const core::ServiceId& sender, ContentTime time = kTime) { return {sender, time}; }

// Sets the master key alone, without a revision. The edit test derives the expected group id from
// the same master_key(3), so the two must change together.
pb::GroupContextV2 group_context() {
  auto key = master_key(3);
  pb::GroupContextV2 context;
  context.master_key = std::vector<std::uint8_t>(key.begin(), key.end());
  return context;
}

TEST(ContentToEvents, ReceiptsOnePerTimestamp) {
  struct Case {
    std::optional<std::int32_t> type;
    core::MessageStatus status;
  };
  // Types 1 and 2 both count as read; 0, a missing type and the unknown 5 all fall back to
  // delivered, so an unknown type never claims that a message was read.
  const Case cases[] = {{1, core::MessageStatus::Read},
                        {2, core::MessageStatus::Read},
                        {0, core::MessageStatus::Delivered},
                        {std::nullopt, core::MessageStatus::Delivered},
                        {5, core::MessageStatus::Delivered}};
  for (const Case& c : cases) {
    // A trace of -1 stands for the case without a type.
    SCOPED_TRACE(c.type.value_or(-1));
    pb::ReceiptMessage receipt;
    receipt.type = c.type;
    // Deliberately unsorted, so that sorting the times would show as a failure.
    receipt.timestamp = {30, 10, 20};
    auto events = content_to_events(pb::ContentPayload{receipt}, from(kAlice), kOwn);
    ASSERT_EQ(events.size(), 3u);
    const std::uint64_t order[] = {30, 10, 20};
    for (std::size_t i = 0; i < 3; ++i) {
      // The receipt speaks of the account's own message, hence kOwn in the reference, while the
      // peer who sent the receipt is the recipient. The `at` time is the content's, not one of the
      // listed times.
      EXPECT_EQ(events[i], (BackendEvent{BackendEvent::Receipt{.at = 1'700'000'000'123,
                                                               .message = core::MessageRef{order[i], kOwn},
                                                               .recipient = kAlice,
                                                               .status = c.status}}));
    }
  }
  // No listed times means no events, even though the content itself is well formed.
  EXPECT_TRUE(content_to_events(pb::ContentPayload{pb::ReceiptMessage{}}, from(kAlice), kOwn).empty());
}

// The content time is the envelope's, any it may carry; one before 1970 counts as 0.
TEST(ContentToEvents, TimeBefore1970CountsAsZero) {
  struct Case {
    std::int64_t envelope;
    std::uint64_t content;
  };
  // The rows put the edge at zero: -1 becomes 0, and 0 stays 0. A plain cast of -1 to unsigned
  // would give 2^64 - 1 instead, which the stores can't hold.
  const Case cases[] = {
      {-5000, 0},
      {-8'334'601'315'200'000, 0},
      {-1, 0},
      {0, 0},
      {1'700'000'000'123, 1'700'000'000'123},
      {10'000'000'000'000, 10'000'000'000'000},
      {8'210'266'876'799'999, 8'210'266'876'799'999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.envelope);
    const ContentTime at{milliseconds(c.envelope)};
    pb::ReceiptMessage receipt;
    receipt.timestamp = {1};
    auto events = content_to_events(pb::ContentPayload{receipt}, from(kAlice, at), kOwn);
    // Comparing the optional with a number also proves that it is set: an empty optional isn't
    // equal to 0.
    EXPECT_EQ(std::get<BackendEvent::Receipt>(events.at(0).kind).at, c.content);

    // Without a timestamp of its own the message takes the content time as its send time, so the
    // same clamping must show there.
    pb::DataMessage message;
    message.body = "no timestamp";
    events = content_to_events(pb::ContentPayload{message}, from(kAlice, at), kOwn);
    EXPECT_EQ(std::get<BackendEvent::Message>(events.at(0).kind).message.sent_at, c.content);
  }
}

// A peer's time above the stores' signed 64-bit integers names nothing they can hold: the event
// naming it is refused, with a WARN that names the field and not the content; any time up to that
// passes, far past any clock's end. A quote naming such a time is dropped instead, and its message
// kept.
TEST(ContentToEvents, TimesTheStoresCantHoldAreRefused) {
  // 2^63 - 1 is the largest signed 64-bit value, so max is the last time taken and too_big, 2^63,
  // the first one refused.
  constexpr std::uint64_t max = (std::uint64_t{1} << 63) - 1;
  constexpr std::uint64_t too_big = max + 1;
  const std::uint64_t taken[] = {10'000'000'000'000, 8'210'266'876'799'999, 8'210'266'876'800'000, max};
  // The body is a marker that the log is searched for below, to prove that a refusal doesn't leak
  // the content.
  auto message = [](std::uint64_t sent_at) {
    pb::DataMessage m;
    m.body = "secret words";
    m.timestamp = sent_at;
    return m;
  };
  // The message's own time, 5, fits, so whatever is refused or dropped is due to the quote's id.
  auto quoting = [&](std::uint64_t id) {
    auto m = message(5);
    m.quote.emplace();
    m.quote->id = id;
    m.quote->author_aci = kAliceText;
    return m;
  };
  // Sets no timestamp on the outer message, which leaves the target as the one peer time under
  // test.
  auto reacting = [](std::uint64_t target) {
    pb::DataMessage m;
    m.reaction.emplace();
    m.reaction->emoji = "+";
    m.reaction->target_author_aci = kOwnText;
    m.reaction->target_sent_timestamp = target;
    return m;
  };
  auto deleting = [](std::uint64_t target) {
    pb::DataMessage m;
    m.delete_.emplace();
    m.delete_->target_sent_timestamp = target;
    return m;
  };
  // An edit names two times, that of its target and its own on the inner message. Taking both lets
  // a case push one out of range while the other stays at 9.
  auto editing = [&](std::uint64_t target, std::uint64_t at) {
    pb::EditMessage edit;
    edit.target_sent_timestamp = target;
    edit.data_message = message(at);
    return edit;
  };
  auto receipt = [](std::uint64_t sent_at) {
    pb::ReceiptMessage r;
    r.timestamp = {sent_at};
    return r;
  };
  using Make = std::function<pb::ContentPayload(std::uint64_t)>;
  // `field` is the name expected in the WARN, and `make` puts the time under test into that field
  // and no other.
  struct Case {
    const char* field;
    Make make;
  };
  const Case cases[] = {
      {"timestamp", message},
      {"reaction target timestamp", reacting},
      {"deletion target timestamp", deleting},
      {"edit target timestamp", [&](std::uint64_t v) { return editing(v, 9); }},
      {"edit timestamp", [&](std::uint64_t v) { return editing(9, v); }},
      {"receipt timestamp", receipt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // Tries both ends of the refused range. Read as signed 64-bit numbers they would be the lowest
    // value and -1, so a check made after such a conversion would have to catch both.
    for (std::uint64_t refused : {too_big, ~std::uint64_t{0}}) {
      // A capture of its own for each value, so that a line logged for an earlier one can't
      // satisfy these checks.
      platform::log::LogCapture logged;
      EXPECT_TRUE(content_to_events(c.make(refused), from(kAlice), kOwn).empty());
      EXPECT_TRUE(logged.contains(std::string("WARN ovla_quarnet::convert: refused an event with a time out of range "
                                              "field=\"") +
                                  c.field + "\""));
      EXPECT_FALSE(logged.contains("secret words"));
    }
    // The same builders with times that fit must give one event and no WARN, which shows that the
    // refusals above came from the time and not from a malformed content.
    for (std::uint64_t value : taken) {
      SCOPED_TRACE(value);
      platform::log::LogCapture logged;
      EXPECT_EQ(content_to_events(c.make(value), from(kAlice), kOwn).size(), 1u);
      EXPECT_FALSE(logged.contains("WARN"));
    }
  }
  // An accepted time arrives unchanged: it is neither clamped nor replaced by the content's time.
  EXPECT_EQ(
      std::get<BackendEvent::Message>(content_to_events(message(10'000'000'000'000), from(kAlice), kOwn).at(0).kind)
          .message.sent_at,
      10'000'000'000'000u);

  // This capture lives to the end of the test, and the check of the read marks' WARN further down
  // relies on it too.
  platform::log::LogCapture logged;
  auto quoted = content_to_events(pb::ContentPayload{quoting(too_big)}, from(kAlice), kOwn);
  ASSERT_EQ(quoted.size(), 1u);
  EXPECT_EQ(std::get<BackendEvent::Message>(quoted[0].kind).message.body, "secret words");
  EXPECT_FALSE(std::get<BackendEvent::Message>(quoted[0].kind).message.quote);
  EXPECT_TRUE(logged.contains("WARN ovla_quarnet::convert: dropped a quote naming a time out of range"));
  // The limit itself still fits, so the quote is kept together with its time.
  auto kept = content_to_events(pb::ContentPayload{quoting(max)}, from(kAlice), kOwn);
  EXPECT_EQ(std::get<BackendEvent::Message>(kept.at(0).kind).message.quote->sent_at, max);

  // A read sync keeps the marks whose times fit; one whose marks all don't is no event.
  pb::SyncMessage reads;
  // The mark that doesn't fit comes first, so stopping at it would lose the good one behind it.
  reads.read.push_back(pb::SyncMessage::Read{.sender_aci = kBobText, .timestamp = too_big, .sender_aci_binary = {}});
  reads.read.push_back(pb::SyncMessage::Read{.sender_aci = kBobText, .timestamp = max, .sender_aci_binary = {}});
  // Sent from kOwn because a sync message from anyone else is dropped before its marks are looked
  // at.
  auto marks = content_to_events(pb::ContentPayload{reads}, from(kOwn), kOwn);
  EXPECT_EQ(marks,
            (std::vector<BackendEvent>{BackendEvent{BackendEvent::ReadElsewhere{{{max, kBob}}, 1'700'000'000'123}}}));
  EXPECT_TRUE(logged.contains("WARN ovla_quarnet::convert: dropped read marks naming a time out of range"));
  // Removes the mark that fits and leaves the one that doesn't, so trimming empties the list and
  // the event goes with it.
  reads.read.pop_back();
  EXPECT_TRUE(content_to_events(pb::ContentPayload{reads}, from(kOwn), kOwn).empty());
}

TEST(ContentToEvents, Typing) {
  core::GroupId group{};
  group.fill(4);
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> group_id;
    std::optional<std::int32_t> action;
    core::ConversationId conversation;
    core::TypingAction expected;
  };
  // Only the 32-byte id selects a group here. With the 16-byte one or none, the indicator falls
  // back to the direct conversation with its sender, and a missing or unknown action counts as
  // started.
  const Case cases[] = {
      {"group started", std::vector<std::uint8_t>(32, 4), 0, core::ConversationId::group(group),
       core::TypingAction::Started},
      {"16-byte group id", std::vector<std::uint8_t>(16, 4), 1, core::ConversationId::direct(kAlice),
       core::TypingAction::Stopped},
      {"no action", std::nullopt, std::nullopt, core::ConversationId::direct(kAlice), core::TypingAction::Started},
      {"unknown action", std::nullopt, 7, core::ConversationId::direct(kAlice), core::TypingAction::Started},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::TypingMessage typing;
    typing.group_id = c.group_id;
    typing.action = c.action;
    typing.timestamp = 5;
    auto events = content_to_events(pb::ContentPayload{typing}, from(kAlice), kOwn);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (BackendEvent{BackendEvent::Typing{c.conversation, kAlice, c.expected}}));
  }
}

TEST(ContentToEvents, KindsThatShowNothing) {
  // These kinds have to be accepted quietly as an empty list, without an event of kind Error.
  const pb::ContentPayload contents[] = {pb::NullMessage{}, pb::CallMessage{}, pb::StoryMessage{},
                                         pb::DecryptionErrorMessage{}};
  for (const auto& content : contents) EXPECT_TRUE(content_to_events(content, from(kAlice), kOwn).empty());
}

TEST(ContentToEvents, ForeignSyncMessagesAreDroppedWithAWarning) {
  pb::SyncMessage sync;
  sync.read.push_back(pb::SyncMessage::Read{.sender_aci = kBobText, .timestamp = 1, .sender_aci_binary = {}});
  // The account's own PNI is refused like a stranger: a sync message must come from the account's
  // ACI.
  for (const core::ServiceId& sender : {kAlice, kOwnPni}) {
    platform::log::LogCapture logged;
    EXPECT_TRUE(content_to_events(pb::ContentPayload{sync}, from(sender), kOwn).empty());
    auto lines = logged.lines();
    // One line exactly, so the read entry inside was not processed or reported on its own.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(
        lines[0].find("WARN ovla_quarnet::convert: dropped a sync message that isn't from this account sender=\"" +
                      core::service_id_display(sender) + "\""),
        std::string::npos)
        << lines[0];
  }
  // The same content from the account's ACI does give an event, so the sender alone caused the
  // drops above.
  EXPECT_EQ(content_to_events(pb::ContentPayload{sync}, from(kOwn), kOwn).size(), 1u);
}

// Leaves the timestamp unset, so a test sees which time is used in its place.
pb::DataMessage text_message(std::string body) {
  pb::DataMessage message;
  message.body = std::move(body);
  return message;
}

// The transcript's own time is fixed at 900 and is separate from any timestamp on the message
// inside. A test that needs another value reaches it through the Sent wrapper's `value`.
pb::SyncMessage transcript(std::optional<std::string> destination, pb::DataMessage message) {
  pb::SyncMessage_Sent sent;
  sent.destination_service_id = std::move(destination);
  sent.timestamp = 900;
  sent.message = std::move(message);
  pb::SyncMessage sync;
  sync.content = pb::SyncMessage::Sent{std::move(sent)};
  return sync;
}

// The names given for a content reach its quote, whether a peer sent it or another device of the
// account did; the people to name are those the quote mentions, each once.
TEST(ContentToEvents, QuoteMentionsNamedFromTheGivenNames) {
  pb::DataMessage message;
  message.body = "reply";
  message.quote = pb::DataMessage::Quote{};
  message.quote->id = 4;
  message.quote->author_aci = kBobText;
  // In UTF-16 units the first placeholder is at 0, " and " takes 1 to 5, and the second
  // placeholder is at 6; the two ranges below start at those offsets with length 1.
  message.quote->text = "\uFFFC and \uFFFC";
  for (std::uint32_t start : {0u, 6u}) {
    pb::BodyRange range;
    range.start = start;
    range.length = 1;
    range.associated_value = pb::BodyRange::MentionAci{kAliceText};
    message.quote->body_ranges.push_back(range);
  }
  const KnownNames known{{kAlice, "Alice"}};
  // The same message once straight from a peer and once inside a transcript. The senders below are
  // matched by index, as the transcript counts only when it comes from kOwn.
  const pb::ContentPayload contents[] = {pb::ContentPayload{message},
                                         pb::ContentPayload{transcript(kBobText, message)}};
  const core::ServiceId senders[] = {kBob, kOwn};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Alice is mentioned twice but listed once, so a caller looks her name up once.
    EXPECT_EQ(quote_mentioned_people(contents[i]), std::vector<core::ServiceId>{kAlice});
    auto events = content_to_events(contents[i], from(senders[i]), kOwn, known);
    ASSERT_EQ(events.size(), 1u);
    // Each placeholder is replaced on its own, although both mentions name the same person.
    EXPECT_EQ(std::get<BackendEvent::Message>(events[0].kind).message.quote->preview, "@Alice and @Alice");
  }
  EXPECT_TRUE(quote_mentioned_people(pb::ContentPayload{pb::ReceiptMessage{}}).empty());
}

TEST(SyncSentToEvent, ReadListWinsOverTheTranscript) {
  pb::DataMessage message;
  message.body = "sent elsewhere";
  pb::SyncMessage sync = transcript(kBobText, message);
  sync.read.push_back(pb::SyncMessage::Read{.sender_aci = kBobText, .timestamp = 11, .sender_aci_binary = {}});
  // An entry with neither form of sender names no message and is skipped without spoiling its
  // neighbours; the next entry shows that the binary form alone is enough.
  sync.read.push_back(pb::SyncMessage::Read{.sender_aci = std::nullopt, .timestamp = 12, .sender_aci_binary = {}});
  sync.read.push_back(
      pb::SyncMessage::Read{.sender_aci = std::nullopt, .timestamp = 13, .sender_aci_binary = bytes_of(kAlice.uuid)});
  auto events = sync_sent_to_event(sync, kOwn, 9000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (BackendEvent{BackendEvent::ReadElsewhere{{{11, kBob}, {13, kAlice}}, 9000}}));

  // Without times no entry is usable, so the list no longer wins and the transcript is converted
  // after all. The choice rests on usable entries, not on the list being non-empty.
  for (auto& entry : sync.read) entry.timestamp.reset();
  events = sync_sent_to_event(sync, kOwn, 9000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<BackendEvent::Message>(events[0].kind).message.body, "sent elsewhere");
}

// The account's own messages sent from another device started their time there: at the
// transcript's expiration start, else (none, or one whose expiry the stores can't hold) at their
// sending. Its timer updates are notices.
TEST(SyncSentToEvent, TranscriptsCarryTheirTimersStarted) {
  pb::DataMessage message = text_message("timed");
  // Differs from the transcript's 900, so the fallback to 700 below shows that the message's own
  // timestamp is used.
  message.timestamp = 700;
  message.expire_timer = 30;
  pb::SyncMessage sync = transcript(kBobText, message);
  // The latest start to which the longest 32-bit timer can still be added: 4'294'967'295 seconds
  // are 4'294'967'295'000 ms. The product is taken in 64 bits, as 32 bits would overflow.
  const std::uint64_t last_usable = core::max_stored_integer - std::uint64_t{UINT32_MAX} * 1000;
  const struct {
    std::optional<std::uint64_t> start;
    std::uint64_t taken;
  } starts[] = {
      {750, 750},
      {std::nullopt, 700},
      {last_usable, last_usable},
      {last_usable + 1, 700},
      {std::numeric_limits<std::uint64_t>::max(), 700},
  };
  for (const auto& [start, taken] : starts) {
    std::get<pb::SyncMessage::Sent>(*sync.content).value.expiration_start_timestamp = start;
    const auto events = sync_sent_to_event(sync, kOwn, 9000);
    ASSERT_EQ(events.size(), 1u);
    const auto timed = std::get<BackendEvent::Message>(events[0].kind).message;
    EXPECT_EQ(timed.body, "timed");
    EXPECT_EQ(timed.expire_timer, 30u);
    EXPECT_EQ(timed.expire_started_at, taken) << start.value_or(0);
  }

  // A start time makes no sense without a timer, so neither field is set.
  const auto untimed = std::get<BackendEvent::Message>(
                           sync_sent_to_event(transcript(kBobText, text_message("x")), kOwn, 9000).at(0).kind)
                           .message;
  EXPECT_FALSE(untimed.expire_timer);
  EXPECT_FALSE(untimed.expire_started_at);

  // Here expire_timer is the new setting and not the message's own lifetime. It therefore lands in
  // timer_change, and the notice itself has no timer and doesn't expire.
  pb::DataMessage update;
  update.timestamp = 800;
  update.flags = 2;
  update.expire_timer = 3600;
  auto notice =
      std::get<BackendEvent::Message>(sync_sent_to_event(transcript(kBobText, update), kOwn, 9000).at(0).kind).message;
  EXPECT_EQ(notice.timer_change, 3600u);
  EXPECT_EQ(notice.status, core::MessageStatus::Sent);
  EXPECT_EQ(notice.conversation, core::ConversationId::direct(kBob));
  EXPECT_FALSE(notice.body);
  EXPECT_FALSE(notice.expire_timer);
}

TEST(SyncSentToEvent, TranscriptDestinations) {
  pb::DataMessage message;
  message.body = "note";
  // With neither a destination nor a group the transcript is a note to self, filed under the
  // direct conversation with the account.
  auto events = sync_sent_to_event(transcript(std::nullopt, message), kOwn, 9000);
  ASSERT_EQ(events.size(), 1u);
  const auto& note = std::get<BackendEvent::Message>(events[0].kind).message;
  EXPECT_EQ(note.conversation, core::ConversationId::direct(kOwn));
  EXPECT_EQ(note.sender, kOwn);
  EXPECT_EQ(note.status, core::MessageStatus::Sent);
  // The message has no timestamp, so the transcript's 900 is used rather than the 9000 passed in.
  EXPECT_EQ(note.sent_at, 900u);

  // The "PNI:" prefix must survive parsing: without it the message would land in the conversation
  // with an ACI.
  auto to_pni = transcript("PNI:" + kAliceText, message);
  EXPECT_EQ(std::get<BackendEvent::Message>(sync_sent_to_event(to_pni, kOwn, 9000).at(0).kind).message.conversation,
            core::ConversationId::direct(kAlicePni));

  // The two forms name different people on purpose: the binary one wins over the text.
  auto binary_first = transcript(kAliceText, message);
  std::get<pb::SyncMessage::Sent>(*binary_first.content).value.destination_service_id_binary = bytes_of(kBob.uuid);
  EXPECT_EQ(
      std::get<BackendEvent::Message>(sync_sent_to_event(binary_first, kOwn, 9000).at(0).kind).message.conversation,
      core::ConversationId::direct(kBob));

  // The destination is missing here as in the note to self, so the group context must be looked at
  // before that fallback.
  message.group_v2 = group_context();
  auto in_group = transcript(std::nullopt, message);
  EXPECT_TRUE(std::get<BackendEvent::Message>(sync_sent_to_event(in_group, kOwn, 9000).at(0).kind)
                  .message.conversation.is_group());

  // With no time in the transcript or the message the send time is 0; the 9000 passed in isn't put
  // in its place.
  auto untimed = transcript(kBobText, text_message("x"));
  std::get<pb::SyncMessage::Sent>(*untimed.content).value.timestamp.reset();
  EXPECT_EQ(std::get<BackendEvent::Message>(sync_sent_to_event(untimed, kOwn, 9000).at(0).kind).message.sent_at, 0u);

  EXPECT_TRUE(sync_sent_to_event(pb::SyncMessage{}, kOwn, 9000).empty());
}

// The target is fixed at 100, while the edit's own time is a parameter, so that a test can leave
// it out.
pb::EditMessage edit_of(std::optional<std::string> body, std::optional<std::uint64_t> timestamp) {
  pb::DataMessage data;
  data.body = std::move(body);
  data.timestamp = timestamp;
  pb::EditMessage edit;
  edit.target_sent_timestamp = 100;
  edit.data_message = std::move(data);
  return edit;
}

TEST(SyncSentToEvent, MessageThenEdit) {
  pb::SyncMessage sync = transcript(kBobText, text_message("first"));
  // One transcript may carry a message and an edit together, and both must come out, the message
  // first.
  std::get<pb::SyncMessage::Sent>(*sync.content).value.edit_message = edit_of("second", 950);
  auto events = sync_sent_to_event(sync, kOwn, 9000);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<BackendEvent::Message>(events[0].kind));
  // The edit takes its conversation from the transcript's destination, its target's sender from
  // the account, and its time from the inner data message, 950 rather than 900.
  EXPECT_EQ(events[1], (BackendEvent{BackendEvent::Edit{.conversation = core::ConversationId::direct(kBob),
                                                        .target = core::MessageRef{100, kOwn},
                                                        .edited_at = 950,
                                                        .body = "second",
                                                        .mentions = {}}}));
}

TEST(EditMessageToEvent, NeedsItsTimestampsAndTargetsTheSendersMessage) {
  const auto direct = core::ConversationId::direct(kAlice);
  // Three ways to be incomplete: no time of its own, no target time, no inner message. Each gives
  // nothing, not an edit with a made-up time.
  EXPECT_EQ(edit_message_to_event(edit_of("x", std::nullopt), kAlice, direct), std::nullopt);
  auto no_target = edit_of("x", 5);
  no_target.target_sent_timestamp.reset();
  EXPECT_EQ(edit_message_to_event(no_target, kAlice, direct), std::nullopt);
  EXPECT_EQ(
      edit_message_to_event(pb::EditMessage{.target_sent_timestamp = 1, .data_message = std::nullopt}, kAlice, direct),
      std::nullopt);

  auto event = edit_message_to_event(edit_of(std::nullopt, 5), kAlice, direct);
  ASSERT_TRUE(event);
  const auto& edit = std::get<BackendEvent::Edit>(event->kind);
  // A missing body becomes empty text, so the edit still stands and clears the message.
  EXPECT_EQ(edit.body, "");
  // The edit names only a time; the author of the target is taken to be the edit's sender, so a
  // peer can't point an edit at someone else's message.
  EXPECT_EQ(edit.target, (core::MessageRef{100, kAlice}));
  EXPECT_EQ(edit.edited_at, 5u);

  // "bob" starts at offset 4 of "hey bob" and is 3 long, which the expected mention repeats.
  auto with_mention = edit_of("hey bob", 5);
  with_mention.data_message->body_ranges.push_back(
      pb::BodyRange{.start = 4, .length = 3, .associated_value = pb::BodyRange::MentionAci{kBobText}});
  // The group context sits on the inner data message, and that alone moves the edit from the
  // direct conversation to the group.
  with_mention.data_message->group_v2 = group_context();
  auto events = content_to_events(pb::ContentPayload{with_mention}, from(kAlice), kOwn);
  ASSERT_EQ(events.size(), 1u);
  const auto& grouped = std::get<BackendEvent::Edit>(events[0].kind);
  EXPECT_EQ(grouped.conversation, core::ConversationId::group(group_id_from_master_key(master_key(3))));
  EXPECT_EQ(grouped.mentions, (std::vector<core::MentionRecord>{{4, 3, kBob}}));
  EXPECT_EQ(grouped.target.sender, kAlice);
}

}  // namespace
}  // namespace ovla::backend

namespace ovla::backend {
namespace {

TEST(GroupNamedBy, DataMessagesTranscriptsAndEdits) {
  // The key's length is a parameter so that one byte too few can be tried; the revision is
  // optional to show what a missing one becomes.
  auto with_key = [](std::size_t length, std::optional<std::uint32_t> revision) {
    pb::DataMessage message;
    message.group_v2 = pb::GroupContextV2{};
    message.group_v2->master_key = std::vector<std::uint8_t>(length, 0x42);
    message.group_v2->revision = revision;
    return message;
  };
  auto named = group_named_by(pb::ContentPayload{with_key(32, 5)});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->master_key[0], 0x42);
  EXPECT_EQ(named->revision, 5u);
  EXPECT_FALSE(named->change);
  auto update = with_key(32, 6);
  // The change bytes needn't be meaningful here: their presence is what sets the flag.
  update.group_v2->group_change = std::vector<std::uint8_t>{1, 2};  // a member's group update
  EXPECT_TRUE(group_named_by(pb::ContentPayload{update})->change);
  // A missing revision reads as 0, and the group is still named.
  EXPECT_EQ(group_named_by(pb::ContentPayload{with_key(32, std::nullopt)})->revision, 0u);
  // A 31-byte key names no group; it is neither padded nor cut to size.
  EXPECT_FALSE(group_named_by(pb::ContentPayload{with_key(31, 5)}));
  EXPECT_FALSE(group_named_by(pb::ContentPayload{pb::DataMessage{}}));

  // A transcript that holds just an edit still names its group, through the edit's inner message.
  pb::SyncMessage_Sent sent;
  sent.edit_message = pb::EditMessage{.target_sent_timestamp = 1, .data_message = with_key(32, 9)};
  pb::SyncMessage sync;
  sync.content = pb::SyncMessage::Sent{sent};
  EXPECT_EQ(group_named_by(pb::ContentPayload{sync})->revision, 9u);
  // Revisions 3 and 9 tell the two sources apart: the 9 of the edit must lose once the transcript
  // has a message.
  sent.message = with_key(32, 3);  // the transcript's own message comes first
  sync.content = pb::SyncMessage::Sent{sent};
  EXPECT_EQ(group_named_by(pb::ContentPayload{sync})->revision, 3u);

  pb::EditMessage edit{.target_sent_timestamp = 1, .data_message = with_key(32, 9)};
  EXPECT_FALSE(group_named_by(pb::ContentPayload{edit}));  // only data messages and transcripts
}

}  // namespace
}  // namespace ovla::backend
