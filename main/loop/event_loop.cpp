#include "main/loop/event_loop.hpp"

#include <boost/system/system_error.hpp>

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include "main/loop/app_calls.hpp"
#include "main/loop/effect_dispatch.hpp"
#include "main/loop/effects_worker.hpp"
#include "main/loop/input_map.hpp"
#include "main/system/images.hpp"
#include "main/system/paste.hpp"
#include "main/system/paste_flow.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/deadline.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/signals.hpp"
#include "platform/runtime/within.hpp"
#include "platform/tui/input_decoder.hpp"

namespace ovla::loop {

namespace rt = platform::runtime;
namespace tui = platform::tui;
using rt::ErrorChain;

bool event_wants_frame(const app::AppEvent& event) {
  if (std::holds_alternative<app::event::Drawn>(event)) return false;
  // The graphics answer changes only texts of the settings list; a probe's report asks for its
  // frame itself.
  if (std::holds_alternative<app::event::GraphicsAnswered>(event)) return false;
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
                            rt::JoinHandle<void> effects_worker, std::optional<rt::JoinHandle<void>> config_writer,
                            rt::Clock* clock, BackendHandle backend) {
  // The command runner takes nothing more; given a clock, what it holds, and then the account's
  // edits and deletions the backend is sending, get quit_wait_limit in all to go out (the changes
  // reach the backend, which keeps them, at once; what the service hasn't taken by then goes out
  // at the next start).
  { auto closing = std::move(runner.commands); }
  if (clock) {
    auto ending = [](rt::JoinHandle<void>& handle, BackendHandle sending) -> rt::Task<void> {
      auto joining = handle.join();
      (void)co_await std::move(joining);
      if (!sending) co_return;
      auto settling = sending->changes_settled();
      (void)co_await std::move(settling);
    };
    auto limited = rt::within(*clock, quit_wait_limit, ending(command_runner, std::move(backend)));
    if (!co_await std::move(limited))
      OVLA_INFO("ovla::app", "the quit's wait is over; the changes still going out are left to the next start");
  }
  command_runner.abort();
  if (auto playback = std::exchange(runner.playback, std::nullopt)) playback->abort();
  { auto closing = std::move(runner.effects); }
  co_await worker_failed_log(std::move(effects_worker), "effects worker");
  { auto closing = std::move(runner.config_writer); }
  if (config_writer) co_await worker_failed_log(std::move(*config_writer), "config writer");
}

namespace {

using rt::Deadline;

// The backend keeps what the effects worker asks it to (a reading the history couldn't take at
// once), on the worker's own turn: kept before the worker goes on, so before the history takes it
// and the app asks the backend to forget it again.
rt::Task<bool> reading_keep(BackendHandle backend, std::vector<core::MessageRef> read, std::uint64_t at) {
  auto keeping = backend->keep_reading(std::move(read), at);
  auto kept = co_await std::move(keeping);
  co_return kept.has_value();
}

ReadingKeeper reading_keeper(const BackendHandle& backend) {
  if (!backend) return {};
  return [backend](std::vector<core::MessageRef> read, std::uint64_t at) {
    return reading_keep(backend, std::move(read), at);
  };
}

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

// Calls the handler at the winning source's index with its item: one handler per source, in the
// order the sources were given to `select`; a source without a handler does not compile.
template <class... Items, class... Handlers>
void select_dispatch(std::variant<Items...>& won, Handlers&&... handlers) {
  static_assert(sizeof...(Items) == sizeof...(Handlers), "one handler per source");
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((won.index() == I && (handlers(std::get<I>(won)), true)) || ...);
  }
  (std::index_sequence_for<Items...>{});
}

// One run of the loop: what the set-up made, one pass of the loop, a handler per source and the
// shut-down.
class LoopRun {
 public:
  // `clock` is the environment's clock, kept alive by whoever may outlive the run (the effects
  // worker, which the run does not wait for when it ends in an error).
  LoopRun(LoopParams& params, LoopEnv& env, const rt::Executor& executor, rt::SignalStream signals,
          std::shared_ptr<rt::Clock> clock)
      : env_(env),
        executor_(executor),
        clock_(*env.clock),
        zone_(params.zone),
        backend_(params.backend),
        backend_events_(std::move(params.backend_events)),
        config_(std::move(params.config)),
        signals_(std::move(signals)),
        events_(rt::unbounded_channel<app::AppEvent>(executor)),
        effects_(effects_channel_new(executor, std::move(params.store), events_.first, std::move(clock),
                                     reading_keeper(params.backend))),
        paste_(rt::unbounded_channel<PasteRequest>(executor)),
        probes_(rt::unbounded_channel<ProbeReport>(executor)),
        clipboard_(executor, events_.first),
        startup_load_(std::move(params.startup_load)),
        startup_expiry_(std::move(params.startup_expiry)) {
    // What the start-up could not write goes first, held by the effects worker like any event the
    // store can't take yet.
    const bool catch_up_held = !params.unwritten.empty();
    for (core::BackendEvent& event : params.unwritten)
      (void)effects_.sender.send(app::Effect(app::effect::StoreBackendEvent{std::move(event)}));
    if (params.startup_pass) {
      (void)effects_.sender.send(app::Effect(*params.startup_pass));
      params.snapshot.expiry_pass_queued = true;
    }
    // The list the start read misses what the catch-up holds: it is read again in its turn.
    if (catch_up_held) {
      (void)effects_.sender.send(app::Effect(app::effect::LoadConversations{}));
      params.snapshot.catch_up_held = true;
    }
    auto [commands_tx, commands_rx] = rt::unbounded_channel<app::Effect>(executor);
    command_runner_.emplace(
        rt::spawn(executor, backend_command_task(config_.attachments_dir, std::move(params.backend),
                                                 std::move(commands_rx), events_.first, params.snapshot.own_id)));
    // Without a config writer the saves find their queue closed and are dropped with an error line.
    if (env.config_writer_spawn) writer_ = env.config_writer_spawn(config_.config_path, events_.first);
    rt::UnboundedSender<SettingSave> saves =
        writer_ ? std::move(writer_->sender) : rt::unbounded_channel<SettingSave>(executor).first;
    if (env.config_watch_start) watchers_ = env.config_watch_start(config_.config_path, events_.first, config_.notes);
    runner_.emplace(EffectRunner{executor,
                                 std::move(commands_tx),
                                 std::move(effects_.sender),
                                 std::move(saves),
                                 events_.first,
                                 std::move(paste_.first),
                                 std::nullopt,
                                 {}});
    if (env.terminal_reader_open) clipboard_.reader_open = env.terminal_reader_open;
    if (env.paste_io) clipboard_.paste_io = env.paste_io;
    // The terminal check runs beside the start: its answer completes what the first frame assumed.
    const auto check_start = params.terminal.check_start;
    auto initial = app_init(std::move(params.snapshot), std::move(params.terminal), config_, env.environment);
    state_ = std::move(initial.state);
    if (check_start) check_start(executor, events_.first);
  }

  // Set-up: the first settings, the terminal, the pictures and the first load.
  void start(bool real_terminal) {
    // Pasted images a previous run left behind go, in the background.
    system::pasted_images_sweep(executor_, state_.attachments_dir);
    {
      std::vector<app::ConfigProblem> problems = std::move(config_.problems);
      for (auto& note : config_.notes) problems.push_back(app::ConfigProblem{std::move(note), false});
      run_event(app::event::ConfigRead{std::move(config_.settings), std::move(problems)});
    }
    if (!env_.terminal_setup) {
      failure_ = ErrorChain("setting up the terminal", "no terminal was given to the event loop");
    } else if (auto made = env_.terminal_setup(state_.settings.mouse); made) {
      session_.emplace(std::move(*made));
    } else {
      failure_ = ErrorChain("setting up the terminal", made.error().text());
    }
    if (failure_) return;

    runner_->terminal_write = [this](std::string_view bytes) -> std::expected<void, std::string> {
      if (!session_ || !session_->terminal) return std::unexpected(std::string("the terminal is closed"));
      auto& backend = session_->terminal->backend();
      if (auto written = backend.write(bytes); !written) return std::unexpected(written.error().text());
      if (auto flushed = backend.flush(); !flushed) return std::unexpected(flushed.error().text());
      return {};
    };
    if (env_.frame_log_start) frame_log_ = env_.frame_log_start();
    if (frame_log_) session_->frame_log = std::move(frame_log_->sender);
    // Pictures start as half-blocks (or the method the setting chose); the terminal is asked
    // once the terminal check has answered, as later probes are; the first frame does not wait.
    if (real_terminal) {
      images_ = system::image_state_initial(executor_, state_, system::process_environment());
    } else {
      const auto halfblocks = system::halfblock_picker(system::process_environment());
      images_ = std::make_unique<system::ImageState>(executor_, halfblocks, halfblocks, false);
    }
    graphics_tell();
    images_->clients_record(state_.terminal_check.report.clients);
    probe_start_if_due(true);
    if (!probe_running_) input_reopen();
    if (startup_expiry_) run_event(std::move(*std::exchange(startup_expiry_, std::nullopt)));
    if (startup_load_) {
      run_event(std::move(*std::exchange(startup_load_, std::nullopt)));
    } else {
      effect_dispatch(*runner_, {app::Effect(app::effect::LoadStartup{})}, state_);
    }
  }

  bool failed() const { return failure_.has_value(); }

  // The passes until the quit flag, a stop, or a failure.
  rt::Task<void> passes() {
    try {
      for (;;) {
        if (!mouse_follow() || !frame_if_due()) break;
        // Leave once the update step set the quit flag, showing what it said (what still goes out
        // while the workers end).
        if (state_.quit_requested) {
          last_frame_.reset();
          (void)frame_if_due();
          break;
        }
        auto waiting = wait_and_serve();
        co_await std::move(waiting);
        if (stopped_) break;
        probe_start_if_due(input_ != nullptr);
      }
    } catch (const boost::system::system_error&) {
      throw;  // the loop's own task was cancelled
    } catch (const std::exception& error) {
      failure_ = ErrorChain("the event loop failed", error.what());
    }
  }

  // Shut-down: the terminal first, then the workers; the effects worker applies every storage
  // effect already queued, whichever way the loop ended. A paste or drain still reading the
  // terminal stops.
  rt::Task<std::expected<void, ErrorChain>> shut_down() {
    clipboard_cancel(clipboard_);
    runner_->terminal_write = nullptr;
    input_.reset();
    images_.reset();
    session_.reset();
    if (frame_log_ && !failure_) {
      auto logged = worker_failed_log(std::move(frame_log_->task), "frame log");
      co_await std::move(logged);
    }
    for (auto& watcher : watchers_) {
      watcher.task.abort();
      if (watcher.stop) watcher.stop();
    }
    watchers_.clear();
    std::optional<rt::JoinHandle<void>> writer_task;
    if (writer_) writer_task = std::move(writer_->task);
    auto watching = worker_watch(*runner_, std::move(*command_runner_), std::move(effects_.worker),
                                 std::move(writer_task), &clock_, backend_);
    co_await std::move(watching);
    if (failure_) co_return std::unexpected(std::move(*failure_));
    co_return std::expected<void, ErrorChain>{};
  }

 private:
  app::Now now() const { return app::Now{clock_.steady_now(), clock_.unix_millis()}; }

  void run_event(app::AppEvent event) {
    if (event_wants_frame(event)) redraw_ = true;
    auto effects_out = app::app_update(state_, event, now());
    effect_dispatch(*runner_, std::move(effects_out), state_);
  }
  void terminal_event(const tui::Event& event) { run_event(app::event::Terminal{terminal_input_from_tui(event)}); }
  // What the pictures' state tells the settings list about the terminal's graphics: still being
  // asked until the first probe has answered (the first answer goes out before the terminal
  // check lets the probe start), unless there is no terminal to ask.
  void graphics_tell() {
    const bool asking = env_.image_probe && !images_->probed();
    run_event(app::event::GraphicsAnswered{asking ? app::GraphicsProtocol::Pending : images_->graphics_answer()});
  }
  bool animation_allowed() const { return !state_.open && state_.terminal_focused && !state_.settings.reduce_motion; }

  // Terminal input stops while a probe or a paste reads the terminal itself. What the stream had
  // read but not handled stays in its feed with what its reader posted just before stopping
  // (which lands a turn later); both are handled when the reading ends, before anything typed
  // meanwhile.
  void input_pause() {
    if (!input_) return;
    paused_feed_ = input_->feed();
    input_.reset();
  }
  void paused_input_handle() {
    if (auto feed = std::exchange(paused_feed_, nullptr)) {
      for (auto& item : std::exchange(feed->items, {})) on_input(std::move(item));
    }
  }

  // Terminal input back to the terminal library after a paste, a drain or a probe, unless a key
  // handled on the way started another reader of the terminal.
  void input_reopen() {
    if (input_) return;
    paused_input_handle();
    if (input_ || clipboard_.values.cancel) return;
    if (auto opened = env_.input_open(); opened) {
      input_ = std::move(*opened);
    } else {
      OVLA_ERROR("ovla::app", "terminal input failed", {"error", platform::log::display(opened.error().text())});
      (void)events_.first.send(app::event::Quit{});
    }
  }

  // Asks the terminal about pictures when it may have changed: the probe reads the answer itself,
  // so the terminal input stops until its report is in. Not before the terminal check has
  // answered (it may rule pictures out, and inside tmux the clients decide). `terminal_free`:
  // nothing else (the input stream aside) reads the terminal.
  void probe_start_if_due(bool terminal_free) {
    if (!env_.image_probe || state_.terminal_check.first_answer_pending ||
        !system::image_probe_due(state_, *images_, state_.terminal_check.report.clients, terminal_free,
                                 probe_running_)) {
      return;
    }
    const system::ProbeTimes times = images_->probed() ? system::later_probe_times : system::first_probe_times;
    probe_running_ = true;
    run_event(app::event::GraphicsAnswered{app::GraphicsProtocol::Pending});
    input_pause();
    rt::spawn(executor_,
              [ask = env_.image_probe, times, clients = state_.terminal_check.report.clients,
               reports = probes_.first]() mutable -> rt::Task<void> {
                auto asking = ask(times);
                system::Probe probe = co_await std::move(asking);
                (void)reports.send(ProbeReport{std::move(probe), std::move(clients)});
              });
  }

  // Mouse reporting follows the setting.
  bool mouse_follow() {
    if (state_.settings.mouse == session_->mouse_captured) return true;
    if (auto switched = terminal_mouse_set(*session_, state_.settings.mouse); !switched) {
      failure_ = ErrorChain("switching the mouse", switched.error().text());
      return false;
    }
    return true;
  }

  // A frame when one is wanted and the pace allows it (a clock that went back counts as no time
  // passed).
  bool frame_if_due() {
    const auto at = clock_.steady_now();
    if (!redraw_ || (last_frame_ && (at < *last_frame_ || at - *last_frame_ < frame_interval))) return true;
    std::optional<double> phase;
    if (animation_allowed()) {
      if (!animation_start_) animation_start_ = at;
      phase = 0.35 + std::chrono::duration<double>(at - *animation_start_).count();
    } else {
      animation_start_.reset();
    }
    auto report = frame_draw(*session_, state_, themes_, zone_, phase, clock_.system_now(), images_.get());
    if (!report) {
      failure_ = std::move(report.error());
      return false;
    }
    last_frame_ = clock_.steady_now();
    redraw_ = false;
    last_animating_ = report->animating;
    images_->prepare_spawn(report->image_requests);
    run_event(app::event::Drawn{std::move(report->layout), report->screen_cleared});
    return true;
  }

  // Waits for one source and serves it; a channel found closed is left out and the wait goes on.
  rt::Task<void> wait_and_serve() {
    const auto due = [&](std::chrono::milliseconds interval) {
      return last_frame_ ? *last_frame_ + interval : clock_.steady_now();
    };
    Deadline frame_timer{&clock_, redraw_ ? std::optional(due(frame_interval)) : std::nullopt};
    Deadline animation_timer{
        &clock_, animation_allowed() && last_animating_ ? std::optional(due(animation_interval)) : std::nullopt};
    Deadline app_timer{&clock_, app_next_deadline(state_, now())};
    InputGate input_gate{input_.get()};
    // A paste waits while a probe reads the terminal.
    Gate<PasteRequest> paste_gate{&paste_.second, !probe_running_};
    Gate<core::BackendEvent> backend_gate{&backend_events_};
    Gate<app::AppEvent> events_gate{&events_.second};
    Gate<system::ImageResult> image_gate{&images_->results()};
    Deadline release_timer{&clock_, late_reply_release_at(clipboard_)};
    Gate<ProbeReport> probe_gate{&probes_.second};
    for (bool served = false; !served;) {
      auto selecting = rt::select(input_gate, paste_gate, *env_.stop, backend_gate, events_gate, frame_timer,
                                  animation_timer, app_timer, signals_, image_gate, release_timer, probe_gate);
      auto won = co_await std::move(selecting);
      served = true;
      // An item of a channel, or its closing: then the gate closes and nothing was served.
      const auto item = [&served]<class T>(Gate<T>& gate, std::optional<T>& got, auto serve) {
        if (!got) {
          gate.on = false;
          served = false;
          if constexpr (std::is_same_v<T, ProbeReport>) serve(std::nullopt);
          return;
        }
        serve(std::move(*got));
      };
      select_dispatch(
          won, [&](InputItem& got) { on_input(std::move(got)); },
          [&](std::optional<PasteRequest>& got) {
            item(paste_gate, got, [&](PasteRequest request) { on_paste(std::move(request)); });
          },
          [&](std::monostate) { on_stop(); },
          [&](std::optional<core::BackendEvent>& got) {
            item(backend_gate, got, [&](core::BackendEvent event) { on_backend(std::move(event)); });
          },
          [&](std::optional<app::AppEvent>& got) {
            item(events_gate, got, [&](app::AppEvent event) { on_app_event(std::move(event)); });
          },
          [&](std::monostate) { on_frame_due(); }, [&](std::monostate) { on_animation_due(); },
          [&](std::monostate) { on_app_deadline(); }, [&](rt::SignalKind kind) { on_signal(kind); },
          [&](std::optional<system::ImageResult>& got) {
            item(image_gate, got, [&](system::ImageResult result) { on_image(std::move(result)); });
          },
          [&](std::monostate) { on_late_keys_due(); },
          [&](std::optional<ProbeReport>& got) {
            item(probe_gate, got, [&](std::optional<ProbeReport> report) { on_probe(std::move(report)); });
          });
    }
  }

  // ---- One handler per source ----

  void on_input(InputItem item) {
    if (!item) {
      OVLA_ERROR("ovla::app", "terminal input failed", {"error", platform::log::display(item.error().text())});
      run_event(app::event::Quit{});
      return;
    }
    // A late clipboard reply is kept from the app; keys that may start one wait.
    for (const auto& event : clipboard_late_reply_drain(clipboard_, input_, std::move(*item), clock_.steady_now())) {
      terminal_event(event);
    }
  }

  void on_paste(PasteRequest request) {
    input_pause();
    clipboard_paste_start(clipboard_, input_, std::move(request), state_.attachments_dir);
  }

  void on_stop() { stopped_ = true; }

  void on_backend(core::BackendEvent event) { run_event(app::event::Backend{std::move(event)}); }

  void on_app_event(app::AppEvent event) {
    if (std::holds_alternative<app::event::ImagePasted>(event) ||
        std::holds_alternative<app::event::ClipboardReplyDrained>(event)) {
      clipboard_reader_done(clipboard_);
      input_reopen();
    }
    run_event(std::move(event));
  }

  // The frame timer: the next pass's head draws.
  void on_frame_due() {}

  void on_animation_due() { redraw_ = true; }

  void on_app_deadline() { run_event(app::event::Tick{}); }

  void on_signal(rt::SignalKind kind) {
    if (kind != rt::SignalKind::window_change) run_event(app::event::Quit{});
  }

  void on_image(system::ImageResult result) {
    images_->result_store(std::move(result));
    redraw_ = true;
  }

  void on_late_keys_due() {
    for (const auto& event : system::late_reply_release(clipboard_.values)) terminal_event(event);
  }

  // The keys typed while a probe read the terminal, in the order typed. The terminal's answers
  // among them are no input to the decoder; the focus reports were applied from the probe.
  void typed_during_probe(std::string_view input) {
    if (input.empty()) return;
    tui::InputDecoder decoder;
    tui::DecodeOutput decoded;
    decoder.feed(input, decoded);
    decoder.expire(decoded);
    for (const tui::Event& event : decoded.events) {
      if (std::holds_alternative<tui::FocusGained>(event) || std::holds_alternative<tui::FocusLost>(event)) continue;
      terminal_event(event);
    }
  }

  // A probe's report; none when the probe channel closed.
  void on_probe(std::optional<ProbeReport> report) {
    if (!report) {
      graphics_tell();
      return;
    }
    probe_running_ = false;
    if (report->probe.focus) {
      terminal_event(*report->probe.focus ? tui::Event(tui::FocusGained{}) : tui::Event(tui::FocusLost{}));
    }
    images_->probe_apply(report->probe, report->clients, system::process_environment());
    paused_input_handle();
    typed_during_probe(report->probe.input);
    graphics_tell();
    input_reopen();
    redraw_ = true;
  }

  LoopEnv& env_;
  rt::Executor executor_;
  rt::Clock& clock_;
  const platform::base::TimeZone* zone_;
  BackendHandle backend_;  // for the quit's wait on the changes it is sending
  rt::Receiver<core::BackendEvent> backend_events_;
  ConfigRecord config_;
  rt::SignalStream signals_;
  std::pair<rt::UnboundedSender<app::AppEvent>, rt::Receiver<app::AppEvent>> events_;
  EffectsChannel effects_;
  std::pair<rt::UnboundedSender<PasteRequest>, rt::Receiver<PasteRequest>> paste_;
  std::pair<rt::UnboundedSender<ProbeReport>, rt::Receiver<ProbeReport>> probes_;
  ClipboardLoop clipboard_;
  std::optional<app::AppEvent> startup_load_;
  std::optional<app::AppEvent> startup_expiry_;
  std::optional<rt::JoinHandle<void>> command_runner_;
  std::optional<ConfigWriterHandle> writer_;
  std::vector<WatcherEntry> watchers_;
  std::optional<EffectRunner> runner_;
  app::AppState state_;
  ThemeCache themes_;

  std::optional<ErrorChain> failure_;
  std::optional<TerminalSession> session_;
  std::optional<FrameLogHandle> frame_log_;
  std::unique_ptr<InputStream> input_;
  std::shared_ptr<InputFeed> paused_feed_;  // of the stream input_pause stopped
  std::unique_ptr<system::ImageState> images_;
  bool probe_running_ = false;
  bool redraw_ = true;
  bool stopped_ = false;
  bool last_animating_ = false;
  std::optional<rt::SteadyTime> last_frame_;
  std::optional<rt::SteadyTime> animation_start_;
};

}  // namespace

rt::Task<std::expected<void, ErrorChain>> event_loop(LoopParams params, LoopEnv env) {
  auto executor = co_await boost::asio::this_coro::executor;
  // The caller's clock outlives the run; the loop's own is shared with what may outlive it.
  std::shared_ptr<rt::Clock> clock(std::shared_ptr<void>(), env.clock);
  if (!env.clock) {
    clock = std::make_shared<rt::RealClock>(executor);
    env.clock = clock.get();
  }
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
    env.image_probe = [](system::ProbeTimes times) {
      return system::image_probe_ask(system::process_environment(), times);
    };
  }
  auto signals = rt::SignalStream::open(executor);
  if (!signals) co_return std::unexpected(ErrorChain("listening for SIGTERM", signals.error().message()));

  LoopRun run(params, env, executor, std::move(*signals), clock);
  run.start(real_terminal);
  if (!run.failed()) {
    auto passes = run.passes();
    co_await std::move(passes);
  }
  auto ending = run.shut_down();
  co_return co_await std::move(ending);
}

}  // namespace ovla::loop
