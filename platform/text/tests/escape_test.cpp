/*
 * Runs a table of raw strings through escape_controls and checks both the written-out form and
 * that escaping the result again changes nothing.
 */
#include "platform/text/escape.hpp"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(EscapeControls, ControlsAreWrittenOutAndTheRestKept) {
  struct Case {
    const char* text;
    bool keep_newlines;
    const char* escaped;
  };
  const Case cases[] = {
      {"a\x1b[31mb\x07\n", false, "a\\u{1b}[31mb\\u{7}\\u{a}"},
      {"line\nnext", true, "line\nnext"},
      {"c1 \xc2\x9b here", false, "c1 \\u{9b} here"},
      {"del \x7f, tab \t", false, "del \\u{7f}, tab \\u{9}"},
      {"caf\xc3\xa9 \xe2\x9c\x93", false, "caf\xc3\xa9 \xe2\x9c\x93"},
      {"bad \xff byte", false, "bad \xef\xbf\xbd byte"},
  };
  for (const Case& c : cases) {
    const std::string escaped = escape_controls(c.text, c.keep_newlines);
    EXPECT_EQ(escaped, c.escaped) << c.text;
    // The second pass needs the same keep_newlines, or the newline kept in the second case would
    // now be escaped.
    EXPECT_EQ(escape_controls(escaped, c.keep_newlines), escaped) << "escaped twice: " << c.text;
  }
}

}  // namespace
}  // namespace platform::text
