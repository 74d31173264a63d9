// TEMPORARY: stand-ins for the update step and the root view until app/update and app/views land,
// and for the WAV reader of the demo. Just enough for the loop to start, show the conversations,
// take keys and quit.

#include <cstring>

#include "app/keys/bindings.hpp"
#include "main/loop/app_calls.hpp"
#include "main/loop/frame_draw.hpp"
#include "main/loop/media.hpp"

namespace ovla::app {

Effects app_update(AppState& state, const AppEvent& event, const Now&) {
  Effects out;
  if (std::holds_alternative<event::Quit>(event)) {
    state.quit_requested = true;
  } else if (const auto* terminal = std::get_if<event::Terminal>(&event)) {
    if (const auto* key = std::get_if<KeyEvent>(&terminal->input)) {
      const auto action = keymap_lookup(state.bindings, *key, state.focus);
      const auto kind = action ? std::optional(action->kind) : std::nullopt;
      if (kind == ActionKind::AppQuit) {
        state.quit_requested = true;
      } else if (kind == ActionKind::AppInterrupt) {
        if (state.interrupt_pending) state.quit_requested = true;
        state.interrupt_pending = true;
      } else {
        state.interrupt_pending = false;
      }
    } else if (std::holds_alternative<terminal::FocusLost>(terminal->input)) {
      state.terminal_focused = false;
    } else if (!std::holds_alternative<terminal::Resize>(terminal->input)) {
      state.terminal_focused = true;
    }
  } else if (const auto* loaded = std::get_if<event::StoreLoaded>(&event)) {
    state.conversations = loaded->conversations;
    state.snapshot_pending = false;
  } else if (const auto* backend = std::get_if<event::Backend>(&event)) {
    out.push_back(effect::StoreBackendEvent{backend->event});
    out.push_back(effect::LoadStartup{});
  }
  return out;
}

}  // namespace ovla::app

namespace ovla::loop {

app::Effects settings_apply_initial(app::AppState& state, app::SettingsRecord settings, std::vector<std::string> notes) {
  state.settings = std::move(settings);
  state.config_problems = std::move(notes);
  return {};
}

std::optional<app::Instant> app_next_deadline(const app::AppState&) { return std::nullopt; }

FrameReport root_view_draw(platform::tui::Frame& frame, const app::AppState& state, const RenderContext&) {
  auto& buffer = frame.buffer();
  const auto area = frame.area();
  std::uint16_t y = 0;
  for (const auto& row : state.conversations) {
    if (y + 1 >= area.height) break;
    std::string line = row.title.value_or("(no title)");
    if (row.unread_count > 0) line += " (" + std::to_string(row.unread_count) + ")";
    buffer.set_stringn(0, y++, line, area.width, {});
  }
  if (area.height > 0)
    buffer.set_stringn(0, static_cast<std::uint16_t>(area.height - 1),
                       state.snapshot_pending ? "loading…" : "ovla · ctrl+q quit", area.width, {});
  return {};
}

std::optional<VoiceAnalysis> wav_analyse(std::span<const std::uint8_t>) { return std::nullopt; }

}  // namespace ovla::loop
