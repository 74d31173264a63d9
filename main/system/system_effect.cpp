// The system effect runner: every effect that the update step returns passes through here once, in
// order, and becomes work: queued for the worker that owns it, written to the terminal at once, or
// started as a task that reports back as an app event. It never waits.

#include <type_traits>

#include "main/seam/system_effect.hpp"
#include "main/system/desktop.hpp"
#include "main/system/file_tasks.hpp"
#include "main/system/terminal_env.hpp"
#include "main/system/update_check.hpp"
#include "platform/base/overloaded.hpp"
#include "platform/log/log.hpp"

namespace ovla::loop {

namespace rt = platform::runtime;

namespace {

// The effects the effects worker runs.
template <typename E>
concept StorageKind = app::detail::is_alternative<std::remove_cvref_t<E>, app::StorageEffect>::value;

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
  namespace fx = app::effect;
  // A file effect is started whole: the file tasks pick their job from it.
  auto file_task = [&runner](auto&& e) {
    system::file_effect_start(runner.executor, system::FileEffect(std::move(e)), runner.app_events);
    return true;
  };
  // One handler per effect kind: a kind without one does not compile.
  return std::visit(
      platform::base::overloaded{
          // Storage effects go whole to the effects worker, whose own dispatch is exhaustive.
          [&runner](StorageKind auto&& e) { return runner.effects.send(app::Effect(std::move(e))).has_value(); },
          [&](app::BackendRequest&& e) { return runner.commands.send(app::Effect(std::move(e))).has_value(); },
          [&](fx::SaveSetting&& e) {
            return runner.config_writer.send(SettingSave{std::move(e.key), std::move(e.value)}).has_value();
          },
          [&](fx::PasteImage&& e) {
            return runner.paste.send(PasteRequest{std::move(e.conversation), e.allow_system_clipboard}).has_value();
          },
          [&](fx::SaveToDownloads&& e) { return file_task(std::move(e)); },
          [&](fx::ListFolder&& e) { return file_task(std::move(e)); },
          [&](fx::ProbeTranscriber&& e) { return file_task(std::move(e)); },
          [&](fx::AttachFile&& e) { return file_task(std::move(e)); },
          [&](fx::ResolvePastedPath&& e) { return file_task(std::move(e)); },
          [&](fx::RemoveExpiredFiles&& e) { return file_task(std::move(e)); },
          [&](fx::Bell&&) {
            terminal_write(runner, "\x07", "ringing the bell failed");
            return true;
          },
          [&](fx::CopyToClipboard&& e) {
            terminal_write(runner, system::clipboard_copy_sequence(e.text), "writing the clipboard sequence failed");
            return true;
          },
          [&](fx::Notify&& e) {
            notify(runner, e, state);
            return true;
          },
          [&](fx::StopPlayback&&) {
            if (auto playback = std::exchange(runner.playback, std::nullopt)) playback->abort();
            return true;
          },
          [&](fx::PlayVoiceNote&& e) {
            if (auto playback = std::exchange(runner.playback, std::nullopt)) playback->abort();
            runner.playback = rt::spawn(runner.executor, system::audio_play_task(std::move(e.path), std::move(e.player),
                                                                                 std::move(e.key), runner.app_events));
            return true;
          },
          [&](fx::OpenFile&& e) {
            rt::spawn(runner.executor, system::open_with_viewer_task(std::move(e.path), "xdg-open", runner.app_events));
            return true;
          },
          [&](fx::OpenLink&& e) {
            rt::spawn(runner.executor, system::open_with_viewer_task(std::move(e.link), "xdg-open", runner.app_events));
            return true;
          },
          [&](fx::StartUpdateCheck&&) {
            system::update_check_task_start(runner.executor, runner.app_events);
            return true;
          },
          [&](fx::CheckTerminal&&) {
            system::terminal_env_task_start(runner.executor, runner.app_events);
            return true;
          },
          [](fx::EscIdle&&) { return true; },  // nothing to do: the key was accepted
      }                                        // namespace ovla::loop
      ,
      std::move(effect));
}

}  // namespace ovla::loop
