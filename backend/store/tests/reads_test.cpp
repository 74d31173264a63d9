// The backend's reads of a real client store in a temporary directory.

#include "backend/store/reads.hpp"

#include <gtest/gtest.h>

#include <ranges>

#include "backend/convert/data_message.hpp"
#include "backend/convert/kept.hpp"
#include "client-store/contents.hpp"
#include "client-store/groups.hpp"
#include "client-store/tests/test_support.hpp"
#include "platform/base/hex.hpp"
#include "platform/log/capture.hpp"
#include "service/groups/tests/signed_changes.hpp"

namespace ovla::backend {
namespace {

namespace pb = brenik::proto;
using core::BackendEvent;
using quarnet::testing::run;

// Wraps a void coroutine in one that yields 0, so that run_void can hand run a task with a result.
// The task is taken by value, which keeps it alive in this coroutine's frame until it has been
// awaited.
boost::asio::awaitable<int> finished(boost::asio::awaitable<void> task) {
  // A Boost awaitable can be moved but not copied, and is awaited once.
  co_await std::move(task);
  co_return 0;
}

void run_void(boost::asio::awaitable<void> task) { run(finished(std::move(task))); }

// Ids made here differ in their first byte alone, so comparing them byte by byte orders them by
// the argument.
core::Uuid uuid(std::uint8_t first) {
  core::Uuid u{};
  u.fill(0x11);
  u[0] = first;
  return u;
}

const core::ServiceId kOwn = core::ServiceId::aci(uuid(0x50));
// This device; the phone is device 1.
constexpr std::uint8_t kOwnDevice = 2;
// The first bytes 0x00, 0x80 and 0xff give the order low, mid, high when bytes compare as
// unsigned. Taken as signed they would sort mid, high, low, and the test of known people would
// fail.
const core::ServiceId kLow = core::ServiceId::aci(uuid(0x00));
const core::ServiceId kHigh = core::ServiceId::aci(uuid(0xff));
// In the test of known people this person has no stored contact and is known through groups alone.
const core::ServiceId kMid = core::ServiceId::aci(uuid(0x80));

// Serves both as a profile key and as a group's master key. Two fills give two different keys, so
// a test can tell from the stored bytes which key won.
std::array<std::uint8_t, 32> key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k{};
  k.fill(fill);
  return k;
}

// Used to write a uuid as a blob literal in SQL text.
std::string hex(std::span<const std::uint8_t> bytes) { return platform::base::hex_encode(bytes); }

// Adds helpers that put rows into the fixture's store before a test calls the reads. An ASSERT
// that fails inside a void helper leaves that helper but not the test, which then goes on with the
// row missing.
class BackendReads : public quarnet::testing::StoreFixture {
 protected:
  // Makes a new view of the fixture's one store at each call. The state lives in the store, so
  // nothing has to be kept between calls.
  quarnet::ContentStore contents() { return quarnet::ContentStore{*store}; }
  quarnet::GroupStore group_store() { return quarnet::GroupStore{*store}; }

  // The fields not set here, the timer among them, keep their defaults. The position is converted
  // to an unsigned number, so it must not be negative.
  void save_contact(const core::ServiceId& id, std::string name, std::optional<std::string> phone, int position) {
    quarnet::ContactRecord contact;
    contact.uuid = id.uuid;
    contact.name = std::move(name);
    contact.phone_number = std::move(phone);
    contact.inbox_position = static_cast<std::uint32_t>(position);
    auto saved = run(contents().save_contact(contact));
    ASSERT_TRUE(saved) << saved.error().text();
  }

  // Each member is given as an id and the fill byte of the profile key the group holds for them:
  // {kHigh, 2} stores key(2). Saving under a master key already in use updates that group, which
  // is how a test moves it to a later revision.
  void save_group(const std::array<std::uint8_t, 32>& master_key, std::string title, std::uint32_t revision,
                  std::vector<std::pair<core::ServiceId, std::uint8_t>> members) {
    quarnet::GroupRecord group;
    group.title = std::move(title);
    group.revision = revision;
    for (auto& [id, fill] : members) {
      quarnet::GroupMember member;
      member.aci = id.uuid;
      member.profile_key = key(fill);
      group.members.push_back(member);
    }
    auto saved = run(group_store().save_group(master_key, group));
    ASSERT_TRUE(saved) << saved.error().text();
  }

  // Stores the key through the content store, then the profile row by plain SQL. The INSERT names
  // no columns, so its values must match the profiles table in number and order.
  void save_profile(const core::ServiceId& id, std::uint8_t key_fill, std::string given, std::string family) {
    // The star unwraps the store's result and the assertion then tests the bool inside, so both a
    // failed write and a false answer stop the helper.
    ASSERT_TRUE(*run(contents().upsert_profile_key(id.uuid, key(key_fill))));
    exec("INSERT OR REPLACE INTO profiles VALUES (X'" + hex(id.uuid) + "', '" + given + "', '" + family +
         "', NULL, NULL, NULL, 0)");
  }

  // The star takes off the store's result and leaves the optional, so nullopt here means that no
  // key is stored for the person.
  std::optional<std::array<std::uint8_t, 32>> stored_key(const core::ServiceId& id) {
    return *run(contents().profile_key(quarnet::ServiceId::aci(id.uuid)));
  }

  // The thread is given apart from sender and destination, so a test decides where the content is
  // filed, for example a read sync in the account's own thread. The order of the calls also
  // matters: it is the order in which the store took the messages, which a message's arrival
  // reflects.
  void save_message(const quarnet::Thread& thread, const core::ServiceId& sender, const core::ServiceId& destination,
                    std::int64_t millis, pb::ContentPayload body, std::uint8_t device = 1) {
    quarnet::ReceivedContent content;
    content.metadata.sender = client_service_id(sender);
    content.metadata.sender_device = device;
    content.metadata.destination = client_service_id(destination);
    content.metadata.timestamp = quarnet::timestamp_from_millis(millis);
    content.body = std::move(body);
    ASSERT_TRUE(run(contents().save_thread_message(thread, content)));
  }
};

// Sets no timestamp in the message itself. The time a test expects back, such as 1000 for the
// message in KeptDeletionsAndReadMarkersComeBack, is the one save_message puts in the metadata.
pb::DataMessage text(std::string body) {
  pb::DataMessage message;
  message.body = std::move(body);
  return message;
}

// Having nothing stored is a success with empty lists, not a Storage error, and this also holds
// for a conversation that has no messages.
TEST_F(BackendReads, EmptyStore) {
  GroupMap groups;
  auto loaded = run(backend_load_groups(*store, groups, kOwn));
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->empty());
  auto people = run(backend_known_people(*store, groups, kOwn));
  ASSERT_TRUE(people);
  EXPECT_TRUE(people->records.empty());
  EXPECT_TRUE(people->ids.empty());
  auto kept =
      run(backend_read_kept_messages(*store, groups, {core::ConversationId::direct(kLow)}, kOwn, kOwnDevice, nullptr));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->empty());
}

// The group's copy of a member's profile key wins over the stored one: kHigh goes from key(9) to
// key(2), while kLow's equal key stays. The account is listed among the members, yet its key from
// the group is not stored.
TEST_F(BackendReads, GroupsFillTheMapAndTheMembersKeys) {
  save_profile(kLow, 1, "Low", "");    // same key as in the group: kept
  save_profile(kHigh, 9, "High", "");  // another key: replaced by the group's
  save_group(key(0xa0), "Climbing", 4, {{kLow, 1}, {kHigh, 2}, {kOwn, 3}});
  GroupMap groups;
  auto loaded = run(backend_load_groups(*store, groups, kOwn));
  ASSERT_TRUE(loaded);
  const core::GroupId id = group_id_from_master_key(key(0xa0));
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0], (core::GroupRecord{id, "Climbing", {kLow, kHigh, kOwn}, 0}));
  EXPECT_EQ(groups, (GroupMap{{id, GroupKeys{key(0xa0), 4}}}));
  EXPECT_EQ(stored_key(kLow), key(1));
  EXPECT_EQ(stored_key(kHigh), key(2));
  EXPECT_EQ(stored_key(kOwn), std::nullopt);

  // A second load into the same map must replace the entry's revision, 4 by 6, and not keep what
  // the first load recorded.
  save_group(key(0xa0), "Climbing", 6, {{kLow, 1}});
  ASSERT_TRUE(run(backend_load_groups(*store, groups, kOwn)));
  EXPECT_EQ(groups.at(id).revision, 6u);
}

// kHigh is both a contact and a member, kMid is a member of two groups, and the account is a
// contact and a member of the first group. The result still names each person once and leaves the
// account out.
TEST_F(BackendReads, KnownPeopleSortedOnceWithStoredNames) {
  save_contact(kHigh, "  High  ", "+41446681800", 0);
  save_contact(kLow, " ", std::nullopt, 1);
  save_contact(kOwn, "Me", std::nullopt, 2);
  save_group(key(0xb0), "One", 1, {{kHigh, 5}, {kMid, 6}, {kOwn, 7}});
  save_group(key(0xb1), "Two", 1, {{kMid, 6}});
  // The fill is 6 as in both groups, so bringing the members' keys up to date leaves this key, and
  // with it the profile's name, in force.
  save_profile(kMid, 6, "Mid", "Dle");
  GroupMap groups;
  auto people = run(backend_known_people(*store, groups, kOwn));
  ASSERT_TRUE(people);
  EXPECT_EQ(people->ids, (std::vector<core::ServiceId>{kLow, kMid, kHigh}));
  // A contact name of blanks alone counts as no name, while "  High  " keeps its spaces. The two
  // stored contacts give 0 in the last field; kMid, who has no contact, leaves it at its default.
  EXPECT_EQ(people->records, (std::vector<core::ContactRecord>{
                                 {kLow, std::nullopt, std::nullopt, std::nullopt, 0},
                                 {kMid, std::nullopt, "Mid Dle", std::nullopt},
                                 {kHigh, "  High  ", std::nullopt, "+41446681800", 0},
                             }));
  // The map was empty before the call: finding the groups' members also records the groups in it.
  EXPECT_EQ(groups.size(), 2u);

  // A profile stored under an older key is not shown.
  ASSERT_TRUE(*run(contents().upsert_profile_key(kMid.uuid, key(0x77))));
  EXPECT_EQ(run(profile_lookup_local(*store, kMid)).profile_name, std::nullopt);
}

// The account's own key is passed over without a log line, a first key is stored, and a different
// key for the same person replaces it.
TEST_F(BackendReads, ProfileKeySave) {
  // Made before the saves so that it sees what they log.
  platform::log::LogCapture logged;
  run_void(profile_key_save(*store, kOwn, kOwn.uuid, key(1)));
  EXPECT_EQ(stored_key(kOwn), std::nullopt);
  run_void(profile_key_save(*store, kOwn, kLow.uuid, key(2)));
  EXPECT_EQ(stored_key(kLow), key(2));
  run_void(profile_key_save(*store, kOwn, kLow.uuid, key(3)));
  EXPECT_EQ(stored_key(kLow), key(3));
  EXPECT_TRUE(logged.lines().empty());
}

// The message of time 2000 is saved before that of 1000, so the expected order can come only from
// sorting by time, not from the order of saving.
TEST_F(BackendReads, KeptMessagesOldestFirstPerConversation) {
  const auto low_thread = quarnet::Thread::contact(quarnet::ServiceId::aci(kLow.uuid));
  save_message(low_thread, kLow, kOwn, 2000, text("second"));
  save_message(low_thread, kLow, kOwn, 1000, text("first"));
  save_message(low_thread, kOwn, kLow, 3000, text("my answer"));
  pb::TypingMessage typing;
  typing.action = 0;
  // A typing message in the thread must give no event. If it gave one, the std::get on Message
  // below would throw.
  save_message(low_thread, kLow, kOwn, 4000, typing);
  const auto group_thread = quarnet::Thread::group(key(0xc0));
  pb::DataMessage in_group = text("group hello");
  in_group.group_v2 = pb::GroupContextV2{};
  // The same bytes as key(0xc0), so the group the message names is the one whose thread it is
  // saved in.
  in_group.group_v2->master_key = std::vector<std::uint8_t>(32, 0xc0);
  save_message(group_thread, kHigh, kOwn, 500, in_group);

  const core::GroupId group_id = group_id_from_master_key(key(0xc0));
  // The person is asked for by a PNI with kLow's uuid although the thread was saved under the ACI.
  // The messages are found all the same, and their events name the conversation by the ACI.
  const std::vector<core::ConversationId> asked{core::ConversationId::group(group_id),
                                                core::ConversationId::direct(core::ServiceId::pni(kLow.uuid))};
  // The group is unknown until the groups have been read: nothing for it, no error.
  auto kept = run(backend_read_kept_messages(*store, GroupMap{}, asked, kOwn, kOwnDevice, nullptr));
  ASSERT_TRUE(kept);
  std::vector<std::string> bodies;
  for (const auto& event : *kept) bodies.push_back(*std::get<BackendEvent::Message>(event.kind).message.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"first", "second", "my answer"}));
  const auto& mine = std::get<BackendEvent::Message>(kept->back().kind).message;
  // The account's own message comes back as Sent.
  EXPECT_EQ(mine.status, core::MessageStatus::Sent);
  EXPECT_EQ(mine.conversation, core::ConversationId::direct(kLow));

  // With the group in the map the same request gives four events: the group's one message first,
  // because the group was asked for first, then the three of the direct conversation.
  GroupMap groups{{group_id, GroupKeys{key(0xc0), 1}}};
  kept = run(backend_read_kept_messages(*store, groups, asked, kOwn, kOwnDevice, nullptr));
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 4u);
  EXPECT_EQ(std::get<BackendEvent::Message>(kept->front().kind).message.conversation,
            core::ConversationId::group(group_id));
}

}  // namespace
}  // namespace ovla::backend

namespace ovla::backend {
namespace {

// Builds a content without saving it. A test that passes it to received_content_outcome must
// itself put into the store what a save would have left there, such as a contact's timer.
quarnet::ReceivedContent received(const core::ServiceId& sender, pb::ContentPayload body) {
  quarnet::ReceivedContent content;
  content.metadata.sender = client_service_id(sender);
  content.metadata.destination = client_service_id(kOwn);
  content.metadata.timestamp = quarnet::timestamp_from_millis(1000);
  content.body = std::move(body);
  return content;
}

// The revision is the one the message claims. It may differ from the stored group's, which is what
// the refresh tests rely on.
pb::DataMessage group_text(const std::array<std::uint8_t, 32>& master_key, std::uint32_t revision) {
  pb::DataMessage message = text("in the group");
  message.group_v2 = pb::GroupContextV2{};
  message.group_v2->master_key = std::vector<std::uint8_t>(master_key.begin(), master_key.end());
  message.group_v2->revision = revision;
  return message;
}

// A group's update at `revision`: no text, the encoded signed change.
pb::DataMessage group_update(const std::array<std::uint8_t, 32>& master_key, std::uint32_t revision,
                             std::vector<std::uint8_t> change) {
  // Starts from the group text for its master key and revision, then drops the text so that the
  // signed change is what the message carries.
  pb::DataMessage message = group_text(master_key, revision);
  message.body.reset();
  message.group_v2->group_change = std::move(change);
  return message;
}

TEST_F(BackendReads, GroupRefreshOnlyForNewerRevisions) {
  save_group(key(0xd0), "Band", 5, {{kLow, 1}, {kOwn, 2}});
  const core::GroupId id = group_id_from_master_key(key(0xd0));
  GroupMap groups;
  // The map is empty, so even revision 3, older than the stored 5, counts as news. The entry then
  // gets the larger of 5 and 3.
  auto refreshed = run(group_refresh(*store, groups, kOwn, key(0xd0), 3));
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(*refreshed, (core::GroupRecord{id, "Band", {kLow, kOwn}, 0}));
  EXPECT_EQ(groups.at(id).revision, 5u);  // the larger of stored and named
  EXPECT_EQ(stored_key(kLow), key(1));

  EXPECT_FALSE(run(group_refresh(*store, groups, kOwn, key(0xd0), 5)));  // same revision
  // The store still holds revision 5, but the map takes the named 8, so that another message at 8
  // would not refresh the group again.
  EXPECT_TRUE(run(group_refresh(*store, groups, kOwn, key(0xd0), 8)));
  EXPECT_EQ(groups.at(id).revision, 8u);

  // A group missing from the store leaves no entry in the map, as the unchanged size shows.
  EXPECT_FALSE(run(group_refresh(*store, groups, kOwn, key(0xd1), 1)));  // not in the store
  EXPECT_EQ(groups.size(), 1u);
}

// The calls share one group map and one record of reported people, so their order matters: what
// the first call tells, the later ones must not repeat.
TEST_F(BackendReads, ReceivedContentOutcome) {
  save_group(key(0xe0), "Choir", 2, {{kLow, 1}});
  save_contact(kLow, "Lowly", std::nullopt, 0);
  GroupMap groups;
  ReportedPeople seen;

  auto first =
      run(received_content_outcome(*store, groups, seen, kOwn, nullptr, received(kLow, group_text(key(0xe0), 2))));
  // The order is group, contact, message, so the app knows the group and the sender before it gets
  // the message. kLow's stored timer is told by this one contact event and causes no second.
  ASSERT_EQ(first.events.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<BackendEvent::Group>(first.events[0].kind));
  EXPECT_EQ(std::get<BackendEvent::Contact>(first.events[1].kind).contact,
            (core::ContactRecord{kLow, "Lowly", std::nullopt, std::nullopt, 0}));
  EXPECT_TRUE(std::holds_alternative<BackendEvent::Message>(first.events[2].kind));
  EXPECT_EQ(first.new_sender, kLow);

  // The same person again, the group at the same revision: only the message.
  auto second =
      run(received_content_outcome(*store, groups, seen, kOwn, nullptr, received(kLow, group_text(key(0xe0), 2))));
  ASSERT_EQ(second.events.size(), 1u);
  EXPECT_EQ(second.new_sender, std::nullopt);

  // A typing indicator from a new person announces them too; the account itself never.
  pb::TypingMessage typing;
  typing.action = 1;
  auto third = run(received_content_outcome(*store, groups, seen, kOwn, nullptr, received(kHigh, typing)));
  // The contact comes first and the typing event after it.
  ASSERT_EQ(third.events.size(), 2u);
  EXPECT_EQ(std::get<BackendEvent::Contact>(third.events[0].kind).contact.service_id, kHigh);
  auto own = run(received_content_outcome(*store, groups, seen, kOwn, nullptr, received(kOwn, pb::NullMessage{})));
  EXPECT_TRUE(own.events.empty());
  EXPECT_EQ(own.new_sender, std::nullopt);

  // A group the store does not know: no GroupUpdated, the message still comes through.
  auto unknown =
      run(received_content_outcome(*store, groups, seen, kOwn, nullptr, received(kLow, group_text(key(0xe1), 1))));
  // kLow was announced by the first call, so nothing but the message is left to tell.
  ASSERT_EQ(unknown.events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<BackendEvent::Message>(unknown.events[0].kind));
}

// A one-to-one timer as the save left it is told once it changes, with the notice of an update the
// stored timer stands for and none of one it refused; a member's group update that changed the
// group's timer is that member's notice.
TEST_F(BackendReads, TimerChangesAreToldWithTheirNotices) {
  // Writes the timer and its version straight to the contact, standing for the save that comes
  // before received_content_outcome.
  auto set_timer = [&](std::uint32_t timer, std::uint32_t version) {
    quarnet::ContactRecord contact;
    contact.uuid = kLow.uuid;
    contact.name = "Lowly";
    contact.expire_timer = timer;
    contact.expire_timer_version = version;
    ASSERT_TRUE(run(contents().save_contact(contact)));
  };
  auto update = [](std::uint32_t timer, std::uint32_t version) {
    pb::DataMessage message;
    message.flags = 2;
    message.expire_timer = timer;
    message.expire_timer_version = version;
    return message;
  };
  // Collects the timer changes in event order. A change to 0 counts too, since the test is whether
  // timer_change holds a value, not whether it is nonzero.
  auto notices = [](const ReceivedOutcome& outcome) {
    std::vector<std::uint32_t> changes;
    for (const auto& event : outcome.events)
      if (auto* m = std::get_if<BackendEvent::Message>(&event.kind); m && m->message.timer_change)
        changes.push_back(*m->message.timer_change);
    return changes;
  };
  // Keeps a contact event without a timer as nullopt, so a missing timer is not mistaken for one
  // of 0.
  auto told_timers = [](const ReceivedOutcome& outcome) {
    std::vector<std::optional<std::uint32_t>> timers;
    for (const auto& event : outcome.events)
      if (auto* c = std::get_if<BackendEvent::Contact>(&event.kind)) timers.push_back(c->contact.expire_timer);
    return timers;
  };
  GroupMap groups;
  ReportedPeople reported;

  set_timer(60, 3);  // as the save of the update left it
  // The sender is new and the timer not yet told, but a single contact event covers both: 60
  // appears once.
  auto taken = run(received_content_outcome(*store, groups, reported, kOwn, nullptr, received(kLow, update(60, 3))));
  EXPECT_EQ(told_timers(taken), (std::vector<std::optional<std::uint32_t>>{60}));
  EXPECT_EQ(notices(taken), (std::vector<std::uint32_t>{60}));

  // Version 2 is behind the stored 3 and its timer of 30 is not the stored 60, so the notice is
  // dropped. The sender and the timer of 60 were already told, which leaves no event at all.
  auto refused = run(received_content_outcome(*store, groups, reported, kOwn, nullptr, received(kLow, update(30, 2))));
  EXPECT_TRUE(refused.events.empty());

  set_timer(0, 4);  // a text at a newer version turned it off
  // The stored timer went from the reported 60 to 0, so the contact is told again. No save
  // recorded a timer set in passing here, so no notice follows.
  auto turned_off = run(received_content_outcome(*store, groups, reported, kOwn, nullptr, received(kLow, text("hi"))));
  EXPECT_EQ(told_timers(turned_off), (std::vector<std::optional<std::uint32_t>>{0}));
  EXPECT_TRUE(notices(turned_off).empty());
  // The last call noted 0 as reported and the store still says 0, so the contact is not told
  // again.
  auto same = run(received_content_outcome(*store, groups, reported, kOwn, nullptr, received(kLow, text("again"))));
  EXPECT_TRUE(told_timers(same).empty());

  save_group(key(0xe4), "Choir", 2, {{kLow, 1}, {kOwn, 2}});
  // Puts the group into the map at revision 2, so the messages below, naming 3 and 4, count as
  // newer.
  ASSERT_TRUE(run(backend_load_groups(*store, groups, kOwn)));
  // Must run before the content that names the revision is handled, because the group event takes
  // its timer from the stored group.
  auto timed_group = [&](std::uint32_t revision, std::uint32_t seconds) {
    auto group = *run(group_store().group(key(0xe4)));
    group->revision = revision;
    group->disappearing_messages_timer = quarnet::GroupTimer{seconds};
    ASSERT_TRUE(run(group_store().save_group(key(0xe4), *group)));
  };
  const brenik::testing::TestGroupServer server;
  const GroupServerKey server_key = server.params();
  const auto group_params = brenik::GroupSecretParams::derive_from_master_key(key(0xe4));
  timed_group(3, 3600);
  // The change names kLow as its maker and kLow sends the message. Both are needed for the notice,
  // besides the group server's signature.
  const auto member_update = group_update(key(0xe4), 3, server.timer_change(group_params, kLow.uuid, 3, 3600));
  auto changed =
      run(received_content_outcome(*store, groups, reported, kOwn, &server_key, received(kLow, member_update)));
  // One group event and one notice: kLow was announced earlier and the one-to-one timer has not
  // changed since.
  ASSERT_EQ(changed.events.size(), 2u);
  EXPECT_EQ(std::get<BackendEvent::Group>(changed.events[0].kind).group.expire_timer, 3600u);
  const auto& notice = std::get<BackendEvent::Message>(changed.events[1].kind).message;
  EXPECT_EQ(notice.timer_change, 3600u);
  EXPECT_EQ(notice.sender, kLow);
  EXPECT_EQ(notice.conversation, core::ConversationId::group(group_id_from_master_key(key(0xe4))));
  // A text naming a newer revision tells the group, but is no notice of its change.
  timed_group(4, 60);
  auto by_text = run(
      received_content_outcome(*store, groups, reported, kOwn, &server_key, received(kLow, group_text(key(0xe4), 4))));
  EXPECT_TRUE(notices(by_text).empty());
  EXPECT_EQ(std::get<BackendEvent::Group>(by_text.events.at(0).kind).group.expire_timer, 60u);
}

// A group's update is the notice of the timer its change set only when the group server signed
// the change and its sender made it, and the same notice comes back from the client store at
// the catch-up, whether or not the run told it.
TEST_F(BackendReads, GroupTimerNoticesComeFromSignedChangesLiveAndKept) {
  const brenik::testing::TestGroupServer server;
  const GroupServerKey server_key = server.params();
  const brenik::testing::TestGroupServer stranger(0x77);  // signs as the group server doesn't
  save_group(key(0xe5), "Band", 6, {{kLow, 1}, {kHigh, 2}, {kOwn, 3}});
  const auto params = brenik::GroupSecretParams::derive_from_master_key(key(0xe5));
  const auto conversation = core::ConversationId::group(group_id_from_master_key(key(0xe5)));
  const auto thread = quarnet::Thread::group(key(0xe5));

  // The sender of the message is kept apart from the member who made the change, so a case can let
  // the two differ.
  struct Case {
    const char* name;
    core::ServiceId sender;
    std::vector<std::uint8_t> change;
    // An empty value expects no notice, while 0 expects a notice that the timer was turned off.
    std::optional<std::uint32_t> notice;  // the timer of the sender's notice, if any
  };
  // The messages all name revision 7 while the signed changes carry 7 to 10. The changes at 8 and
  // 9 still give their notices, so a notice does not depend on the two numbers being equal.
  const std::vector<Case> cases{
      {"a member's change", kLow, server.timer_change(params, kLow.uuid, 7, 3600), 3600},
      {"turned off", kHigh, server.timer_change(params, kHigh.uuid, 8, 0), 0},
      {"the account's own", kOwn, server.timer_change(params, kOwn.uuid, 9, 60), 60},
      {"another member's change passed on", kLow, server.timer_change(params, kHigh.uuid, 10, 30), std::nullopt},
      {"not signed by the group server", kLow, stranger.timer_change(params, kLow.uuid, 10, 30), std::nullopt},
      {"no signed change at all", kLow, {1}, std::nullopt},
  };
  // The cases share one store, so a catch-up also returns the messages of earlier cases. A time of
  // its own for each case, from 5001 up, lets the filter below pick out that case's notice.
  std::int64_t sent_at = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++sent_at;
    pb::DataMessage update = group_update(key(0xe5), 7, c.change);
    update.timestamp = static_cast<std::uint64_t>(sent_at);
    save_message(thread, c.sender, kOwn, sent_at, update);
    auto content = received(c.sender, update);
    // received() sets the time to 1000, so it is replaced to match the saved copy.
    content.metadata.timestamp = quarnet::timestamp_from_millis(sent_at);
    // A new map and a new record of reported people make each case start like a fresh run,
    // whatever the earlier cases told.
    GroupMap groups;
    ReportedPeople reported;
    // Must come before the catch-up: it is this call that puts the group into the map, and a group
    // missing from the map would give no kept messages.
    auto live = run(received_content_outcome(*store, groups, reported, kOwn, &server_key, content));
    auto kept = run(backend_read_kept_messages(*store, groups, {conversation}, kOwn, kOwnDevice, &server_key));
    ASSERT_TRUE(kept);
    for (const auto* events : {&live.events, &*kept}) {
      auto notices = *events | std::views::filter([&](const BackendEvent& e) {
        auto* m = std::get_if<BackendEvent::Message>(&e.kind);
        return m && m->message.timer_change && m->message.sent_at == static_cast<std::uint64_t>(sent_at);
      });
      const auto count = std::ranges::distance(notices);
      // The condition tests whether a notice is expected, so the case turned off, with a timer of
      // 0, still wants exactly one.
      ASSERT_EQ(count, c.notice ? 1 : 0);
      if (!c.notice) continue;
      const auto& notice = std::get<BackendEvent::Message>(notices.front().kind).message;
      EXPECT_EQ(notice.timer_change, c.notice);
      EXPECT_EQ(notice.sender, c.sender);
      EXPECT_EQ(notice.conversation, conversation);
      // A notice of the account's own change has the status Sent, and one of another member's
      // change has no status.
      EXPECT_EQ(notice.status, c.sender == kOwn ? std::optional(core::MessageStatus::Sent) : std::nullopt);
    }
  }
  // Without the group server's parameters no change counts.
  GroupMap groups;
  ReportedPeople reported;
  // Reuses the change that gave a notice in the first case, so the missing parameters are the one
  // reason for there being none now.
  auto content = received(kLow, group_update(key(0xe5), 7, cases.front().change));
  for (const auto& event : run(received_content_outcome(*store, groups, reported, kOwn, nullptr, content)).events) {
    auto* m = std::get_if<BackendEvent::Message>(&event.kind);
    EXPECT_FALSE(m && m->message.timer_change);
  }
}

// What a deletion for everyone left of a message, and what the account read elsewhere, come back:
// the deletion in the message's conversation, the read markers after every conversation's
// messages, whichever conversation holds them. A message and a read marker tell where the client
// store placed them, in the order it took them.
TEST_F(BackendReads, KeptDeletionsAndReadMarkersComeBack) {
  const auto low_thread = quarnet::Thread::contact(quarnet::ServiceId::aci(kLow.uuid));
  const auto own_thread = quarnet::Thread::contact(quarnet::ServiceId::aci(kOwn.uuid));
  save_message(low_thread, kLow, kOwn, 1000, text("kept"));
  save_message(low_thread, kLow, kOwn, 2000, pb::NullMessage{});  // a deleted message
  pb::SyncMessage read;
  read.read.push_back(
      pb::SyncMessage::Read{.sender_aci = core::service_id_display(kLow), .timestamp = 1000, .sender_aci_binary = {}});
  // The read sync goes from the account to itself, so it is filed in the account's own thread
  // although it names a message in kLow's.
  save_message(own_thread, kOwn, kOwn, 3000, read);

  const auto low = core::ConversationId::direct(kLow);
  // The account's conversation is asked for first, yet the marker it holds is expected last. This
  // tells the rule that markers follow all messages from mere conversation order.
  auto kept = run(backend_read_kept_messages(*store, GroupMap{}, {core::ConversationId::direct(kOwn), low}, kOwn,
                                             kOwnDevice, nullptr));
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 3u);
  const auto& message = std::get<BackendEvent::Message>((*kept)[0].kind);
  EXPECT_EQ(message.message.sent_at, 1000u);
  EXPECT_EQ((*kept)[1], (BackendEvent{BackendEvent::RemoteDelete{.conversation = low, .target = {2000, kLow}}}));
  // Checked before the value is used below, as reading an empty optional is undefined.
  ASSERT_TRUE(message.arrival);
  const std::uint64_t read_arrival = *message.arrival + 2;  // after the message and the deletion
  EXPECT_EQ((*kept)[2], (BackendEvent{BackendEvent::ReadElsewhere{{{1000, kLow}}, 3000, read_arrival}}));
}

// A read sync this device kept for a reading made here reads exactly the messages it names; one
// of the phone's reads what its newest reaches.
TEST_F(BackendReads, AReadingKeptHereReadsWhatItNamesAlone) {
  const auto own_thread = quarnet::Thread::contact(quarnet::ServiceId::aci(kOwn.uuid));
  pb::SyncMessage read;
  for (std::uint64_t ts : {1000, 2000})
    read.read.push_back(
        pb::SyncMessage::Read{.sender_aci = core::service_id_display(kLow), .timestamp = ts, .sender_aci_binary = {}});
  save_message(own_thread, kOwn, kOwn, 3000, read);
  // The same content as the line before but from this device, so the sender's device alone decides
  // named_alone.
  save_message(own_thread, kOwn, kOwn, 4000, read, kOwnDevice);

  auto kept = run(
      backend_read_kept_messages(*store, GroupMap{}, {core::ConversationId::direct(kOwn)}, kOwn, kOwnDevice, nullptr));
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 2u);
  std::vector<std::pair<std::uint64_t, bool>> named_alone;
  for (const BackendEvent& event : *kept) {
    const auto& sync = std::get<BackendEvent::ReadElsewhere>(event.kind);
    EXPECT_EQ(sync.messages, (std::vector<core::MessageRef>{{1000, kLow}, {2000, kLow}}));
    // A sync without a time would show as 0 and fail the comparison below.
    named_alone.emplace_back(sync.at.value_or(0), sync.named_alone);
  }
  EXPECT_EQ(named_alone, (std::vector<std::pair<std::uint64_t, bool>>{{3000, false}, {4000, true}}));
}

}  // namespace
}  // namespace ovla::backend
