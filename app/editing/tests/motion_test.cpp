#include "app/editing/motion.hpp"

#include <gtest/gtest.h>

namespace ovla::app {
namespace {

// A line written with "|" for the cursor.
InputLine at_cursor(std::string_view marked) {
  const std::size_t bar = marked.find('|');
  std::string text(marked.substr(0, bar));
  text += marked.substr(bar + 1);
  return {text, bar};
}

TEST(Motion, WordBoundaries) {
  const std::pair<std::string, std::size_t> before[] = {
      {"foo  bar|", 5},      {"foo   |", 0}, {"|foo", 0},           {"snake_case|", 0},
      {"hi \U0001F44B|", 0}, {"a.b|c", 2},   {"\u00E9t\u00E9|", 0}, {"x 12|", 2},
  };
  for (const auto& [marked, start] : before) {
    EXPECT_EQ(word_start_before_cursor(at_cursor(marked)), start) << marked;
  }
  const std::pair<std::string, std::size_t> after[] = {
      {"|foo.bar", 3}, {"|  foo bar", 5}, {"foo|", 3}, {"foo|  ", 5}, {"|e\u0301a b", 4},
  };
  for (const auto& [marked, end] : after) EXPECT_EQ(word_end_after_cursor(at_cursor(marked)), end) << marked;
  // Not a valid position: the cursor itself.
  EXPECT_EQ(word_start_before_cursor({"\u00E9", 1}), 1u);
  EXPECT_EQ(word_end_after_cursor({"ab", 9}), 9u);
}

TEST(Motion, Columns) {
  EXPECT_EQ(cursor_column(at_cursor("ab\n\u4E2Dx|y")), 3u);
  EXPECT_EQ(cursor_column(at_cursor("abc|")), 3u);
  const std::string text = "abc\n\u4E2D\u6587z";
  EXPECT_EQ(position_at_column(text, 0, 3, 5), 3u);  // past the line: its end
  EXPECT_EQ(position_at_column(text, 0, 3, 0), 0u);
  EXPECT_EQ(position_at_column(text, 4, text.size(), 1), 4u);  // inside a wide character: before it
  EXPECT_EQ(position_at_column(text, 4, text.size(), 2), 7u);
  EXPECT_EQ(position_at_column("\u0301ab", 0, 4, 0), 2u);  // zero-width start does not stop at 0
  EXPECT_EQ(position_at_column(text, 3, 1, 0), 1u);        // an invalid range counts as empty
}

}  // namespace
}  // namespace ovla::app
