/*
 * Tests the decryption of a whole group against groups encrypted on the spot. The `Group` fixture
 * encrypts ids, profile keys and blobs with the parameters of one fixed master key, a test puts
 * them into a `proto::Group`, and `group_decrypt` opens it with the same key. Further tests spoil
 * one part at a time to pin down which faults are dropped with a warning and which fail the group,
 * reading a LogCapture for the warnings. The last test feeds hand-written wire bytes to
 * `group_model_decode`.
 */
#include "service/groups/group_state.hpp"

#include <gtest/gtest.h>

#include "platform/log/capture.hpp"
#include "platform/proto/message.hpp"
#include "service/groups/group_model.hpp"

namespace brenik {
namespace {

namespace zk = platform::signal::zkgroup;
using Bytes = std::vector<std::uint8_t>;

// Counts up from 0x30 to 0x4f, so the fixture's parameters are the same on each run.
const std::array<std::uint8_t, 32> kMasterKey = [] {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x30 + i);
  return k;
}();

// Fills the id with `n`, then sets the version nibble to 4 and the variant bits, as in a random
// UUID. uuid(3) has 0x43 at byte 6, 0x80 at byte 8 and 0x03 elsewhere.
Uuid uuid(std::uint8_t n) {
  Uuid u{};
  u.fill(n);
  u[6] = 0x40 | (n & 0x0f);
  u[8] = 0x80;
  return u;
}
std::array<std::uint8_t, 32> profile_key(std::uint8_t n) {
  std::array<std::uint8_t, 32> k{};
  k.fill(n);
  return k;
}

// The encrypting side of a group. `proto::Group` is the message being filled; this type holds the
// keys and the helpers that produce its ciphertexts.
struct Group {
  GroupSecretParams params = GroupSecretParams::derive_from_master_key(kMasterKey);
  std::uint8_t seed = 1;

  platform::proto::Bytes blob(const Bytes& plain) {
    // The parentheses matter: this is 32 copies of the seed, where braces would give two bytes.
    // The seed goes up with each blob, so successive blobs differ in randomness while a run stays
    // repeatable.
    Bytes randomness(32, seed++);
    auto b = *params.encrypt_blob(plain, randomness);
    return platform::proto::Bytes(b.begin(), b.end());
  }
  // Wraps the plaintext in an attribute message first. Member labels have no such message and go
  // through `blob` directly.
  platform::proto::Bytes attribute(proto::GroupAttributeBlob a) { return blob(platform::proto::encode(a)); }
  platform::proto::Bytes id(const zk::ServiceId& s) {
    auto b = params.encrypt_service_id(s).serialize();
    return platform::proto::Bytes(b.begin(), b.end());
  }
  // The ciphertext is tied to `aci`, which lets a test pair a key with the wrong member.
  platform::proto::Bytes key(const std::array<std::uint8_t, 32>& k, const Uuid& aci) {
    auto b = params.encrypt_profile_key(k, aci).serialize();
    return platform::proto::Bytes(b.begin(), b.end());
  }
  // `n` serves as uuid, profile key and joined version at once, so the expected member can be read
  // off one number.
  proto::Member member(std::uint8_t n, std::int32_t role = 1) {
    proto::Member m;
    m.user_id = id(zk::ServiceId::aci(uuid(n)));
    m.profile_key = key(profile_key(n), uuid(n));
    m.role = role;
    m.joined_at_version = n;
    return m;
  }
  // A profile-key credential presentation (version 3) around the given ciphertexts; its proof
  // is filler, as nothing reads it.
  platform::proto::Bytes presentation(const platform::proto::Bytes& user_id, const platform::proto::Bytes& key) {
    platform::proto::Bytes out{3};
    auto filler = id(zk::ServiceId::pni(uuid(9)));
    // Past its first byte the id ciphertext holds two 32-byte halves, at offsets 1 and 33. `k % 2`
    // takes them in turn, so eight rounds append 256 bytes.
    for (int k = 0; k < 8; ++k)
      out.insert(out.end(), filler.begin() + 1 + 32 * (k % 2), filler.begin() + 33 + 32 * (k % 2));
    // The number 16 as eight little-endian bytes, which is the length of the filler proof appended
    // next.
    const platform::proto::Bytes proof_length{16, 0, 0, 0, 0, 0, 0, 0};
    out.insert(out.end(), proof_length.begin(), proof_length.end());
    out.insert(out.end(), 16, 0x5a);
    // The first byte of each ciphertext is left out; the presentation holds only what follows it.
    out.insert(out.end(), user_id.begin() + 1, user_id.end());
    out.insert(out.end(), key.begin() + 1, key.end());
    out.insert(out.end(), 8, 0);  // expiration time
    return out;
  }
  // A presentation that matches what `member(n)` encrypts, with id and key belonging together.
  platform::proto::Bytes presentation(std::uint8_t n) {
    return presentation(id(zk::ServiceId::aci(uuid(n))), key(profile_key(n), uuid(n)));
  }
};

proto::GroupAttributeBlob title(std::string t) {
  proto::GroupAttributeBlob b;
  b.content = proto::GroupAttributeBlob::Title{std::move(t)};
  return b;
}
proto::GroupAttributeBlob description(std::string t) {
  proto::GroupAttributeBlob b;
  b.content = proto::GroupAttributeBlob::Description{std::move(t)};
  return b;
}
proto::GroupAttributeBlob timer(std::uint32_t s) {
  proto::GroupAttributeBlob b;
  b.content = proto::GroupAttributeBlob::DisappearingMessagesDuration{s};
  return b;
}

// Fills nearly each field with a value of its own, so that two fields swapped on the way would
// show.
TEST(GroupState, DecryptsAWholeGroup) {
  Group g;
  proto::Group group;
  group.title = g.attribute(title("Climbing"));
  group.description = g.attribute(description("Saturdays at the wall"));
  // A timer that is off must arrive as a present 0.
  group.disappearing_messages_timer = g.attribute(timer(0));
  group.avatar_url = "groups/avatar/1";
  group.version = 12;
  group.members = {g.member(1, 2), g.member(2, 1)};
  group.members[1].label_string = g.blob(Bytes{'b', 'e', 'l', 'a', 'y'});
  // An encrypted empty label must come back as "" and not as no label, unlike the first member,
  // who has no labels.
  group.members[1].label_emoji = g.blob(Bytes{});
  proto::MemberPendingProfileKey pending;
  pending.member = proto::Member{};
  // An invited id may be a PNI. The profile key stays unset because pending entries are opened
  // without it.
  pending.member->user_id = g.id(zk::ServiceId::pni(uuid(3)));
  pending.member->role = 1;
  pending.added_by_user_id = g.id(zk::ServiceId::aci(uuid(1)));
  pending.timestamp = 77;
  group.members_pending_profile_key = {pending};
  proto::MemberPendingAdminApproval requesting;
  requesting.user_id = g.id(zk::ServiceId::aci(uuid(4)));
  requesting.profile_key = g.key(profile_key(4), uuid(4));
  requesting.timestamp = 88;
  group.members_pending_admin_approval = {requesting};
  proto::MemberBanned banned;
  banned.user_id = g.id(zk::ServiceId::pni(uuid(5)));
  banned.timestamp = 99;
  group.members_banned = {banned};
  // Four different levels, in field order, so a mix-up between neighbours fails the comparison
  // below.
  group.access_control = proto::AccessControl{1, 2, 3, 4};
  group.invite_link_password = platform::proto::Bytes{9, 9};
  group.announcements_only = true;

  // Through the wire form, as the group fetch reads it.
  auto decoded = group_model_decode(platform::proto::encode(group));
  ASSERT_TRUE(decoded);
  auto r = group_decrypt(kMasterKey, std::move(*decoded));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->title, "Climbing");
  EXPECT_EQ(r->description, "Saturdays at the wall");
  EXPECT_EQ(r->disappearing_messages_timer, 0u);
  EXPECT_EQ(r->avatar, "groups/avatar/1");
  EXPECT_EQ(r->revision, 12u);
  ASSERT_EQ(r->members.size(), 2u);
  // Made by `member(1, 2)`: the 1 gives the uuid, the key and the joined version, the 2 the
  // administrator role.
  EXPECT_EQ(r->members[0],
            (GroupMember{uuid(1), MemberRole::Administrator, profile_key(1), 1, std::nullopt, std::nullopt}));
  EXPECT_EQ(r->members[1].label, "belay");
  EXPECT_EQ(r->members[1].label_emoji, "");
  ASSERT_EQ(r->pending_members.size(), 1u);
  EXPECT_EQ(r->pending_members[0],
            (PendingMember{ServiceId{ServiceIdKind::Pni, uuid(3)}, MemberRole::Default, uuid(1), 77}));
  EXPECT_EQ(r->requesting_members, (std::vector<RequestingMember>{{uuid(4), profile_key(4), 88}}));
  EXPECT_EQ(r->banned_members, (std::vector<BannedMember>{{ServiceId{ServiceIdKind::Pni, uuid(5)}, 99}}));
  EXPECT_EQ(r->access_control, (GroupAccessControl{AccessLevel::Any, AccessLevel::Member, AccessLevel::Administrator,
                                                   AccessLevel::Unsatisfiable}));
  EXPECT_EQ(r->invite_link_password, (Bytes{9, 9}));
  EXPECT_TRUE(r->announcements_only);
  // Not set above, so this shows the default coming through the wire form.
  EXPECT_FALSE(r->terminated);
}

TEST(GroupState, AttributesThatDoNotServeAreDropped) {
  platform::log::LogCapture logged;
  Group g;
  proto::Group group;
  // A well-encrypted blob of the wrong kind: it opens, but it is not taken as a title.
  group.title = g.attribute(description("not a title"));
  group.description = g.attribute(description(""));
  auto r = group_decrypt(kMasterKey, group);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title, "");
  EXPECT_FALSE(r->description);
  EXPECT_FALSE(r->disappearing_messages_timer);
  EXPECT_FALSE(r->access_control);
  // A wrong kind, an empty description and unset attributes are all passed over without a warning.
  EXPECT_TRUE(logged.lines().empty());

  // 10 bytes fall below the 29-byte minimum and 40 do not, so the title meets the length warning
  // and the description fails in the cipher.
  group.title = platform::proto::Bytes(10, 1);
  group.description = platform::proto::Bytes(40, 1);
  r = group_decrypt(kMasterKey, group);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title, "");
  EXPECT_TRUE(logged.contains("WARN brenik::groups_v2::operations: bad encrypted blob length"));
  EXPECT_TRUE(logged.contains("bad encrypted blob: zero-knowledge group verification failure"));
}

TEST(GroupState, MemberLabelsFailAlone) {
  platform::log::LogCapture logged;
  Group g;
  proto::Group group;
  group.members = {g.member(1)};
  group.members[0].label_string = platform::proto::Bytes(40, 7);
  // 0xff cannot occur in UTF-8, so this label decrypts and is then refused as text, while the
  // label string above fails to decrypt at all.
  group.members[0].label_emoji = g.blob(Bytes{0xff});
  // One past Administrator. The group fails on it, yet both label warnings are still expected,
  // because labels are opened before the role is checked.
  group.members[0].role = 3;
  auto failed = group_decrypt(kMasterKey, group);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "wrong enum value");
  EXPECT_EQ(failed.error().kind(), ServiceErrorKind::GroupsV2DecryptionError);
  EXPECT_TRUE(logged.contains("failed to decrypt member label string: zero-knowledge group verification failure"));
  EXPECT_TRUE(logged.contains("failed to decrypt member label emoji: wrong group attribute blob"));

  // With the role mended, the label string still cannot be opened, but now only that label is
  // lost; the emoji beside it is kept.
  group.members[0].role = 1;
  group.members[0].label_emoji = g.blob(Bytes{'x'});
  auto r = group_decrypt(kMasterKey, group);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->members[0].label);
  EXPECT_EQ(r->members[0].label_emoji, "x");
}

TEST(GroupState, IdentityFaultsFailTheWholeGroup) {
  platform::log::LogCapture logged;
  struct Case {
    const char* name;
    std::function<void(Group&, proto::Group&)> change;
    std::string text;
  };
  // Each case spoils one thing in a group whose only member is otherwise good, so the expected
  // text belongs to that one fault.
  const std::vector<Case> cases = {
      {"member is a PNI", [](Group& g, proto::Group& p) { p.members[0].user_id = g.id(zk::ServiceId::pni(uuid(1))); },
       "wrong service ID type: should be ACI"},
      {"garbage user id", [](Group&, proto::Group& p) { p.members[0].user_id = platform::proto::Bytes(65, 3); },
       "zero-knowledge group deserialization failure"},
      {"another group's ciphertext",
       [](Group&, proto::Group& p) {
         // A ciphertext made under other parameters is well formed, so it parses and fails only at
         // decryption, unlike the garbage id above.
         auto other = GroupSecretParams::derive_from_master_key(std::array<std::uint8_t, 32>{});
         auto b = other.encrypt_service_id(zk::ServiceId::aci(uuid(1))).serialize();
         p.members[0].user_id = platform::proto::Bytes(b.begin(), b.end());
       },
       "zero-knowledge group verification failure"},
      {"empty profile key", [](Group&, proto::Group& p) { p.members[0].profile_key.clear(); },
       "zero-knowledge group deserialization failure"},
      {"profile key of another member",
       [](Group& g, proto::Group& p) { p.members[0].profile_key = g.key(profile_key(1), uuid(2)); },
       "zero-knowledge group verification failure"},
      {"pending without member", [](Group&, proto::Group& p) { p.members_pending_profile_key.emplace_back(); },
       "wrong group attribute blob"},
      {"access control 5",
       [](Group&, proto::Group& p) {
         // 5 is one past Unsatisfiable and stands in third place, which shows that the check goes
         // beyond the first level.
         p.access_control = proto::AccessControl{1, 1, 5, 1};
       },
       "wrong enum value"},
  };
  for (const auto& c : cases) {
    // A fresh group for each case keeps one change from reaching the next.
    Group g;
    proto::Group group;
    group.members = {g.member(1)};
    c.change(g, group);
    auto r = group_decrypt(kMasterKey, group);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
  // This line comes from the first case; the capture spans the whole loop.
  EXPECT_TRUE(logged.contains("Expected Aci, got Pni: PNI:" + uuid_text(uuid(1))));
}

TEST(GroupState, MembersWithPresentationsDecryptFromThemAlone) {
  Group g;
  proto::Group group;
  group.members = {g.member(1), g.member(2)};
  group.members[1].presentation = g.presentation(2);
  // These 65 bytes fail as a user id in the test above, and the empty profile key would fail too.
  // Decryption succeeds only because neither is read when a presentation is there.
  group.members[1].user_id = platform::proto::Bytes(65, 3);
  group.members[1].profile_key.clear();
  proto::MemberPendingAdminApproval requesting;
  // No user id or profile key is set at all, so the requester's identity can come only from the
  // presentation.
  requesting.presentation = g.presentation(4);
  requesting.timestamp = 88;
  group.members_pending_admin_approval = {requesting};
  auto r = group_decrypt(kMasterKey, group);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->members.size(), 2u);
  // Id and key come from the presentation, while role and joined version are still read from the
  // entry itself.
  EXPECT_EQ(r->members[1], (GroupMember{uuid(2), MemberRole::Default, profile_key(2), 2, std::nullopt, std::nullopt}));
  EXPECT_EQ(r->requesting_members, (std::vector<RequestingMember>{{uuid(4), profile_key(4), 88}}));
}

TEST(GroupState, PresentationFaultsFailTheWholeGroup) {
  platform::log::LogCapture logged;
  struct Case {
    const char* name;
    std::function<platform::proto::Bytes(Group&)> presentation;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"unknown version",
       [](Group& g) {
         auto p = g.presentation(1);
         // The fixture writes version 3 as the first byte; 4 is not accepted.
         p[0] = 4;
         return p;
       },
       "zero-knowledge group deserialization failure"},
      {"cut short",
       [](Group& g) {
         auto p = g.presentation(1);
         // Takes away the last of the eight expiration bytes, so the presentation ends one byte
         // early.
         p.pop_back();
         return p;
       },
       "zero-knowledge group deserialization failure"},
      {"another group's presentation",
       [](Group&) {
         // Only `params` is given, so `seed` keeps its default of 1.
         Group other{GroupSecretParams::derive_from_master_key(std::array<std::uint8_t, 32>{})};
         return other.presentation(1);
       },
       "zero-knowledge group verification failure"},
      {"a PNI",
       [](Group& g) { return g.presentation(g.id(zk::ServiceId::pni(uuid(1))), g.key(profile_key(1), uuid(1))); },
       "wrong service ID type: should be ACI"},
      {"profile key of another member",
       [](Group& g) { return g.presentation(g.id(zk::ServiceId::aci(uuid(1))), g.key(profile_key(1), uuid(2))); },
       "zero-knowledge group verification failure"},
  };
  // Members and requesters share `group_member_decrypt` but are read by separate loops, so each
  // fault goes through both.
  for (bool requesting : {false, true}) {
    for (const auto& c : cases) {
      Group g;
      proto::Group group;
      // In the requesting round this member stays good, so the failure must come from the
      // requester.
      group.members = {g.member(1)};
      if (requesting) {
        group.members_pending_admin_approval.emplace_back().presentation = c.presentation(g);
      } else {
        group.members[0].presentation = c.presentation(g);
      }
      auto r = group_decrypt(kMasterKey, group);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.text) << c.name << (requesting ? " (requesting)" : "");
    }
  }
  // A PNI in a presentation is refused without the log line a member's own PNI gets.
  EXPECT_TRUE(logged.lines().empty());
}

TEST(GroupState, ReplyBodyDecoding) {
  // No bytes at all is a valid protobuf message with its fields at their defaults, not an error.
  auto empty = group_model_decode(Bytes{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, proto::Group{});
  // Unknown fields are skipped; the last title wins; members append; access control merges.
  Bytes body = {0x7a, 0x01, 0x00,  // field 15, bytes
                0x12, 0x01, 'a',  0x12, 0x01, 'b',  0x2a, 0x04, 0x08, 0x02, 0x10,
                0x03, 0x2a, 0x02, 0x10, 0x01, 0x30, 0x85, 0x80, 0x80, 0x80, 0x10};  // version 2^32 + 5
  // 0x2a is field 5, sent twice: 08 02 10 03 sets attributes to 2 and members to 3, then 10 01
  // sets only members to 1, and attributes keeps its 2. 0x30 is field 6, whose varint is 5 + 16 *
  // 2^28 = 2^32 + 5; cut to 32 bits, that leaves 5.
  auto g = group_model_decode(body);
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->title, (platform::proto::Bytes{'b'}));
  ASSERT_TRUE(g->access_control);
  EXPECT_EQ(g->access_control->attributes, 2);
  EXPECT_EQ(g->access_control->members, 1);
  EXPECT_EQ(g->version, 5u);
  // In order: a field 3 holding 0xff, which is not UTF-8; field number 0; wire type 7, which does
  // not exist; field 2 sent as a varint though the title is length-delimited; and a field 7 that
  // promises five bytes with one left.
  for (const Bytes& bad :
       {Bytes{0x1a, 0x01, 0xff}, Bytes{0x00}, Bytes{0x17}, Bytes{0x10, 0x01}, Bytes{0x3a, 0x05, 0x0a}}) {
    auto r = group_model_decode(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("Error decoding protobuf frame: ")) << r.error().text();
  }
}

}  // namespace
}  // namespace brenik
