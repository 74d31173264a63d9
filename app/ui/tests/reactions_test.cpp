/*
 * Checks how reactions are compared, changed and ordered. Emoji are compared with U+FE0F
 * disregarded, a change keeps at most one reaction per person in these cases, and the display
 * order groups equal emoji. The order is tested through a real sort of a record's reactions, with
 * senders identified by the last byte of their UUID.
 */
#include "app/ui/emoji/reactions.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace ovla::app::ui {
namespace {

// The same emoji without and with U+FE0F, so that a test can mix both spellings of one reaction.
constexpr std::string_view heart = "\u2764";
constexpr std::string_view heart_vs16 = "\u2764\uFE0F";
constexpr std::string_view thumbs = "\U0001F44D";
constexpr std::string_view joy = "\U0001F602";

core::ServiceId person(std::uint8_t last) {
  core::Uuid uuid{};
  uuid[15] = last;
  return core::ServiceId::aci(uuid);
}

core::MessageRecord with_reactions(std::vector<core::ReactionRecord> reactions) {
  core::MessageRecord m;
  m.reactions = std::move(reactions);
  return m;
}

TEST(EmojiEq, IgnoresOnlyTheEmojiPresentationSelector) {
  EXPECT_TRUE(emoji_eq(heart_vs16, heart));
  EXPECT_TRUE(emoji_eq(heart, heart_vs16));
  EXPECT_FALSE(emoji_eq("\u2764\uFE0E", heart));
  EXPECT_FALSE(emoji_eq(thumbs, "\U0001F44D\U0001F3FD"));
  EXPECT_TRUE(emoji_eq("", ""));
  // The selector is disregarded inside a joined sequence too, not just at the end of the text.
  EXPECT_TRUE(emoji_eq("\u2764\uFE0F\u200D\U0001F525", "\u2764\u200D\U0001F525"));
  EXPECT_EQ(strip_vs16("plain"), "plain");
  EXPECT_EQ(strip_vs16("\uFE0F"), "");
}

TEST(ReactionSet, ReplacesThePersonsReactionAtTheEnd) {
  const auto base = with_reactions({{std::string(thumbs), person(1)}, {std::string(heart), person(2)}});

  // Each case changes its own copy, so base stays the reference for the ones that must leave the
  // reactions alone. The changed reaction moves behind person 2's instead of keeping its old
  // place.
  auto changed = base;
  reaction_set(changed, person(1), joy);
  EXPECT_EQ(changed.reactions,
            (std::vector<core::ReactionRecord>{{std::string(heart), person(2)}, {std::string(joy), person(1)}}));

  auto removed = base;
  reaction_set(removed, person(1), std::nullopt);
  EXPECT_EQ(removed.reactions, (std::vector<core::ReactionRecord>{{std::string(heart), person(2)}}));

  auto untouched = base;
  reaction_set(untouched, person(3), std::nullopt);
  EXPECT_EQ(untouched.reactions, base.reactions);

  // Another kind of id with the same UUID is another person.
  auto pni = base;
  reaction_set(pni, core::ServiceId::pni(person(1).uuid), std::nullopt);
  EXPECT_EQ(pni.reactions, base.reactions);
}

// The senders' last UUID bytes in display order. Pointers are sorted rather than the records,
// because the comparison also reads m and its reactions must keep their own order meanwhile. The
// sort is stable, so reactions that compare equal stay in message order.
std::vector<std::uint8_t> listed(const core::MessageRecord& m, const core::ServiceId& own) {
  std::vector<const core::ReactionRecord*> refs;
  for (const auto& r : m.reactions) refs.push_back(&r);
  std::ranges::stable_sort(refs, [&](auto* a, auto* b) { return reaction_order(m, own, *a, *b); });
  std::vector<std::uint8_t> senders;
  for (auto* r : refs) senders.push_back(r->sender.uuid[15]);
  return senders;
}

TEST(ReactionOrder, GroupsByEmojiWithTheOwnReactionFirst) {
  const auto own = person(9);
  const auto m = with_reactions({{std::string(thumbs), person(1)},
                                 {std::string(heart), person(2)},
                                 {std::string(heart_vs16), person(3)},
                                 {std::string(thumbs), own}});
  // The own thumbs up, last in the message, moves to the front of its group. The two hearts count
  // as one group although their bytes differ.
  EXPECT_EQ(listed(m, own), (std::vector<std::uint8_t>{9, 1, 2, 3}));
  // Person 7 has no reaction here, so nobody is moved forward and 1 stays ahead of 9.
  EXPECT_EQ(listed(m, person(7)), (std::vector<std::uint8_t>{1, 9, 2, 3}));

  const auto regroup =
      with_reactions({{std::string(joy), person(1)}, {std::string(heart), person(2)}, {std::string(joy), person(3)}});
  // Person 3's reaction joins the group that person 1 opened, ahead of the heart that came before
  // it in the message.
  EXPECT_EQ(listed(regroup, person(7)), (std::vector<std::uint8_t>{1, 3, 2}));
  EXPECT_EQ(listed(with_reactions({{std::string(joy), person(1)}}), own), (std::vector<std::uint8_t>{1}));
}

}  // namespace
}  // namespace ovla::app::ui
