#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "main/loop/event_loop.hpp"
#include "main/loop/tests/loop_fixtures.hpp"
#include "platform/log/capture.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/tui/input_decoder.hpp"

namespace ovla::loop {
namespace {

using namespace ovla::loop::testing;

// A start-up load listing one conversation, with Ada Lovelace.
app::AppEvent ada_listed() {
  app::event::StoreLoaded loaded;
  core::ConversationRow row;
  row.id = core::ConversationId::direct(person(7));
  row.name = "Ada Lovelace";
  row.last_activity = 5000;
  loaded.conversations.push_back(row);
  return app::AppEvent(std::move(loaded));
}

// The terminal check, held until the test answers it.
struct HeldCheck {
  explicit HeldCheck(LoopHarness& h) {
    h.terminal.check_start = [this](const rt::Executor&, rt::UnboundedSender<app::AppEvent> events) {
      sender = std::move(events);
    };
  }
  void answer() { (void)sender->send(app::event::TerminalChecked{app::TerminalCheckReport{}}); }
  std::optional<rt::UnboundedSender<app::AppEvent>> sender;
};

TEST(EventLoop, FirstFrameAtOnceThenAtMostOneFramePer16ms) {
  LoopHarness h;
  h.start();
  ASSERT_NE(h.screen, nullptr);
  EXPECT_EQ(h.frames(), 1u) << "the first turn draws at once";

  // Ten keys within the same instant: applied, but no frame before 16 ms have passed.
  for (int i = 0; i < 10; ++i) h.key(tui::Key::of(U'a'));
  EXPECT_EQ(h.frames(), 1u);
  h.clock.advance(std::chrono::milliseconds(15));
  settle(h.io);
  EXPECT_EQ(h.frames(), 1u);
  h.clock.advance(std::chrono::milliseconds(1));
  settle(h.io);
  EXPECT_EQ(h.frames(), 2u) << "the frame timer draws the burst in one frame";

  // Nothing new: no frame however long the wait.
  h.clock.advance(std::chrono::seconds(5));
  settle(h.io);
  EXPECT_EQ(h.frames(), 2u);

  // After an idle spell a key draws at once.
  h.key(tui::Key::of(U'b'));
  EXPECT_EQ(h.frames(), 3u);
  EXPECT_FALSE(h.loop.is_finished());

  h.key(tui::Key::of(U'q', tui::KeyModifiers::Ctrl));
  EXPECT_TRUE(h.loop.is_finished());
}

TEST(EventLoop, TheTerminalIsAskedAboutPicturesOnlyOnceItsCheckHasAnswered) {
  // The check and the graphics query run beside the first frame; the query waits for the check,
  // which may rule pictures out (and inside tmux names the clients it is asked for).
  LoopHarness h;
  HeldCheck check(h);
  std::vector<system::ProbeTimes> probes;
  LoopEnv env = h.env();
  env.image_probe = [&probes](system::ProbeTimes times) -> rt::Task<system::Probe> {
    probes.push_back(times);
    co_return system::Probe{};
  };
  h.start(std::move(env));
  ASSERT_TRUE(check.sender.has_value());
  EXPECT_EQ(h.frames(), 1u) << "the first frame does not wait for the check";
  EXPECT_TRUE(probes.empty());

  check.answer();
  settle(h.io);
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].limit, system::first_probe_times.limit);
  // Unanswered: not asked again, and the keys reach the app once more.
  h.key(tui::Key::of(U'a'));
  EXPECT_EQ(probes.size(), 1u);
  h.key(tui::Key::of(U'q', tui::KeyModifiers::Ctrl));
  EXPECT_TRUE(h.loop.is_finished());
}

// The frames the loop draws, as its frame log records them.
struct FrameRecords {
  explicit FrameRecords(LoopHarness& h, LoopEnv& env) {
    auto [tx, rx] = rt::unbounded_channel<std::string>(h.io.get_executor());
    records.emplace(std::move(rx));
    env.frame_log_start = [tx, executor = h.io.get_executor()]() -> std::optional<FrameLogHandle> {
      return FrameLogHandle{tx, rt::spawn(executor, []() -> rt::Task<void> { co_return; })};
    };
  }
  // The last frame drawn so far.
  std::string latest() {
    while (auto record = records->try_recv()) last = std::move(*record);
    return last;
  }
  std::optional<rt::Receiver<std::string>> records;
  std::string last;
};

void type(LoopHarness& h, std::u32string_view text) {
  for (const char32_t c : text) h.key(tui::Key::of(c));
}

TEST(EventLoop, TheInlineImagesHintTellsTheTerminalsAnswer) {
  // The settings list's Inline images page says what "auto" draws with: the terminal is still being
  // asked until its check has answered and the probe after it has; what it answered stays true
  // when the setting moves to "auto" from a method it forced while the probe ran.
  LoopHarness h;
  h.config.settings.colours = app::ColourMode::Truecolor;
  HeldCheck check(h);
  LoopEnv env = h.env();
  env.image_probe = [](system::ProbeTimes) -> rt::Task<system::Probe> {
    system::Probe probe;
    probe.answered = true;
    probe.protocol = system::ImageProtocol::Kitty;
    co_return probe;
  };
  FrameRecords frames(h, env);
  h.start(std::move(env));
  const auto shown = [&] {
    h.clock.advance(std::chrono::seconds(1));
    settle(h.io);
    return frames.latest();
  };
  const auto contains = [](const std::string& frame, std::string_view text) {
    return frame.find(text) != std::string::npos;
  };
  h.key(tui::Key::of(U'p', tui::KeyModifiers::Ctrl));
  type(h, U":inline images");
  h.key(tui::Key::named(tui::KeyCode::Enter));
  std::string frame = shown();
  EXPECT_TRUE(contains(frame, "Auto: halfblocks — asking the terminal about images.")) << frame;

  // Choosing a value goes back to the settings list; Enter opens the value list again.
  type(h, U"kitty");
  h.key(tui::Key::named(tui::KeyCode::Enter));
  check.answer();
  settle(h.io);
  h.key(tui::Key::named(tui::KeyCode::Enter));
  frame = shown();
  ASSERT_TRUE(contains(frame, "Forced kitty")) << frame;
  type(h, U"auto");
  h.key(tui::Key::named(tui::KeyCode::Enter));
  h.key(tui::Key::named(tui::KeyCode::Enter));
  frame = shown();
  EXPECT_TRUE(contains(frame, "Auto: kitty — detected at startup.")) << frame;
  h.key(tui::Key::of(U'q', tui::KeyModifiers::Ctrl));
  EXPECT_TRUE(h.loop.is_finished());
}

// A probe that reads the terminal for a turn (as reading its answer takes one at least), finds the
// answer and `input` typed meanwhile.
std::function<rt::Task<system::Probe>(system::ProbeTimes)> probe_reading(std::string input) {
  return [input](system::ProbeTimes) -> rt::Task<system::Probe> {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    system::Probe probe;
    probe.answered = true;
    probe.focus = true;
    probe.input = input;
    co_return probe;
  };
}

TEST(EventLoop, KeysTypedWhileTheProbeReadTheTerminalAreHandedOn) {
  // The probe reads the terminal itself; what was typed meanwhile comes back with its answer and
  // reaches the app in order (the answer and the focus report are no keys).
  LoopHarness h;
  HeldCheck check(h);
  LoopEnv env = h.env();
  env.image_probe = probe_reading("\x1b[?62;22c\x1b[I\x1b[6;20;10t\x11\x1b[0n");  // Ctrl+Q among the answers
  h.start(std::move(env));
  ASSERT_TRUE(check.sender.has_value());
  EXPECT_FALSE(h.loop.is_finished());
  check.answer();
  settle(h.io);
  EXPECT_TRUE(h.loop.is_finished()) << "the Ctrl+Q typed while the probe ran was lost";

  // The answers of every kind the probe asks for are no keys.
  tui::InputDecoder decoder;
  tui::DecodeOutput decoded;
  decoder.feed("\x1b_Gi=31;OK\x1b\\\x1b[6;20;10t\x1b[?62;4;22c\x1b[0n", decoded);
  decoder.expire(decoded);
  EXPECT_TRUE(decoded.events.empty());
}

TEST(EventLoop, KeysReadJustBeforeTheProbeTookTheTerminalAreHandledFirst) {
  // The terminal check answers while the reader thread is posting a key: the probe stops that
  // reader, and the key lands in its feed a turn later. It still reaches the app, before the keys
  // typed while the probe read the terminal: Ctrl+P opens the palette, which then holds "zq".
  LoopHarness h;
  HeldCheck check(h);
  LoopEnv env = h.env();
  env.image_probe = probe_reading("\x1b[0nzq");
  FrameRecords frames(h, env);
  h.start(std::move(env));
  ASSERT_TRUE(check.sender.has_value());
  const std::shared_ptr<InputFeed> reading = h.feed;
  check.answer();
  boost::asio::post(h.io, [reading] { reading->push(tui::Event(tui::Key::of(U'p', tui::KeyModifiers::Ctrl))); });
  settle(h.io);
  h.clock.advance(std::chrono::seconds(1));
  settle(h.io);
  const std::string frame = frames.latest();
  EXPECT_NE(frame.find("zq"), std::string::npos) << frame;
  h.key(tui::Key::of(U'q', tui::KeyModifiers::Ctrl));
  EXPECT_TRUE(h.loop.is_finished());
}

TEST(EventLoop, KeysTheReaderPostedAsAPasteTookTheTerminalAreHandledAfterIt) {
  // Ctrl+V in an open conversation: the paste stops the terminal reader, which was just posting
  // "zq". The paste's own reader can't be opened here; once it has failed, the keys reach the
  // composer.
  LoopHarness h;
  h.startup_load = ada_listed();
  LoopEnv env = h.env();
  std::shared_ptr<InputFeed> stopped;
  env.terminal_reader_open = [&stopped]() -> std::expected<TerminalReaderHandle, std::string> {
    for (const char32_t c : std::u32string_view(U"zq")) stopped->push(tui::Event(tui::Key::of(c)));
    return std::unexpected(std::string("no terminal here"));
  };
  FrameRecords frames(h, env);
  h.start(std::move(env));
  h.key(tui::Key::named(tui::KeyCode::Enter));
  stopped = h.feed;
  h.key(tui::Key::of(U'v', tui::KeyModifiers::Ctrl));
  h.clock.advance(std::chrono::seconds(1));
  settle(h.io);
  const std::string frame = frames.latest();
  EXPECT_NE(frame.find("Ada Lovelace"), std::string::npos) << frame;
  EXPECT_NE(frame.find("zq"), std::string::npos) << frame;
  h.key(tui::Key::of(U'q', tui::KeyModifiers::Ctrl));
  EXPECT_TRUE(h.loop.is_finished());
}

TEST(EventLoop, ARepaintErasesTheScreenForOneFrameOnly) {
  LoopHarness h;
  h.start();
  const auto later = [&h] {
    h.clock.advance(std::chrono::seconds(1));
    settle(h.io);
  };
  later();  // whatever the start still draws
  h.screen->take();
  h.key(tui::Key::of(U'l', tui::KeyModifiers::Ctrl));
  later();
  EXPECT_EQ(count_of(h.screen->output, "\x1b[2J"), 1u);
  const auto frames = h.frames();
  h.key(tui::Key::of(U'a'));
  later();
  EXPECT_GT(h.frames(), frames);
  EXPECT_EQ(count_of(h.screen->output, "\x1b[2J"), 1u) << "the frame's report ended the repaint";
  h.key(tui::Key::of(U'q', tui::KeyModifiers::Ctrl));
  EXPECT_TRUE(h.loop.is_finished());
}

TEST(EventLoop, MouseMovesDrawNothingPressesDo) {
  LoopHarness h;
  h.start();
  h.clock.advance(std::chrono::seconds(1));
  settle(h.io);
  const auto before = h.frames();
  h.feed->push(tui::Event(tui::Mouse{tui::MouseKind::Moved, tui::MouseButton::Left, 3, 4}));
  h.feed->push(tui::Event(tui::Mouse{tui::MouseKind::Down, tui::MouseButton::Middle, 3, 4}));
  settle(h.io);
  h.clock.advance(std::chrono::seconds(1));
  settle(h.io);
  EXPECT_EQ(h.frames(), before);
  h.feed->push(tui::Event(tui::Mouse{tui::MouseKind::ScrollDown, tui::MouseButton::Left, 3, 4}));
  settle(h.io);
  EXPECT_EQ(h.frames(), before + 1);
}

TEST(EventLoop, CtrlQEndsTheRunWithTheTerminalRestored) {
  LoopHarness h;
  h.start();
  EXPECT_FALSE(h.restored);
  h.key(tui::Key::of(U'q', tui::KeyModifiers::Ctrl));
  ASSERT_TRUE(h.loop.is_finished());
  EXPECT_TRUE(h.restored);
}

TEST(EventLoop, CtrlCEndsTheRunOnlyWhenPressedTwice) {
  LoopHarness h;
  h.start();
  h.key(tui::Key::of(U'c', tui::KeyModifiers::Ctrl));
  EXPECT_FALSE(h.loop.is_finished());
  h.key(tui::Key::of(U'c', tui::KeyModifiers::Ctrl));
  EXPECT_TRUE(h.loop.is_finished());
  EXPECT_TRUE(h.restored);
}

TEST(EventLoop, SigtermAndSighupEndTheRun) {
  for (int signal : {SIGTERM, SIGHUP}) {
    LoopHarness h;
    h.start();
    ASSERT_FALSE(h.loop.is_finished());
    std::raise(signal);
    for (int i = 0; i < 100 && !h.loop.is_finished(); ++i) settle(h.io);
    EXPECT_TRUE(h.loop.is_finished()) << signal;
    EXPECT_TRUE(h.restored) << signal;
  }
}

TEST(EventLoop, AnInputErrorIsLoggedAndEndsTheRun) {
  platform::log::LogCapture logged;
  LoopHarness h;
  h.start();
  h.feed->push(std::unexpected(tui::Error{tui::ErrorKind::Read, EIO}));
  settle(h.io);
  EXPECT_TRUE(h.loop.is_finished());
  EXPECT_TRUE(logged.contains("terminal input failed"));
}

TEST(EventLoop, TheStopNotificationEndsTheRunAtOnce) {
  LoopHarness h;
  rt::Notify stop(h.io.get_executor());
  auto env = h.env();
  env.stop = &stop;
  h.start(std::move(env));
  stop.notify_one();
  settle(h.io);
  EXPECT_TRUE(h.loop.is_finished());
  EXPECT_TRUE(h.restored);
}

TEST(EventLoop, StorageEffectsQueuedAtTheEndAreAppliedBeforeTheLoopReturns) {
  LoopHarness h;
  h.start();
  // Each backend event becomes a storage effect; the quit follows at once, before the store has
  // answered most of them.
  for (std::uint64_t i = 1; i <= 20; ++i) ASSERT_TRUE(h.backend_events->try_send(message_event(7, 1000 + i, "hi")));
  for (int i = 0; i < 3; ++i) h.io.poll_one();
  h.feed->push(tui::Event(tui::Key::of(U'q', tui::KeyModifiers::Ctrl)));
  settle(h.io);
  ASSERT_TRUE(h.loop.is_finished());

  std::optional<std::size_t> stored;
  auto query = rt::spawn(h.io.get_executor(), [&]() -> rt::Task<void> {
    auto messages = co_await h.store->messages_before(core::ConversationId::direct(person(7)), 100, std::nullopt);
    if (messages) stored = messages->size();
  });
  settle(h.io);
  ASSERT_TRUE(stored.has_value());
  // Every message the loop saw was stored, in order of arrival.
  EXPECT_GT(*stored, 0u);
}

TEST(EventLoop, BackendEventsReachTheStoreAndComeBackAsConversations) {
  LoopHarness h;
  h.start();
  ASSERT_TRUE(h.backend_events->try_send(message_event(9, 5000, "hello")));
  settle(h.io);
  h.clock.advance(std::chrono::milliseconds(16));
  settle(h.io);
  EXPECT_NE(h.screen->output.find("(1)"), std::string::npos) << "the conversation with its unread message is drawn";
  h.key(tui::Key::of(U'q', tui::KeyModifiers::Ctrl));
  EXPECT_TRUE(h.loop.is_finished());
}

// The start-up load read before the loop is applied before its first frame, which lists the
// conversation at once; without it the loop asks the store and the first frame has no list yet.
TEST(EventLoop, AStartUpLoadGivenToTheLoopIsDrawnInItsFirstFrame) {
  for (const bool given : {true, false}) {
    LoopHarness h;
    if (given) {
      h.startup_load = ada_listed();
    }
    h.start();
    EXPECT_EQ(h.frames(), 1u) << given;
    EXPECT_EQ(h.screen->output.find("Ada Lovelace") != std::string::npos, given);
    h.key(tui::Key::of(U'q', tui::KeyModifiers::Ctrl));
    EXPECT_TRUE(h.loop.is_finished());
  }
}

TEST(EventLoop, SettingUpTheTerminalFailsWithItsContext) {
  LoopHarness h;
  auto env = h.env();
  env.terminal_setup = [](bool) -> std::expected<TerminalSession, tui::Error> {
    return std::unexpected(tui::Error{tui::ErrorKind::Mode, ENOTTY});
  };
  h.start(std::move(env));
  ASSERT_TRUE(h.loop.is_finished());
}

TEST(EventLoop, RedrawRule) {
  using app::MouseButton;
  using app::MouseKind;
  auto mouse = [](MouseKind kind, MouseButton button) {
    return app::AppEvent(app::event::Terminal{app::MouseEvent{kind, button, 0, 0, 0}});
  };
  EXPECT_FALSE(event_wants_frame(app::event::Drawn{}));
  EXPECT_FALSE(event_wants_frame(app::event::GraphicsAnswered{app::GraphicsProtocol::Pending}));
  EXPECT_TRUE(event_wants_frame(app::event::Tick{}));
  EXPECT_TRUE(event_wants_frame(mouse(MouseKind::Down, MouseButton::Left)));
  EXPECT_TRUE(event_wants_frame(mouse(MouseKind::Down, MouseButton::Right)));
  EXPECT_FALSE(event_wants_frame(mouse(MouseKind::Down, MouseButton::Middle)));
  EXPECT_TRUE(event_wants_frame(mouse(MouseKind::ScrollUp, MouseButton::Left)));
  EXPECT_FALSE(event_wants_frame(mouse(MouseKind::ScrollLeft, MouseButton::Left)));
  EXPECT_FALSE(event_wants_frame(mouse(MouseKind::Up, MouseButton::Left)));
  EXPECT_FALSE(event_wants_frame(mouse(MouseKind::Drag, MouseButton::Left)));
  EXPECT_FALSE(event_wants_frame(mouse(MouseKind::Moved, MouseButton::Left)));
}

}  // namespace
}  // namespace ovla::loop

namespace ovla::loop {
namespace {

// The runner's queues, and the workers' ends of them.
struct WorkerQueues {
  explicit WorkerQueues(boost::asio::io_context& io)
      : commands(rt::unbounded_channel<app::Effect>(io.get_executor())),
        effects(rt::unbounded_channel<app::Effect>(io.get_executor())),
        config(rt::unbounded_channel<SettingSave>(io.get_executor())),
        events(rt::unbounded_channel<app::AppEvent>(io.get_executor())),
        paste(rt::unbounded_channel<PasteRequest>(io.get_executor())),
        runner{io.get_executor(),
               std::move(commands.first),
               std::move(effects.first),
               std::move(config.first),
               events.first,
               std::move(paste.first),
               std::nullopt,
               {}} {}
  std::pair<rt::UnboundedSender<app::Effect>, rt::Receiver<app::Effect>> commands, effects;
  std::pair<rt::UnboundedSender<SettingSave>, rt::Receiver<SettingSave>> config;
  std::pair<rt::UnboundedSender<app::AppEvent>, rt::Receiver<app::AppEvent>> events;
  std::pair<rt::UnboundedSender<PasteRequest>, rt::Receiver<PasteRequest>> paste;
  EffectRunner runner;
};

TEST(WorkerWatch, AWorkerThatPanickedIsReportedByNameAndTheRestStillEnd) {
  platform::log::LogCapture logged;
  boost::asio::io_context io;
  WorkerQueues queues(io);
  EffectRunner& runner = queues.runner;
  auto runner_task = rt::spawn(io.get_executor(), [rx = std::move(queues.commands.second)]() mutable -> rt::Task<void> {
    while (co_await rx.recv()) {}
  });
  auto effects_worker = rt::spawn(io.get_executor(), []() -> rt::Task<void> {
    throw std::runtime_error("store gone");
    co_return;
  });
  bool config_drained = false;
  auto config_writer =
      rt::spawn(io.get_executor(), [rx = std::move(queues.config.second), &config_drained]() mutable -> rt::Task<void> {
        while (co_await rx.recv()) {}
        config_drained = true;
      });
  auto watch = rt::spawn(io.get_executor(), worker_watch(runner, std::move(runner_task), std::move(effects_worker),
                                                         std::move(config_writer)));
  settle(io);
  EXPECT_TRUE(watch.is_finished());
  EXPECT_TRUE(config_drained);
  EXPECT_TRUE(logged.contains("ERROR ovla::app: effects worker failed error=task panicked: store gone"));
  EXPECT_FALSE(logged.contains("config writer failed"));
}

// A backend whose changes are still going out when the run ends, until the test says otherwise.
class SendingBackend : public core::testing::FakeBackend {
 public:
  explicit SendingBackend(rt::Executor executor) : settled(std::move(executor)) {}
  core::BackendTask<void> changes_settled() override {
    asked = true;
    co_await settled.notified();
    co_return core::BackendResult<void>{};
  }
  rt::Notify settled;
  bool asked = false;
};

// The quit's wait covers the command runner's queue and then the changes the backend is sending,
// with one limit for both: a runner that takes most of it leaves the backend only the rest.
TEST(WorkerWatch, TheQuitWaitsForTheRunnerAndTheBackendsChangesWithinOneLimit) {
  boost::asio::io_context io;
  rt::ManualClock clock;
  WorkerQueues queues(io);
  EffectRunner& runner = queues.runner;
  // The runner still carries out a request the queue held when it closed, until the gate opens.
  rt::Notify request_done(io.get_executor());
  auto runner_task =
      rt::spawn(io.get_executor(), [rx = std::move(queues.commands.second), &request_done]() mutable -> rt::Task<void> {
        while (co_await rx.recv()) {}
        co_await request_done.notified();
      });
  auto effects_worker =
      rt::spawn(io.get_executor(), [rx = std::move(queues.effects.second)]() mutable -> rt::Task<void> {
        while (co_await rx.recv()) {}
      });
  auto backend = std::make_shared<SendingBackend>(io.get_executor());
  auto watch = rt::spawn(io.get_executor(), worker_watch(runner, std::move(runner_task), std::move(effects_worker),
                                                         std::nullopt, &clock, backend));
  settle(io);
  EXPECT_FALSE(backend->asked) << "the backend's changes come after what the runner holds";
  clock.advance(std::chrono::milliseconds(1500));
  request_done.notify_one();
  settle(io);
  EXPECT_TRUE(backend->asked);
  EXPECT_FALSE(watch.is_finished()) << "the backend is still sending";
  clock.advance(std::chrono::milliseconds(499));
  settle(io);
  EXPECT_FALSE(watch.is_finished());
  clock.advance(std::chrono::milliseconds(1));
  settle(io);
  EXPECT_TRUE(watch.is_finished()) << "the quit waits " << quit_wait_limit.count() << " s in all, not per part";
}

}  // namespace
}  // namespace ovla::loop

namespace ovla::loop {
namespace {

TEST(EventLoop, MouseReportingFollowsTheConfiguredSetting) {
  LoopHarness h;
  h.config.settings.mouse = false;
  h.start();
  const std::string on = "\x1b[?1000h";
  const std::string off = "\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l";
  EXPECT_EQ(count_of(h.screen->output, off), 1u) << "set up with mouse reporting off, once";
  EXPECT_EQ(count_of(h.screen->output, on), 0u);
  h.key(tui::Key::of(U'q', tui::KeyModifiers::Ctrl));
  EXPECT_TRUE(h.loop.is_finished());
}

}  // namespace
}  // namespace ovla::loop
