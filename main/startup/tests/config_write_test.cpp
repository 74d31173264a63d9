#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "main/startup/config.hpp"
#include "main/startup/config_write.hpp"
#include "main/startup/files.hpp"
#include "platform/test_support/temp_dir.hpp"

namespace ovla::startup {
namespace {

using app::SettingValue;

std::string saved(std::string_view text, std::string key, SettingValue value) {
  auto out = config_text_with(text, SettingSave{std::move(key), std::move(value)});
  EXPECT_TRUE(out) << (out ? "" : out.error());
  return out ? *out : std::string();
}

TEST(ConfigWriteTest, HandEditedFileKeepsItsCommentsAndLayout) {
  const std::string file =
      "# my settings, by hand\n"
      "theme = \"nord\"   # the dark one\n"
      "\n"
      "[messages]\n"
      "# I like IRC\n"
      "layout   =   \"irc\"  # since 2019\n"
      "  # density = \"compact\"\n"
      "\n"
      "[ui] # interface\n"
      "emoji = \"full\"\n";
  // In place: the value changes, its spacing and trailing comment stay.
  EXPECT_EQ(saved(file, "messages.layout", SettingValue::text("bubbles")),
            "# my settings, by hand\n"
            "theme = \"nord\"   # the dark one\n"
            "\n"
            "[messages]\n"
            "# I like IRC\n"
            "layout   =   \"bubbles\"  # since 2019\n"
            "  # density = \"compact\"\n"
            "\n"
            "[ui] # interface\n"
            "emoji = \"full\"\n");
  // A commented line of the key is uncommented where it stands, keeping its indent.
  EXPECT_EQ(saved(file, "messages.density", SettingValue::text("comfortable")),
            "# my settings, by hand\n"
            "theme = \"nord\"   # the dark one\n"
            "\n"
            "[messages]\n"
            "# I like IRC\n"
            "layout   =   \"irc\"  # since 2019\n"
            "  density = \"comfortable\"\n"
            "\n"
            "[ui] # interface\n"
            "emoji = \"full\"\n");
  // No line for the key: it goes after the table's last key.
  EXPECT_EQ(saved(file, "ui.colors", SettingValue::text("256")),
            "# my settings, by hand\n"
            "theme = \"nord\"   # the dark one\n"
            "\n"
            "[messages]\n"
            "# I like IRC\n"
            "layout   =   \"irc\"  # since 2019\n"
            "  # density = \"compact\"\n"
            "\n"
            "[ui] # interface\n"
            "emoji = \"full\"\n"
            "colors = \"256\"\n");
  // The value already there: the text is unchanged.
  EXPECT_EQ(saved(file, "ui.emoji", SettingValue::text("full")), file);
}

TEST(ConfigWriteTest, TemplateLineUncommented) {
  const std::string template_text = config_template_full();
  const std::string out = saved(template_text, "messages.layout", SettingValue::text("irc"));
  std::string expected = template_text;
  const std::string line = "# layout = \"bubbles\"\n";
  const auto at = expected.find(line);
  ASSERT_NE(at, std::string::npos);
  expected.replace(at, line.size(), "layout = \"irc\"\n");
  EXPECT_EQ(out, expected);
  EXPECT_EQ(config_read(out, Config{}).config.layout, app::MessageLayout::Irc);
}

TEST(ConfigWriteTest, UncommentRules) {
  EXPECT_EQ(template_line_uncomment("[messages]\n  #  layout=\"x\" # old\r\nlast", "messages", "layout", "\"irc\""),
            "[messages]\n  layout = \"irc\"\r\nlast");
  EXPECT_EQ(template_line_uncomment("[messages]\n## layout = 1\n# layouts = 1\n# layout\n", "messages", "layout", "1"),
            std::nullopt);
  EXPECT_EQ(template_line_uncomment("[[messages]]\n# layout = 1\n", "messages", "layout", "2"), std::nullopt);
  EXPECT_EQ(template_line_uncomment("# theme = 1\n[ui]\n# theme = 2\n", "", "theme", "\"x\""),
            "theme = \"x\"\n[ui]\n# theme = 2\n");
}

TEST(ConfigWriteTest, InsertionsWithoutATemplateLine) {
  // A top-level key goes above the first table's comment block, followed by a blank line.
  EXPECT_EQ(saved("a = 1\n\n# about ui\n[ui]\nemoji = \"full\"\n", "theme", SettingValue::text("nord")),
            "a = 1\n\ntheme = \"nord\"\n\n# about ui\n[ui]\nemoji = \"full\"\n");
  EXPECT_EQ(saved("a = 1", "theme", SettingValue::text("nord")), "a = 1\ntheme = \"nord\"\n");
  EXPECT_EQ(saved("", "theme", SettingValue::text("nord")), "theme = \"nord\"\n");
  // A missing table is appended after a blank line.
  EXPECT_EQ(saved("theme = \"nord\"\n", "voice.transcribe_max_secs", SettingValue::integer(60)),
            "theme = \"nord\"\n\n[voice]\ntranscribe_max_secs = 60\n");
  // An inline table takes the key inside it.
  EXPECT_EQ(
      config_read(saved("ui = { emoji = \"full\" }\n", "ui.colors", SettingValue::text("16")), Config{}).config.colours,
      app::ColourMode::Colours16);
  // Dotted keys at the top level stay dotted.
  const std::string dotted =
      saved("messages.layout = \"irc\"\n[ui]\n", "messages.density", SettingValue::text("comfortable"));
  EXPECT_EQ(config_read(dotted, Config{}).config.density, app::MessageDensity::Comfortable);
}

TEST(ConfigWriteTest, Refusals) {
  auto broken = config_text_with("a = \n", SettingSave{"theme", SettingValue::text("x")});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("the config file has an error (line 1: ")) << broken.error();
  auto not_table = config_text_with("ui = 3\n", SettingSave{"ui.colors", SettingValue::text("16")});
  ASSERT_FALSE(not_table);
  EXPECT_EQ(not_table.error(), "ui in the config file isn't a table");
}

TEST(ConfigWriteTest, FileMissingIsCreatedPrivately) {
  platform::test_support::TempDir dir;
  const auto path = dir.path() / "new" / "ovla" / "config.toml";
  ASSERT_TRUE(config_write_blocking(path, SettingSave{"messages.layout", SettingValue::text("irc")}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto text = read_text_file(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(config_read(*text, Config{}).config.layout, app::MessageLayout::Irc);
  EXPECT_EQ(config_read(*text, Config{}).problems.size(), 0u);

  // Two saves in a row: the second starts from the file as the first left it.
  ASSERT_TRUE(config_write_blocking(path, SettingSave{"mouse.enabled", SettingValue::boolean(false)}));
  text = read_text_file(path);
  EXPECT_EQ(config_read(*text, Config{}).config.layout, app::MessageLayout::Irc);
  EXPECT_FALSE(config_read(*text, Config{}).config.mouse);

  // Saving what is there writes nothing: the file is the same inode with the same time.
  struct stat before {
  }, after{};
  ::stat(path.c_str(), &before);
  ASSERT_TRUE(config_write_blocking(path, SettingSave{"mouse.enabled", SettingValue::boolean(false)}));
  ::stat(path.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // A broken file is left untouched.
  ASSERT_FALSE(replace_file(path, "broken = \n"));
  auto failed = config_write_blocking(path, SettingSave{"theme", SettingValue::text("x")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(*read_text_file(path), "broken = \n");
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

}  // namespace
}  // namespace ovla::startup
