// The system effect runner: every effect that the update step returns passes through here once, in
// order, and becomes work: queued for the worker that owns it, written to the terminal at once, or
// started as a task that reports back as an app event. It never waits.

#include <type_traits>

#include "main/seam/system_effect.hpp"
#include "main/system/desktop.hpp"
#include "main/system/file_tasks.hpp"
#include "main/system/terminal_env.hpp"
#include "main/system/update_check.hpp"
#include "platform/log/log.hpp"

namespace ovla::loop {

namespace rt = platform::runtime;

namespace {

void terminal_write(EffectRunner& runner, std::string_view bytes, std::string_view failure) {
  if (!runner.terminal_write) return;
  if (auto written = runner.terminal_write(bytes); !written)
    OVLA_WARN("ovla::app::system", std::string(failure), {"error", platform::log::display(written.error())});
}

void notify(EffectRunner& runner, const app::effect::Notify& effect, const app::AppState& state) {
  using app::DesktopNotifications;
  const auto mode = state.settings.desktop;
  if (mode == DesktopNotifications::Off) return;
  if (mode == DesktopNotifications::Native && !state.over_ssh && !state.under_mosh) {
    rt::spawn(runner.executor, system::native_notification_task(effect.title, effect.body));
    return;
  }
  const auto env = system::process_environment();
  const bool kitty = system::notification_kitty_form(state.terminal_check.report.kitty, env);
  const bool tmux = env("TMUX").has_value();
  terminal_write(runner, system::notification_sequence(effect.title, effect.body, kitty, tmux),
                 "writing the desktop notification sequence failed");
}

}  // namespace

bool system_effect_run(EffectRunner& runner, app::Effect effect, const app::AppState& state) {
  if (app::effect_is_storage(effect)) return runner.effects.send(std::move(effect)).has_value();
  if (std::holds_alternative<app::BackendRequest>(effect)) return runner.commands.send(std::move(effect)).has_value();
  if (std::holds_alternative<app::effect::SaveToDownloads>(effect) ||
      std::holds_alternative<app::effect::ListFolder>(effect) ||
      std::holds_alternative<app::effect::ProbeTranscriber>(effect) ||
      std::holds_alternative<app::effect::AttachFile>(effect) ||
      std::holds_alternative<app::effect::ResolvePastedPath>(effect)) {
    system::file_effect_start(runner.executor, std::move(effect), runner.app_events);
    return true;
  }
  return std::visit(
      [&](auto& e) -> bool {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, app::effect::SaveSetting>) {
          return runner.config_writer.send(SettingSave{std::move(e.key), std::move(e.value)}).has_value();
        } else if constexpr (std::is_same_v<E, app::effect::PasteImage>) {
          return runner.paste.send(PasteRequest{std::move(e.conversation), e.allow_system_clipboard}).has_value();
        } else if constexpr (std::is_same_v<E, app::effect::Bell>) {
          terminal_write(runner, "\x07", "ringing the bell failed");
        } else if constexpr (std::is_same_v<E, app::effect::CopyToClipboard>) {
          terminal_write(runner, system::clipboard_copy_sequence(e.text), "writing the clipboard sequence failed");
        } else if constexpr (std::is_same_v<E, app::effect::Notify>) {
          notify(runner, e, state);
        } else if constexpr (std::is_same_v<E, app::effect::StopPlayback>) {
          if (auto playback = std::exchange(runner.playback, std::nullopt)) playback->abort();
        } else if constexpr (std::is_same_v<E, app::effect::PlayVoiceNote>) {
          if (auto playback = std::exchange(runner.playback, std::nullopt)) playback->abort();
          runner.playback = rt::spawn(runner.executor, system::audio_play_task(std::move(e.path), std::move(e.player),
                                                                               std::move(e.key), runner.app_events));
        } else if constexpr (std::is_same_v<E, app::effect::OpenFile>) {
          rt::spawn(runner.executor, system::open_with_viewer_task(std::move(e.path), "xdg-open", runner.app_events));
        } else if constexpr (std::is_same_v<E, app::effect::OpenLink>) {
          rt::spawn(runner.executor, system::open_with_viewer_task(std::move(e.link), "xdg-open", runner.app_events));
        } else if constexpr (std::is_same_v<E, app::effect::StartUpdateCheck>) {
          system::update_check_task_start(runner.executor, runner.app_events);
        } else if constexpr (std::is_same_v<E, app::effect::CheckTerminal>) {
          system::terminal_env_task_start(runner.executor, runner.app_events);
        }
        return true;
      },
      effect);
}

}  // namespace ovla::loop
