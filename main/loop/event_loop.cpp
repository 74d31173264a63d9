#include "main/loop/event_loop.hpp"

#include <boost/system/system_error.hpp>

#include <mutex>

#include "main/loop/app_calls.hpp"
#include "main/loop/effect_dispatch.hpp"
#include "main/loop/effects_worker.hpp"
#include "main/loop/input_map.hpp"
#include "main/system/images.hpp"
#include "main/system/paste.hpp"
#include "main/system/paste_flow.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/signals.hpp"

namespace ovla::loop {

namespace rt = platform::runtime;
namespace tui = platform::tui;
using rt::ErrorChain;

bool event_wants_frame(const app::AppEvent& event) {
  if (std::holds_alternative<app::event::Drawn>(event)) return false;
  if (const auto* terminal = std::get_if<app::event::Terminal>(&event)) {
    if (const auto* mouse = std::get_if<app::MouseEvent>(&terminal->input)) {
      switch (mouse->kind) {
        case app::MouseKind::Down: return mouse->button != app::MouseButton::Middle;
        case app::MouseKind::ScrollUp:
        case app::MouseKind::ScrollDown: return true;
        default: return false;
      }
    }
  }
  return true;
}

rt::Task<void> worker_failed_log(rt::JoinHandle<void> handle, std::string name) {
  auto outcome = co_await handle.join();
  if (!outcome) OVLA_ERROR("ovla::app", name + " failed", {"error", platform::log::display(outcome.error().text())});
}

rt::Task<void> worker_watch(EffectRunner& runner, rt::JoinHandle<void> command_runner,
                            rt::JoinHandle<void> effects_worker, std::optional<rt::JoinHandle<void>> config_writer) {
  command_runner.abort();
  if (auto playback = std::exchange(runner.playback, std::nullopt)) playback->abort();
  { auto closing = std::move(runner.effects); }
  co_await worker_failed_log(std::move(effects_worker), "effects worker");
  { auto closing = std::move(runner.config_writer); }
  if (config_writer) co_await worker_failed_log(std::move(*config_writer), "config writer");
  { auto closing = std::move(runner.commands); }
}

namespace {

// A moment as a source of `select`; disabled without one.
struct Deadline {
  rt::Clock* clock;
  std::optional<rt::SteadyTime> at;
  using select_type = std::monostate;
  std::optional<select_type> try_select() {
    if (at && clock->steady_now() >= *at) return std::monostate{};
    return std::nullopt;
  }
  void watch(rt::detail::WaitLink& link) {
    if (at) clock->wake_at(*at, link);
  }
};

// A receiver that is left out of the wait once it reported its channel closed.
template <class T>
struct Gate {
  rt::Receiver<T>* receiver;
  bool on = true;
  using select_type = std::optional<T>;
  std::optional<select_type> try_select() {
    if (!on) return std::nullopt;
    return receiver->try_select();
  }
  void watch(rt::detail::WaitLink& link) {
    if (on) receiver->watch(link);
  }
};

// A probe's answer, with the tmux clients it was asked for.
struct ProbeReport {
  system::Probe probe;
  std::vector<std::string> clients;
};

// The terminal input; disabled while no stream is open.
struct InputGate {
  InputStream* stream;
  using select_type = InputItem;
  std::optional<select_type> try_select() { return stream ? stream->try_select() : std::nullopt; }
  void watch(rt::detail::WaitLink& link) {
    if (stream) stream->watch(link);
  }
};

}  // namespace

rt::Task<std::expected<void, ErrorChain>> event_loop(LoopParams params, LoopEnv env) {
  auto executor = co_await boost::asio::this_coro::executor;
  std::unique_ptr<rt::RealClock> own_clock;
  if (!env.clock) {
    own_clock = std::make_unique<rt::RealClock>(executor);
    env.clock = own_clock.get();
  }
  rt::Clock& clock = *env.clock;
  std::unique_ptr<rt::Notify> own_stop;
  if (!env.stop) {
    own_stop = std::make_unique<rt::Notify>(executor);
    env.stop = own_stop.get();
  }
  if (!env.environment) env.environment = process_environment();
  // The terminal is asked about pictures only when the loop reads the real terminal.
  const bool real_terminal = !env.input_open;
  if (!env.input_open) env.input_open = [executor] { return InputStream::open_terminal(executor); };
  if (!env.image_probe && real_terminal) {
    env.image_probe = [] { return system::image_probe_ask(system::process_environment()); };
  }

  // Set-up, in order.
  ConfigRecord config = std::move(params.config);
  auto signals = rt::SignalStream::open(executor);
  if (!signals) co_return std::unexpected(ErrorChain("listening for SIGTERM", signals.error().message()));
  auto [events_tx, events_rx] = rt::unbounded_channel<app::AppEvent>(executor);
  auto effects = effects_channel_new(executor, std::move(params.store), events_tx);
  auto [commands_tx, commands_rx] = rt::unbounded_channel<app::Effect>(executor);
  auto command_runner =
      rt::spawn(executor, backend_command_task(config.attachments_dir, std::move(params.backend),
                                               std::move(commands_rx), events_tx, params.snapshot.own_id));
  // Without a config writer the saves find their queue closed and are dropped with an error line.
  std::optional<ConfigWriterHandle> writer;
  if (env.config_writer_spawn) writer = env.config_writer_spawn(config.config_path, events_tx);
  rt::UnboundedSender<SettingSave> saves =
      writer ? std::move(writer->sender) : rt::unbounded_channel<SettingSave>(executor).first;
  std::vector<WatcherEntry> watchers;
  if (env.config_watch_start) watchers = env.config_watch_start(config.config_path, events_tx, config.notes);
  auto [paste_tx, paste_rx] = rt::unbounded_channel<PasteRequest>(executor);
  EffectRunner runner{executor,
                      std::move(commands_tx),
                      std::move(effects.sender),
                      std::move(saves),
                      events_tx,
                      std::move(paste_tx),
                      std::nullopt,
                      {}};
  ClipboardLoop clipboard(executor, events_tx);
  if (env.terminal_reader_open) clipboard.reader_open = env.terminal_reader_open;
  if (env.paste_io) clipboard.paste_io = env.paste_io;
  auto [probe_tx, probe_rx] = rt::unbounded_channel<ProbeReport>(executor);
  bool probe_running = false;

  auto initial = app_init(std::move(params.snapshot), std::move(params.terminal), config, env.environment);
  app::AppState state = std::move(initial.state);
  // Pasted images a previous run left behind go, in the background.
  system::pasted_images_sweep(executor, state.attachments_dir);
  ThemeCache themes;
  auto now_of = [&clock] { return app::Now{clock.steady_now(), clock.unix_millis()}; };
  {
    std::vector<app::ConfigProblem> problems = std::move(config.problems);
    for (auto& note : config.notes) problems.push_back(app::ConfigProblem{std::move(note), false});
    app::Effects first;
    app::settings_reload(state, std::move(config.settings), std::move(problems), true, now_of(), first);
    effect_dispatch(runner, std::move(first), state);
  }

  std::optional<ErrorChain> failure;
  std::optional<TerminalSession> session;
  std::optional<FrameLogHandle> frame_log;
  std::unique_ptr<InputStream> input;
  std::unique_ptr<system::ImageState> images;
  if (!env.terminal_setup) {
    failure = ErrorChain("setting up the terminal", "no terminal was given to the event loop");
  } else if (auto made = env.terminal_setup(state.settings.mouse); made) {
    session.emplace(std::move(*made));
  } else {
    failure = ErrorChain("setting up the terminal", made.error().text());
  }

  bool redraw = true;
  bool stopped = false;
  bool last_animating = false;
  std::optional<rt::SteadyTime> last_frame;
  std::optional<rt::SteadyTime> animation_start;
  auto run_event = [&](app::AppEvent event) {
    if (event_wants_frame(event)) redraw = true;
    auto effects_out = app::app_update(state, event, now_of());
    effect_dispatch(runner, std::move(effects_out), state);
  };
  auto animation_allowed = [&] { return !state.open && state.terminal_focused && !state.settings.reduce_motion; };
  auto terminal_event = [&](const tui::Event& event) {
    run_event(app::event::Terminal{terminal_input_from_tui(event)});
  };
  // Terminal input back to the terminal library after a paste, a drain or a probe.
  auto input_reopen = [&] {
    if (input) return;
    if (auto opened = env.input_open(); opened) {
      input = std::move(*opened);
    } else {
      OVLA_ERROR("ovla::app", "terminal input failed", {"error", platform::log::display(opened.error().text())});
      (void)events_tx.send(app::event::Quit{});
    }
  };

  if (!failure) {
    runner.terminal_write = [&session](std::string_view bytes) -> std::expected<void, std::string> {
      if (!session || !session->terminal) return std::unexpected(std::string("the terminal is closed"));
      auto& backend = session->terminal->backend();
      if (auto written = backend.write(bytes); !written) return std::unexpected(written.error().text());
      if (auto flushed = backend.flush(); !flushed) return std::unexpected(flushed.error().text());
      return {};
    };
    if (env.frame_log_start) frame_log = env.frame_log_start();
    if (frame_log) session->frame_log = std::move(frame_log->sender);
    // Before the terminal input is read: the start-up image query reads the answers itself.
    if (real_terminal) {
      images = co_await system::image_protocol_detect(state, system::process_environment());
    } else {
      const auto halfblocks = system::halfblock_picker(system::process_environment());
      images = std::make_unique<system::ImageState>(executor, halfblocks, halfblocks, false);
    }
    images->clients_record(state.terminal_check.report.clients);
    if (auto opened = env.input_open(); opened) {
      input = std::move(*opened);
    } else {
      OVLA_ERROR("ovla::app", "terminal input failed", {"error", platform::log::display(opened.error().text())});
      (void)events_tx.send(app::event::Quit{});
    }
    effect_dispatch(runner, {app::Effect(app::effect::LoadStartup{})}, state);

    try {
      for (;;) {
        // 1. Mouse reporting follows the setting.
        if (state.settings.mouse != session->mouse_captured) {
          if (auto switched = terminal_mouse_set(*session, state.settings.mouse); !switched) {
            failure = ErrorChain("switching the mouse", switched.error().text());
            break;
          }
        }
        // 2. A frame when one is wanted and the pace allows it (a clock that went back counts as
        // no time passed).
        const auto now = clock.steady_now();
        if (redraw && (!last_frame || (now >= *last_frame && now - *last_frame >= frame_interval))) {
          std::optional<double> phase;
          if (animation_allowed()) {
            if (!animation_start) animation_start = now;
            phase = 0.35 + std::chrono::duration<double>(now - *animation_start).count();
          } else {
            animation_start.reset();
          }
          auto report = frame_draw(*session, state, themes, params.zone, phase, clock.system_now(), images.get());
          if (!report) {
            failure = std::move(report.error());
            break;
          }
          last_frame = clock.steady_now();
          redraw = false;
          last_animating = report->animating;
          images->prepare_spawn(report->image_requests);
          run_event(app::event::Drawn{std::move(report->layout)});
        }
        // 3. Leave once the update step set the quit flag.
        if (state.quit_requested) break;
        // 4. Wait for one source and act on it.
        const auto due = [&](std::chrono::milliseconds interval) {
          return last_frame ? *last_frame + interval : clock.steady_now();
        };
        Deadline frame_timer{&clock, redraw ? std::optional(due(frame_interval)) : std::nullopt};
        Deadline animation_timer{
            &clock, animation_allowed() && last_animating ? std::optional(due(animation_interval)) : std::nullopt};
        Deadline app_timer{&clock, app_next_deadline(state)};
        InputGate input_gate{input.get()};
        // A paste waits while a probe reads the terminal.
        Gate<PasteRequest> paste_gate{&paste_rx, !probe_running};
        Gate<core::BackendEvent> backend_gate{&params.backend_events};
        Gate<app::AppEvent> events_gate{&events_rx};
        Gate<system::ImageResult> image_gate{&images->results()};
        Deadline release_timer{&clock, late_reply_release_at(clipboard)};
        Gate<ProbeReport> probe_gate{&probe_rx};
        for (bool served = false; !served;) {
          auto won = co_await rt::select(input_gate, paste_gate, *env.stop, backend_gate, events_gate, frame_timer,
                                         animation_timer, app_timer, *signals, image_gate, release_timer, probe_gate);
          served = true;
          switch (won.index()) {
            case 0: {
              auto& item = std::get<0>(won);
              if (item) {
                // A late clipboard reply is kept from the app; keys that may start one wait.
                for (const auto& event :
                     clipboard_late_reply_drain(clipboard, input, std::move(*item), clock.steady_now())) {
                  terminal_event(event);
                }
              } else {
                OVLA_ERROR("ovla::app", "terminal input failed",
                           {"error", platform::log::display(item.error().text())});
                run_event(app::event::Quit{});
              }
              break;
            }
            case 1: {
              auto& request = std::get<1>(won);
              if (!request) {
                paste_gate.on = false;
                served = false;
              } else {
                clipboard_paste_start(clipboard, input, std::move(*request), state.attachments_dir);
              }
              break;
            }
            case 2: stopped = true; break;
            case 3: {
              auto& event = std::get<3>(won);
              if (!event) {
                backend_gate.on = false;
                served = false;
              } else {
                run_event(app::event::Backend{std::move(*event)});
              }
              break;
            }
            case 4: {
              auto& event = std::get<4>(won);
              if (!event) {
                events_gate.on = false;
                served = false;
              } else {
                if (std::holds_alternative<app::event::ImagePasted>(*event) ||
                    std::holds_alternative<app::event::ClipboardReplyDrained>(*event)) {
                  clipboard_reader_done(clipboard);
                  input_reopen();
                }
                run_event(std::move(*event));
              }
              break;
            }
            case 5:  // the frame timer: the next turn's head draws
              break;
            case 6: redraw = true; break;
            case 7: run_event(app::event::Tick{}); break;
            case 8:
              if (std::get<8>(won) != rt::SignalKind::window_change) run_event(app::event::Quit{});
              break;
            case 9: {
              auto& result = std::get<9>(won);
              if (!result) {
                image_gate.on = false;
                served = false;
              } else {
                images->result_store(std::move(*result));
                redraw = true;
              }
              break;
            }
            case 10:
              for (const auto& event : system::late_reply_release(clipboard.values)) terminal_event(event);
              break;
            case 11: {
              auto& report = std::get<11>(won);
              if (!report) {
                probe_gate.on = false;
                served = false;
                state.graphics = images->detected_mode(state);
              } else {
                probe_running = false;
                if (report->probe.focus) {
                  terminal_event(*report->probe.focus ? tui::Event(tui::FocusGained{}) : tui::Event(tui::FocusLost{}));
                }
                images->probe_apply(report->probe, report->clients, system::process_environment());
                state.graphics = images->detected_mode(state);
                input_reopen();
                redraw = true;
              }
              break;
            }
          }
        }
        if (stopped) break;
        // Ask the terminal about pictures again when it may have changed: the probe reads the
        // answer itself, so the terminal input stops until its report is in.
        if (env.image_probe && system::image_probe_due(state, *images, state.terminal_check.report.clients,
                                                       input != nullptr, probe_running)) {
          probe_running = true;
          state.graphics = app::GraphicsProtocol::Pending;
          input.reset();
          rt::spawn(executor,
                    [ask = env.image_probe, clients = state.terminal_check.report.clients,
                     reports = probe_tx]() mutable -> rt::Task<void> {
                      auto asking = ask();
                      system::Probe probe = co_await std::move(asking);
                      (void)reports.send(ProbeReport{std::move(probe), std::move(clients)});
                    });
        }
      }
    } catch (const boost::system::system_error&) {
      throw;  // the loop's own task was cancelled
    } catch (const std::exception& error) {
      failure = ErrorChain("the event loop failed", error.what());
    }
  }

  // Teardown: the terminal first, then the workers; the effects worker applies every storage
  // effect already queued, whichever way the loop ended. A paste or drain still reading the
  // terminal stops.
  clipboard_cancel(clipboard);
  runner.terminal_write = nullptr;
  input.reset();
  images.reset();
  session.reset();
  if (frame_log && !failure) co_await worker_failed_log(std::move(frame_log->task), "frame log");
  for (auto& watcher : watchers) {
    watcher.task.abort();
    if (watcher.stop) watcher.stop();
  }
  watchers.clear();
  std::optional<rt::JoinHandle<void>> writer_task;
  if (writer) writer_task = std::move(writer->task);
  co_await worker_watch(runner, std::move(command_runner), std::move(effects.worker), std::move(writer_task));
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return std::expected<void, ErrorChain>{};
}

}  // namespace ovla::loop
