/*
 * Checks that allowlist_parse turns TOML text into sets of people and groups or into one exact
 * error, and that allowlist_read names the path when reading fails. The parsing tests work on
 * plain strings; the last one uses a temporary directory.
 */
#include <gtest/gtest.h>

#include "main/startup/allowlist_file.hpp"
#include "platform/test_support/temp_dir.hpp"

namespace ovla::startup {
namespace {

constexpr std::string_view uuid = "0f3d7c52-9d6a-4f0e-8a1b-2c3d4e5f6a7b";

TEST(AllowlistFileTest, Accepted) {
  auto empty = allowlist_parse("# nobody\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->people.empty());
  EXPECT_TRUE(empty->groups.empty());

  // One UUID in three spellings: plain, with the PNI prefix, and in capitals without hyphens. The
  // first and third are equal once parsed, so three entries leave two people.
  const std::string text = "people = [\"" + std::string(uuid) + "\", \"PNI:" + std::string(uuid) +
                           "\", \"0F3D7C529D6A4F0E8A1B2C3D4E5F6A7B\"]\ngroups = [\"" + std::string(64, 'A') + "\"]\n";
  auto list = allowlist_parse(text);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->people.size(), 2u);  // the capital form is the same ACI
  EXPECT_EQ(list->groups.size(), 1u);
  // Two hex digits make one byte, so "AA" is read as 0xAA.
  EXPECT_EQ(list->groups.begin()->front(), 0xAA);
}

TEST(AllowlistFileTest, Refusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The lengths 63 and 65 sit on both sides of the required 64. In the mixed list "nope" comes
  // before 3, so the text error is the one reported.
  const Case cases[] = {
      {"friends = []\n", "unknown key `friends` (expected `people` and `groups`)"},
      {"people = \"x\"\n", "`people` must be a list of strings"},
      {"[people]\na = 1\n", "`people` must be a list of strings"},
      {"people = [\"nope\", 3]\n", "`nope` in `people` isn't a Signal service ID (an ACI UUID)"},
      {"people = [1]\n", "`people` must be a list of strings"},
      {"groups = [\"" + std::string(63, 'a') + "\"]\n",
       "`" + std::string(63, 'a') + "` in `groups` isn't a group ID (64 hex digits)"},
      {"groups = [\"" + std::string(65, 'a') + "\"]\n",
       "`" + std::string(65, 'a') + "` in `groups` isn't a group ID (64 hex digits)"},
  };
  for (const Case& c : cases) {
    auto list = allowlist_parse(c.text);
    ASSERT_FALSE(list) << c.text;
    EXPECT_EQ(list.error(), c.error);
  }
  // Only the prefix is pinned; the wording after it may change.
  auto twice = allowlist_parse("people = []\npeople = []\n");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().starts_with("not valid TOML: ")) << twice.error();
}

TEST(AllowlistFileTest, ReadErrorsNameThePath) {
  platform::test_support::TempDir dir;
  auto missing = allowlist_read(dir.path() / "none.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "reading the allowlist " + (dir.path() / "none.toml").string());
  // The path stands in the main text, and the reason for the failure follows as a single cause.
  ASSERT_EQ(missing.error().causes().size(), 1u);
}

}  // namespace
}  // namespace ovla::startup
