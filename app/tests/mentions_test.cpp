#include "app/state/mentions.hpp"

#include <gtest/gtest.h>

#include "app/state/lookups.hpp"
#include "app/tests/fixtures.hpp"

namespace ovla::app {
namespace {

using namespace testing;

TEST(ReactionChoices, RecentFirstThenDefaults) {
  const std::vector<std::string> defaults(default_reactions.begin(), default_reactions.end());
  EXPECT_EQ(reaction_choices({}), defaults);

  // A heart without the variation selector takes the first place and stands for the default one.
  const std::vector<std::string> heart = {"\u2764"};
  EXPECT_EQ(reaction_choices(heart), (std::vector<std::string>{"\u2764", "👍", "👎", "😂", "😮", "😢"}));

  const std::vector<std::string> recent = {"🎉", "👍", "🎉"};
  EXPECT_EQ(reaction_choices(recent), (std::vector<std::string>{"🎉", "👍", "\u2764\uFE0F", "👎", "😂", "😮"}));

  const std::vector<std::string> seven = {"🎉", "🔥", "🙏", "👀", "💯", "🤔", "😎"};
  EXPECT_EQ(reaction_choices(seven), (std::vector<std::string>{"🎉", "🔥", "🙏", "👀", "💯", "🤔"}));
}

class Mentions : public ::testing::Test {
 protected:
  Mentions() {
    state.own_id = me;
    state.recipients[me] = contact("Me Myself");
    state.recipients[anna] = contact("Anna");
    state.recipients[joanna] = contact("Joanna");
    state.recipients[bob] = contact("bob");
    state.recipients[zoe] = contact("Zoe");
    state.recipients[carl] = contact("Carl");
    state.recipients[dave] = contact("Dave");
    state.groups[gid] = {"Team", {zoe, me, joanna, anna, bob, carl, dave}};
    shared_names_refresh(state);
  }

  std::vector<std::string> names_for(const ConversationId& conversation, std::string typed) {
    OpenConversation open;
    open.id = conversation;
    open.input = {typed, typed.size()};
    state.open = open;
    std::vector<std::string> out;
    for (const MentionCompletion& c : mention_completions(state)) out.push_back(c.name);
    return out;
  }

  AppState state;
  ServiceId me = person(0x01), anna = person(0x02), joanna = person(0x03), bob = person(0x04), zoe = person(0x05),
            carl = person(0x06), dave = person(0x07);
  GroupId gid = group_id(9);
};

TEST_F(Mentions, GroupMembersByDisplayName) {
  const ConversationId group = ConversationId::group(gid);
  // Byte order puts capitals first; the account itself is never offered; five at most.
  EXPECT_EQ(names_for(group, "hi @"), (std::vector<std::string>{"Anna", "Carl", "Dave", "Joanna", "Zoe"}));
  EXPECT_EQ(names_for(group, "@ann"), (std::vector<std::string>{"Anna", "Joanna"}));
  EXPECT_EQ(names_for(group, "@BO"), (std::vector<std::string>{"bob"}));
  EXPECT_EQ(names_for(group, "@me"), (std::vector<std::string>{}));
  EXPECT_EQ(names_for(group, "@x y"), (std::vector<std::string>{}));
  EXPECT_EQ(names_for(ConversationId::group(group_id(10)), "@"), (std::vector<std::string>{}));
  state.open.reset();
  EXPECT_TRUE(mention_completions(state).empty());
}

TEST_F(Mentions, SharedNameStillMatchesOnThePlainName) {
  state.recipients[bob] = contact("Anna");
  shared_names_refresh(state);
  // "Anna · 0200" and "Anna · 0400": the plain name "anna" is a prefix match.
  EXPECT_EQ(names_for(ConversationId::group(gid), "@anna"),
            (std::vector<std::string>{"Anna · 0200", "Anna · 0400", "Joanna"}));
  EXPECT_EQ(names_for(ConversationId::group(gid), "@0400"), (std::vector<std::string>{"Anna · 0400"}));
}

TEST_F(Mentions, DirectConversations) {
  EXPECT_EQ(names_for(direct(anna), "@"), (std::vector<std::string>{"Anna"}));
  EXPECT_EQ(names_for(direct(me), "@"), (std::vector<std::string>{}));
}

TEST_F(Mentions, DismissedTokenOffersNothing) {
  OpenConversation open;
  open.id = direct(anna);
  open.input = {"@an", 3};
  open.mention_anchor = 0;
  state.open = open;
  EXPECT_TRUE(mention_completions(state).empty());
}

}  // namespace
}  // namespace ovla::app
