#include <gtest/gtest.h>

#include <set>

#include "core/demo/attachments.hpp"
#include "core/demo/data.hpp"

namespace ovla::core::demo {
namespace {

TEST(DemoData, CastRowsAndPersonaTablesHaveTheirShape) {
  ASSERT_EQ(cast_table().size(), 18u);
  for (std::uint8_t code = 1; code <= 18; ++code) {
    const CastMember* m = cast_member(code);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->code, code);
    EXPECT_TRUE(m->has_phone);
    EXPECT_EQ(m->direct_chat, code <= 15) << int(code);
    EXPECT_EQ(m->contact_name.has_value(), code != 5 && code != 7) << int(code);
    EXPECT_EQ(m->profile_name.has_value(), code != 7) << int(code);
  }
  EXPECT_EQ(cast_member(0), nullptr);
  EXPECT_EQ(cast_member(19), nullptr);
  EXPECT_EQ(named_contacts().size(), 17u);
  ASSERT_EQ(business_contacts().size(), 12u);
  for (auto name : business_contacts()) EXPECT_TRUE(name.starts_with("Client – ")) << name;

  const std::size_t palette_sizes[19] = {2, 3, 2, 2, 3, 4, 2, 1, 2, 2, 2, 2, 0, 2, 2, 2, 1, 1, 1};
  const std::size_t reply_sizes[19] = {5, 6, 6, 5, 4, 5, 4, 4, 4, 4, 5, 4, 4, 3, 3, 3, 3, 3, 3};
  for (std::uint8_t code = 0; code <= 18; ++code) {
    EXPECT_EQ(reaction_palette(code).size(), palette_sizes[code]) << int(code);
    EXPECT_EQ(reply_lines(code).size(), reply_sizes[code]) << int(code);
  }
  EXPECT_EQ(reaction_palette(0)[0], "👍");
  EXPECT_EQ(reaction_palette(0)[1], "😂");
  EXPECT_TRUE(reaction_palette(19).empty());
  EXPECT_EQ(own_reply_lines().size(), 5u);
  EXPECT_EQ(own_reply_lines()[4], "Sounds good 🙂");
  EXPECT_EQ(stranger_reply_lines()[0], "Who is this?");
  EXPECT_EQ(renamed_profile_name(0), cast_member(5)->profile_name);
  EXPECT_TRUE(renamed_profile_name(5).has_value());
  EXPECT_FALSE(renamed_profile_name(6).has_value());
}

TEST(DemoData, GroupRows) {
  ASSERT_EQ(group_table().size(), 6u);
  const std::size_t sizes[5] = {15, 4, 3, 6, 5};
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& row = group_table()[i];
    EXPECT_EQ(row.index, i);
    EXPECT_EQ(row.conversation, i <= 2);
    if (i < 5) {
      ASSERT_TRUE(row.member_codes);
      EXPECT_EQ(row.member_codes->size(), sizes[i]);
    } else {
      EXPECT_FALSE(row.member_codes);
    }
  }
}

// The structure of every scene: target, lines, user lines, quotes, reacting codes, attachments.
TEST(DemoData, ScenesFollowTheirStructureTable) {
  struct Row {
    SceneTarget::Kind kind;
    std::uint8_t number;
    std::size_t lines, user_lines, quotes;
    std::set<std::uint8_t> reacting;
    std::set<std::uint8_t> attachments;
  };
  using K = SceneTarget::Kind;
  const Row rows[30] = {
      {K::Direct, 1, 6, 1, 0, {0}, {10}},  {K::Direct, 1, 6, 1, 1, {0}, {8, 6}}, {K::Direct, 2, 6, 2, 1, {0}, {7}},
      {K::Direct, 2, 7, 2, 2, {0}, {3}},   {K::Direct, 3, 6, 2, 1, {0}, {0}},    {K::Direct, 3, 7, 2, 1, {0}, {}},
      {K::Direct, 4, 6, 2, 0, {4}, {1}},   {K::Direct, 5, 6, 1, 1, {}, {}},      {K::Direct, 6, 6, 2, 0, {6}, {}},
      {K::Direct, 7, 6, 2, 1, {}, {}},     {K::Direct, 8, 6, 2, 1, {}, {}},      {K::Direct, 9, 6, 2, 0, {9}, {11}},
      {K::Direct, 10, 7, 2, 1, {}, {4}},   {K::Direct, 11, 7, 2, 1, {11}, {2}},  {K::Direct, 12, 6, 2, 0, {}, {}},
      {K::Direct, 13, 5, 1, 0, {0}, {}},   {K::Direct, 13, 5, 2, 1, {}, {9}},    {K::Direct, 13, 4, 1, 1, {}, {}},
      {K::Direct, 14, 6, 2, 1, {}, {}},    {K::Direct, 14, 5, 2, 1, {14}, {}},   {K::Direct, 14, 4, 1, 0, {0}, {}},
      {K::Direct, 15, 7, 2, 0, {15}, {}},  {K::Direct, 15, 4, 1, 1, {}, {}},     {K::Group, 0, 6, 1, 2, {3, 11}, {}},
      {K::Group, 0, 6, 0, 2, {2, 17}, {}}, {K::Group, 0, 6, 1, 1, {3}, {5}},     {K::Group, 0, 7, 1, 2, {3}, {}},
      {K::Group, 1, 8, 1, 3, {5}, {}},     {K::Group, 1, 6, 1, 2, {5, 4}, {}},   {K::Group, 2, 6, 1, 0, {4}, {}},
  };
  ASSERT_EQ(scene_table().size(), 30u);
  std::size_t total = 0;
  std::multiset<std::uint8_t> used_attachments;
  std::size_t edits = 0, deletions = 0;
  for (std::size_t i = 0; i < 30; ++i) {
    const Scene& s = *scene(i);
    const Row& row = rows[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(s.target, (SceneTarget{row.kind, row.number}));
    EXPECT_EQ(s.lines.size(), row.lines);
    total += s.lines.size();
    std::size_t user = 0, quotes = 0;
    std::set<std::uint8_t> reacting, attachments;
    std::set<std::uint8_t> members;
    if (row.kind == K::Group) {
      members.insert(0);
      for (auto c : *group_table()[row.number].member_codes) members.insert(c);
    } else {
      members = {0, row.number};
      EXPECT_EQ(s.lines.front().sender, row.number) << "the contact speaks first";
    }
    for (std::size_t j = 0; j < s.lines.size(); ++j) {
      const ScriptLine& line = s.lines[j];
      user += line.sender == 0;
      EXPECT_TRUE(members.count(line.sender)) << "line " << j;
      if (line.quote) {
        ++quotes;
        EXPECT_LT(*line.quote, j);
      }
      for (const auto& r : line.reactions) {
        reacting.insert(r.code);
        EXPECT_TRUE(members.count(r.code));
      }
      if (line.attachment != no_attachment) {
        attachments.insert(line.attachment);
        used_attachments.insert(line.attachment);
      }
      if (line.mention != no_mention) {
        EXPECT_EQ(row.kind, K::Group);
      }
      edits += line.follow_up.kind == LineFollowUp::Kind::Edit;
      deletions += line.follow_up.kind == LineFollowUp::Kind::Delete;
      EXPECT_TRUE(!line.text.empty() || line.attachment != no_attachment);
    }
    EXPECT_EQ(user, row.user_lines);
    EXPECT_EQ(quotes, row.quotes);
    EXPECT_EQ(reacting, row.reacting);
    EXPECT_EQ(attachments, row.attachments);
  }
  EXPECT_EQ(total, 179u);
  EXPECT_EQ(edits, 3u);
  EXPECT_EQ(deletions, 1u);
  for (std::uint8_t a = 0; a < attachment_count; ++a) EXPECT_EQ(used_attachments.count(a), 1u) << int(a);
  EXPECT_EQ(scene(30), nullptr);
}

}  // namespace
}  // namespace ovla::core::demo
