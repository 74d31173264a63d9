/*
 * Runs link_find over one table of texts and compares the whole result, so order, duplicates and
 * the exact bytes of each link all count. The rows cover what is trimmed around a link, what
 * disqualifies a word, and which white space ends one.
 */
#include "app/ui/text/links.hpp"

#include <gtest/gtest.h>

namespace ovla::app::ui {
namespace {

using Links = std::vector<std::string>;

TEST(LinkFind, FindsHttpLinksWithoutSurroundingPunctuation) {
  struct Case {
    std::string_view text;
    Links links;
  };
  const Case cases[] = {
      {"see https://example.com/a.", {"https://example.com/a"}},
      {"https://example.com, then", {"https://example.com"}},
      {"\"http://example.com/x\"?", {"http://example.com/x"}},
      {"(see https://en.wikipedia.org/wiki/Foo_(bar))", {"https://en.wikipedia.org/wiki/Foo_(bar)"}},
      {"<https://example.com/x>,", {"https://example.com/x"}},
      {"HTTP://Example.COM", {"HTTP://Example.COM"}},
      {"https://", {}},
      {"http://.", {}},
      {"http://ëxample.com", {"http://ëxample.com"}},
      {"[https://example.com/a]) end", {"https://example.com/a]"}},
      {"ftp://example.com example.com www.example.com mailto:x@y", {}},
      {"https://a.b https://c.d https://a.b", {"https://a.b", "https://c.d"}},
      {"x\u00a0https://a.b\u3000y", {"https://a.b"}},
      {"https://a.b/\x1b[2J", {}},
      {"https://a.b/\u0085x", {"https://a.b/"}},  // U+0085 is white space: the word ends there
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(link_find(c.text), c.links) << c.text;
}

}  // namespace
}  // namespace ovla::app::ui
