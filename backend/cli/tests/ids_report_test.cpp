// The report of `ovla ids`, with names and titles from others escaped.

#include "backend/cli/ids_report.hpp"

#include <gtest/gtest.h>

namespace ovla::backend {
namespace {

const core::ServiceId kAccount = core::ServiceId::aci(*core::uuid_parse("01234567-89ab-4cde-8f01-23456789abcd"));
// The account a found username resolves to in these cases. It differs from kAccount, so printing
// the wrong id would show up in the comparison.
const core::ServiceId kFound = core::ServiceId::aci(*core::uuid_parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"));

// An id whose bytes are all `fill`, so its hex form is one pair repeated: 0x01 gives "01" 32
// times.
core::GroupId group(std::uint8_t fill) {
  core::GroupId id{};
  id.fill(fill);
  return id;
}

TEST(IdsReportText, Reports) {
  // The hex form of group(0xaa): 32 bytes make 64 digits.
  const std::string hex_ab(64, 'a');
  const std::string sentence = "\nAn allowlist file looks like this (keep only who ovla may talk to):\n\n";
  struct Case {
    const char* name;
    IdsReport report;
    std::string expected;
  };
  // The expected texts pin down the order of the report: account, usernames as asked, groups, then
  // the example file. A username that wasn't found gets a line above but no entry in `people`, one
  // asked twice is listed twice, and an empty list keeps a blank line between its brackets. Double
  // quotes in a title stay as they are.
  const Case cases[] = {
      {"nothing asked, no groups",
       {kAccount, {}, {}},
       "This account: 01234567-89ab-4cde-8f01-23456789abcd\n"
       "No groups known yet. Send a message in the group from your phone, then run this again.\n" +
           sentence + "people = [\n\n]\ngroups = [\n\n]\n"},
      {"no username found",
       {kAccount, {{"Ghost.01", std::nullopt}, {"ghost.02", std::nullopt}}, {}},
       "This account: 01234567-89ab-4cde-8f01-23456789abcd\n"
       "Username Ghost.01: not found\nUsername ghost.02: not found\n"
       "No groups known yet. Send a message in the group from your phone, then run this again.\n" +
           sentence + "people = [\n\n]\ngroups = [\n\n]\n"},
      {"found usernames and groups",
       {kAccount,
        {{"alice.42", kFound}, {"nobody.1", std::nullopt}, {"alice.42", kFound}},
        {{"Book club", group(0xaa)}, {"Say \"hi\"", group(0x01)}}},
       "This account: 01234567-89ab-4cde-8f01-23456789abcd\n"
       "Username alice.42: aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\n"
       "Username nobody.1: not found\n"
       "Username alice.42: aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\n"
       "Group \"Book club\": " +
           hex_ab +
           "\n"
           "Group \"Say \"hi\"\": "
           "0101010101010101010101010101010101010101010101010101010101010101\n" +
           sentence +
           "people = [\n"
           "  \"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\", # alice.42\n"
           "  \"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\", # alice.42\n]\n"
           "groups = [\n"
           "  \"" +
           hex_ab +
           "\", # Book club\n"
           "  \"0101010101010101010101010101010101010101010101010101010101010101\", # Say \"hi\"\n]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_report_text(c.report), c.expected);
  }
}

TEST(IdsReportText, TitlesCannotBreakTheFileOrTheTerminal) {
  // The title tries to close the list and open another, then adds an escape sequence, a C1
  // control, DEL and a byte that isn't valid UTF-8. The username carries a line feed, which would
  // end its comment early in the example file.
  IdsReport report{kAccount, {{"evil\nname", kFound}}, {{"Trip\n]\npeople = [\"x\"\x1b[2J\u0085\x7f\xff", group(2)}}};
  const std::string text = ids_report_text(report);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\x7f'), std::string::npos);
  EXPECT_EQ(text.find("\u0085"), std::string::npos);
  EXPECT_NE(text.find("Group \"Trip\\u{a}]\\u{a}people = [\"x\"\\u{1b}[2J\\u{85}\\u{7f}\uFFFD\": "), std::string::npos)
      << text;
  EXPECT_NE(text.find(", # Trip\\u{a}]\\u{a}people = [\"x\"\\u{1b}[2J\\u{85}\\u{7f}\uFFFD\n]\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find(", # evil\\u{a}name\n"), std::string::npos);
  // Every line of the example file is a list bracket, a list entry or the list's own header.
  const std::size_t file = text.find("people = [\n");
  ASSERT_NE(file, std::string::npos);
  std::size_t start = file;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    EXPECT_TRUE(line == "people = [" || line == "groups = [" || line == "]" || line.starts_with("  \"")) << line;
    // Steps past the line feed; the loop ends once that lands at the end of the text.
    start = end + 1;
  }
}

TEST(IdsEscape, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"tab\there", "tab\\u{9}here"},
      {"cr\r\n", "cr\\u{d}\\u{a}"},
      {"\u00e9t\u00e9 \U0001F600", "\u00e9t\u00e9 \U0001F600"},
      {"\u009b31m", "\\u{9b}31m"},
      {"bad \xc3(", "bad \uFFFD("},
      {"back\\slash \"quoted\"", "back\\slash \"quoted\""},
  };
  for (const Case& c : cases) EXPECT_EQ(ids_escape(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace ovla::backend
