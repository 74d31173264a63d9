// Stored contents for the start-up catch-up, and people as the app sees them.

#include "backend/convert/kept.hpp"

#include <gtest/gtest.h>

#include "backend/convert/tests/test_ids.hpp"

namespace ovla::backend {
namespace {

namespace pb = brenik::proto;
using namespace testing;
using core::BackendEvent;

// The time 4000 in the metadata is what the tests expect wherever the body has no time of its own.
// The ids are given in the app's form and converted to the client's form here.
quarnet::ReceivedContent stored(const core::ServiceId& sender, const core::ServiceId& destination,
                                pb::ContentPayload body) {
  quarnet::ReceivedContent content;
  content.metadata.sender = client_service_id(sender);
  content.metadata.destination = client_service_id(destination);
  content.metadata.timestamp = quarnet::timestamp_from_millis(4000);
  content.body = std::move(body);
  return content;
}

// The conversations under which the store kept a content, passed as the last argument. An own
// message can't be placed by its sender, which is the account itself.
const core::ConversationId in_alice = core::ConversationId::direct(kAlice);
const core::ConversationId in_bob = core::ConversationId::direct(kBob);

// Leaves the timestamp unset, so that the time has to come from the metadata.
pb::DataMessage text(std::string body) {
  pb::DataMessage message;
  message.body = std::move(body);
  return message;
}

// A content whose sender is the account counts as sent by it: it gets the status Sent and goes
// into the conversation passed in, not into one with the account.
TEST(KeptContentToEvents, OwnMessagesComeBackAsSent) {
  auto events = kept_content_to_events(stored(kOwn, kBob, text("mine")), kOwn, in_bob);
  ASSERT_EQ(events.size(), 1u);
  const auto& message = std::get<BackendEvent::Message>(events[0].kind).message;
  EXPECT_EQ(message.sender, kOwn);
  EXPECT_EQ(message.conversation, core::ConversationId::direct(kBob));
  EXPECT_EQ(message.status, core::MessageStatus::Sent);
  EXPECT_EQ(message.sent_at, 4000u);

  // The group context in the message wins over the conversation passed in, which is in_bob here.
  auto grouped = text("to the group");
  auto key = master_key(5);
  grouped.group_v2 = pb::GroupContextV2{};
  grouped.group_v2->master_key = std::vector<std::uint8_t>(key.begin(), key.end());
  events = kept_content_to_events(stored(kOwn, kBob, grouped), kOwn, in_bob);
  EXPECT_EQ(std::get<BackendEvent::Message>(events.at(0).kind).message.conversation,
            core::ConversationId::group(group_id_from_master_key(key)));

  // An edit names only the time of the message it changes. The author is the edit's sender, so 10
  // becomes {10, kOwn}; the 20 is the time of the new text and must not become the target.
  pb::EditMessage edit;
  edit.target_sent_timestamp = 10;
  edit.data_message = text("fixed");
  edit.data_message->timestamp = 20;
  events = kept_content_to_events(stored(kOwn, kBob, edit), kOwn, in_bob);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<BackendEvent::Edit>(events[0].kind).target, (core::MessageRef{10, kOwn}));
  EXPECT_EQ(std::get<BackendEvent::Edit>(events[0].kind).conversation, core::ConversationId::direct(kBob));

  // Messages read on another device come back as well: the entry gives the message at 7 from kBob,
  // and 4000 from the metadata is the time of reading.
  pb::SyncMessage sync;
  sync.read.push_back(pb::SyncMessage::Read{.sender_aci = kBobText, .timestamp = 7, .sender_aci_binary = {}});
  events = kept_content_to_events(stored(kOwn, kOwn, sync), kOwn, core::ConversationId::direct(kOwn));
  EXPECT_EQ(events, (std::vector<BackendEvent>{BackendEvent{BackendEvent::ReadElsewhere{{{7, kBob}}, 4000}}}));
}

// A stored content with a time out of range is refused on its way back too, so the catch-up
// never meets it.
TEST(KeptContentToEvents, TimesTheStoreCantHoldAreRefused) {
  auto message = text("late");
  // 2^63 is one more than a signed 64-bit integer can hold. The time is good in the metadata, but
  // the message's own time counts and isn't replaced by it.
  message.timestamp = std::uint64_t{1} << 63;
  // Own and received contents are checked separately, since either must refuse the time.
  EXPECT_TRUE(kept_content_to_events(stored(kOwn, kBob, message), kOwn, in_bob).empty());
  EXPECT_TRUE(kept_content_to_events(stored(kAlice, kOwn, message), kOwn, in_alice).empty());
}

TEST(KeptContentToEvents, OthersContentsAsLiveWithoutTyping) {
  auto events = kept_content_to_events(stored(kAlice, kOwn, text("hello")), kOwn, in_alice);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<BackendEvent::Message>(events[0].kind).message.status, std::nullopt);
  EXPECT_EQ(std::get<BackendEvent::Message>(events[0].kind).message.sender, kAlice);

  // Receipts are kept in the catch-up, unlike the typing notices below.
  pb::ReceiptMessage receipt;
  receipt.type = 1;
  receipt.timestamp = {3};
  EXPECT_EQ(kept_content_to_events(stored(kAlice, kOwn, receipt), kOwn, in_alice).size(), 1u);

  // The first check shows that the same content does give an event when it arrives live, so the
  // empty lists after it come from the catch-up leaving typing out and not from a broken message.
  pb::TypingMessage typing;
  typing.action = 0;
  EXPECT_EQ(received_content_to_events(stored(kAlice, kOwn, typing), kOwn).size(), 1u);
  EXPECT_TRUE(kept_content_to_events(stored(kAlice, kOwn, typing), kOwn, in_alice).empty());
  EXPECT_TRUE(kept_content_to_events(stored(kOwn, kAlice, typing), kOwn, in_alice).empty());
}

// A null message in the store is what a deletion for everyone left of its message: the catch-up
// deletes that message again, in the conversation the store kept it in, whoever its author.
TEST(KeptContentToEvents, WhatADeletionLeftComesBackAsTheDeletion) {
  const auto group = core::ConversationId::group(group_id_from_master_key(master_key(5)));
  struct Case {
    const char* name;
    core::ServiceId sender;
    core::ConversationId conversation;
  };
  // A null message says nothing about its conversation, so the one passed in is the only source.
  // The destination is kBob in each row, even where the conversation is another, and must not
  // affect the result. The target is the metadata's 4000 with the content's sender.
  const Case cases[] = {
      {"a contact's message", kAlice, in_alice},
      {"a contact's message in a group", kAlice, group},
      {"the account's own message", kOwn, in_bob},
      {"the account's own message in a group", kOwn, group},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kept_content_to_events(stored(c.sender, kBob, pb::NullMessage{}), kOwn, c.conversation),
              (std::vector<BackendEvent>{BackendEvent{
                  BackendEvent::RemoteDelete{.conversation = c.conversation, .target = {4000, c.sender}}}}))
        << c.name;
  }
}

TEST(ContactInfo, FromStoredContactAndProfile) {
  auto contact = [](std::string name, std::optional<std::string> phone) {
    quarnet::ContactRecord record;
    record.uuid = kBob.uuid;
    record.name = std::move(name);
    record.phone_number = std::move(phone);
    return record;
  };
  // A family name is used only together with a given name; without a given name the profile has no
  // name at all.
  auto profile = [](std::optional<std::string> given, std::optional<std::string> family) {
    quarnet::Profile p;
    if (given) p.name = quarnet::Profile::Name{*given, std::move(family)};
    p.about = "about me";
    return p;
  };
  struct Case {
    const char* name;
    std::optional<quarnet::ContactRecord> contact;
    std::optional<quarnet::Profile> profile;
    core::ContactRecord expected;
  };
  // The fields run: id, contact name, profile name, phone number, timer. A contact name is kept
  // with its outer spaces, but one made only of white space, U+3000 included, counts as none. An
  // empty family name adds no space after "Bob". The timer is 0 for a stored contact without one
  // and is left at its default when no contact is stored.
  const Case cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, {kBob, std::nullopt, std::nullopt, std::nullopt}},
      {"contact and full name",
       contact(" Bobby ", "+41446681800"),
       profile("Bob", "Builder"),
       {kBob, " Bobby ", "Bob Builder", "+41446681800", 0}},
      {"blank contact name",
       contact(" \t\u3000", std::nullopt),
       profile("Bob", ""),
       {kBob, std::nullopt, "Bob", std::nullopt, 0}},
      {"no family name", std::nullopt, profile("Bob", std::nullopt), {kBob, std::nullopt, "Bob", std::nullopt}},
      {"profile without a name",
       std::nullopt,
       profile(std::nullopt, std::nullopt),
       {kBob, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Contact and profile are passed as pointers, null when nothing is stored. They point into the
    // row, which outlives the call.
    EXPECT_EQ(contact_info(kBob, c.contact ? &*c.contact : nullptr, c.profile ? &*c.profile : nullptr), c.expected);
  }
  // The one-to-one conversation's timer is the stored contact's.
  auto timed = contact("Bob", std::nullopt);
  timed.expire_timer = 3600;
  EXPECT_EQ(contact_info(kBob, &timed, nullptr).expire_timer, 3600u);
}

// The id is passed in beside the stored record, and the member's bare UUID becomes an ACI. A group
// without a timer gives 0, not an unset value.
TEST(GroupInfo, MembersAndTimer) {
  quarnet::GroupRecord group;
  group.title = "Climbers";
  quarnet::GroupMember bob;
  bob.aci = kBob.uuid;
  group.members.push_back(bob);
  const core::GroupId id = group_id_from_master_key(master_key(3));
  EXPECT_EQ(group_info(id, group), (core::GroupRecord{id, "Climbers", {kBob}, 0}));
  group.disappearing_messages_timer = quarnet::GroupTimer{86400};
  EXPECT_EQ(group_info(id, group).expire_timer, 86400u);
}

// The account's own kept messages started their time at their sending; its kept timer update is
// its notice again.
TEST(KeptContentToEvents, OwnTimedMessagesAndUpdates) {
  // The message has no time of its own, so it counts as sent at 4000 and its 30 start running from
  // there. A received message has no start until it is read.
  auto timed = text("timed");
  timed.expire_timer = 30;
  auto events = kept_content_to_events(stored(kOwn, kBob, timed), kOwn, in_bob);
  const auto& message = std::get<BackendEvent::Message>(events.at(0).kind).message;
  EXPECT_EQ(message.expire_timer, 30u);
  EXPECT_EQ(message.expire_started_at, 4000u);

  // Flag 2 marks the timer update, as it does in a live message.
  pb::DataMessage update;
  update.flags = 2;
  update.expire_timer = 300;
  events = kept_content_to_events(stored(kOwn, kBob, update), kOwn, in_bob);
  const auto& notice = std::get<BackendEvent::Message>(events.at(0).kind).message;
  EXPECT_EQ(notice.timer_change, 300u);
  EXPECT_EQ(notice.status, core::MessageStatus::Sent);
  EXPECT_EQ(notice.conversation, in_bob);
  // The same update from the other side keeps kBob as its sender, so the notice can tell who
  // changed the timer.
  events = kept_content_to_events(stored(kBob, kOwn, update), kOwn, in_bob);
  EXPECT_EQ(std::get<BackendEvent::Message>(events.at(0).kind).message.sender, kBob);
}

TEST(ContactIdList, SortedOnceWithoutTheAccount) {
  // The lowest and the highest UUID show that the kind of id is compared before its bytes: the
  // highest ACI still comes before the lowest PNI.
  core::Uuid low{}, high{};
  high.fill(0xff);
  const auto a_low = core::ServiceId::aci(low), a_high = core::ServiceId::aci(high), p_low = core::ServiceId::pni(low);
  // Seven ids go in and four come out: the second a_low and the second a_high are dropped as
  // duplicates and kOwn as the account. Only the id passed in is left out, so the account's PNI
  // stays in the list.
  EXPECT_EQ(contact_id_list({a_high, kOwn, p_low, a_low, a_high, kOwnPni, a_low}, kOwn),
            (std::vector<core::ServiceId>{a_low, a_high, p_low, kOwnPni}));
  EXPECT_TRUE(contact_id_list({}, kOwn).empty());
}

}  // namespace
}  // namespace ovla::backend
