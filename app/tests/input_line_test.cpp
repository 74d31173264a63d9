#include "app/input/input_line.hpp"

#include <gtest/gtest.h>

namespace ovla::app {
namespace {

TEST(InputLine, InsertNormalises) {
  // A tab is text (a pasted table, indented code): it is kept as typed.
  InputLine line;
  input_insert_text(line, "a\tb");
  EXPECT_EQ(line, (InputLine{"a\tb", 3}));
  line = {"ab", 1};
  input_insert_text(line, "\x07");
  input_insert_text(line, "\u009B");
  EXPECT_EQ(line, (InputLine{"ab", 1}));
  input_insert_text(line, "é");
  EXPECT_EQ(line, (InputLine{"aéb", 3}));
}

// A line break reaches the line as one line feed however it was written: a terminal's paste sends
// CR for each (tmux's own paste turns LF into CR), a copied text from elsewhere CR LF.
TEST(InputLine, EachLineBreakBecomesOneLineFeed) {
  struct Case {
    std::string_view inserted;
    std::string_view kept;
  };
  const Case cases[] = {
      {"alpha\rbeta\rgamma", "alpha\nbeta\ngamma"},
      {"alpha\r\nbeta\r\ngamma", "alpha\nbeta\ngamma"},
      {"alpha\nbeta\ngamma", "alpha\nbeta\ngamma"},
      {"a\r\rb", "a\n\nb"},
      {"a\r\r\nb", "a\n\nb"},
      {"a\n\rb", "a\n\nb"},
      {"ends\r", "ends\n"},
      {"\r\n", "\n"},
  };
  for (const Case& c : cases) {
    InputLine line{"<>", 1};
    input_insert_text(line, c.inserted);
    EXPECT_EQ(line, (InputLine{"<" + std::string(c.kept) + ">", 1 + c.kept.size()})) << c.inserted;
  }
}

TEST(InputLine, ReplaceRangeChecksBounds) {
  InputLine line{"héllo", 0};
  input_replace_range(line, 0, 9, "x");  // past the end
  input_replace_range(line, 2, 3, "x");  // inside "é"
  input_replace_range(line, 3, 1, "x");  // reversed
  EXPECT_EQ(line, (InputLine{"héllo", 0}));
  input_replace_range(line, 1, 3, "e");
  EXPECT_EQ(line, (InputLine{"hello", 2}));
}

TEST(InputLine, CompletionTokens) {
  struct Case {
    std::string text;
    std::optional<std::size_t> dismissed;
    std::optional<CompletionToken> mention;
  };
  const Case mentions[] = {
      {"hello @an", std::nullopt, CompletionToken{6, "an"}},
      {"hello @", std::nullopt, CompletionToken{6, ""}},
      {"hello @an n", std::nullopt, std::nullopt},
      {"mail@x", std::nullopt, std::nullopt},
      {"@ann", 0, std::nullopt},
      {"@ann @b", 0, CompletionToken{5, "b"}},
  };
  for (const Case& c : mentions) {
    EXPECT_EQ(mention_query_at_cursor({c.text, c.text.size()}, c.dismissed), c.mention) << c.text;
  }
  // Text after the cursor does not count.
  EXPECT_EQ(mention_query_at_cursor({"hello @anna", 9}, std::nullopt), (CompletionToken{6, "an"}));

  const std::pair<std::string, std::optional<CompletionToken>> emoji[] = {
      {"see :sm", CompletionToken{4, "sm"}},
      {":s", std::nullopt},
      {":+1", CompletionToken{0, "+1"}},
      {":sm ile", std::nullopt},
      {":smile:", std::nullopt},
      {"12:30", std::nullopt},
  };
  for (const auto& [text, token] : emoji) {
    EXPECT_EQ(emoji_query_at_cursor({text, text.size()}, std::nullopt), token) << text;
  }
}

TEST(InputLine, AnInsertionBeyondTheLengthCapIsRefusedWhole) {
  // A paste beyond the cap changes nothing, and says so: none of it is put in cut short.
  InputLine line{"ab", 1};
  EXPECT_FALSE(input_insert_text(line, std::string(input_line_max_bytes, 'x')));
  EXPECT_EQ(line, (InputLine{"ab", 1}));
  // Up to the cap it goes in whole; then a full line takes nothing more; an empty insertion is no
  // failure.
  EXPECT_TRUE(input_insert_text(line, std::string(input_line_max_bytes - 2, 'x')));
  EXPECT_EQ(line.text.size(), input_line_max_bytes);
  EXPECT_EQ(line.cursor, input_line_max_bytes - 1);
  EXPECT_TRUE(line.text.starts_with("ax") && line.text.ends_with("xb"));
  EXPECT_FALSE(input_insert_text(line, "y"));
  EXPECT_EQ(line.text.size(), input_line_max_bytes);
  EXPECT_TRUE(input_insert_text(line, ""));
  // Line breaks count as they are kept: CR LF as one line feed.
  InputLine lines{std::string(input_line_max_bytes - 2, 'x'), 0};
  EXPECT_TRUE(input_insert_text(lines, "\r\n\r\n"));
  EXPECT_EQ(lines.text.size(), input_line_max_bytes);

  // A multi-byte character that would straddle the cap is left out whole.
  InputLine near{std::string(input_line_max_bytes - 1, 'x'), 0};
  EXPECT_FALSE(input_insert_text(near, "\u00e9"));
  EXPECT_EQ(near.text.size(), input_line_max_bytes - 1);
  EXPECT_TRUE(input_insert_text(near, "z"));
  EXPECT_EQ(near.text.size(), input_line_max_bytes);
}

}  // namespace
}  // namespace ovla::app
