/*
 * Checks how styled text is broken into lines of a given cell width. Most tests flatten the lines
 * to plain strings and compare whole rows; one keeps the spans to see that styles survive a break.
 * The helpers beneath the wrapping, word splitting and end trimming, are tested directly, with
 * offsets and lengths in bytes.
 */
#include "app/ui/bubbles/wrap.hpp"

#include <gtest/gtest.h>

#include "app/ui/emoji/modes.hpp"

namespace ovla::app::ui {
namespace {

using platform::tui::Colour;
using platform::tui::Line;
using platform::tui::Style;

// Joins the spans of each line and drops their styles, so a row compares equal however it was
// divided into spans.
std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const Line& line : lines) {
    std::string row;
    for (const auto& span : line.spans) row += span.content;
    out.push_back(row);
  }
  return out;
}

// Wraps text as a single unstyled piece. The piece is local, and texts copies the rows into
// strings before it goes away.
std::vector<std::string> wrap_plain(std::string_view text, std::size_t width) {
  const StyledPiece piece{text, Style{}};
  return texts(wrap_pieces(std::span(&piece, 1), width, emoji_mode_full));
}

using Rows = std::vector<std::string>;

TEST(WrapPieces, FillsLinesGreedily) {
  const std::string link = "https://example.com/abcdefghij";  // 30 cells
  const std::string with_link = "word " + link + " last";
  struct Case {
    std::string_view text;
    std::size_t width;
    Rows rows;
  };
  // A link moves to a fresh line before it is broken: at width 20 its 30 cells fill one row, and
  // the 10 left over share the next with " last". At widths 0 and 1 a row still takes one
  // character, even one wider than the row, so wrapping gets to the end.
  const Case cases[] = {
      {"aaa bbb ccc", 7, {"aaa bbb", "ccc"}},
      {"aaa bbb ccc", 3, {"aaa", "bbb", "ccc"}},
      {"aaa bbb ccc", 4, {"aaa", "bbb", "ccc"}},
      {"  word", 20, {"  word"}},
      {"     x", 3, {"", "x"}},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {with_link, 32, {"word", link, "last"}},
      {with_link, 20, {"word", link.substr(0, 20), link.substr(20) + " last"}},
      // Punctuation glued to a link moves with it.
      {"see (https://a.example/x).", 12, {"see", "(https://a.e", "xample/x)."}},
      {"a\n\nb", 10, {"a", "", "b"}},
      {"a\n", 10, {"a", ""}},
      {"", 10, {""}},
      {"a\r\nb", 10, {"a\uFFFD", "b"}},
      {"\u65E5", 1, {"\u65E5"}},
      {"\u65E5\u672C", 0, {"\u65E5", "\u672C"}},
      {"ab cd", 0, {"a", "b", "c", "d"}},
      {"exactly fits", 12, {"exactly fits"}},
      {"trailing  x", 20, {"trailing  x"}},
      // White space that overflows closes the line; the final close then adds an empty one.
      {"trailing   ", 8, {"trailing", ""}},
      // Closing punctuation stays with its word: no line starts with it.
      {"Priya Raman: BirchGuest joined", 11, {"Priya", "Raman:", "BirchGuest", "joined"}},
      {"is it?! yes", 6, {"is", "it?!", "yes"}},
  };
  for (const Case& c : cases) EXPECT_EQ(wrap_plain(c.text, c.width), c.rows) << c.text << " @" << c.width;
}

TEST(WrapPieces, KeepsEachPiecesStyleAcrossLines) {
  const Style bold = Style{}.add(platform::tui::Modifier::Bold);
  const Style red = Style{}.fg(Colour::rgb(255, 0, 0));
  // The word "world" is split between the two pieces and must still wrap as one word, giving a
  // line with two spans of different style.
  const StyledPiece pieces[] = {{"hello wor", bold}, {"ld\nnext", red}};
  const auto lines = wrap_pieces(pieces, 5, emoji_mode_full);
  // These stop the test on a mismatch, because the checks below index into the lines and spans.
  ASSERT_EQ(texts(lines), (Rows{"hello", "world", "next"}));
  ASSERT_EQ(lines[1].spans.size(), 2u);
  EXPECT_EQ(lines[1].spans[0].content, "wor");
  EXPECT_EQ(lines[1].spans[0].style, bold);
  EXPECT_EQ(lines[1].spans[1].content, "ld");
  EXPECT_EQ(lines[1].spans[1].style, red);
  EXPECT_EQ(lines[2].spans[0].style, red);
}

TEST(WordTokens, KeepsALinkRunWhole) {
  std::vector<WordToken> tokens;
  const std::string_view text = "x https://a.b/c/d, y";
  // The numbers are the start and end of a byte range: the link and its comma take 16 bytes, from
  // 2 up to 18. The token's offset counts from the start of the text, not of the range.
  word_tokens(text, 2, 18, tokens);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].offset, 2u);
  EXPECT_EQ(tokens[0].text, "https://a.b/c/d,");

  tokens.clear();
  // Without a scheme a slash separates, and is itself a token: a, /, b, / and c.
  word_tokens("a/b/c", 0, 5, tokens);
  EXPECT_EQ(tokens.size(), 5u);
  tokens.clear();
  word_tokens("abc", 1, 1, tokens);
  EXPECT_TRUE(tokens.empty());
}

TEST(TrimEndLen, DropsTrailingUnicodeWhiteSpace) {
  EXPECT_EQ(trim_end_len("ab \t\u3000"), 2u);
  EXPECT_EQ(trim_end_len("   "), 0u);
  // The result is a length in bytes: é takes two, so nothing is trimmed from three.
  EXPECT_EQ(trim_end_len("a\u00e9"), 3u);
  EXPECT_EQ(trim_end_len(""), 0u);
}

}  // namespace
}  // namespace ovla::app::ui
