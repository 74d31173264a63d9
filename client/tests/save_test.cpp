// Which contents the history keeps, under which thread, and the side effects of saving them.

#include <gtest/gtest.h>

#include "client-store/groups.hpp"
#include "client-store/tests/test_support.hpp"
#include "client/save.hpp"
#include "client/tests/content_helpers.hpp"
#include "client/thread.hpp"
#include "platform/log/capture.hpp"
#include "service/proto/data_message_flags.hpp"

namespace quarnet {
namespace {

using namespace quarnet::testing;
using namespace quarnet::content_testing;
namespace proto = brenik::proto;

// Marks a message as a group's, with a master key of key_size bytes of 7. A size of 32 gives a
// usable key, and 16 gives one that is refused, which the tests use to get an invalid thread.
proto::DataMessage in_group(proto::DataMessage message, std::size_t key_size) {
  message.group_v2.emplace();
  message.group_v2->master_key = platform::proto::Bytes(key_size, 7);
  return message;
}

proto::SyncMessage sent_transcript(proto::SyncMessage_Sent sent) {
  proto::SyncMessage sync;
  sync.content = proto::SyncMessage::Sent{std::move(sent)};
  return sync;
}

TEST(ThreadOfContent, EachRule) {
  // Same fill as in_group uses, so a 32-byte key from there names this very thread.
  GroupMasterKey group_key{};
  group_key.fill(7);
  // Has a destination but no message, so the destination alone must be enough to find the thread.
  proto::SyncMessage_Sent to_bob;
  to_bob.destination_service_id = bob.text();
  proto::SyncMessage_Sent to_nobody_in_group;
  to_nobody_in_group.message = in_group(text("x"), 32);
  // One byte short of the 16 a UUID takes. This must be an error and not fall back to the sender's
  // thread.
  proto::SyncMessage_Sent short_binary;
  short_binary.destination_service_id_binary = platform::proto::Bytes(15, 1);
  // Names neither a destination nor a group, which leaves the sender's thread as the answer.
  proto::SyncMessage_Sent plain_transcript;
  plain_transcript.message = text("x");
  proto::EditMessage group_edit;
  group_edit.data_message = in_group(text("x"), 32);

  struct Case {
    const char* name;
    proto::ContentPayload body;
    // Holds the expected error as well as the expected thread, so one comparison covers both
    // outcomes.
    std::expected<Thread, ThreadParseError> thread;
  };
  const Case cases[] = {
      {"direct text", text("hi"), Thread::contact(alice)},
      {"group text", in_group(text("hi"), 32), Thread::group(group_key)},
      {"16-byte group key", in_group(text("hi"), 16), std::unexpected(ThreadParseError::InvalidGroupMasterKey)},
      {"transcript to bob", sent_transcript(to_bob), Thread::contact(bob)},
      {"transcript to a group", sent_transcript(to_nobody_in_group), Thread::group(group_key)},
      {"transcript with 15-byte destination", sent_transcript(short_binary),
       std::unexpected(ThreadParseError::InvalidServiceId)},
      {"transcript without destination", sent_transcript(plain_transcript), Thread::contact(alice)},
      {"group edit", group_edit, Thread::group(group_key)},
      {"receipt", proto::ReceiptMessage{}, Thread::contact(alice)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(thread_of_content(content_of(alice, 1, c.body)), c.thread) << c.name;
  }
}

// Saves contents through manager_save_message against a real store and reads back what was kept.
// The profile request is replaced by a scripted answer, so a test can set what it returns and
// count how often it was made.
class Saving : public StoreFixture {
 protected:
  // Empty until SetUp, because it is built from a store that the base fixture opens there.
  std::optional<ContentStore> contents;
  int profile_fetches = 0;
  // Read when a fetch runs, so a test that wants another answer sets it before the save. It stays
  // in force for the fetches after that.
  std::expected<std::optional<Profile::Name>, ClientManagerError> profile_answer =
      std::optional<Profile::Name>(Profile::Name{"Ann", "Lee"});

  void SetUp() override {
    // Must come first: the next line dereferences the store that this call prepares.
    StoreFixture::SetUp();
    contents.emplace(ContentStore{*store});
  }

  SaveContext context() {
    return SaveContext{*store,
                       [this](const Uuid&, const std::array<std::uint8_t, 32>&)
                           -> boost::asio::awaitable<std::expected<std::optional<Profile::Name>, ClientManagerError>> {
                         ++profile_fetches;
                         co_return profile_answer;
                       }};
  }

  // Without a thread the content is kept under the one it names itself. The context is a local
  // variable so that it lives until run has finished the save.
  std::expected<void, ClientManagerError> save(ReceivedContent content, std::optional<Thread> thread = std::nullopt) {
    auto ctx = context();
    return run(manager_save_message(ctx, std::move(content), thread));
  }

  // Looks a content up by thread and time, without its sender, so tests give contents in one
  // thread different times. A failed read is reported as a test failure and not taken for a
  // content that isn't there.
  std::optional<ReceivedContent> stored(const Thread& thread, std::int64_t ts) {
    auto read = run(contents->thread_message(thread, ts));
    EXPECT_TRUE(read);
    return read ? *read : std::nullopt;
  }

  // Stores the contact with the given timer version, the one that later messages have to exceed to
  // change the timer. An empty phone leaves the number unset.
  void add_contact(const ServiceId& id, std::uint32_t version, std::string phone = {}) {
    ContactRecord contact;
    contact.uuid = id.uuid;
    contact.name = "Stored";
    contact.expire_timer_version = version;
    if (!phone.empty()) contact.phone_number = phone;
    ASSERT_TRUE(run(contents->save_contact(contact)));
  }
};

TEST_F(Saving, KindsLeftOutOfTheHistoryLogOnceEach) {
  // An edit with a target but no new message, which makes it unfit to keep.
  proto::EditMessage incomplete;
  incomplete.target_sent_timestamp = 5;
  proto::SyncMessage keys;
  keys.content = proto::SyncMessage::Keys{};
  struct Case {
    proto::ContentPayload body;
    const char* line;
  };
  const Case cases[] = {
      {proto::TypingMessage{}, "skipping saving typing message"},
      {proto::StoryMessage{}, "skipping story message"},
      {proto::DecryptionErrorMessage{}, "was asked to save a DecryptionErrorMessage; this should not happen"},
      {incomplete, "invalid edited"},
      {keys, "skipping saving sync message without interesting fields"},
  };
  std::int64_t ts = 100;
  for (const auto& c : cases) {
    // A new capture for each case, so a line logged by an earlier one can't satisfy the check.
    platform::log::LogCapture logged;
    // Leaving a content out is no error: the save succeeds, and only the log and the missing row
    // tell.
    ASSERT_TRUE(save(content_of(alice, ++ts, c.body))) << c.line;
    EXPECT_TRUE(logged.contains(c.line)) << c.line;
    EXPECT_FALSE(stored(Thread::contact(alice), ts)) << c.line;
  }
}

TEST_F(Saving, ReceiptsAndCompleteEditsAreKeptUnderTheirOwnTimestamps) {
  ASSERT_TRUE(save(content_of(alice, 10, text("first"))));
  ASSERT_TRUE(save(content_of(alice, 11, proto::ReceiptMessage{})));
  proto::EditMessage edit;
  edit.target_sent_timestamp = 10;
  edit.data_message = text("second");
  ASSERT_TRUE(save(content_of(alice, 12, edit)));
  // The edit is a row of its own at 12; the message it targets at 10 keeps its first text.
  auto original = stored(Thread::contact(alice), 10);
  ASSERT_TRUE(original);
  EXPECT_EQ(std::get<proto::DataMessage>(original->body).body, "first");
  EXPECT_TRUE(stored(Thread::contact(alice), 11));
  EXPECT_TRUE(stored(Thread::contact(alice), 12));
}

// What the account read on its other devices is kept, so that the history can catch up on it.
TEST_F(Saving, ReadMarkersFromTheAccountsOtherDevicesAreKeptInItsOwnThread) {
  proto::SyncMessage read;
  read.read.push_back(proto::SyncMessage::Read{.sender_aci = alice.text(), .timestamp = 10, .sender_aci_binary = {}});
  // The account is the sender and the sync names no destination, so it lands in the account's own
  // thread.
  ASSERT_TRUE(save(content_of(me, 15, read)));
  auto kept = stored(Thread::contact(me), 15);
  ASSERT_TRUE(kept);
  const auto* sync = std::get_if<proto::SyncMessage>(&kept->body);
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->read, read.read);
}

TEST_F(Saving, AnUnusableThreadFailsBeforeAnyWriteEvenWithTheCallersThread) {
  // The caller's thread is valid, but the content's own 16-byte group key is not. The content's
  // thread is worked out even when the caller gives one, and its error ends the save.
  auto saved = save(content_of(alice, 20, in_group(text("x"), 16)), Thread::contact(alice));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "Invalid thread: invalid group master key");
  EXPECT_FALSE(stored(Thread::contact(alice), 20));
}

TEST_F(Saving, DeletionForEveryoneLeavesAnEmptyBodyOnlyForTheAuthor) {
  ASSERT_TRUE(save(content_of(alice, 30, text("oops"))));
  auto deletion = [](std::uint64_t target) {
    proto::DataMessage message;
    message.delete_.emplace();
    message.delete_->target_sent_timestamp = target;
    return message;
  };

  // Someone else's deletion changes nothing.
  {
    platform::log::LogCapture logged;
    // Alice's thread is passed in because Bob's direct message would otherwise belong to his own
    // thread, where no message 30 exists. This way the target is found and the author check is
    // what refuses him.
    ASSERT_TRUE(save(content_of(bob, 31, deletion(30)), Thread::contact(alice)));
    EXPECT_TRUE(logged.contains("ignoring a deletion for everyone from someone who did not send the message"));
    EXPECT_EQ(std::get<proto::DataMessage>(stored(Thread::contact(alice), 30)->body).body, "oops");
  }
  // The author's keeps the metadata, empties the body, and is not stored itself.
  ASSERT_TRUE(save(content_of(alice, 32, deletion(30))));
  auto tombstone = stored(Thread::contact(alice), 30);
  ASSERT_TRUE(tombstone);
  // The row stays with its sender and time, so the history still knows a message was there, but
  // its body is now a NullMessage.
  EXPECT_TRUE(std::holds_alternative<proto::NullMessage>(tombstone->body));
  EXPECT_EQ(tombstone->metadata.sender, alice);
  EXPECT_FALSE(stored(Thread::contact(alice), 32));

  // A missing target is logged; one beyond the store's range fails.
  {
    platform::log::LogCapture logged;
    ASSERT_TRUE(save(content_of(alice, 33, deletion(999))));
    EXPECT_TRUE(logged.contains("could not find message to delete in thread"));
  }
  // 2^63 is one more than the largest signed 64-bit value, so this time can't be looked up at all.
  // That is an error from the store, unlike a time that merely isn't found.
  auto far = save(content_of(alice, 34, deletion(std::uint64_t{1} << 63)));
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().kind, ClientManagerError::Kind::Store);

  // A delete without a target is an ordinary message.
  proto::DataMessage empty_delete;
  // The deletion is present but its target time is unset, so there is nothing to look for and the
  // message is stored like others.
  empty_delete.delete_.emplace();
  ASSERT_TRUE(save(content_of(alice, 35, empty_delete)));
  EXPECT_TRUE(stored(Thread::contact(alice), 35));
}

TEST_F(Saving, ContactTimersFollowNewerVersionsOnly) {
  add_contact(alice, 3);
  auto timed = [](std::optional<std::uint32_t> timer, std::optional<std::uint32_t> version) {
    auto message = text("t");
    message.expire_timer = timer;
    message.expire_timer_version = version;
    return message;
  };
  struct Case {
    std::optional<std::uint32_t> timer, version;
    std::uint32_t want_timer, want_version;
  };
  // The cases build on each other, so their order matters. From version 3, a timer of 60 at
  // version 3 is refused; a message without timer changes nothing; 60 at version 4 is newer and
  // taken; 30 at version 4 is then refused, as the version is equal.
  const Case cases[] = {{60, 3, 0, 3}, {std::nullopt, std::nullopt, 0, 3}, {60, 4, 60, 4}, {30, 4, 60, 4}};
  std::int64_t ts = 40;
  for (const auto& c : cases) {
    ASSERT_TRUE(save(content_of(alice, ++ts, timed(c.timer, c.version))));
    auto contact = run(contents->contact_by_id(alice));
    ASSERT_TRUE(contact && *contact);
    EXPECT_EQ((*contact)->expire_timer, c.want_timer);
    EXPECT_EQ((*contact)->expire_timer_version, c.want_version);
  }
  // Without a stored contact nothing is written, and the message is still kept.
  ASSERT_TRUE(save(content_of(bob, 50, timed(60, 9))));
  // Bob has no contact record, and a timer alone must not create one.
  EXPECT_FALSE(*run(contents->contact_by_id(bob)));
  EXPECT_TRUE(stored(Thread::contact(bob), 50));
}

// A timer update (the flag, no text) is kept only when the stored timer stands for it afterwards:
// one the stored version refuses changed nothing, and no catch-up may bring it back as a change.
TEST_F(Saving, TimerUpdatesTheStoredTimerRefusesAreNotKept) {
  // Version 3 is stored, so the first update below, at version 4, is newer.
  add_contact(alice, 3);
  auto update = [](std::uint32_t timer, std::uint32_t version) {
    proto::DataMessage message;
    message.flags = proto::data_message_expiration_timer_update;
    message.expire_timer = timer;
    message.expire_timer_version = version;
    return message;
  };
  struct Case {
    std::uint32_t timer, version;
    bool kept;
    std::uint32_t want_timer, want_version;
  };
  // Run in order on one contact, each starting from the timer the one before left. The repeated 60
  // at version 4 counts as standing because the stored timer and version equal it; 30 at the same
  // version doesn't.
  const Case cases[] = {
      {60, 4, true, 60, 4},   // newer: taken
      {60, 4, true, 60, 4},   // the same again (a copy): stands
      {30, 4, false, 60, 4},  // another timer at the same version
      {0, 2, false, 60, 4},   // older
      {0, 5, true, 0, 5},     // turned off
  };
  std::int64_t ts = 80;
  for (const auto& c : cases) {
    const auto content = content_of(alice, ++ts, update(c.timer, c.version));
    ASSERT_TRUE(timer_update_of(content));
    EXPECT_EQ(timer_update_of(content)->peer, alice);
    ASSERT_TRUE(save(content));
    EXPECT_EQ(stored(Thread::contact(alice), ts).has_value(), c.kept) << ts;
    auto contact = run(contents->contact_by_id(alice));
    ASSERT_TRUE(contact && *contact);
    EXPECT_EQ((*contact)->expire_timer, c.want_timer) << ts;
    EXPECT_EQ((*contact)->expire_timer_version, c.want_version) << ts;
    // Asked after the save, this must agree with whether the update was kept: both come down to
    // the stored timer matching the update.
    auto stands = run(timer_update_stands(*store, *timer_update_of(content)));
    ASSERT_TRUE(stands);
    EXPECT_EQ(*stands, c.kept) << ts;
  }

  // The account's own update from another device names the destination's timer.
  proto::SyncMessage_Sent sent;
  sent.destination_service_id = alice.text();
  // Version 6, because the cases above leave the contact at version 5 and an equal one would be
  // refused.
  sent.message = update(3600, 6);
  const auto transcript = content_of(me, 90, sent_transcript(sent));
  ASSERT_TRUE(timer_update_of(transcript));
  // The sender is the account itself, so the peer has to come from the transcript's destination.
  EXPECT_EQ(timer_update_of(transcript)->peer, alice);
  ASSERT_TRUE(save(transcript));
  EXPECT_EQ((*run(contents->contact_by_id(alice)))->expire_timer, 3600u);

  // Neither a plain text nor a group's update is a one-to-one timer update.
  EXPECT_FALSE(timer_update_of(content_of(alice, 91, text("hi"))));
  EXPECT_FALSE(timer_update_of(content_of(alice, 92, in_group(update(60, 9), 32))));
}

TEST_F(Saving, GroupTimersAreNotTouchedByDataMessages) {
  GroupMasterKey key{};
  key.fill(7);
  GroupRecord group;
  group.title = "Team";
  group.disappearing_messages_timer = GroupTimer{60};
  ASSERT_TRUE(run(GroupStore{*store}.save_group(key, group)));
  auto message = in_group(text("hi"), 32);
  // Timer 0 at a high version would turn a contact's timer off. In a group message it must leave
  // the group's 60 alone.
  message.expire_timer = 0;
  message.expire_timer_version = 99;
  ASSERT_TRUE(save(content_of(alice, 60, message)));
  auto read = run(GroupStore{*store}.group(key));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->disappearing_messages_timer, GroupTimer{60});

  // The timer operation itself sets and clears a group's timer.
  ASSERT_TRUE(run(store_update_expire_timer(*store, Thread::group(key), 0, 1)));
  // A timer of 0 is stored as no timer at all, not as a GroupTimer of 0.
  EXPECT_FALSE((*run(GroupStore{*store}.group(key)))->disappearing_messages_timer);
}

TEST_F(Saving, DeletionsFromOtherDevicesAreBestEffort) {
  ASSERT_TRUE(save(content_of(alice, 70, text("to forget"))));
  proto::SyncMessage_DeleteForMe deletions;
  auto& entry = deletions.message_deletes.emplace_back();
  proto::AddressableMessage by_phone;
  by_phone.author = proto::AddressableMessage::AuthorE164{"+15555550100"};
  // The time is right, so the phone number as author is the one thing that makes this entry
  // unusable.
  by_phone.sent_timestamp = 70;
  proto::AddressableMessage no_time;
  // The reverse: a usable author, but no time to find the message by.
  no_time.author = proto::AddressableMessage::AuthorServiceId{alice.text()};
  proto::AddressableMessage valid;
  valid.author =
      proto::AddressableMessage::AuthorServiceIdBinary{platform::proto::Bytes(alice.uuid.begin(), alice.uuid.end())};
  valid.sent_timestamp = 70;
  // The valid entry comes last, so the message at 70 goes only if the two bad ones are skipped
  // without ending the work.
  entry.messages = {by_phone, no_time, valid};
  proto::SyncMessage sync;
  sync.content = proto::SyncMessage::DeleteForMe{deletions};

  platform::log::LogCapture logged;
  ASSERT_TRUE(save(content_of(me, 71, sync)));
  EXPECT_TRUE(logged.contains("Could not parse author of delete-for-self message; ignoring."));
  EXPECT_TRUE(logged.contains("Timestamp of delete-for-self message not given; ignoring."));
  EXPECT_FALSE(stored(Thread::contact(alice), 70));
  // The sync is carried out but not kept as a content in the account's thread.
  EXPECT_FALSE(stored(Thread::contact(me), 71));
}

TEST_F(Saving, AProfileKeyRecordsTheSenderAsAContact) {
  // The size decides whether the key is usable, and the fill tells one key from another.
  auto with_key = [](std::size_t size, std::uint8_t fill) {
    auto message = text("hello");
    message.profile_key = platform::proto::Bytes(size, fill);
    message.expire_timer = 60;
    return message;
  };
  // Keys of another length start nothing.
  ASSERT_TRUE(save(content_of(alice, 80, with_key(16, 1))));
  // A 16-byte key is passed over before a profile is asked for, and the message itself is still
  // saved without error.
  EXPECT_EQ(profile_fetches, 0);

  // A new sender becomes a contact named from the profile, with the key and the message's timer.
  {
    platform::log::LogCapture logged;
    ASSERT_TRUE(save(content_of(alice, 81, with_key(32, 1))));
    EXPECT_TRUE(logged.contains("saved contact on first sight"));
  }
  EXPECT_EQ(profile_fetches, 1);
  auto contact = *run(contents->contact_by_id(alice));
  ASSERT_TRUE(contact);
  EXPECT_EQ(contact->name, "Ann Lee");
  EXPECT_EQ(contact->expire_timer, 60u);
  // The message gives a timer but no version, and the new contact is recorded at version 1.
  EXPECT_EQ(contact->expire_timer_version, 1u);

  // The same key again: nothing is fetched.
  ASSERT_TRUE(save(content_of(alice, 82, with_key(32, 1))));
  // Still one fetch: the stored key equals the message's, so the profile is not asked for again.
  EXPECT_EQ(profile_fetches, 1);

  // A known contact with a new key keeps its phone number; a profile without family name.
  add_contact(bob, 1, "+14155550123");
  // Set before the save that uses it. Without a family name the contact's name is just "Bo", with
  // no trailing space.
  profile_answer = std::optional<Profile::Name>(Profile::Name{"Bo", std::nullopt});
  ASSERT_TRUE(save(content_of(bob, 83, with_key(32, 2))));
  auto known = *run(contents->contact_by_id(bob));
  ASSERT_TRUE(known);
  EXPECT_EQ(known->name, "Bo");
  // The profile replaces the name "Stored", while the phone number, which the profile doesn't
  // give, is carried over.
  EXPECT_EQ(known->phone_number, "+14155550123");

  // A PNI sender is not stored; a refused profile request writes nothing and logs one ERROR.
  {
    platform::log::LogCapture logged;
    ServiceId pni = ServiceId::pni(uuid(0xc0));
    // The key has the right length, so it is the kind of id that keeps this sender from being
    // stored.
    ASSERT_TRUE(save(content_of(pni, 84, with_key(32, 3))));
    EXPECT_TRUE(logged.contains("not storing profile for PNI contact"));
    EXPECT_FALSE(*run(contents->contact_by_id(pni)));
  }
  {
    platform::log::LogCapture logged;
    // The refusal touches the contact only: the save below still succeeds, with the failure and
    // its cause in the log.
    profile_answer =
        std::unexpected(ClientManagerError::wrapping(ClientManagerError::Kind::ServiceError, "Authorization failed"));
    // An id not used before in this test, so the check for a missing contact can't be upset by an
    // earlier save.
    ServiceId carol = ServiceId::aci(uuid(0xca));
    ASSERT_TRUE(save(content_of(carol, 85, with_key(32, 4))));
    EXPECT_TRUE(logged.contains("failed to upsert newly seen contact!"));
    EXPECT_TRUE(logged.contains("brenik error: Authorization failed"));
    EXPECT_FALSE(*run(contents->contact_by_id(carol)));
  }
}

}  // namespace
}  // namespace quarnet
