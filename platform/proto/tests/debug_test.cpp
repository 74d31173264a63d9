// The debug renderer: floats, escapes and the alternate form's nesting.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/proto/debug.hpp"

namespace platform::proto {
namespace {

std::string render_float(double v, bool single) {
  Debug d(false);
  d.floating(v, single);
  return d.take();
}

// The flag selects float precision: 0.1f widened to double is about 0.10000000149, yet as a single
// its shortest form is 0.1. The rows also fix the notation: 0.0001 and 123456.0 stay plain, while
// 1e-5 and 1e16 use an exponent.
TEST(DebugTest, FloatsUseTheShortestDigitsWithAPoint) {
  struct Row {
    double value;
    bool single;
    const char* expected;
  };
  for (const Row& row : std::vector<Row>{
           {0.0, true, "0.0"},
           {1.0, true, "1.0"},
           {0.5, true, "0.5"},
           {-2.25, false, "-2.25"},
           {0.1f, true, "0.1"},
           {1e-5f, true, "1e-5"},
           {-1.5e-7, false, "-1.5e-7"},
           {1e16, false, "1e16"},
           {123456.0, false, "123456.0"},
           {0.0001, false, "0.0001"},
           {INFINITY, true, "inf"},
           {-INFINITY, true, "-inf"},
           {NAN, true, "NaN"},
       }) {
    EXPECT_EQ(render_float(row.value, row.single), row.expected) << row.value;
  }
}

TEST(DebugTest, TextEscapesQuotesBackslashesAndControls) {
  Debug d(false);
  // C2 85 encodes the control character U+0085 and is escaped by code point, while C3 A9 is a
  // printable letter and passes through as its own two bytes.
  d.quoted("a\"b\\c\n\t\r\x01\x7f\xC2\x85\xC3\xA9");
  EXPECT_EQ(d.take(), "\"a\\\"b\\\\c\\n\\t\\r\\u{1}\\u{7f}\\u{85}\xC3\xA9\"");
}

TEST(DebugTest, AValueLimitCutsListsAndTexts) {
  const auto cut = [](auto value, std::size_t limit) {
    Debug d(false, true, limit);
    render(d, value);
    return d.take();
  };
  // Five elements with a limit of 2 leave 3 to report; the next row has exactly as many as the
  // limit and gets no marker.
  EXPECT_EQ(cut(std::vector<std::uint8_t>{1, 2, 3, 4, 5}, 2), "[1, 2, … 3 more]");
  EXPECT_EQ(cut(std::vector<std::uint8_t>{1, 2}, 2), "[1, 2]");
  EXPECT_EQ(cut(std::optional<std::string>("abcdef"), 3), "Some(\"abc\"… 3 more bytes)");
  // A text is cut before a character, never inside one.
  EXPECT_EQ(cut(std::string("a\xC3\xA9z"), 2), "\"a\"… 3 more bytes");
  // A text as long as the limit is shown whole.
  EXPECT_EQ(cut(std::string("abc"), 3), "\"abc\"");

  // The log-safe form cuts at the limit of log lines unless told otherwise; the plain form does not.
  const std::vector<std::uint8_t> long_bytes(base::kHeadElements + 5, 1);
  // With no third argument the limit is kHeadElements, so the five elements beyond it are counted
  // instead of printed.
  Debug log_safe(false, true);
  render(log_safe, long_bytes);
  EXPECT_TRUE(log_safe.take().ends_with(", 1, … 5 more]"));
  Debug plain(false);
  render(plain, long_bytes);
  EXPECT_TRUE(plain.take().ends_with(", 1, 1]"));
}

TEST(DebugTest, AlternateFormNestsStructsListsAndTuples) {
  // Drives the renderer by hand: each open call needs its matching close in reverse order, and
  // each level adds four spaces. The empty list stays on one line as [], whereas filled ones put
  // each element on its own line with a trailing comma.
  Debug d(true);
  d.open_struct("Outer");
  d.field("list");
  d.open_list();
  d.close_list();
  d.field("inner");
  d.open_tuple("Some");
  d.open_struct("Inner");
  d.field("values");
  render(d, std::vector<int>{1, 2});
  d.close_struct();
  d.close_tuple();
  d.close_struct();
  EXPECT_EQ(d.take(),
            "Outer {\n"
            "    list: [],\n"
            "    inner: Some(\n"
            "        Inner {\n"
            "            values: [\n"
            "                1,\n"
            "                2,\n"
            "            ],\n"
            "        },\n"
            "    ),\n"
            "}");
}

}  // namespace
}  // namespace platform::proto
