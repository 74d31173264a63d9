/*
 * Checks what running a system effect leads to: an entry in one of the queues, bytes written to
 * the terminal, a started program, or an app event sent later. The harness builds a runner whose
 * queues end in the test and whose terminal is a string. Effects that answer with an event need
 * the io_context to run afterwards, so those tests turn the loop until the event arrives or 10 s
 * pass. Settings and connection facts are read from the harness's state, which tests change before
 * running an effect.
 */
#include "main/seam/system_effect.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "main/system/tests/fake_programs.hpp"
#include "platform/log/capture.hpp"

namespace ovla::loop {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

struct Harness {
  // Declared first so that it is destroyed last: the runner and the receivers below are tied to
  // its executor.
  boost::asio::io_context io;
  std::optional<EffectRunner> runner_slot;
  // The receivers are optional so that a test can drop one and see how the runner copes with a
  // closed queue.
  std::optional<rt::Receiver<app::Effect>> commands, effects;
  std::optional<rt::Receiver<SettingSave>> saves;
  std::optional<rt::Receiver<app::AppEvent>> events;
  std::optional<rt::Receiver<PasteRequest>> pastes;
  std::string written;
  std::optional<std::string> write_error;  // what a failing terminal write says
  app::AppState state;

  Harness() {
    auto ex = io.get_executor();
    auto [c_tx, c_rx] = rt::unbounded_channel<app::Effect>(ex);
    auto [e_tx, e_rx] = rt::unbounded_channel<app::Effect>(ex);
    auto [s_tx, s_rx] = rt::unbounded_channel<SettingSave>(ex);
    auto [a_tx, a_rx] = rt::unbounded_channel<app::AppEvent>(ex);
    auto [p_tx, p_rx] = rt::unbounded_channel<PasteRequest>(ex);
    // The senders move into the runner and the harness keeps only the receiving ends.
    runner_slot.emplace(EffectRunner{
        ex, std::move(c_tx), std::move(e_tx), std::move(s_tx), std::move(a_tx), std::move(p_tx), std::nullopt, {}});
    commands.emplace(std::move(c_rx));
    effects.emplace(std::move(e_rx));
    saves.emplace(std::move(s_rx));
    events.emplace(std::move(a_rx));
    pastes.emplace(std::move(p_rx));
    // Captures the harness itself, so `written` and `write_error` can be changed between effects
    // and take effect at once.
    runner_slot->terminal_write = [this](std::string_view bytes) -> std::expected<void, std::string> {
      if (write_error) return std::unexpected(*write_error);
      written.append(bytes);
      return {};
    };
  }
  bool run(app::Effect effect) { return system_effect_run(*runner_slot, std::move(effect), state); }
  // Runs the loop until an app event arrives (at most 10 s).
  std::optional<app::AppEvent> next_event() {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (auto event = events->try_recv()) return std::move(*event);
      // An io_context that ran out of work stays stopped, and run_for would return at once without
      // this.
      io.restart();
      io.run_for(10ms);
    }
    return std::nullopt;
  }
};

// Clears the named variables for one test and puts them back at its end, so the terminal running
// the tests can't influence which escape sequences are chosen.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& name : names_) {
      const char* value = std::getenv(name.c_str());
      // Copied before the variable is removed, since the pointer from getenv may not stay valid
      // after that. An unset variable is kept apart from an empty one, because the two are
      // restored differently.
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name.c_str());
    }
  }
  ~EnvGuard() {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (saved_[i])
        ::setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
      else
        ::unsetenv(names_[i].c_str());
    }
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> saved_;
};

// Each effect must land in its own queue with its data intact. The answer turns to false when the
// queue an effect needs has lost its receiver.
TEST(SystemEffectRunner, QueuesForwardAndClosedQueuesAnswerNo) {
  Harness h;
  EXPECT_TRUE(h.run(app::effect::LoadStartup{}));
  EXPECT_TRUE(h.effects->try_recv().has_value());
  EXPECT_TRUE(h.run(app::effect::SaveSetting{"ui.emoji", app::SettingValue{}}));
  EXPECT_EQ(h.saves->try_recv()->key, "ui.emoji");
  EXPECT_TRUE(h.run(app::effect::PasteImage{app::ConversationId{}, true}));
  EXPECT_TRUE(h.pastes->try_recv()->allow_system_clipboard);
  // Accepted, although it writes nothing to the terminal.
  EXPECT_TRUE(h.run(app::effect::EscIdle{}));
  EXPECT_TRUE(h.written.empty());

  h.commands.reset();  // the command runner has gone
  EXPECT_FALSE(h.run(app::BackendRequest{}));
  EXPECT_TRUE(h.run(app::effect::Bell{}));  // the next effect of the list still works
  EXPECT_EQ(h.written, "\x07");
}

TEST(SystemEffectRunner, AFailedTerminalWriteLogsWhatWentWrong) {
  platform::log::LogCapture logged;
  Harness h;
  h.write_error = "writing to the terminal failed: Input/output error";
  // Still true: a failed write is logged and doesn't count as a closed queue.
  EXPECT_TRUE(h.run(app::effect::Bell{}));
  EXPECT_TRUE(
      logged.contains("WARN ovla::app::system: ringing the bell failed error=writing to the terminal failed: "
                      "Input/output error"))
      << (logged.lines().empty() ? std::string() : logged.lines().back());
}

TEST(SystemEffectRunner, TerminalWrites) {
  EnvGuard env({"TMUX", "TERM", "TERM_PROGRAM", "KITTY_WINDOW_ID"});
  Harness h;
  // An empty text still sends the sequence, with an empty payload.
  h.run(app::effect::CopyToClipboard{""});
  EXPECT_EQ(h.written, "\x1b]52;c;\x1b\\");
  ::setenv("TMUX", "", 1);
  h.written.clear();
  h.run(app::effect::CopyToClipboard{"a"});  // never wrapped for tmux
  EXPECT_EQ(h.written, "\x1b]52;c;YQ==\x1b\\");

  h.written.clear();
  h.run(app::effect::Notify{"T", "B"});
  // The tmux wrapper needs every Esc inside it doubled, including the one in the inner terminator;
  // the last, single one closes the wrapper. TMUX is set but empty here, and that already counts
  // as being inside tmux.
  EXPECT_EQ(h.written, "\x1bPtmux;\x1b\x1b]777;notify;T;B\x1b\x1b\\\x1b\\");
  ::unsetenv("TMUX");
  ::setenv("TERM", "xterm-kitty", 1);
  h.written.clear();
  h.run(app::effect::Notify{"T", "B"});
  // For kitty the title and body go out as two sequences joined by the same id: d=0 says more
  // follows, d=1 completes the notification.
  EXPECT_EQ(h.written, "\x1b]99;i=ovla:d=0:p=title;T\x1b\\\x1b]99;i=ovla:d=1:p=body;B\x1b\\");

  h.state.settings.desktop = app::DesktopNotifications::Off;
  h.written.clear();
  h.run(app::effect::Notify{"T", "B"});
  EXPECT_TRUE(h.written.empty());
}

// Over SSH or mosh a notification program would show its message on the remote machine, where
// nobody sees it, so the escape sequence is written instead.
TEST(SystemEffectRunner, NativeNotificationsOnlyWhenLocal) {
  EnvGuard env({"TMUX", "TERM", "TERM_PROGRAM", "KITTY_WINDOW_ID"});
  ovla::system::testing::FakePrograms fakes;
  fakes.add("notify-send");
  Harness h;
  h.state.settings.desktop = app::DesktopNotifications::Native;
  h.state.over_ssh = true;
  h.run(app::effect::Notify{"T", "B"});
  EXPECT_EQ(h.written, "\x1b]777;notify;T;B\x1b\\");
  h.state.over_ssh = false;
  h.state.under_mosh = true;
  h.written.clear();
  h.run(app::effect::Notify{"T", "B"});
  EXPECT_EQ(h.written, "\x1b]777;notify;T;B\x1b\\");
  // Gives a program started by mistake the time to run and leave its trace before the check below.
  h.io.restart();
  h.io.run_for(50ms);
  EXPECT_FALSE(fakes.ran("notify-send"));

  h.state.under_mosh = false;
  h.written.clear();
  h.run(app::effect::Notify{"T", "B"});
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Waits for all five arguments, not just for the first sign of the program, so a half-written
  // record isn't compared.
  while (fakes.args("notify-send").size() < 5 && std::chrono::steady_clock::now() < until) {
    h.io.restart();
    h.io.run_for(10ms);
  }
  // The -- ends the options, so a title that starts with a dash is still taken as text.
  EXPECT_EQ(fakes.args("notify-send"), (std::vector<std::string>{"-a", "ovla", "--", "T", "B"}));
  EXPECT_TRUE(h.written.empty());
}

// Only one voice note plays at a time. Starting the second must end the first one's process, and
// only the second reports its end.
TEST(SystemEffectRunner, ANewPlaybackKillsTheOldOne) {
  ovla::system::testing::FakePrograms fakes;
  fakes.add("slowplayer", 0, 30);
  fakes.add("quickplayer", 0);
  Harness h;
  app::AttachmentKey first, second;
  first.index = 1;
  second.index = 2;
  h.run(app::effect::StopPlayback{});  // nothing playing: nothing happens
  h.run(app::effect::PlayVoiceNote{"/tmp/one.wav", "slowplayer", first});
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The second playback must wait until the first program is really running, or there would be no
  // process whose end could be observed.
  while (fakes.pid("slowplayer") <= 0 && std::chrono::steady_clock::now() < until) {
    h.io.restart();
    h.io.run_for(10ms);
  }
  const pid_t slow = fakes.pid("slowplayer");
  // Needed before the kill calls below: a pid of 0 would address the test's own process group.
  ASSERT_GT(slow, 0);
  h.run(app::effect::PlayVoiceNote{"/tmp/two.wav", "quickplayer", second});
  auto event = h.next_event();
  ASSERT_TRUE(event);
  const auto& ended = std::get<app::event::PlaybackEnded>(*event);
  EXPECT_EQ(ended.key, second);
  EXPECT_EQ(ended.error, std::nullopt);
  EXPECT_EQ(fakes.args("quickplayer"), std::vector<std::string>{"/tmp/two.wav"});
  // The first player was killed (and reaped): its pid is gone.
  while (::kill(slow, 0) == 0 && std::chrono::steady_clock::now() < until) {
    h.io.restart();
    h.io.run_for(10ms);
  }
  EXPECT_NE(::kill(slow, 0), 0);
  h.io.restart();
  h.io.run_for(50ms);
  // The player that was cut off sends no end event, which the app could otherwise take for the end
  // of the new playback.
  EXPECT_FALSE(h.events->try_recv().has_value());
}

TEST(SystemEffectRunner, FileEffectsAnswerWithEvents) {
  ovla::system::testing::FakePrograms fakes;
  fakes.add("whisper");
  Harness h;
  // The program is looked up by the first word, while the event repeats the whole command so the
  // app can tell which setting was probed.
  h.run(app::effect::ProbeTranscriber{"whisper --model small"});
  auto probed = h.next_event();
  ASSERT_TRUE(probed);
  EXPECT_EQ(std::get<app::event::TranscriberProbed>(*probed),
            (app::event::TranscriberProbed{"whisper --model small", true}));
  h.run(app::effect::ProbeTranscriber{"no-such-transcriber"});
  probed = h.next_event();
  ASSERT_TRUE(probed);
  EXPECT_FALSE(std::get<app::event::TranscriberProbed>(*probed).found);

  // A paste that only looked like a path comes back as the text it was.
  h.run(app::effect::ResolvePastedPath{"hello there", "/nonexistent/hello"});
  auto resolved = h.next_event();
  ASSERT_TRUE(resolved);
  EXPECT_EQ(std::get<std::string>(std::get<app::event::PastedPathResolved>(*resolved).outcome), "hello there");

  const auto file = fakes.dir() / "pic.png";
  {
    // A 3x2 PNG header is enough for the dimensions.
    std::ofstream out(file, std::ios::binary);
    const unsigned char png[] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 'I', 'H', 'D',
                                 'R',  0,   0,   0,   3,    0,    0,    0,    2, 8, 6, 0,  0,   0};
    // The stream closes with this block, so the bytes are in the file before the effect reads it.
    out.write(reinterpret_cast<const char*>(png), sizeof png);
  }
  h.run(app::effect::ResolvePastedPath{file.string(), file.string()});
  resolved = h.next_event();
  ASSERT_TRUE(resolved);
  const auto& staged = std::get<app::StagedAttachment>(std::get<app::event::PastedPathResolved>(*resolved).outcome);
  EXPECT_EQ(staged.content_type, "image/png");
  EXPECT_EQ(staged.width, 3u);
  EXPECT_EQ(staged.height, 2u);

  // A directory can't be attached, and the refusal arrives as an event like any other answer.
  h.run(app::effect::AttachFile{fakes.dir().string()});
  auto ready = h.next_event();
  ASSERT_TRUE(ready);
  EXPECT_FALSE(std::get<app::event::AttachReady>(*ready).result.has_value());

  const std::string folder = fakes.dir().string() + "/";
  h.run(app::effect::ListFolder{folder});
  auto listed = h.next_event();
  ASSERT_TRUE(listed);
  const auto& listing = std::get<app::event::FolderListed>(*listed);
  EXPECT_EQ(listing.query, folder);
  // The folder also holds the fake program, so the test looks for the one entry it knows rather
  // than comparing the whole list.
  EXPECT_TRUE(std::ranges::any_of(listing.entries, [](const app::FolderEntry& e) { return e.name == "pic.png"; }));
}

TEST(SystemEffectRunner, TerminalCheckReports) {
  Harness h;
  h.run(app::effect::CheckTerminal{});
  auto checked = h.next_event();
  ASSERT_TRUE(checked);
  // What the check finds depends on where the tests run, so only the kind of event is compared.
  EXPECT_TRUE(std::holds_alternative<app::event::TerminalChecked>(*checked));
}

}  // namespace
}  // namespace ovla::loop
