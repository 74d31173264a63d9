/*
 * Exercises the settings table, whose rows pair a key with a getter, a setter, help text and an
 * optional place in the settings list. Values go in as config values or as typed setting values
 * and come back through the row's getter, so a test can compare what was written with what is
 * read. Refused values are checked for both the exact message and an unchanged record. TOML
 * quoting and float rendering are tested on their own as well.
 */
#include "app/settings/settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/settings/toml_text.hpp"

namespace ovla::app {
namespace {

// Pins the row order as well as each default, so a row that is added, moved or given another
// default must be changed here too.
TEST(Settings, TableOrderAndDefaults) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"theme", "\"ovla-dark\""},
      {"reduce_motion", "false"},
      {"ui.emoji", "\"auto\""},
      {"ui.colors", "\"auto\""},
      {"conversations.allowlist", "false"},
      {"messages.layout", "\"bubbles\""},
      {"messages.bubble_style", "\"auto\""},
      {"messages.bubble_padding", "true"},
      {"messages.match_widths", "true"},
      {"messages.density", "\"compact\""},
      {"messages.timestamps", "\"relative\""},
      {"media.auto_download", "\"images\""},
      {"media.inline_images", "\"auto\""},
      {"media.paste_from_system", "true"},
      {"voice.player", "\"auto\""},
      {"voice.transcribe", "\"off\""},
      {"voice.auto_transcribe", "false"},
      {"voice.transcribe_max_secs", "300"},
      {"voice.transcribe_command", "\"whisper\""},
      {"voice.transcribe_model", "\"small\""},
      {"voice.transcribe_url", "\"https://api.openai.com/v1/audio/transcriptions\""},
      {"voice.transcribe_remote_model", "\"gpt-4o-mini-transcribe\""},
      {"voice.transcribe_language", "\"\""},
      {"notifications.bell", "true"},
      {"notifications.title", "true"},
      {"notifications.desktop", "\"auto\""},
      {"notifications.privacy", "\"sender\""},
      {"mouse.enabled", "true"},
      {"updates.check", "false"},
  };
  const SettingsRecord defaults;
  const auto table = settings_table();
  ASSERT_EQ(table.size(), expected.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].key, expected[i].first);
    EXPECT_FALSE(table[i].help.empty()) << table[i].key;
    // Defaults are compared in their displayed TOML form, so text carries quotes while numbers and
    // flags don't: "auto" against 300 and true.
    EXPECT_EQ(setting_value_display(table[i].get(defaults)), expected[i].second) << table[i].key;
  }
  EXPECT_EQ(setting_get(defaults, "voice.transcribe_max_secs"), SettingValue::integer(300));
  EXPECT_EQ(voice_settings_default(), defaults.voice);
  EXPECT_TRUE(defaults.binding_overrides.empty());
}

// Each setting the settings list offers has exactly one row, found by its row number; the list
// numbers them in its own order, not the file's.
TEST(Settings, EveryListedSettingHasOneRow) {
  const std::vector<std::string_view> keys_by_row = {
      "ui.colors",
      "ui.emoji",
      "messages.layout",
      "messages.bubble_style",
      "messages.bubble_padding",
      "messages.match_widths",
      "messages.density",
      "messages.timestamps",
      "reduce_motion",
      "notifications.bell",
      "notifications.title",
      "notifications.desktop",
      "notifications.privacy",
      "conversations.allowlist",
      "media.inline_images",
      "media.auto_download",
      "voice.transcribe",
      "voice.auto_transcribe",
      "voice.transcribe_max_secs",
      "voice.transcribe_model",
      "voice.transcribe_language",
      "voice.transcribe_command",
      "voice.transcribe_url",
      "voice.transcribe_remote_model",
      "mouse.enabled",
      "media.paste_from_system",
      "updates.check",
  };
  // The table has 29 keys; theme and voice.player have no listing, which leaves the 27 here.
  ASSERT_EQ(keys_by_row.size(), listed_setting_count);
  std::vector<int> rows_per_setting(listed_setting_count, 0);
  for (const SettingDescriptor& row : settings_table()) {
    if (!row.listing) continue;
    // Counting per setting catches both kinds of mistake: a setting left out stays at 0 and one
    // claimed by two rows reaches 2.
    ++rows_per_setting[listed_row(row.listing->setting)];
    EXPECT_FALSE(row.listing->label.empty()) << row.key;
  }
  for (std::uint8_t n = 0; n < listed_setting_count; ++n) {
    EXPECT_EQ(rows_per_setting[n], 1) << int(n);
    ASSERT_NE(listed_setting_row(n), nullptr) << int(n);
    EXPECT_EQ(listed_setting_row(n)->key, keys_by_row[n]) << int(n);
    // Going from row number to setting and back must give the same number, or the two lookups
    // disagree on what a number means.
    EXPECT_EQ(listed_row(listed_setting_row(n)->listing->setting), n) << int(n);
  }
  EXPECT_EQ(listed_setting_row(listed_setting_count), nullptr);
  EXPECT_FALSE(setting_row("theme")->listing);
  EXPECT_FALSE(setting_row("voice.player")->listing);
}

TEST(Settings, LookupIsExact) {
  SettingsRecord s;
  // A table name without a key finds nothing, and case matters; there's no fallback to a near
  // match.
  EXPECT_EQ(setting_get(s, "messages"), std::nullopt);
  EXPECT_EQ(setting_get(s, "Messages.Layout"), std::nullopt);
  EXPECT_EQ(setting_set(s, "messages.bubble_corners", SettingValue::text("rounded")),
            std::unexpected(std::string("unknown setting messages.bubble_corners")));
}

// One value offered to one setting. A refused value needs its whole error text, since the test
// compares it exactly.
struct SetCase {
  std::string key;
  ConfigValue value;
  std::string error;  // empty: accepted
};

TEST(Settings, SettersAcceptAndRefuse) {
  // The limits of voice.transcribe_max_secs are 1 and 4294967295, the largest unsigned 32-bit
  // number. Narrowed before the range check, 4294967296 would become 0 and 5000000000 would become
  // 705032704, which would then pass as valid. Types are not converted: the text "300" and the
  // float 300.0 are refused, and 256 for ui.colors must be quoted.
  const SetCase cases[] = {
      {"ui.emoji", ConfigValue::string("Full"), R"(expected "auto", "full" or "compatible", not "Full")"},
      {"ui.emoji", ConfigValue::string("Auto"), R"(expected "auto", "full" or "compatible", not "Auto")"},
      {"ui.emoji", ConfigValue::string("full"), ""},
      {"ui.colors", ConfigValue::integer(256), R"(expected "auto", "truecolor", "256" or "16", not 256)"},
      {"ui.colors", ConfigValue::string("256"), ""},
      {"messages.layout", ConfigValue::string("irc"), ""},
      {"messages.layout", ConfigValue::boolean(true), R"(expected "bubbles" or "irc", not true)"},
      {"voice.transcribe_max_secs", ConfigValue::integer(0), "expected a positive number, not 0"},
      {"voice.transcribe_max_secs", ConfigValue::integer(-5), "expected a positive number, not -5"},
      {"voice.transcribe_max_secs", ConfigValue::integer(5000000000), "expected a positive number, not 5000000000"},
      {"voice.transcribe_max_secs", ConfigValue::integer(4294967296), "expected a positive number, not 4294967296"},
      {"voice.transcribe_max_secs", ConfigValue::floating(300.0), "expected a positive number, not 300.0"},
      {"voice.transcribe_max_secs", ConfigValue::string("300"), R"(expected a positive number, not "300")"},
      {"voice.transcribe_max_secs", ConfigValue::integer(1), ""},
      {"voice.transcribe_max_secs", ConfigValue::integer(4294967295), ""},
      {"reduce_motion", ConfigValue::string("yes"), R"(expected true or false, not "yes")"},
      {"reduce_motion", ConfigValue::string("false"), R"(expected true or false, not "false")"},
      {"reduce_motion", ConfigValue::boolean(true), ""},
      {"theme", ConfigValue::integer(5), "expected text in quotes, not 5"},
      {"theme", ConfigValue::other(" [1, 2] "), "expected text in quotes, not [1, 2]"},
      {"theme", ConfigValue::string("say \"hi\"\n"), ""},
      {"theme", ConfigValue::string(""), ""},
      {"voice.transcribe_language", ConfigValue::string(""), ""},
      {"notifications.privacy", ConfigValue::string("preview"), ""},
      {"media.inline_images", ConfigValue::string("sixels"),
       R"(expected "auto", "kitty", "sixel", "iterm2", "halfblocks" or "off", not "sixels")"},
  };
  for (const SetCase& c : cases) {
    SettingsRecord s;
    // A theme other than the default makes a setter that resets the record show up in the
    // comparison below.
    s.theme = "before";
    const SettingsRecord before = s;
    const SettingDescriptor* row = setting_row(c.key);
    ASSERT_TRUE(row) << c.key;
    const auto result = row->set(s, c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.key << ": " << (result ? "" : result.error());
      // The getter renders what was stored.
      const SettingValue got = row->get(s);
      // Only text values are read back here; for accepted flags and numbers this loop checks just
      // that the setter succeeds.
      if (const auto* text = std::get_if<std::string>(&c.value.value)) {
        EXPECT_EQ(got, SettingValue::text(*text)) << c.key;
      }
    } else {
      ASSERT_FALSE(result) << c.key;
      EXPECT_EQ(result.error(), c.error) << c.key;
      // A refusal must leave the whole record as it was, not just the field of this key.
      EXPECT_EQ(s, before) << c.key;
    }
  }
}

TEST(Settings, SetWritesOnlyItsField) {
  SettingsRecord s;
  ASSERT_TRUE(setting_set(s, "voice.transcribe", SettingValue::text("remote")));
  ASSERT_TRUE(setting_set(s, "voice.transcribe_max_secs", SettingValue::integer(60)));
  ASSERT_TRUE(setting_set(s, "mouse.enabled", SettingValue::boolean(false)));
  // The expected record is built by assigning fields directly, so the comparison finds a stray
  // write by one of the three setters and shows that "remote" maps to TranscriptionMode::Remote.
  SettingsRecord expected;
  expected.voice.mode = TranscriptionMode::Remote;
  expected.voice.transcribe_max_secs = 60;
  expected.mouse = false;
  EXPECT_EQ(s, expected);
  EXPECT_EQ(setting_set(s, "voice.transcribe_max_secs", SettingValue::boolean(true)),
            std::unexpected(std::string("expected a positive number, not true")));
}

TEST(TomlText, StringsAndFloats) {
  EXPECT_EQ(toml_string_quote("ovla-dark"), "\"ovla-dark\"");
  EXPECT_EQ(toml_string_quote("a\"b\\c\td\x01\x7f"), "\"a\\\"b\\\\c\\td\\u0001\\u007F\"");
  EXPECT_EQ(toml_string_quote("é"), "\"é\"");
  // A whole number keeps its .0, without which TOML would read it as an integer.
  EXPECT_EQ(toml_float_text(300.0), "300.0");
  EXPECT_EQ(toml_float_text(1.5), "1.5");
  EXPECT_EQ(toml_float_text(-0.25), "-0.25");
  // An exponent already marks the number as a float in TOML, so no .0 is added.
  EXPECT_EQ(toml_float_text(1e300), "1e+300");
}

}  // namespace
}  // namespace ovla::app

namespace ovla::app {
namespace {

// Every row reads and writes its own field: a row's own value is accepted back unchanged, a value
// of another TOML type is refused without a change, and changing a text, flag or number row
// changes what that row's getter renders and no other row's.
TEST(Settings, EveryRowIsWiredToItsOwnField) {
  const SettingsRecord defaults;
  for (const SettingDescriptor& row : settings_table()) {
    SettingsRecord s;
    const SettingValue current = row.get(s);
    // Writing the row's own default back must change nothing; a setter that stored it in a field
    // with a different default would break the comparison.
    EXPECT_TRUE(row.set(s, config_value_from(current))) << row.key;
    EXPECT_EQ(s, defaults) << row.key;
    // An array suits none of the rows, so each must refuse it, and the message must end with the
    // value's text whatever its expected part says.
    const auto refused = row.set(s, ConfigValue::other("[1]"));
    ASSERT_FALSE(refused) << row.key;
    EXPECT_TRUE(refused.error().ends_with(", not [1]")) << row.key;
    EXPECT_EQ(s, defaults) << row.key;

    SettingValue changed;
    if (std::holds_alternative<std::string>(current.value)) {
      // Enumerations refuse a name they do not have; the text rows take anything.
      if (!row.set(s, ConfigValue::string("custom value"))) continue;
      changed = SettingValue::text("custom value");
    } else if (const auto* flag = std::get_if<bool>(&current.value)) {
      ASSERT_TRUE(row.set(s, ConfigValue::boolean(!*flag)));
      changed = SettingValue::boolean(!*flag);
    } else {
      // What is left is a number row; 42 must be in range for it and differ from its default, 300.
      ASSERT_TRUE(row.set(s, ConfigValue::integer(42)));
      changed = SettingValue::integer(42);
    }
    for (const SettingDescriptor& other : settings_table()) {
      // Rows are told apart by address, which relies on settings_table() giving the same storage
      // at every call.
      if (&other == &row) {
        EXPECT_EQ(other.get(s), changed) << row.key;
      } else {
        EXPECT_EQ(other.get(s), other.get(defaults)) << row.key << " changed " << other.key;
      }
    }
  }
}

}  // namespace
}  // namespace ovla::app
