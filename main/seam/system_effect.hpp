#pragma once
// The seam between the event loop and the executors: EffectRunner is the record through which
// every effect leaves the loop, and system_effect_run (built by the system executors) turns one
// effect into work. The loop builds
// the runner once at set-up, hands it to every dispatch and takes it apart at the end of the run.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/events/app_event.hpp"
#include "app/events/effect.hpp"
#include "app/settings/settings.hpp"
#include "app/state/app_state.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovla::loop {

// One setting to write into the configuration file.
struct SettingSave {
  std::string key;
  app::SettingValue value;
  bool operator==(const SettingSave&) const = default;
};

// One clipboard image paste, as a PasteImage effect asked for it.
struct PasteRequest {
  app::ConversationId conversation;
  bool allow_system_clipboard = false;
  bool operator==(const PasteRequest&) const = default;
};

struct EffectRunner {
  platform::runtime::Executor executor;
  // Backend requests, read by the command runner.
  platform::runtime::UnboundedSender<app::Effect> commands;
  // Storage effects, read by the effects worker.
  platform::runtime::UnboundedSender<app::Effect> effects;
  // Setting saves, read by the config writer.
  platform::runtime::UnboundedSender<SettingSave> config_writer;
  // The event loop's app events; every task an effect starts gets a clone.
  platform::runtime::UnboundedSender<app::AppEvent> app_events;
  // Image paste requests, read by the event loop itself.
  platform::runtime::UnboundedSender<PasteRequest> paste;
  // The running voice-note playback, if any.
  std::optional<platform::runtime::JoinHandle<void>> playback;
  // Writes escape sequences (bell, clipboard, notifications) to the terminal at once, flushed; the
  // error's text when the write or the flush fails. Empty until the terminal is set up: such writes
  // are then dropped.
  std::function<std::expected<void, std::string>(std::string_view bytes)> terminal_write;
};

// Hands one effect over: onto its queue, to the terminal, or to a task it starts. False only when
// the effect belongs on a queue whose receiving side has gone (the effect is then dropped). Never
// waits.
bool system_effect_run(EffectRunner& runner, app::Effect effect, const app::AppState& state);

}  // namespace ovla::loop
