/*
 * Checks the generated emoji table and the search built on it. The table tests fix its size,
 * sample rows by index and verify the properties the search leans on, such as lower-case
 * shortcodes and aliases that name existing rows. The search tests compare leading labels, counts
 * and emoji for blank, exact, partial and hopeless queries. Expected labels depend on the table's
 * keywords and on the alias order, so regenerating the data can change them.
 */
#include "app/ui/emoji/search.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/ui/emoji/table.hpp"

namespace ovla::app::ui {
namespace {

// Copies the labels into strings so that a whole result can be compared with a list in one
// expectation.
std::vector<std::string> labels(const std::vector<EmojiMatch>& matches) {
  std::vector<std::string> out;
  for (const auto& m : matches) out.emplace_back(m.label);
  return out;
}

TEST(EmojiTable, HoldsTheGeneratedRowsInUnicodeOrder) {
  // Fatal on a mismatch, because the samples below index the table directly, up to 1905, its last
  // row.
  ASSERT_EQ(EMOJI_TABLE.size(), 1906u);
  ASSERT_EQ(EMOJI_ALIASES.size(), 99u);
  struct Row {
    std::size_t index;
    std::string_view emoji;
    std::string_view shortcode;
    std::string_view keywords;  // empty: not checked
  };
  // Besides the order, the samples fix how names become shortcodes: hyphens stay
  // ("upside-down_face"), "#" is spelled out ("keycap_hash"), and accents and apostrophes go
  // ("flag_cote_divoire"). Keywords may keep characters outside ASCII.
  const Row rows[] = {
      {0, "\U0001F600", "grinning_face", "cheerful|cheery|face|grin|grinning|happy|laugh|nice|smile|smiling|teeth"},
      {9, "\U0001F643", "upside-down_face", "face|hehe|smile|upside-down"},
      {143, "\u2764\uFE0F", "red_heart", "emotion|heart|love|red"},
      {169, "\U0001F44B", "waving_hand", ""},
      {196, "\U0001F44D", "thumbs_up", "+1|good|hand|like|thumb|up|yes"},
      {240, "\U0001F468\u200D\U0001F9B0", "man_red_hair", "adult|bro|man|red hair"},
      {555, "\U0001F435", "monkey_face", ""},
      {714, "\U0001F347", "grapes", ""},
      {845, "\U0001F30D", "globe_showing_europe-africa", ""},
      {994, "\U0001F550", "one_oclock", "1|1:00|clock|one|o\u2019clock|time"},
      {1063, "\U0001F383", "jack-o-lantern", ""},
      {1148, "\U0001F453", "glasses", ""},
      {1174, "\U0001FA74", "thong_sandal", "beach|flip|flop|sandal|sandals|shoe|thong|thongs|z\u014Dri"},
      {1412, "\U0001F3E7", "atm_sign", ""},
      {1456, "\U0001F51B", "on_arrow", "arrow|mark|on!"},
      {1550, "#\uFE0F\u20E3", "keycap_hash", "keycap"},
      {1568, "\U0001F170\uFE0F", "a_button_blood_type", "blood|button|type"},
      {1585, "\U0001F201", "japanese_here_button", "button|here|japanese|katakana"},
      {1636, "\U0001F3C1", "chequered_flag", ""},
      {1684, "\U0001F1E8\U0001F1E9", "flag_congo_-_kinshasa", "flag"},
      {1688, "\U0001F1E8\U0001F1EE", "flag_cote_divoire", "flag"},
      {1883, "\U0001F1FA\U0001F1F2", "flag_u_s_outlying_islands", "flag"},
      {1905, "\U0001F3F4\U000E0067\U000E0062\U000E0077\U000E006C\U000E0073\U000E007F", "flag_wales", "flag"},
  };
  for (const Row& r : rows) {
    const EmojiRow& row = EMOJI_TABLE[r.index];
    EXPECT_EQ(row.emoji, r.emoji) << r.index;
    EXPECT_EQ(row.shortcode, r.shortcode) << r.index;
    if (!r.keywords.empty()) {
      EXPECT_EQ(row.keywords, r.keywords) << r.index;
    }
  }
}

TEST(EmojiTable, ShortcodesAreUniqueTokensAndAliasesNameRows) {
  std::set<std::string_view> shortcodes;
  std::set<std::string_view> emoji;
  for (const EmojiRow& row : EMOJI_TABLE) {
    // `insert` reports false for a text already in the set, which exposes a duplicate shortcode.
    EXPECT_TRUE(shortcodes.insert(row.shortcode).second) << row.shortcode;
    emoji.insert(row.emoji);
    // Queries are lower-cased before comparison, so a shortcode with a capital letter could never
    // match.
    EXPECT_EQ(row.shortcode.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-"), std::string_view::npos);
    EXPECT_EQ(row.shortcode.find("__"), std::string_view::npos);
    EXPECT_FALSE(row.keywords.empty());
  }
  std::set<std::string_view> distinct;
  for (const EmojiAlias& a : EMOJI_ALIASES) {
    // Must match byte for byte, U+FE0F included: the search finds a row's popularity by comparing
    // these texts.
    EXPECT_TRUE(emoji.contains(a.emoji)) << a.alias;
    distinct.insert(a.emoji);
  }
  // Two fewer than the 99 aliases, as some emoji have more than one.
  EXPECT_EQ(distinct.size(), 97u);
}

TEST(EmojiSearch, EmptyQueriesGiveThePopularAliases) {
  const std::vector<std::string> top = {"heart", "+1", "-1", "joy", "open_mouth"};
  // Each query trims to nothing: " :: " loses its spaces first and then its colons.
  for (std::string_view q : {"", "   ", ":", ":::", " :: "}) EXPECT_EQ(labels(emoji_search(q, 5)), top) << q;
  EXPECT_EQ(emoji_search("", 5)[1].emoji, "\U0001F44D");
  EXPECT_EQ(emoji_search("", 50).size(), 50u);
  // A limit beyond the list gives one result per distinct emoji, 97, not one per alias.
  EXPECT_EQ(emoji_search("", 500).size(), 97u);
}

TEST(EmojiSearch, RanksAliasesShortcodesAndKeywords) {
  struct Case {
    std::string_view query;
    std::vector<std::string> first;  // the leading labels
  };
  // "-1" matches its alias exactly; its underscore form "_1" also occurs inside "keycap_1" and
  // "keycap_10", the weakest rank. "red hair" equals a keyword as typed, and "red_hair" equals the
  // same keyword once its space is read as an underscore, so both give the same list.
  const Case cases[] = {
      // With emojibase-data 16.0.3 the house row carries the keyword "heart".
      {"heart", {"heart", "heart_eyes", "face_blowing_a_kiss", "broken_heart", "house"}},
      {"Heart", {"heart", "heart_eyes", "face_blowing_a_kiss", "broken_heart", "house"}},
      {":smile:", {"smile"}},
      {"+1", {"+1"}},
      {"-1", {"-1", "keycap_1", "keycap_10"}},
      {"cat", {"cat", "cat"}},
      {"red hair", {"man_red_hair", "woman_red_hair", "person_red_hair"}},
      {"red_hair", {"man_red_hair", "woman_red_hair", "person_red_hair"}},
  };
  for (const Case& c : cases) {
    const auto got = labels(emoji_search(c.query, 5));
    // Fatal when too few results came back: the range built below would otherwise run past the
    // end.
    ASSERT_GE(got.size(), c.first.size()) << c.query;
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + c.first.size()), c.first) << c.query;
  }
  // The alias and the keyword "+1" lead to the same emoji, so one result remains.
  EXPECT_EQ(emoji_search("+1", 5).size(), 1u);
  EXPECT_EQ(emoji_search("-1", 5).size(), 3u);
  // Two emoji share the label "cat": the alias names the cat face, while the row with that
  // shortcode is the whole animal.
  const auto cats = emoji_search("cat", 5);
  EXPECT_EQ(cats[0].emoji, "\U0001F431");
  EXPECT_EQ(cats[1].emoji, "\U0001F408");
  EXPECT_EQ(emoji_search(":smile:", 5)[0].emoji, "\U0001F604");
}

TEST(EmojiSearch, NothingForNoMatchOrNoRoom) {
  EXPECT_TRUE(emoji_search("qqqzzzxx", 5).empty());
  EXPECT_TRUE(emoji_search("heart", 0).empty());
  EXPECT_TRUE(emoji_search("", 0).empty());
}

TEST(EmojiSearch, NeverReturnsAnEmojiTwice) {
  for (std::string_view q : {"face", "heart", "a", "flag"}) {
    std::set<std::string_view> seen;
    // The set views static table texts, so its entries outlive the temporary result list.
    for (const auto& m : emoji_search(q, 50)) EXPECT_TRUE(seen.insert(m.emoji).second) << q << " " << m.label;
  }
}

TEST(EmojiForShortcode, LooksUpAliasesThenShortcodes) {
  EXPECT_EQ(emoji_for_shortcode("Thumbsup"), "\U0001F44D");
  EXPECT_EQ(emoji_for_shortcode("thumbs_up"), "\U0001F44D");
  EXPECT_EQ(emoji_for_shortcode("upside-down_face"), "\U0001F643");
  EXPECT_EQ(emoji_for_shortcode("cat"), "\U0001F431");  // the alias wins over the row
  // Unlike the search, the lookup doesn't strip colons; the caller has to.
  EXPECT_EQ(emoji_for_shortcode(":smile:"), std::nullopt);
  EXPECT_EQ(emoji_for_shortcode(""), std::nullopt);
}

}  // namespace
}  // namespace ovla::app::ui
