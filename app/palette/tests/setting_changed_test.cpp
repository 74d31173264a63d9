/*
 * Checks which listed settings count as differing from a fresh SettingsRecord. Values are written
 * through setting_set, so each case also passes the row's own setter before the comparison.
 */
#include "app/palette/setting_changed.hpp"

#include <gtest/gtest.h>

namespace ovla::app {
namespace {

TEST(SettingChanged, EveryNumberHasARowAndDefaultsAreUnchanged) {
  const SettingsRecord defaults;
  // The literal 27 equals listed_setting_count, so a new listed setting needs this bound and the
  // two checks after the loop raised.
  for (std::uint8_t n = 0; n < 27; ++n) {
    ASSERT_TRUE(setting_number_key(n)) << int(n);
    EXPECT_NE(setting_row(*setting_number_key(n)), nullptr) << *setting_number_key(n);
    EXPECT_FALSE(setting_changed(n, defaults)) << *setting_number_key(n);
  }
  EXPECT_FALSE(setting_number_key(27));
  EXPECT_FALSE(setting_changed(27, defaults));  // nothing against nothing
}

TEST(SettingChanged, ComparesRenderedValues) {
  struct Case {
    std::uint8_t number;
    SettingValue value;
    bool changed;
  };
  // Numbers are ListedSetting positions: 2 is the layout, 18 the seconds limit with its default of
  // 300, 9 the bell, which starts on, and 20 the language.
  const Case cases[] = {
      {2, SettingValue::text("irc"), true},    {2, SettingValue::text("bubbles"), false},  // written as its default
      {18, SettingValue::integer(301), true},  {18, SettingValue::integer(300), false},
      {9, SettingValue::boolean(false), true}, {20, SettingValue::text("de"), true},
  };
  for (const Case& c : cases) {
    SettingsRecord settings;
    ASSERT_TRUE(setting_set(settings, *setting_number_key(c.number), c.value)) << int(c.number);
    EXPECT_EQ(setting_changed(c.number, settings), c.changed) << *setting_number_key(c.number);
  }
  // Set back to the default, a changed setting is unchanged again.
  SettingsRecord settings;
  ASSERT_TRUE(setting_set(settings, "messages.layout", SettingValue::text("irc")));
  ASSERT_TRUE(setting_set(settings, "messages.layout", SettingValue::text("bubbles")));
  EXPECT_FALSE(setting_changed(2, settings));
}

}  // namespace
}  // namespace ovla::app
