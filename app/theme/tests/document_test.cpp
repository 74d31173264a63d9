/*
 * Feeds small JSON texts to the theme reader and compares the resulting themes, colours or error
 * texts. The ThemeImport tests run the whole path, from splitting the text through resolving its
 * colours to deriving the roles; the other two pin the resolving and splitting steps by
 * themselves. Expected colours are literals, so a change to a mixing ratio or contrast rule shows
 * up here as a failed comparison.
 */
#include "app/theme/document.hpp"

#include <gtest/gtest.h>

#include "app/theme/tests/log_capture.hpp"

namespace ovla::app::theme {
namespace {

Colour hex(std::uint32_t rgb) {
  return Colour::rgb(static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                     static_cast<std::uint8_t>(rgb));
}

// A text that doesn't split fails the test but still yields an empty document, so the caller never
// dereferences an error.
ThemeDocument document(std::string_view text) {
  auto doc = theme_defs_split(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return doc ? *doc : ThemeDocument{};
}

std::expected<std::vector<Theme>, ThemeError> import(std::string_view text) {
  return theme_text_import("t", text, ThemeSource::User);
}

// The "(imported)" marker makes an unexpected success show up as a readable mismatch.
std::string import_error(std::string_view text) {
  const auto themes = import(text);
  return themes ? std::string("(imported)") : themes.error().text();
}

// These three keys are the required ones; leaving out any of them is an error.
constexpr std::string_view minimal = R"({"theme": {"background": "#101216", "text": "#e6e6e6", "primary": "#f5b94a"}})";

TEST(ThemeImport, DerivesEveryRoleFromThreeKeys) {
  const auto themes = import(minimal);
  ASSERT_TRUE(themes.has_value());
  ASSERT_EQ(themes->size(), 1u);  // the light variant is the same
  const Theme& t = themes->front();
  EXPECT_EQ(t.name, "t");
  EXPECT_EQ(t.source, ThemeSource::User);
  EXPECT_FALSE(t.terminal_palette);
  EXPECT_EQ(t.background, hex(0x101216));
  EXPECT_EQ(t.text, hex(0xe6e6e6));
  // The values match mixing text into background: 5% for the panel, 10% for the element and 55%
  // for muted text. For red in the panel, 16 + 0.05 × (230 − 16) = 26.7, rounded to 27 (0x1b). The
  // tinted surface matches surface with 10% primary.
  EXPECT_EQ(t.background_panel, hex(0x1b1d20));
  EXPECT_EQ(t.background_element, hex(0x25272b));
  EXPECT_EQ(t.text_muted, hex(0x868788));
  EXPECT_EQ(t.border, hex(0x868788));
  EXPECT_EQ(t.surface, hex(0x202226));
  EXPECT_EQ(t.surface_tinted, hex(0x35312a));
  // Apart from primary none of these has a key in the document, so they take primary's colour.
  for (Colour c : {t.primary, t.secondary, t.accent, t.border_active, t.success, t.warning, t.error, t.info})
    EXPECT_EQ(c, hex(0xf5b94a));
  for (Colour c : t.name_colours) EXPECT_EQ(c, hex(0xf5b94a));
}

TEST(ThemeImport, MovesLowContrastColoursTowardTheText) {
  const auto themes = import(R"({"theme": {"background": "#101216", "text": "#e6e6e6", "primary": "#3a3f4a"}})");
  ASSERT_TRUE(themes.has_value());
  // This is a quarter of the way from #3a3f4a to the text: red goes from 58 to 58 + 0.25 × (230 −
  // 58) = 101 (0x65).
  EXPECT_EQ(themes->front().primary, hex(0x656971));
}

TEST(ThemeImport, TransparentPanelFallsBackToTheMix) {
  const auto themes = import(
      R"({"theme": {"background": "#101216", "text": "#e6e6e6", "primary": "#f5b94a", "backgroundPanel": "transparent"}})");
  ASSERT_TRUE(themes.has_value());
  EXPECT_EQ(themes->front().background_panel, hex(0x1b1d20));
}

TEST(ThemeImport, TranslucentBackgroundGivesTwoVariants) {
  const auto themes = import(R"({"theme": {"background": "#10121680", "text": "#e6e6e6", "primary": "#f5b94a"}})");
  ASSERT_TRUE(themes.has_value());
  ASSERT_EQ(themes->size(), 2u);
  EXPECT_EQ((*themes)[0].name, "t");
  // Alpha 0x80 is about half. The dark variant is blended over black, so red 16 becomes 8; the
  // light one is blended over white, so it becomes 8 + 127 = 135 (0x87). The differing backgrounds
  // are why both variants are kept.
  EXPECT_EQ((*themes)[0].background, hex(0x08090b));
  EXPECT_EQ((*themes)[1].name, "t-light");
  EXPECT_EQ((*themes)[1].background, hex(0x87888a));
}

TEST(ThemeImport, DropsAMissingLightVariantWithADebugLine) {
  testing::LogCapture log;
  const auto themes = import(
      R"({"defs": {"bg": {"dark": "#000000"}}, "theme": {"background": "bg", "text": "#ffffff", "primary": "#ff8800"}})");
  ASSERT_TRUE(themes.has_value());
  // "bg" has no light colour, which costs only the light variant; a missing dark colour would fail
  // the whole import.
  ASSERT_EQ(themes->size(), 1u);
  const auto events = log.sink().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, platform::log::Level::Debug);
  EXPECT_EQ(events[0].target, "ovla_app::theme::import");
  EXPECT_EQ(events[0].message, "no light variant");
  EXPECT_NE(events[0].line.find("name=\"t\""), std::string::npos) << events[0].line;
  EXPECT_NE(events[0].line.find("error=\"background: no \\\"light\\\" colour\""), std::string::npos) << events[0].line;
}

TEST(ThemeColourResolve, ReadsEveryValueForm) {
  const ThemeDocument doc = document(R"({
        "defs": {"a": "#abc", "ref": "b", "both": "#010203", "obj": {"dark": "#111111", "light": "#eeeeee"}},
        "theme": {"b": "#abcd", "both": "#ffffff"}})");
  struct Case {
    nlohmann::json value;
    bool light;
    Rgba colour;
  };
  // Short hex forms double each digit, and a fourth digit or pair is the alpha. Whole numbers are
  // palette indexes: 67 is the cube entry 95, 135, 175, and 255 is the last grey, 8 + 10 × 23 =
  // 238.
  const Case cases[] = {
      {"#abc", false, {0xaa, 0xbb, 0xcc, 255}},
      {"#AaBbCc", false, {0xaa, 0xbb, 0xcc, 255}},
      {"#abcd", false, {0xaa, 0xbb, 0xcc, 0xdd}},
      {"#01020380", false, {1, 2, 3, 0x80}},
      {"none", false, {0, 0, 0, 0}},
      {"transparent", false, {0, 0, 0, 0}},
      {"a", false, {0xaa, 0xbb, 0xcc, 255}},
      {"ref", false, {0xaa, 0xbb, 0xcc, 0xdd}},  // defs → theme key
      {"both", false, {1, 2, 3, 255}},           // defs wins over a theme key
      {"obj", true, {0xee, 0xee, 0xee, 255}},
      {7, false, {0xc0, 0xc0, 0xc0, 255}},
      {16, false, {0, 0, 0, 255}},
      {67, false, {0x5f, 0x87, 0xaf, 255}},
      {255, false, {238, 238, 238, 255}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> chain;
    const auto got = theme_colour_resolve(doc, c.value, c.light, chain);
    ASSERT_TRUE(got.has_value()) << c.value.dump() << ": " << got.error();
    EXPECT_EQ(*got, c.colour) << c.value.dump();
    // A successful resolve must take its names off the chain again, or a later use of the same
    // name would look like a cycle.
    EXPECT_TRUE(chain.empty());
  }
}

TEST(ThemeImport, ReportsEachProblemWithItsKey) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Hex colours need 3, 4, 6 or 8 digits, hence the failures at 2 and 5. A cycle report starts
  // with the first name followed, not the key being read: primary's value names accent, accent
  // names primary, and primary names accent again.
  const Case cases[] = {
      {R"({"theme": {"text": "#fff", "primary": "#f00"}})", "background: not set (ovla needs it)"},
      {R"({"theme": {"background": "#000", "primary": "#f00"}})", "text: not set (ovla needs it)"},
      {R"({"theme": {"background": "#000", "text": "#fff"}})", "primary: not set (ovla needs it)"},
      {R"({"theme": {"background": "#000", "text": "#fff", "primary": "#12"}})", "primary: \"#12\" isn't a hex colour"},
      {R"({"theme": {"background": "#000", "text": "#fff", "primary": "#12345"}})",
       "primary: \"#12345\" isn't a hex colour"},
      {R"({"theme": {"background": "#000", "text": "#fff", "primary": "#ggg"}})",
       "primary: \"#ggg\" isn't a hex colour"},
      {R"({"theme": {"background": "#000", "text": "#fff", "primary": 300}})",
       "primary: 300 isn't an ANSI colour (0–255)"},
      {R"({"theme": {"background": "#000", "text": "#fff", "primary": -1}})",
       "primary: -1 isn't an ANSI colour (0–255)"},
      {R"({"theme": {"background": "#000", "text": "#fff", "primary": 1.5}})",
       "primary: 1.5 isn't an ANSI colour (0–255)"},
      {R"({"theme": {"background": "#000", "text": "#fff", "primary": null}})", "primary: null isn't a colour"},
      {R"({"theme": {"background": "#000", "text": "#fff", "primary": true}})", "primary: true isn't a colour"},
      {R"({"theme": {"background": "#000", "text": "#fff", "primary": [1, 2]}})", "primary: [1,2] isn't a colour"},
      {R"({"theme": {"background": "#000", "text": "#fff", "primary": {"light": "#f00"}}})",
       "primary: no \"dark\" colour"},
      {R"({"theme": {"background": "#000", "text": "#fff", "primary": "nope"}})", "primary: \"nope\" isn't defined"},
      {R"({"theme": {"background": "#000", "text": "#fff", "primary": "accent", "accent": "primary"}})",
       "primary: circular reference (accent → primary → accent)"},
      {R"({"defs": {"a": "a"}, "theme": {"background": "#000", "text": "#fff", "primary": "a"}})",
       "primary: circular reference (a → a)"},
      // The first failing key decides, in reading order.
      {R"({"theme": {"background": "#000", "text": "#fff", "primary": "#f00", "border": "x", "backgroundPanel": 1.5}})",
       "backgroundPanel: 1.5 isn't an ANSI colour (0–255)"},
      {R"({"theme": {"background": "#000", "text": "#fff", "primary": "#f00", "error": "x"}})",
       "error: \"x\" isn't defined"},
      {"[]", "there's no \"theme\" object"},
      {R"({"defs": {}})", "there's no \"theme\" object"},
      {R"({"theme": "dark"})", "there's no \"theme\" object"},
  };
  for (const Case& c : cases) EXPECT_EQ(import_error(c.text), c.error) << c.text;
}

TEST(ThemeImport, ReportsADeeplyNestedValueWithoutWritingItOut) {
  // The small array above is written out in its message, but this one is 100000 levels deep, so
  // the message must shorten it to "[…]".
  const std::string nested = std::string(100000, '[') + std::string(100000, ']');
  const std::string text = R"({"theme": {"background": "#000", "text": "#fff", "primary": )" + nested + "}}";
  EXPECT_EQ(import_error(text), "primary: […] isn't a colour");
}

TEST(ThemeDefsSplit, DescribesSyntaxFaultsWithLineAndColumn) {
  const auto doc = theme_defs_split("{\n  \"theme\": }\n");
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().kind(), ThemeError::Kind::NotJson);
  const std::string text = doc.error().text();
  EXPECT_TRUE(text.starts_with("not valid JSON: ")) << text;
  // Columns count from 1: two spaces, seven characters of "theme" with its quotes, a colon and a
  // space put the brace at 12.
  EXPECT_TRUE(text.ends_with(" at line 2 column 12")) << text;
  EXPECT_EQ(text.find("json.exception"), std::string::npos) << text;

  // The syntax is fine here but 1e999 is beyond the range of a double; it must still come back as
  // an error and not as an exception.
  const auto overflow = theme_defs_split(R"({"theme": {"primary": 1e999}})");
  ASSERT_FALSE(overflow.has_value());
  EXPECT_TRUE(overflow.error().text().starts_with("not valid JSON: number overflow")) << overflow.error().text();

  // A "defs" that is not an object counts as empty.
  const auto odd_defs = theme_defs_split(R"({"defs": 3, "theme": {}})");
  // An empty "theme" object is enough for the split; the required keys are only checked when the
  // roles are read.
  ASSERT_TRUE(odd_defs.has_value());
  EXPECT_TRUE(odd_defs->defs.empty());
}

TEST(ThemeImport, PicksDistinctColourfulNameColours) {
  const auto themes = import(R"({"theme": {
        "background": "#000000", "text": "#ffffff", "primary": "#ff8800",
        "error": "#ff0000", "success": "#fe0202", "warning": "#808080", "secondary": "#00ff00",
        "syntaxKeyword": "broken"}})");
  // The undefined "broken" under syntaxKeyword must not fail the import, unlike the same fault
  // under a key such as error.
  ASSERT_TRUE(themes.has_value());
  const auto& names = themes->front().name_colours;
  // error, then secondary (success is too close to error, warning is grey), then primary.
  EXPECT_EQ(names[0], hex(0xff0000));
  EXPECT_EQ(names[1], hex(0x00ff00));
  EXPECT_EQ(names[2], hex(0xff8800));
  // Three colours were picked, so the slots repeat them in turn: slot 3 takes the first again and
  // slot 7 the second (7 mod 3 = 1).
  EXPECT_EQ(names[3], hex(0xff0000));
  EXPECT_EQ(names[7], hex(0x00ff00));
}

}  // namespace
}  // namespace ovla::app::theme
