// Who may change a group's attributes, as the stored group says.

#include <gtest/gtest.h>

#include "client/groups.hpp"

namespace quarnet {
namespace {

TEST(GroupAttributeChange, TheStoredAccessControlDecides) {
  Uuid admin{}, member{}, stranger{};
  admin.fill(1);
  member.fill(2);
  stranger.fill(3);
  // Only the administrator and the plain member are put in the group; the third id stays outside
  // it.
  GroupRecord group;
  group.members.push_back(GroupMember{admin, MemberRole::Administrator, {}, 0, std::nullopt, std::nullopt});
  group.members.push_back(GroupMember{member, MemberRole::Default, {}, 0, std::nullopt, std::nullopt});

  struct Case {
    std::optional<AccessLevel> attributes;  // none: the group has no access control
    bool admin, member;
  };
  const Case cases[] = {
      {std::nullopt, true, true},
      {AccessLevel::Member, true, true},
      {AccessLevel::Any, true, true},
      {AccessLevel::Administrator, true, false},
      {AccessLevel::Unsatisfiable, false, false},
  };
  for (const Case& c : cases) {
    // The group is reused across cases, so the previous level is cleared first. Otherwise a case
    // without access control would be judged by the level left from the one before.
    group.access_control.reset();
    if (c.attributes) group.access_control = AccessControl{*c.attributes, AccessLevel::Member, AccessLevel::Any};
    // A label for failure messages only: -1 stands for a group without access control.
    const int level = c.attributes ? static_cast<int>(*c.attributes) : -1;
    EXPECT_EQ(group_allows_attribute_change(group, admin), c.admin) << level;
    EXPECT_EQ(group_allows_attribute_change(group, member), c.member) << level;
    // Holds at each level, Any included: whoever is not a member may not change attributes.
    EXPECT_FALSE(group_allows_attribute_change(group, stranger)) << level;
  }
}

}  // namespace
}  // namespace quarnet
