// The contents the backend sends: messages, mentions as body ranges, reactions, typing, edits,
// deletions, read receipts and the read sync.

#include "backend/convert/outgoing.hpp"

#include <gtest/gtest.h>

#include <set>

#include "backend/convert/tests/test_ids.hpp"

namespace ovla::backend {
namespace {

namespace pb = brenik::proto;
using namespace testing;

core::GroupId group_a() {
  core::GroupId id{};
  id.fill(0xa1);
  return id;
}

GroupMap known_groups() { return GroupMap{{group_a(), GroupKeys{master_key(9), 17}}}; }

// A single expected range. Its start and length count UTF-16 code units, whereas a MentionRecord
// counts UTF-8 bytes of the body, so the two agree only while the text up to the mention's end is
// ASCII.
std::vector<pb::BodyRange> ranges(std::uint32_t start, std::uint32_t length, const std::string& aci) {
  return {pb::BodyRange{.start = start, .length = length, .associated_value = pb::BodyRange::MentionAci{aci}}};
}

// A mention whose bounds don't fit the text is dropped, not clamped or moved to the nearest
// character, and so is one of a PNI, since a range names its person by ACI.
TEST(MentionsToBodyRanges, Cases) {
  struct Case {
    const char* name;
    std::string body;
    core::MentionRecord mention;
    std::vector<pb::BodyRange> expected;
  };
  // Added to the start 3, this length wraps round to 2, which lies inside the six bytes of "hi
  // bob". An end computed as start plus length would look valid, so the bounds check has to hold
  // without trusting that sum.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Byte start, byte length and person go in; UTF-16 units come out. The emoji and the space take
  // 4 + 1 bytes but 2 + 1 units, so a mention at byte 5 gives a range at 3. In the two-byte
  // letter's text, byte 3 becomes unit 2, while a start at byte 1 falls inside the letter and
  // loses the mention.
  const Case cases[] = {
      {"ACI kept", "hi bob", {3, 3, kBob}, ranges(3, 3, kBobText)},
      {"PNI dropped", "hi bob", {3, 3, core::ServiceId::pni(kBob.uuid)}, {}},
      {"two-byte letter counts one", "\u00e9 ab", {3, 2, kBob}, ranges(2, 2, kBobText)},
      {"emoji before counts two", "\U0001F600 abcd", {5, 4, kBob}, ranges(3, 4, kBobText)},
      {"start inside a character", "\u00e9 ab", {1, 2, kBob}, {}},
      {"end inside a character", "a\u00e9", {0, 2, kBob}, {}},
      {"ends at the end", "hi bob", {3, 3, kBob}, ranges(3, 3, kBobText)},
      {"reaches past the end", "hi bob", {3, 4, kBob}, {}},
      {"starts past the end", "hi", {3, 0, kBob}, {}},
      {"length 0", "hi bob", {3, 0, kBob}, {}},
      {"empty text", "", {0, 0, kBob}, {}},
      {"overflowing end", "hi bob", {3, max, kBob}, {}},
      {"emoji inside the mention", "@\U0001F600", {0, 5, kBob}, ranges(0, 3, kBobText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mentions_to_body_ranges(c.body, std::span(&c.mention, 1)), c.expected);
  }

  // Ranges keep the order of the mentions, sorted or not.
  const std::vector<core::MentionRecord> unsorted{{4, 1, kAlice}, {0, 1, kBob}, {2, 0, kBob}};
  // The body is ASCII, so offsets carry over unchanged; the third mention has length 0 and drops
  // out, which leaves two.
  auto out = mentions_to_body_ranges("a b c", unsorted);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], ranges(4, 1, kAliceText)[0]);
  EXPECT_EQ(out[1], ranges(0, 1, kBobText)[0]);
}

// The result has two layers: an error for a group the map doesn't hold, and on success an optional
// that is empty for a direct conversation. Callers have to keep "no group needed" apart from
// "group unknown".
TEST(BackendGroupContext, DirectKnownAndUnknownGroups) {
  auto direct = backend_group_context(GroupMap{}, core::ConversationId::direct(core::ServiceId::pni(kBob.uuid)));
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, std::nullopt);

  for (const GroupMap& groups : {GroupMap{}, known_groups()}) {
    core::GroupId other{};
    auto unknown = backend_group_context(groups, core::ConversationId::group(other));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "not found");
  }

  auto known = backend_group_context(known_groups(), core::ConversationId::group(group_a()));
  ASSERT_TRUE(known && *known);
  auto key = master_key(9);
  EXPECT_EQ((*known)->master_key, std::vector<std::uint8_t>(key.begin(), key.end()));
  EXPECT_EQ((*known)->revision, 17u);
  EXPECT_EQ((*known)->group_change, std::nullopt);
}

TEST(OutgoingDataMessage, BodyAttachmentsAndTimestamp) {
  core::OutgoingMessage message;
  message.sent_at = 1234;
  // With neither text nor attachments the body is still set, as an empty string; further down, the
  // same empty text beside attachments leaves the body out.
  auto data = outgoing_data_message(message, {}, std::nullopt);
  EXPECT_EQ(data.body, "");
  EXPECT_EQ(data.timestamp, 1234u);
  EXPECT_EQ(data.group_v2, std::nullopt);
  EXPECT_EQ(data.quote, std::nullopt);
  EXPECT_EQ(data.reaction, std::nullopt);
  EXPECT_EQ(data.flags, std::nullopt);
  EXPECT_EQ(data.expire_timer, std::nullopt);
  EXPECT_EQ(data.profile_key, std::nullopt);

  std::vector<pb::AttachmentPointer> pointers(3);
  for (std::uint32_t i = 0; i < 3; ++i) {
    pointers[i].cdn_number = i;
    pointers[i].width = 640;
    pointers[i].height = 480;
    pointers[i].flags = 0;
  }
  message.body = "";
  data = outgoing_data_message(message, pointers, std::nullopt);
  EXPECT_EQ(data.body, std::nullopt);
  EXPECT_EQ(data.attachments, pointers);

  message.body = "caption @bob";
  message.mentions = {{8, 4, kBob}};
  data = outgoing_data_message(message, pointers, std::nullopt);
  EXPECT_EQ(data.body, "caption @bob");
  EXPECT_EQ(data.body_ranges, ranges(8, 4, kBobText));
}

// An author is written as text: the bare UUID for an ACI, the UUID behind "PNI:" for a PNI. An
// empty preview stays an empty string and a missing one stays missing, so the two remain distinct.
TEST(OutgoingDataMessage, QuoteAndGroup) {
  struct Case {
    const char* name;
    core::QuoteRecord quote;
    std::string author;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"ACI author", {55, kBob, "earlier"}, kBobText, "earlier"},
      {"PNI author", {55, kAlicePni, "earlier"}, "PNI:" + kAliceText, "earlier"},
      {"empty preview", {55, kBob, ""}, kBobText, ""},
      {"no preview", {55, kBob, std::nullopt}, kBobText, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::OutgoingMessage message;
    message.body = "reply";
    message.quote = c.quote;
    auto group = backend_group_context(known_groups(), core::ConversationId::group(group_a()));
    // The first dereference opens the result and the second the optional; both hold because
    // known_groups() contains group_a().
    auto data = outgoing_data_message(message, {}, std::move(**group));
    ASSERT_TRUE(data.quote);
    EXPECT_EQ(data.quote->id, 55u);
    EXPECT_EQ(data.quote->author_aci, c.author);
    EXPECT_EQ(data.quote->text, c.text);
    EXPECT_EQ(data.quote->type, 0);
    EXPECT_TRUE(data.quote->attachments.empty());
    EXPECT_TRUE(data.quote->body_ranges.empty());
    EXPECT_EQ(data.quote->author_aci_binary, std::nullopt);
    ASSERT_TRUE(data.group_v2);
    EXPECT_EQ(data.group_v2->revision, 17u);
  }
}

TEST(ReactionDataMessage, Fields) {
  // Taking a reaction back still names the emoji, the target and its author; the remove flag alone
  // differs. 77 is the time of the message reacted to, 88 that of the reaction itself.
  for (bool remove : {false, true}) {
    auto data = reaction_data_message("🎉", remove, core::MessageRef{77, kAlicePni}, 88, std::nullopt);
    EXPECT_EQ(data.timestamp, 88u);
    ASSERT_TRUE(data.reaction);
    EXPECT_EQ(data.reaction->emoji, "🎉");
    EXPECT_EQ(data.reaction->remove, remove);
    EXPECT_EQ(data.reaction->target_author_aci, "PNI:" + kAliceText);
    EXPECT_EQ(data.reaction->target_sent_timestamp, 77u);
    EXPECT_EQ(data.reaction->target_author_aci_binary, std::nullopt);
    EXPECT_EQ(data.body, std::nullopt);
    EXPECT_EQ(data.group_v2, std::nullopt);
  }
  auto group = backend_group_context(known_groups(), core::ConversationId::group(group_a()));
  auto data = reaction_data_message("x", false, core::MessageRef{1, kBob}, 0, std::move(**group));
  EXPECT_EQ(data.reaction->target_author_aci, kBobText);
  EXPECT_EQ(data.timestamp, 0u);
  ASSERT_TRUE(data.group_v2);
  EXPECT_EQ(data.group_v2->master_key->size(), 32u);
}

TEST(TypingEditDelete, Contents) {
  auto started = typing_message(core::TypingAction::Started, 10, core::ConversationId::direct(kAlice));
  EXPECT_EQ(started, (pb::TypingMessage{.timestamp = 10, .action = 0, .group_id = std::nullopt}));
  // The group id itself goes in, not the master key, so typing needs no GroupMap and can't fail
  // for an unknown group.
  auto stopped = typing_message(core::TypingAction::Stopped, 11, core::ConversationId::group(group_a()));
  EXPECT_EQ(stopped.action, 1);
  EXPECT_EQ(stopped.group_id, std::vector<std::uint8_t>(32, 0xa1));

  // Two mentions cover the same four bytes: the PNI one drops out and one range is left. The emoji
  // before it turns byte 5 into unit 3, as in a new message.
  const std::vector<core::MentionRecord> mentions{{5, 4, kBob}, {5, 4, core::ServiceId::pni(kBob.uuid)}};
  auto group = backend_group_context(known_groups(), core::ConversationId::group(group_a()));
  auto edit = edit_message(100, 200, "\U0001F600 abcd", mentions, std::move(**group));
  EXPECT_EQ(edit.target_sent_timestamp, 100u);
  ASSERT_TRUE(edit.data_message);
  EXPECT_EQ(edit.data_message->timestamp, 200u);
  EXPECT_EQ(edit.data_message->body_ranges, ranges(3, 4, kBobText));
  ASSERT_TRUE(edit.data_message->group_v2);
  EXPECT_EQ(edit.data_message->group_v2->group_change, std::nullopt);

  // Editing the text away keeps an empty body rather than none.
  auto emptied = edit_message(100, 200, "", {}, std::nullopt);
  EXPECT_EQ(emptied.data_message->body, "");
  EXPECT_TRUE(emptied.data_message->body_ranges.empty());

  auto deletion = delete_data_message(300, 400, std::nullopt);
  EXPECT_EQ(deletion.timestamp, 400u);
  ASSERT_TRUE(deletion.delete_);
  EXPECT_EQ(deletion.delete_->target_sent_timestamp, 300u);
  EXPECT_EQ(deletion.body, std::nullopt);
  EXPECT_EQ(deletion.group_v2, std::nullopt);
  auto in_group = backend_group_context(known_groups(), core::ConversationId::group(group_a()));
  EXPECT_TRUE(delete_data_message(300, 400, std::move(**in_group)).group_v2) << "a group's deletion names its group";
}

// Both functions read the same list but filter it differently: receipts go to PNIs too, whereas
// the read sync lists ACI senders only, and both skip the account's own messages. PNIs alone
// therefore yield receipts and no sync.
TEST(ReadReceipts, GroupingAndReadSync) {
  const core::ServiceId bob_pni = core::ServiceId::pni(kBob.uuid);
  struct Case {
    const char* name;
    std::vector<core::MessageRef> read;
    std::vector<std::pair<core::ServiceId, std::vector<std::uint64_t>>> receipts;
    std::vector<std::uint64_t> synced;  // timestamps of the read sync's entries; empty: no sync
  };
  // Senders are expected in order of first appearance: Bob's 1, 3 and 4 are gathered ahead of
  // Alice's 2, while the sync keeps the input's order 1, 2, 3, 4. Repeated timestamps are not
  // merged.
  const Case cases[] = {
      {"empty", {}, {}, {}},
      {"only own", {{1, kOwn}, {2, kOwn}}, {}, {}},
      {"only PNIs", {{1, bob_pni}, {2, kAlicePni}}, {{bob_pni, {1}}, {kAlicePni, {2}}}, {}},
      {"duplicates kept", {{5, kBob}, {5, kBob}}, {{kBob, {5, 5}}}, {5, 5}},
      {"three and one",
       {{1, kBob}, {2, kAlice}, {3, kBob}, {4, kBob}},
       {{kBob, {1, 3, 4}}, {kAlice, {2}}},
       {1, 2, 3, 4}},
      {"ACI and PNI of one UUID are two senders", {{1, kBob}, {2, bob_pni}}, {{kBob, {1}}, {bob_pni, {2}}}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_receipts_by_sender(c.read, kOwn), c.receipts);
    auto sync = read_sync_message(c.read, kOwn, {1, 2, 3});
    if (c.synced.empty()) {
      EXPECT_EQ(sync, std::nullopt);
      continue;
    }
    ASSERT_TRUE(sync);
    std::vector<std::uint64_t> times;
    for (const auto& entry : sync->read) {
      times.push_back(*entry.timestamp);
      EXPECT_EQ(entry.sender_aci->size(), 36u);
      EXPECT_EQ(entry.sender_aci_binary, std::nullopt);
    }
    EXPECT_EQ(times, c.synced);
    EXPECT_EQ(sync->padding, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(sync->content, std::nullopt);
  }

  // The timestamps are neither sorted nor stripped of duplicates.
  auto receipt = read_receipt_message({3, 1, 3});
  EXPECT_EQ(receipt.type, 1);
  EXPECT_EQ(receipt.timestamp, (std::vector<std::uint64_t>{3, 1, 3}));
}

TEST(ReadReceipts, PaddingLengths) {
  std::set<std::size_t> lengths;
  // Lengths vary from call to call, so many draws are checked. Drawn evenly from 1 to 512, 200 of
  // them would give about 166 distinct lengths, which leaves the limit of 50 a wide margin against
  // chance failures.
  for (int i = 0; i < 200; ++i) {
    auto padding = read_sync_padding();
    ASSERT_GE(padding.size(), 1u);
    ASSERT_LE(padding.size(), 512u);
    lengths.insert(padding.size());
  }
  EXPECT_GT(lengths.size(), 50u);  // not one fixed length
}

TEST(WallClockMillis, BeforeTheEpochIsZero) {
  using namespace std::chrono;
  // One second before the epoch is -1000 ms, which as an unsigned number would be a time far in
  // the future; it is held at 0.
  EXPECT_EQ(wall_clock_millis(system_clock::time_point{} - seconds(1)), 0u);
  // Part milliseconds are cut off, not rounded: 1500.999 gives 1500.
  EXPECT_EQ(wall_clock_millis(system_clock::time_point{} + milliseconds(1500) + microseconds(999)), 1500u);
}

}  // namespace
}  // namespace ovla::backend

#include "platform/log/capture.hpp"

namespace ovla::backend {
namespace {

TEST(UploadedPointers, InOrderOrTheFirstRejection) {
  using Result = std::expected<brenik::proto::AttachmentPointer, brenik::AttachmentUploadError>;
  std::vector<Result> results(3);
  // A default std::expected holds a value, so the pointers can be filled in through it.
  for (std::uint32_t i = 0; i < 3; ++i) results[i]->cdn_number = i;
  auto pointers = uploaded_pointers(results);
  ASSERT_TRUE(pointers);
  ASSERT_EQ(pointers->size(), 3u);
  EXPECT_EQ((*pointers)[2].cdn_number, 2u);
  EXPECT_TRUE(uploaded_pointers({})->empty());

  const brenik::AttachmentUploadError io{brenik::AttachmentUploadError::Kind::IoError, std::nullopt};
  const brenik::AttachmentUploadError refused{brenik::AttachmentUploadError::Kind::Service,
                                              brenik::ServiceError::unhandled(413, "too big")};
  // Index 0 still holds an upload that succeeded, yet one rejection fails the whole list. The two
  // errors differ so that the test can tell which is reported: the one at the lower index, and it
  // alone is logged.
  results[1] = std::unexpected(io);
  results[2] = std::unexpected(refused);
  platform::log::LogCapture logged;
  auto rejected = uploaded_pointers(results);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(),
            (core::BackendFailure{core::BackendFailure::Network{"Could not read attachment contents"}}));
  auto lines = logged.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(
                "WARN ovla_quarnet::backend: attachment upload rejected error=\"Could not read attachment contents\""),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace ovla::backend
