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

using Standing = GroupStanding;

// Whose message names the group: the account's own, or anyone else's.
constexpr bool from_account = true;
constexpr bool from_others = false;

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
      ASSERT_TRUE(looks.plan(key(1), 5, stored, from_others).fetch);
    }
    EXPECT_EQ(looks.looked(key(1), 5, true, from_others, c.answer, c.fetched_revision), c.first);
    for (const auto& [revision, standing] : {std::pair{4u, c.older}, std::pair{5u, c.first}, std::pair{9u, c.newer}}) {
      const auto plan = looks.plan(key(1), revision, 2, from_others);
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
    ASSERT_TRUE(looks.plan(key(n), 1, std::nullopt, from_others).fetch);
    looks.looked(key(n), 1, false, from_others, GroupFetch::Failed, 0);
  }
  const auto current = looks.plan(key(100), 3, 3, from_others);
  EXPECT_FALSE(current.fetch);
  EXPECT_EQ(current.standing, Standing::Current);
  EXPECT_TRUE(looks.plan(key(100), 4, 3, from_others).fetch);
  EXPECT_EQ(looks.plan(key(101), 1, std::nullopt, from_others).standing, Standing::Behind) << "past the budget";
  EXPECT_FALSE(looks.plan(key(101), 1, std::nullopt, from_others).fetch);
}

// A refused group spends the budget of groups the store doesn't hold as any other look does, and
// nothing more: whoever had groups refused has the next ones looked at while the budget lasts, and
// past it their messages wait. The account's own messages have the groups they name looked at
// whatever the budget, and spend none of it.
TEST(GroupLooks, RefusalsOnlySpendTheBudgetAndTheAccountsOwnGroupsAreOutsideIt) {
  GroupLooks looks;
  constexpr std::uint8_t budget = GroupLooks::unknown_groups_per_connection;
  for (std::uint8_t n = 100; n < 100 + budget + 4; ++n) {
    ASSERT_TRUE(looks.plan(key(n), 1, std::nullopt, from_account).fetch) << int(n);
    looks.looked(key(n), 1, false, from_account, n % 2 ? GroupFetch::Refused : GroupFetch::Fetched, 1);
  }
  for (std::uint8_t n = 0; n < budget; ++n) {
    ASSERT_TRUE(looks.plan(key(n), 1, std::nullopt, from_others).fetch) << int(n);
    looks.looked(key(n), 1, false, from_others, GroupFetch::Refused, 0);
  }
  const auto past = looks.plan(key(50), 1, std::nullopt, from_others);
  EXPECT_FALSE(past.fetch);
  EXPECT_EQ(past.standing, Standing::Behind);
  EXPECT_TRUE(looks.plan(key(50), 1, std::nullopt, from_account).fetch);
}

// A member naming a newer revision than the connection's look has the group fetched again (the
// group changed since); once a member named a revision the group server didn't have, or the group
// couldn't be had, members ask no more. A look that didn't fetch the group is never asked again.
TEST(GroupLooks, AMembersNewerRevisionIsLookedAtAgainUntilOneIsNotThere) {
  GroupLooks looks;
  ASSERT_TRUE(looks.plan(key(1), 5, 2, from_others).fetch);
  looks.looked(key(1), 5, true, from_others, GroupFetch::Fetched, 5);
  EXPECT_FALSE(looks.plan(key(1), 5, 5, from_others).fetch_if_member) << "no newer than the look";

  auto newer = looks.plan(key(1), 7, 5, from_others);
  EXPECT_FALSE(newer.fetch);
  EXPECT_TRUE(newer.fetch_if_member);
  EXPECT_EQ(newer.standing, Standing::Behind);
  EXPECT_EQ(looks.looked(key(1), 7, true, from_others, GroupFetch::Fetched, 7, true), Standing::Current);

  EXPECT_TRUE(looks.plan(key(1), 9, 7, from_others).fetch_if_member);
  EXPECT_EQ(looks.looked(key(1), 9, true, from_others, GroupFetch::Fetched, 7, true), Standing::Behind);
  EXPECT_FALSE(looks.plan(key(1), 10, 7, from_others).fetch_if_member) << "a revision the server didn't have";
  EXPECT_EQ(looks.plan(key(1), 7, 7, from_others).standing, Standing::Current);

  for (GroupFetch answer : {GroupFetch::Failed, GroupFetch::Refused}) {
    GroupLooks other;
    other.looked(key(2), 5, true, from_others, answer, 0);
    EXPECT_FALSE(other.plan(key(2), 9, 2, from_others).fetch_if_member);
    other = GroupLooks{};
    other.looked(key(2), 5, true, from_others, GroupFetch::Fetched, 5);
    other.looked(key(2), 7, true, from_others, answer, 0, true);
    EXPECT_FALSE(other.plan(key(2), 9, 5, from_others).fetch_if_member) << "the member's look failed";
  }
}

}  // namespace
}  // namespace quarnet
