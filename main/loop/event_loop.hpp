#pragma once
// The event loop: owns the app state for the whole run, waits fairly on its sources, applies each
// app event through the update step, hands the effects at once and in order to their executors,
// and draws at most one frame per 16 ms. On the way out the terminal is restored and the storage
// effects already queued are applied before the loop returns.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/events/app_event.hpp"
#include "core/model/backend.hpp"
#include "core/store/store.hpp"
#include "main/loop/app_init.hpp"
#include "main/loop/clipboard_loop.hpp"
#include "main/loop/command_runner.hpp"
#include "main/loop/frame_draw.hpp"
#include "main/loop/input_stream.hpp"
#include "main/seam/system_effect.hpp"
#include "main/system/images.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/error_chain.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovla::loop {

// The minimum time from the end of one frame to the start of the next.
inline constexpr std::chrono::milliseconds frame_interval{16};
inline constexpr std::chrono::milliseconds animation_interval{100};

struct ConfigWriterHandle {
  platform::runtime::UnboundedSender<SettingSave> sender;
  platform::runtime::JoinHandle<void> task;
};

struct FrameLogHandle {
  platform::runtime::UnboundedSender<std::string> sender;
  platform::runtime::JoinHandle<void> task;
};

// One watched place of the configuration: `stop` releases its file watcher.
struct WatcherEntry {
  std::function<void()> stop;
  platform::runtime::JoinHandle<void> task;
};

// How the loop reaches the outside; every member has a default for the real run.
struct LoopEnv {
  platform::runtime::Clock* clock = nullptr;  // none: the operating system's clocks
  platform::runtime::Notify* stop = nullptr;  // the process-wide stop notification; none: the loop's own
  Environment environment;                    // none: the process environment
  // Sets up the terminal (raw mode, alternate screen, bracketed paste, focus and mouse reporting);
  // required: without it the set-up fails with "setting up the terminal".
  std::function<std::expected<TerminalSession, platform::tui::Error>(bool mouse)> terminal_setup;
  // Opens the terminal input stream on standard input.
  std::function<std::expected<std::unique_ptr<InputStream>, platform::tui::Error>()> input_open;
  // The "config writer"; without it setting saves are dropped with an error line.
  std::function<ConfigWriterHandle(std::string path, platform::runtime::UnboundedSender<app::AppEvent> events)>
      config_writer_spawn;
  std::function<std::vector<WatcherEntry>(const std::string& path,
                                          platform::runtime::UnboundedSender<app::AppEvent> events,
                                          std::vector<std::string>& notes)>
      config_watch_start;
  std::function<std::optional<FrameLogHandle>()> frame_log_start;
  // Opens a reader of standard input for a paste or a late-reply drain; none: standard input.
  TerminalReaderOpen terminal_reader_open;
  // How a paste reaches the outside over a given reader; none: the program's.
  std::function<system::PasteIo(system::TerminalSource)> paste_io;
  // Asks the terminal about pictures while the loop has stopped reading it. None: asked only when
  // the loop reads the real terminal (no input_open given).
  std::function<platform::runtime::Task<system::Probe>(system::ProbeTimes)> image_probe;
};

struct LoopParams {
  BackendHandle backend;
  platform::runtime::Receiver<core::BackendEvent> backend_events;
  core::Store store;
  StartupSnapshot snapshot;
  TerminalFacts terminal;
  ConfigRecord config;
  const platform::base::TimeZone* zone = nullptr;
  // What the start-up load brought (the conversation list and what the last run left open, or its
  // failure), read before the loop: it is applied before the first frame, which then shows the
  // list. Without it the loop asks the store itself and the list follows in a later frame.
  std::optional<app::AppEvent> startup_load = std::nullopt;
  // The start's expiry pass (MessagesExpired), applied before the start-up load: the messages it
  // removed are forgotten by the backend and their files removed, and the next expiry is known.
  std::optional<app::AppEvent> startup_expiry = std::nullopt;
  // What the start-up's catch-up could not write because the history store failed: the effects
  // worker writes it first, once the store takes writes, and the app hears of each failed try
  // (the footer says "Storage problem"). The conversation list (`startup_load`) misses what it
  // holds: the list is read again right behind it (LoadConversations), and the app adds what it
  // changed to what the run changed meanwhile.
  std::vector<core::BackendEvent> unwritten = {};
  // The start's expiry pass when it could not run before the loop because the catch-up was held:
  // it goes to the effects worker right behind `unwritten`, and its answer comes as in a run.
  std::optional<app::effect::ExpireMessages> startup_pass = std::nullopt;
};

// Runs the interface until the quit flag is set, a stop is notified or drawing fails. Set-up
// failures carry "listening for SIGTERM" / "listening for SIGHUP" / "setting up the terminal";
// later failures "switching the mouse" or the drawing's own context.
platform::runtime::Task<std::expected<void, platform::runtime::ErrorChain>> event_loop(LoopParams params,
                                                                                       LoopEnv env = {});

// Waits for a task and logs ERROR "{name} failed" when it panicked or was cancelled.
platform::runtime::Task<void> worker_failed_log(platform::runtime::JoinHandle<void> handle, std::string name);

// How long the end of a run waits, in all, for the requests still queued for the backend (sends,
// and the account's edits and deletions) and then for the backend's sending of those changes (it
// keeps them and sends them again later when they haven't gone out by then).
inline constexpr std::chrono::seconds quit_wait_limit{2};

// The end of the run's workers: closes the command runner's queue and, given a clock, waits until
// what it holds has run and then until the backend has settled the changes it is sending
// (Backend::changes_settled), both within one quit_wait_limit; then cancels the runner and the
// playback; closes the effects queue and waits until the effects worker has applied everything
// queued, then the same for the config writer.
platform::runtime::Task<void> worker_watch(EffectRunner& runner, platform::runtime::JoinHandle<void> command_runner,
                                           platform::runtime::JoinHandle<void> effects_worker,
                                           std::optional<platform::runtime::JoinHandle<void>> config_writer,
                                           platform::runtime::Clock* clock = nullptr, BackendHandle backend = nullptr);

// Whether an app event asks for a frame: all but FrameDrawn and mouse events other than a left or
// right press or a vertical scroll.
bool event_wants_frame(const app::AppEvent& event);

}  // namespace ovla::loop
