// What one connection asks the group server for the groups its messages name, and how the answers
// judge the messages after them.

#include "client/group_looks.hpp"

#include <gtest/gtest.h>

namespace quarnet {
namespace {

GroupMasterKey key(std::uint8_t n) {
  GroupMasterKey k{};
  k.fill(n);
  return k;
}

ServiceId person(std::uint8_t n) {
  Uuid uuid{};
  uuid.fill(n);
  return ServiceId::aci(uuid);
}

using Standing = GroupStanding;

// A group is looked at once, whatever revisions name it after: the answer judges every message,
// a revision newer than the one it judges leaving a sender it doesn't list waiting.
TEST(GroupLooks, OneLookAtAGroupJudgesEveryMessageOfIt) {
  struct Case {
    const char* name;
    GroupFetch answer;
    std::uint32_t fetched_revision;
    Standing first;  // the message that asked
    Standing older;  // one naming revision 4
    Standing newer;  // one naming revision 9
  };
  const Case cases[] = {
      {"fetched at the revision asked", GroupFetch::Fetched, 5, Standing::Current, Standing::Current, Standing::Behind},
      {"fetched older than the revision asked", GroupFetch::Fetched, 3, Standing::Behind, Standing::Behind,
       Standing::Behind},
      {"refused", GroupFetch::Refused, 0, Standing::Refused, Standing::Refused, Standing::Behind},
      {"failed", GroupFetch::Failed, 0, Standing::Behind, Standing::Behind, Standing::Behind},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GroupLooks looks;
    for (std::optional<std::uint32_t> stored : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{2}}) {
      ASSERT_TRUE(looks.plan(key(1), 5, stored, person(1)).fetch);
    }
    EXPECT_EQ(looks.looked(key(1), 5, true, person(1), c.answer, c.fetched_revision), c.first);
    for (const auto& [revision, standing] : {std::pair{4u, c.older}, std::pair{5u, c.first}, std::pair{9u, c.newer}}) {
      const auto plan = looks.plan(key(1), revision, 2, person(2));
      EXPECT_FALSE(plan.fetch) << revision;
      EXPECT_EQ(plan.standing, standing) << revision;
    }
  }
}

// A stored group as new as the message is judged as stored, without a look; an older one is looked
// at whatever the budget of groups the store doesn't hold.
TEST(GroupLooks, AStoredGroupIsLookedAtOnlyWhenOlderThanTheMessage) {
  GroupLooks looks;
  for (std::uint8_t n = 0; n < GroupLooks::unknown_groups_per_connection; ++n) {
    ASSERT_TRUE(looks.plan(key(n), 1, std::nullopt, person(n)).fetch);
    looks.looked(key(n), 1, false, person(n), GroupFetch::Failed, 0);
  }
  const auto current = looks.plan(key(100), 3, 3, person(1));
  EXPECT_FALSE(current.fetch);
  EXPECT_EQ(current.standing, Standing::Current);
  EXPECT_TRUE(looks.plan(key(100), 4, 3, person(1)).fetch);
  EXPECT_EQ(looks.plan(key(101), 1, std::nullopt, person(1)).standing, Standing::Behind) << "past the budget";
  EXPECT_FALSE(looks.plan(key(101), 1, std::nullopt, person(1)).fetch);
}

// A sender all of whose groups the store didn't hold were refused gets no more looks at such
// groups; one with a group fetched does, and so does anyone else.
TEST(GroupLooks, ASenderWhoseGroupsWereAllRefusedGetsNoMoreLooks) {
  GroupLooks looks;
  looks.looked(key(1), 1, false, person(1), GroupFetch::Refused, 0);
  EXPECT_FALSE(looks.plan(key(2), 1, std::nullopt, person(1)).fetch);
  EXPECT_EQ(looks.plan(key(2), 1, std::nullopt, person(1)).standing, Standing::SenderRefused);
  EXPECT_TRUE(looks.plan(key(2), 1, 0, person(1)).fetch) << "a stored group older than the message";
  EXPECT_TRUE(looks.plan(key(2), 1, std::nullopt, person(2)).fetch);

  looks.looked(key(3), 1, false, person(3), GroupFetch::Fetched, 1);
  looks.looked(key(4), 1, false, person(3), GroupFetch::Refused, 0);
  EXPECT_TRUE(looks.plan(key(5), 1, std::nullopt, person(3)).fetch);

  looks.looked(key(6), 1, false, person(4), GroupFetch::Failed, 0);
  EXPECT_TRUE(looks.plan(key(7), 1, std::nullopt, person(4)).fetch) << "a failure may pass";
}

// A member naming a newer revision than the connection's look has the group fetched again (the
// group changed since); once a member named a revision the group server didn't have, or the group
// couldn't be had, members ask no more. A look that didn't fetch the group is never asked again.
TEST(GroupLooks, AMembersNewerRevisionIsLookedAtAgainUntilOneIsNotThere) {
  GroupLooks looks;
  ASSERT_TRUE(looks.plan(key(1), 5, 2, person(1)).fetch);
  looks.looked(key(1), 5, true, person(1), GroupFetch::Fetched, 5);
  EXPECT_FALSE(looks.plan(key(1), 5, 5, person(1)).fetch_if_member) << "no newer than the look";

  auto newer = looks.plan(key(1), 7, 5, person(1));
  EXPECT_FALSE(newer.fetch);
  EXPECT_TRUE(newer.fetch_if_member);
  EXPECT_EQ(newer.standing, Standing::Behind);
  EXPECT_EQ(looks.looked(key(1), 7, true, person(1), GroupFetch::Fetched, 7, true), Standing::Current);

  EXPECT_TRUE(looks.plan(key(1), 9, 7, person(1)).fetch_if_member);
  EXPECT_EQ(looks.looked(key(1), 9, true, person(1), GroupFetch::Fetched, 7, true), Standing::Behind);
  EXPECT_FALSE(looks.plan(key(1), 10, 7, person(1)).fetch_if_member) << "a revision the server didn't have";
  EXPECT_EQ(looks.plan(key(1), 7, 7, person(1)).standing, Standing::Current);

  for (GroupFetch answer : {GroupFetch::Failed, GroupFetch::Refused}) {
    GroupLooks other;
    other.looked(key(2), 5, true, person(1), answer, 0);
    EXPECT_FALSE(other.plan(key(2), 9, 2, person(1)).fetch_if_member);
    other = GroupLooks{};
    other.looked(key(2), 5, true, person(1), GroupFetch::Fetched, 5);
    other.looked(key(2), 7, true, person(1), answer, 0, true);
    EXPECT_FALSE(other.plan(key(2), 9, 5, person(1)).fetch_if_member) << "the member's look failed";
  }
}

}  // namespace
}  // namespace quarnet
