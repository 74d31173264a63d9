#include "app/palette/setting_changed.hpp"

#include <array>

namespace ovla::app {
namespace {

constexpr std::array<std::string_view, 27> setting_keys{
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

SettingValue rendered(const SettingsRecord& settings, std::optional<std::string_view> key) {
  const SettingDescriptor* row = key ? setting_row(*key) : nullptr;
  return row ? row->get(settings) : SettingValue{};
}

}  // namespace

std::optional<std::string_view> setting_number_key(std::uint8_t number) {
  if (number >= setting_keys.size()) return std::nullopt;
  return setting_keys[number];
}

bool setting_changed(std::uint8_t number, const SettingsRecord& settings) {
  const std::optional<std::string_view> key = setting_number_key(number);
  return rendered(settings, key) != rendered(SettingsRecord{}, key);
}

}  // namespace ovla::app
