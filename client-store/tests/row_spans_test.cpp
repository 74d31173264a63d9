// The TRACE spans of the row conversions: what they show, and what they keep out of the log.

#include "client-store/contents.hpp"
#include "client-store/debug_texts.hpp"
#include "client-store/groups.hpp"
#include "client-store/tests/test_support.hpp"
#include "platform/log/capture.hpp"
#include "platform/proto/message.hpp"

namespace quarnet {
namespace {

using namespace quarnet::testing;
namespace log = platform::log;

// A UUID of one repeated byte, so each fill value gives an id that is easy to tell apart in the
// expected log text.
Uuid uuid(std::uint8_t fill) {
  Uuid u{};
  u.fill(fill);
  return u;
}

// Lets TRACE through for the row conversions' target alone and keeps the rest at info, so the
// spans appear without other trace output.
log::Filter data_trace() { return *log::Filter::parse("info,quarnet_store_sqlite::data=trace"); }

// The log lines that hold `needle`.
std::vector<std::string> lines_with(const log::LogCapture& logged, std::string_view needle) {
  std::vector<std::string> found;
  for (auto& line : logged.lines())
    if (line.find(needle) != std::string::npos) found.push_back(line);
  return found;
}

// Looks through each captured line, so a value that must stay hidden is found wherever it was
// logged, not just in the expected span.
bool logged_anywhere(const log::LogCapture& logged, std::string_view text) { return !lines_with(logged, text).empty(); }

using RowSpans = StoreFixture;

TEST_F(RowSpans, AContactRowIsShownWithoutItsKeyNameNumberOrPicture) {
  ContentStore contents{*store};
  // Each hidden field has a length of its own for the expected text: 12 bytes of number, 5 of
  // name, 32 of profile key and 3 of picture. A field shown in another's place would give the
  // wrong count.
  ContactRecord contact;
  contact.uuid = uuid(0xa1);
  contact.phone_number = "+44020123456";
  contact.name = "Alice";
  contact.profile_key = std::vector<std::uint8_t>(32, 7);
  contact.expire_timer = 60;
  contact.inbox_position = 2;
  contact.verified.destination_aci = uuid_text(contact.uuid);
  contact.verified.identity_key = std::vector<std::uint8_t>{5, 6};
  // State 2 comes out in the row as `is_verified: Some(false)`.
  contact.verified.state = 2;
  contact.avatar = ContactRecord::Avatar{"image/png", {9, 9, 9}};
  ASSERT_TRUE(run(contents.save_contact(contact)));

  // Capturing starts after the save, so the lines hold only what the read logs.
  log::LogCapture logged(data_trace());
  auto read = run(contents.contact_by_id(ServiceId::aci(contact.uuid)));
  ASSERT_TRUE(read && *read);
  const std::string id = uuid_text(contact.uuid);
  // One row read means one conversion, and so exactly one span.
  EXPECT_EQ(lines_with(logged, "TRACE try_into{").size(), 1u);
  EXPECT_TRUE(logged.contains(
      " TRACE try_into{self=SqlContact { uuid: " + id +
      ", phone_number: Some(<elided 12 bytes>), name: <elided 5 bytes>, profile_key: <redacted 32 bytes>, "
      "expire_timer: 60, expire_timer_version: 2, inbox_position: 2, avatar: Some(<elided 3 bytes>), "
      "destination_aci: Some(" +
      id + "), identity_key: Some([5, 6]), is_verified: Some(false) }}: quarnet_store_sqlite::data: opened"))
      << (logged.lines().empty() ? "" : logged.lines().front());
  // Searched for apart from the exact text above, so a leak on any other line fails too. The
  // number is looked for without its plus sign, and "7, 7" is how the profile key's bytes would
  // print as a list.
  EXPECT_FALSE(logged_anywhere(logged, "Alice"));
  EXPECT_FALSE(logged_anywhere(logged, "44020123456"));
  EXPECT_FALSE(logged_anywhere(logged, "7, 7"));

  // Each row of the contacts read converts, and logs, when it is taken.
  logged.clear();
  // Opening the read converts nothing; the log stays empty until `next` takes the first row. Code
  // that relies on these spans sees one for each row taken, not one for each query.
  auto all = run(contents.contacts());
  ASSERT_TRUE(all);
  EXPECT_TRUE(logged.lines().empty());
  ASSERT_TRUE(all->next());
  EXPECT_EQ(lines_with(logged, "try_into{self=SqlContact {").size(), 1u);
}

TEST_F(RowSpans, AStoredMessageRowIsShownWithoutItsBody) {
  ContentStore contents{*store};
  ReceivedContent content;
  content.metadata.sender = ServiceId::aci(uuid(0xa1));
  content.metadata.sender_device = 3;
  // A PNI destination beside an ACI sender, so the span has to show the "PNI:" prefix on one and a
  // bare UUID on the other.
  content.metadata.destination = ServiceId::pni(uuid(0xee));
  content.metadata.timestamp = timestamp_from_millis(1700000000123);
  content.metadata.server_timestamp = content.metadata.timestamp;
  content.metadata.unidentified_sender = true;
  brenik::proto::DataMessage message;
  message.body = "meet at noon";
  content.body = message;
  const Thread thread = Thread::contact(content.metadata.sender);
  ASSERT_TRUE(run(contents.save_thread_message(thread, content)));

  log::LogCapture logged(data_trace());
  // The message is found by its thread and its timestamp in milliseconds, the same number the span
  // shows as `self.ts`.
  auto read = run(contents.thread_message(thread, 1700000000123));
  ASSERT_TRUE(read && *read);
  // The body appears as a fixed `[...]`, without even its length, unlike the elided fields of a
  // contact.
  EXPECT_TRUE(logged.contains(" TRACE try_into{self.ts=1700000000123 self.sender_service_id=\"" +
                              uuid_text(uuid(0xa1)) +
                              "\" self.sender_device_id=3 self.destination_service_id=\"PNI:" + uuid_text(uuid(0xee)) +
                              "\" self.needs_receipt=false self.unidentified_sender=true self.was_plaintext=false "
                              "self.content_body=[...]}: quarnet_store_sqlite::data: opened"))
      << (logged.lines().empty() ? "" : logged.lines().front());
  EXPECT_FALSE(logged_anywhere(logged, "noon"));
}

// The group that the expected texts are written against. What must stay hidden has a length that
// can be checked: title 8 bytes, avatar 13, label 7, password 4 and description 6. Changing a
// value here means changing those texts as well.
GroupRecord small_group() {
  GroupRecord group;
  group.title = "Climbing";
  group.avatar = "groups/avatar";
  group.revision = 7;
  // Four different levels, so two of them swapped on the way to the database or back would show.
  group.access_control =
      AccessControl{AccessLevel::Member, AccessLevel::Administrator, AccessLevel::Any, AccessLevel::Unsatisfiable};
  GroupMember member;
  member.aci = uuid(0x11);
  member.role = MemberRole::Administrator;
  member.profile_key.fill(0x77);
  member.joined_at_revision = 3;
  member.label = "belayer";
  group.members.push_back(member);
  PendingMember pending;
  pending.uuid = uuid(0x22);
  pending.service_id_type = ServiceIdType::PhoneNumberIdentity;
  pending.role = MemberRole::Default;
  pending.added_by_aci = member.aci;
  pending.timestamp = 9;
  group.pending_members.push_back(pending);
  RequestingMember requesting;
  requesting.aci = uuid(0x33);
  requesting.profile_key.fill(0x77);
  requesting.timestamp = 5;
  group.requesting_members.push_back(requesting);
  group.invite_link_password = {1, 2, 3, 4};
  group.description = "weekly";
  // A timer that is set to 0 is not the same as no timer: it must appear as Some(0) after the
  // round trip, not as None.
  group.disappearing_messages_timer = GroupTimer{0};
  return group;
}

TEST_F(RowSpans, GroupRowsAreShownWithoutKeysPasswordsOrWhatMembersWrote) {
  GroupStore groups{*store};
  GroupMasterKey key{};
  key.fill(0x42);
  const GroupRecord group = small_group();
  // These four pieces are used in both expected spans, since the group being saved and the row
  // read back show their members and access levels alike.
  const std::string members = "[Member { aci: " + uuid_text(uuid(0x11)) +
                              ", role: Administrator, profile_key: <redacted 32 bytes>, joined_at_revision: 3, "
                              "label: Some(<elided 7 bytes>), label_emoji: None }]";
  const std::string pending =
      "[PendingMember { uuid: " + uuid_text(uuid(0x22)) +
      ", service_id_type: PhoneNumberIdentity, role: Default, added_by_aci: " + uuid_text(uuid(0x11)) +
      ", timestamp: 9 }]";
  const std::string requesting =
      "[RequestingMember { aci: " + uuid_text(uuid(0x33)) + ", profile_key: <redacted 32 bytes>, timestamp: 5 }]";
  const std::string access =
      "AccessControl { attributes: Member, members: Administrator, add_from_invite_link: Any, member_label: "
      "Unsatisfiable }";

  // Capturing starts before the save this time, because writing a group has a span of its own.
  log::LogCapture logged(data_trace());
  ASSERT_TRUE(run(groups.save_group(key, group)));
  EXPECT_TRUE(logged.contains(
      " TRACE from_group{master_key=<redacted 32 bytes> group=Group { title: <elided 8 bytes>, avatar: <elided 13 "
      "bytes>, disappearing_messages_timer: Some(Timer { duration: 0 }), access_control: Some(" +
      access + "), revision: 7, members: " + members + ", pending_members: " + pending +
      ", requesting_members: " + requesting +
      ", invite_link_password: <redacted 4 bytes>, description: Some(<elided 6 bytes>) }}: "
      "quarnet_store_sqlite::data: opened"))
      << (logged.lines().empty() ? "" : logged.lines().front());

  // Leaves only the read's lines. The row's span wraps the lists in Json and shows the timer as a
  // bare number, where the saved group showed a Timer with a duration.
  logged.clear();
  auto read = run(groups.group(key));
  ASSERT_TRUE(read && *read);
  EXPECT_TRUE(logged.contains(
      " TRACE into_group{self=SqlGroup { master_key: <redacted 32 bytes>, title: <elided 8 bytes>, revision: 7, "
      "invite_link_password: Some(<redacted 4 bytes>), access_control: Some(Json(" +
      access + ")), avatar: <elided 13 bytes>, description: Some(<elided 6 bytes>), members: Json(" + members +
      "), pending_members: Json(" + pending + "), requesting_members: Json(" + requesting +
      "), disappearing_messages_timer: Some(0) }}: quarnet_store_sqlite::data: opened"))
      << (logged.lines().empty() ? "" : logged.lines().front());
  // The last two are key bytes as a list would print them: 0x77 is 119, from the profile keys, and
  // 0x42 is 66, from the master key.
  for (const char* hidden : {"Climbing", "belayer", "weekly", "119, 119", "66, 66"})
    EXPECT_FALSE(logged_anywhere(logged, hidden)) << hidden;
}

TEST(RowTexts, LongListsShowTheirFirstElements) {
  // A group server's member lists and a synced identity key are as long as the peer makes them.
  GroupRecord group = small_group();
  // Lists are cut after 64 elements and the rest is counted: 1000 members leave 936 more, and 300
  // pending ones leave 236.
  group.members.resize(1000, group.members.front());
  group.pending_members.resize(300, group.pending_members.front());
  const std::string shown = group_debug(group);
  EXPECT_NE(shown.find(", … 936 more], pending_members: ["), std::string::npos) << shown;
  EXPECT_NE(shown.find(", … 236 more], requesting_members: ["), std::string::npos) << shown;

  Contacts::Row row;
  row.contact.uuid = uuid(0xa1);
  // 1 << 20 is 1048576 bytes, so with 64 of them shown 1048512 remain.
  row.contact.verified.identity_key = std::vector<std::uint8_t>(1 << 20, 5);
  const std::string contact = sql_contact_debug(row);
  EXPECT_NE(contact.find("identity_key: Some([5, 5, "), std::string::npos) << contact;
  EXPECT_NE(contact.find(", … 1048512 more])"), std::string::npos) << contact;
  // The 64 bytes shown take about 200 characters, so the whole text stays short however long the
  // key is.
  EXPECT_LT(contact.size(), 1024u);
}

TEST_F(RowSpans, NothingIsLoggedWhileTheTargetIsBelowTrace) {
  GroupStore groups{*store};
  GroupMasterKey key{};
  // Both directions run with the filter one level above TRACE, and not a single line may name the
  // target.
  log::LogCapture logged(*log::Filter::parse("debug"));
  ASSERT_TRUE(run(groups.save_group(key, small_group())));
  ASSERT_TRUE(run(groups.group(key)));
  EXPECT_TRUE(lines_with(logged, "quarnet_store_sqlite::data").empty());
}

}  // namespace
}  // namespace quarnet
