/*
 * Tells whether a listed setting differs from its default by reading it through the same row
 * getter from the given record and from a default-constructed one.
 */
#include "app/palette/setting_changed.hpp"

namespace ovla::app {
namespace {

// Without a row both sides are the empty value, so an unknown number counts as unchanged.
SettingValue rendered(const SettingsRecord& settings, const SettingDescriptor* row) {
  return row ? row->get(settings) : SettingValue{};
}

}  // namespace

std::optional<std::string_view> setting_number_key(std::uint8_t number) {
  const SettingDescriptor* row = listed_setting_row(number);
  if (!row) return std::nullopt;
  return row->key;
}

bool setting_changed(std::uint8_t number, const SettingsRecord& settings) {
  const SettingDescriptor* row = listed_setting_row(number);
  return rendered(settings, row) != rendered(SettingsRecord{}, row);
}

}  // namespace ovla::app
