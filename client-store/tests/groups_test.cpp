// Groups and their JSON columns.

#include "client-store/groups.hpp"
#include "client-store/schema.hpp"
#include "client-store/tests/test_support.hpp"

namespace quarnet {
namespace {

using namespace quarnet::testing;

// Checks how groups are kept: the exact JSON text of their list and access columns, the rules for
// reading it back, replacing a saved row, and lookup by group id. One sample group feeds most of
// this: the JSON tests serialize its parts directly, while the store tests save it through
// GroupStore and compare what comes back. Plain SQL then puts rows into states those saves don't
// produce, such as a short key or a column of the wrong type. The last test builds an older
// database by hand and only then opens it as a store.
GroupRecord sample_group() {
  GroupRecord group;
  group.title = "Climbing";
  group.avatar = "groups/avatar";
  group.revision = 7;
  // Four different levels, so that two fields swapped in writing or reading would show.
  group.access_control =
      AccessControl{AccessLevel::Member, AccessLevel::Administrator, AccessLevel::Unsatisfiable, AccessLevel::Any};
  GroupMember member;
  member.aci = *uuid_parse_hyphenated("0d5a1a3c-6f5e-4c1b-9a2b-3c4d5e6f7a8b");
  member.role = MemberRole::Administrator;
  member.profile_key.fill(1);
  member.joined_at_revision = 3;
  // The quote and the line break must be escaped in JSON, so this label exercises the writer's
  // escaping.
  member.label = "quote \" and\nline";
  group.members.push_back(member);
  PendingMember pending;
  pending.uuid = *uuid_parse_hyphenated("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  // Not the type a missing field reads as (AccountIdentity), so a type lost on the way fails the
  // comparison.
  pending.service_id_type = ServiceIdType::PhoneNumberIdentity;
  pending.role = MemberRole::Default;
  pending.added_by_aci = member.aci;
  // The largest 64-bit value, 2^64 - 1. A number passed through a double would come back rounded.
  pending.timestamp = 18446744073709551615ull;
  group.pending_members.push_back(pending);
  RequestingMember requesting;
  requesting.aci = pending.uuid;
  requesting.profile_key.fill(255);
  requesting.timestamp = 5;
  group.requesting_members.push_back(requesting);
  group.description = "weekly";
  // A timer of 0 is present, which is not the same as no timer; the store must keep the two apart.
  group.disappearing_messages_timer = GroupTimer{0};
  return group;
}

TEST(GroupJson, WrittenFormAndReadBack) {
  auto group = sample_group();
  EXPECT_EQ(
      access_control_json(*group.access_control),
      R"({"attributes":"Member","members":"Administrator","add_from_invite_link":"Unsatisfiable","member_label":"Any"})");
  // The profile key is written as an object holding a list of 32 decimal numbers, not as hex or
  // base64 text.
  std::string key1 = "[" + std::string("1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1") + "]";
  EXPECT_EQ(
      group_members_json(group.members),
      "[{\"aci\":\"0d5a1a3c-6f5e-4c1b-9a2b-3c4d5e6f7a8b\",\"role\":\"Administrator\",\"profile_key\":{\"bytes\":" +
          key1 + "},\"joined_at_revision\":3,\"label\":\"quote \\\" and\\nline\",\"label_emoji\":null}]");
  EXPECT_EQ(
      pending_members_json(group.pending_members),
      "[{\"uuid\":\"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\",\"service_id_type\":\"PhoneNumberIdentity\",\"role\":"
      "\"Default\",\"added_by_aci\":\"0d5a1a3c-6f5e-4c1b-9a2b-3c4d5e6f7a8b\",\"timestamp\":18446744073709551615}]");
  // An empty list is still a document. Empty text is not one, and the readers refuse it.
  EXPECT_EQ(pending_members_json({}), "[]");
  EXPECT_EQ(*group_members_json_read(group_members_json(group.members)), group.members);
  EXPECT_EQ(*pending_members_json_read(pending_members_json(group.pending_members)), group.pending_members);
  EXPECT_EQ(*requesting_members_json_read(requesting_members_json(group.requesting_members)), group.requesting_members);
}

TEST(GroupJson, ReaderRules) {
  const std::string key =
      "{\"bytes\":[" + std::string("0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0") + "]}";
  const std::string aci = "\"0d5a1a3c-6f5e-4c1b-9a2b-3c4d5e6f7a8b\"";
  // The extra text lands right after the revision, so it must bring its own leading comma. What
  // stands before it takes 177 columns, so an extra field's key opens at column 179; a second
  // "role" with its quotes therefore ends at 184, the column its error names.
  auto member = [&](const std::string& extra) {
    return "[{\"uuid\":" + aci + ",\"role\":\"Default\",\"profile_key\":" + key + ",\"joined_at_revision\":1" + extra +
           "}]";
  };
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: reads
  };
  // The error texts are compared whole, position included. The column is mostly that of the last
  // character read when the fault is noticed: in the lower-case role case the value's closing
  // quote is character 63. Any change to a case's text before the fault moves its expected column.
  // An unknown key is skipped, but its value must still parse, which is why -1e400 fails under
  // "x".
  std::vector<Case> members{
      {"alias uuid, no labels, unknown key", member(",\"x\":{\"y\":[1]}"), ""},
      {"whitespace", " [ ] \n", ""},
      {"role as object",
       "[{\"aci\":" + aci + ",\"role\":{\"Administrator\":null},\"profile_key\":" + key + ",\"joined_at_revision\":1}]",
       ""},
      {"lower-case role",
       "[{\"aci\":" + aci + ",\"role\":\"default\",\"profile_key\":" + key + ",\"joined_at_revision\":1}]",
       "unknown variant `default`, expected one of `Unknown`, `Default`, `Administrator` at line 1 column 63"},
      {"second role", member(",\"role\":\"Default\""), "duplicate field `role` at line 1 column 184"},
      {"aci and uuid", member(",\"aci\":" + aci), "duplicate field `aci` at line 1 column 183"},
      {"pni as aci",
       "[{\"aci\":\"PNI:0d5a1a3c-6f5e-4c1b-9a2b-3c4d5e6f7a8b\",\"role\":\"Default\",\"profile_key\":" + key +
           ",\"joined_at_revision\":1}]",
       "invalid ACI string at line 1 column 50"},
      {"revision too large",
       "[{\"aci\":" + aci + ",\"role\":\"Default\",\"profile_key\":" + key + ",\"joined_at_revision\":4294967296}]",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 185"},
      {"short key",
       "[{\"aci\":" + aci + ",\"role\":\"Default\",\"profile_key\":{\"bytes\":[1]},\"joined_at_revision\":1}]",
       "invalid length 1, expected an array of length 32 at line 1 column 89"},
      {"number beyond a double", member(",\"x\":-1e400"), "number out of range at line 1 column 188"},
      {"not a list", "{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"a record on the second line", "[\n{}\n]", "missing field `aci` at line 2 column 2"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"trailing", "[] x", "trailing characters at line 1 column 4"},
  };
  // A case that should fail asserts the failure first, since a successful read holds no error to
  // compare.
  for (const auto& c : members) {
    auto read = group_members_json_read(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.name << ": " << (read ? "" : read.error());
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), c.error) << c.name;
    }
  }
  // The label level may be missing and then reads as Member, whereas a missing members level is an
  // error, as the next check shows.
  auto access = access_control_json_read(R"({"attributes":"Any","members":"Member","add_from_invite_link":"Unknown"})");
  ASSERT_TRUE(access);
  EXPECT_EQ(access->member_label, AccessLevel::Member);
  EXPECT_EQ(access_control_json_read(R"({"attributes":"Any","add_from_invite_link":"Unknown"})").error(),
            "missing field `members` at line 1 column 53");
  EXPECT_EQ(access_control_json_read("null").error(),
            "invalid type: null, expected struct AccessControl at line 1 column 4");
  // Three leniencies in one record: a uuid without hyphens, added_by_uuid in place of
  // added_by_aci, and no service_id_type, which reads as AccountIdentity.
  auto pending = pending_members_json_read(
      "[{\"uuid\":\"aaaaaaaabbbb4ccc8dddeeeeeeeeeeee\",\"role\":\"Default\","
      "\"added_by_uuid\":" +
      aci + ",\"timestamp\":2}]");
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ((*pending)[0].service_id_type, ServiceIdType::AccountIdentity);
  EXPECT_EQ(uuid_text((*pending)[0].added_by_aci), "0d5a1a3c-6f5e-4c1b-9a2b-3c4d5e6f7a8b");
  // Both the two-digit uuid and the fractional timestamp are wrong here; only the refusal is
  // checked, not which of them is reported.
  EXPECT_FALSE(pending_members_json_read("[{\"uuid\":\"aa\",\"role\":\"Default\",\"added_by_aci\":" + aci +
                                         ",\"timestamp\":1.5}]"));
}

using Groups = StoreFixture;

TEST_F(Groups, SaveReadAndReplace) {
  GroupStore groups{*store};
  GroupMasterKey key{};
  key.fill(0x42);
  // A group that isn't there is a successful read holding nothing, not an error.
  EXPECT_FALSE(*run(groups.group(key)));
  EXPECT_EQ(run(groups.groups())->remaining(), 0u);
  auto group = sample_group();
  ASSERT_TRUE(run(groups.save_group(key, group)));
  auto read = run(groups.group(key));
  ASSERT_TRUE(read && *read) << (read ? "" : read.error().text());
  EXPECT_EQ(**read, group);
  // Looks at the row itself: the documents are stored as TEXT, which the reader insists on, and
  // the timer of 0 is stored as 0 and not NULL.
  EXPECT_EQ(count("SELECT count(*) FROM groups WHERE typeof(members) = 'text' AND typeof(access_control) = 'text' "
                  "AND disappearing_messages_timer = 0"),
            1);

  // Saving under the same key must clear what the fuller group had. Missing access control and
  // timer become NULL, while an empty password becomes a blob of length 0.
  GroupRecord bare;
  bare.title = "Bare";
  ASSERT_TRUE(run(groups.save_group(key, bare)));
  EXPECT_EQ(count("SELECT count(*) FROM groups WHERE access_control IS NULL AND disappearing_messages_timer IS NULL "
                  "AND typeof(invite_link_password) = 'blob' AND length(invite_link_password) = 0"),
            1);
  EXPECT_EQ(**run(groups.group(key)), bare);

  // Values the saves above don't write still read: a NULL password gives an empty one, and
  // 4294967296, which is 2^32 and has 32 low bits of 0, gives a timer of 0.
  exec("UPDATE groups SET invite_link_password = NULL, disappearing_messages_timer = 4294967296");
  auto odd = **run(groups.group(key));
  EXPECT_TRUE(odd.invite_link_password.empty());
  EXPECT_EQ(odd.disappearing_messages_timer, GroupTimer{0});

  // A short key is one error item; a broken column fails the whole read.
  exec(
      "INSERT INTO groups (master_key, title, avatar, members, pending_members, requesting_members) "
      "VALUES (x'0102', 'Short', '', '[]', '[]', '[]')");
  // The listing counts the unreadable row among its items, so a caller must check each item as
  // well as the call itself.
  auto all = *run(groups.groups());
  ASSERT_EQ(all.remaining(), 2u);
  int errors = 0;
  while (auto item = all.next()) {
    if (!*item) {
      ++errors;
      EXPECT_EQ(item->error().text(), "conversation error");
    }
  }
  EXPECT_EQ(errors, 1);
  // From here each update mends the column broken before it, so that one column at a time is at
  // fault. The short key stays throughout and doesn't fail the read by itself.
  exec("UPDATE groups SET members = CAST('[]' AS BLOB) WHERE title = 'Short'");
  auto failed = run(groups.groups());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "error occurred while decoding column 7: mismatched types; expected TEXT, found BLOB");
  exec("UPDATE groups SET members = '[]', revision = -1 WHERE title = 'Short'");
  EXPECT_FALSE(run(groups.groups()));
  // Empty text is no JSON document, so it isn't taken for an empty list.
  exec("UPDATE groups SET revision = 0, pending_members = '' WHERE title = 'Short'");
  EXPECT_FALSE(run(groups.groups()));
}

// Typing messages name a group by its id: the id kept beside each group finds that group, and an
// id of no stored group finds none.
TEST_F(Groups, FoundByTheIdKeptBesideThem) {
  GroupStore groups{*store};
  std::vector<GroupMasterKey> keys(3);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    keys[i].fill(static_cast<std::uint8_t>(0x20 + i));
    auto group = sample_group();
    group.title = "Group " + std::to_string(i);
    ASSERT_TRUE(run(groups.save_group(keys[i], group)));
  }
  // Replacing a group must leave its id in place, so the renamed one is looked up by the same id
  // as before.
  auto replaced = sample_group();
  replaced.title = "Group 1, renamed";
  ASSERT_TRUE(run(groups.save_group(keys[1], replaced)));
  const std::string titles[] = {"Group 0", "Group 1, renamed", "Group 2"};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto found = run(groups.group_by_id(group_id_of(keys[i])));
    ASSERT_TRUE(found && *found) << i;
    EXPECT_EQ((*found)->title, titles[i]);
  }
  GroupId unknown{};
  unknown.fill(0x77);
  auto none = run(groups.group_by_id(unknown));
  // The lookup must succeed and hold nothing; a failed read would not show that the id is unknown.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The id the store keeps is the group's own, and the lookup goes by the index of ids.
  EXPECT_EQ(count("SELECT count(*) FROM groups WHERE group_id IS NULL"), 0);
  // SQLite lists one row for each column of an index and none for an index that doesn't exist, so
  // a count of 1 shows both that the index is there and that it covers group_id.
  EXPECT_EQ(count("SELECT count(*) FROM pragma_index_info('groups_by_id') WHERE name = 'group_id'"), 1);
}

// A store kept before groups had ids beside them: each group gets its own as the store opens (a
// row whose key isn't a master key is left without), and is found by it.
TEST(GroupIds, GroupsKeptBeforeTheirIdsGetThemAsTheStoreOpens) {
  TempDir dir;
  auto path = dir.path() / "quarnet.db";
  GroupMasterKey key{};
  key.fill(0x21);
  {
    platform::sqlite::OpenOptions options;
    options.mode = platform::sqlite::OpenMode::ReadWriteCreate;
    // This connection ends with the block, before the store opens the same file.
    auto connection = std::move(*platform::sqlite::Connection::open(path, options));
    auto all = client_store_migrations();
    // Runs every migration but the last, leaving the file one step behind. This depends on the
    // list's length: a migration added at the end changes which step is left out.
    ASSERT_TRUE(platform::sqlite::migrate(connection, all.subspan(0, all.size() - 1)));
    // The first key is the byte 0x21 repeated, the same as key above, so the id computed from key
    // must find this row. The second is a single byte, too short for a master key.
    ASSERT_TRUE(connection.execute(
        "INSERT INTO groups (master_key, title, avatar, members, pending_members, requesting_members) VALUES "
        "(x'2121212121212121212121212121212121212121212121212121212121212121', 'Old', '', '[]', '[]', '[]'), "
        "(x'09', 'Short', '', '[]', '[]', '[]')"));
  }
  auto opened = run(ClientStore::open(path));
  ASSERT_TRUE(opened) << opened.error().text();
  auto found = run(GroupStore{*opened}.group_by_id(group_id_of(key)));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->title, "Old");
  // The store is closed before the raw connection looks at the file.
  run(opened->close());
  auto connection = raw_connection(path);
  // The one row left without an id is the short-keyed one; it neither stops the store from opening
  // nor gets a made-up id.
  EXPECT_EQ(count_rows(connection, "SELECT count(*) FROM groups WHERE group_id IS NULL"), 1);
}

}  // namespace
}  // namespace quarnet
