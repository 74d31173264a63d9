/*
 * Tests clipboard pastes and the draining of clipboard replies that arrive late, when the
 * terminal's answer would otherwise look like typed keys. Both take the terminal away from the
 * normal input stream, so the stream is reset to null, a separate reader takes over, and an event
 * tells the app when it is done. The first tests drive ClipboardLoop directly with a scripted
 * terminal; the last runs the whole event loop on a manual clock and looks at the screen output.
 */
#include "main/loop/clipboard_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "main/loop/tests/loop_fixtures.hpp"
#include "main/system/base64.hpp"
#include "main/system/tests/scripted_terminal.hpp"
#include "platform/log/capture.hpp"

namespace ovla::loop {
namespace {

using namespace std::chrono_literals;
using testing::settle;
using testing::settle_until;
namespace rt = platform::runtime;
namespace tui = platform::tui;

tui::Event ch(char32_t c) { return tui::Key::of(c); }

// Stands in for the parts of the event loop that ClipboardLoop works with: the input stream it may
// drop, the channel it posts to and the terminal reader it opens. A test that wants typing to go
// on after a paste or drain must put a new InputStream in place itself.
struct ClipboardHarness {
  // Declared first because the channel and the clipboard loop use its executor in their
  // initialisers; members are destroyed in reverse order, so it also outlives them.
  boost::asio::io_context io;
  std::shared_ptr<InputFeed> feed = std::make_shared<InputFeed>();
  std::unique_ptr<InputStream> input = std::make_unique<InputStream>(feed);
  std::pair<rt::UnboundedSender<app::AppEvent>, rt::Receiver<app::AppEvent>> events =
      rt::unbounded_channel<app::AppEvent>(io.get_executor());
  std::shared_ptr<system::testing::ScriptedTerminal> script = std::make_shared<system::testing::ScriptedTerminal>();
  ClipboardLoop clipboard{io.get_executor(), events.first};
  int readers_opened = 0;
  std::optional<std::string> open_error;
  system::CancelHandle cancel;

  ClipboardHarness() {
    // The lambda holds the harness's address, so the harness must stay where it was built.
    // readers_opened counts successes only, as the error returns before the increment.
    clipboard.reader_open = [this]() -> std::expected<TerminalReaderHandle, std::string> {
      if (open_error) return std::unexpected(*open_error);
      ++readers_opened;
      return TerminalReaderHandle{system::testing::scripted_source(script), cancel};
    };
  }
  // Takes what is queued now without running the io context. Events are removed, so a second call
  // gives only those posted since.
  std::vector<app::AppEvent> sent() {
    std::vector<app::AppEvent> out;
    while (auto event = events.second.try_select()) out.push_back(std::move(**event));
    return out;
  }
  // Feeds events through the detector as the loop does; what reaches the app.
  std::vector<tui::Event> type(const std::vector<tui::Event>& keys, system::SteadyTime at = system::SteadyTime{}) {
    // One key can give back no events, while it is held or swallowed, or several, when held keys
    // are let go. Every key in a call carries the same time, so no holding time passes between
    // them; the drain may also reset input.
    std::vector<tui::Event> through;
    for (const auto& key : keys) {
      for (auto& e : clipboard_late_reply_drain(clipboard, input, key, at)) through.push_back(std::move(e));
    }
    return through;
  }
};

// The io context is never run here, so the outcome must already be queued when
// clipboard_paste_start returns. The input stream is dropped and busy is set even though no reader
// opened.
TEST(ClipboardLoop, APasteWithoutATerminalFailsAtOnce) {
  ClipboardHarness h;
  h.open_error = "standard input isn't a terminal";
  const auto conversation = app::ConversationId{};
  clipboard_paste_start(h.clipboard, h.input, PasteRequest{conversation, true}, "/tmp/none");
  EXPECT_EQ(h.input, nullptr) << "the terminal input stops until the outcome is handled";
  EXPECT_TRUE(h.clipboard.values.busy);
  EXPECT_EQ(h.clipboard.values.counter, 0u) << "no request ids were used";
  const auto sent = h.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], app::AppEvent(app::event::ImagePasted{
                         conversation, std::unexpected(app::ClipboardError{app::ClipboardError::Kind::Failed,
                                                                           "standard input isn't a terminal", 0})}));
}

TEST(ClipboardLoop, APasteUsesTwoRequestIdsAndItsReaderCanBeCancelled) {
  ClipboardHarness h;
  std::vector<std::string> written;
  // Replaces the paste's surroundings: no environment variables, a terminal check that reports
  // kitty_direct, and writes that are collected instead of reaching a terminal. The reader's
  // source is passed on, so the script still decides what is read.
  h.clipboard.paste_io = [&](system::TerminalSource source) {
    system::PasteIo io;
    io.env = [](std::string_view) { return std::optional<std::string>(); };
    io.terminal_check = []() -> rt::Task<system::TerminalEnv> {
      system::TerminalEnv env;
      env.kitty_direct = true;
      co_return env;
    };
    io.write = [&](std::string_view bytes, bool) -> std::expected<void, std::string> {
      written.emplace_back(bytes);
      return {};
    };
    io.source = std::move(source);
    return io;
  };
  const std::string prefix = "ovla-" + h.clipboard.values.token + "-";
  // The script ends the read after 10 ms with this error, which must come back as the detail of
  // the paste's result.
  h.script->fail_at(10ms, "cancelled");
  clipboard_paste_start(h.clipboard, h.input, PasteRequest{app::ConversationId{}, false}, "/tmp/none");
  EXPECT_EQ(h.input, nullptr);
  std::vector<app::AppEvent> sent;
  // The condition may run many times and sent() empties the queue, so the events are gathered
  // outside it.
  ASSERT_TRUE(settle_until(h.io, [&] {
    for (auto& e : h.sent()) sent.push_back(std::move(e));
    return !sent.empty();
  }));
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], system::clipboard_read_request({"."}, prefix + "1", std::nullopt));
  EXPECT_EQ(std::get<app::event::ImagePasted>(sent[0]).result.error().detail, "cancelled");
  // The second paste of the run goes on counting.
  h.input = std::make_unique<InputStream>(h.feed);
  h.script->fail_at(10ms, "cancelled");
  clipboard_paste_start(h.clipboard, h.input, PasteRequest{app::ConversationId{}, false}, "/tmp/none");
  ASSERT_TRUE(settle_until(h.io, [&] { return written.size() == 2; }));
  // The first paste used number 1 and the second starts at 3, so each paste takes two numbers even
  // when it is cancelled after its first request. Numbers that don't repeat keep the requests of
  // one run apart.
  EXPECT_EQ(written[1], system::clipboard_read_request({"."}, prefix + "3", std::nullopt));
}

TEST(ClipboardLoop, ALateReplyIsDrainedAndNeverReachesTheApp) {
  platform::log::LogCapture logged;
  ClipboardHarness h;
  // Before any paste, the same keys are just keys.
  const std::vector<tui::Event> start{
      tui::Key::named(tui::KeyCode::Esc), ch(U']'), ch(U'5'), ch(U'5'), ch(U'2'), ch(U'2'), ch(U';')};
  EXPECT_EQ(h.type(start), start);
  // Only while busy is set are these seven keys, the start of a 5522 reply, taken for one; the
  // same list passed through untouched above.
  h.clipboard.values.busy = true;
  // The terminal library had decoded more of the reply, and a window switch, before it stopped.
  h.feed->push(ch(U't'));
  h.feed->push(tui::Event(tui::FocusLost{}));
  // The 5000 bytes encode to 6668 base64 characters, so the cut at 3000 falls inside the data and
  // the drain has to carry on across two separate reads.
  const std::string rest = "type=read:status=DATA;" + system::base64_encode(std::string(5000, 'x')) +
                           "\x1b\\\x1b]5522;type=read:status=DONE\x1b\\";
  // The first piece begins with the terminal's focus-gained report, which must be picked out of
  // the reply and still reach the app.
  h.script->at(5ms, "\x1b[I" + rest.substr(0, 3000)).at(400ms, rest.substr(3000));
  EXPECT_TRUE(h.type(start).empty());
  EXPECT_EQ(h.input, nullptr);
  EXPECT_TRUE(h.feed->items.empty()) << "what the library had read goes with the reply";
  EXPECT_EQ(h.readers_opened, 1);
  // One the reader posted just before it stopped lands afterwards; it is still the drain's.
  h.feed->push(tui::Event(tui::FocusGained{}));
  std::vector<app::AppEvent> sent;
  ASSERT_TRUE(settle_until(h.io, [&] {
    for (auto& e : h.sent()) sent.push_back(std::move(e));
    return !sent.empty() && std::holds_alternative<app::event::ClipboardReplyDrained>(sent.back());
  }));
  // The focus loss from the feed comes first, then two focus gains, one from the scripted bytes
  // and one pushed late, and the drained event last. The "t" from the feed is part of the reply
  // and doesn't appear.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], app::AppEvent(app::event::Terminal{app::terminal::FocusLost{}}));
  EXPECT_EQ(sent[1], app::AppEvent(app::event::Terminal{app::terminal::FocusGained{}}));
  EXPECT_EQ(sent[2], app::AppEvent(app::event::Terminal{app::terminal::FocusGained{}}));
  EXPECT_TRUE(h.feed->items.empty());
  EXPECT_TRUE(logged.contains("drained a late clipboard reply"));
  EXPECT_TRUE(logged.contains("done=true"));
  // Clears the stored cancel handle, which belongs to a reader that has finished.
  clipboard_reader_done(h.clipboard);
  EXPECT_FALSE(h.clipboard.values.cancel);
}

TEST(ClipboardLoop, WithoutAReaderTheDrainEndsAtOnce) {
  platform::log::LogCapture logged;
  ClipboardHarness h;
  h.clipboard.values.busy = true;
  h.open_error = "standard input isn't a terminal";
  EXPECT_TRUE(
      h.type({tui::Key::named(tui::KeyCode::Esc), ch(U']'), ch(U'5'), ch(U'5'), ch(U'2'), ch(U'2'), ch(U';')}).empty());
  // The matched keys are still swallowed when no reader opens, and the drained event is posted
  // without running the io context, so input isn't left waiting.
  EXPECT_TRUE(logged.contains("couldn't drain a late clipboard reply"));
  const auto sent = h.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], app::AppEvent(app::event::ClipboardReplyDrained{}));
  // Typing goes on as usual once the stream is back.
  h.input = std::make_unique<InputStream>(h.feed);
  // This key doesn't match the start of a reply, so nothing holds it back.
  EXPECT_EQ(h.type({ch(U'a')}), std::vector<tui::Event>{ch(U'a')});
}

TEST(ClipboardLoop, HeldKeysAreDueFiftyMillisecondsAfterTheFirst) {
  ClipboardHarness h;
  h.clipboard.values.busy = true;
  EXPECT_EQ(late_reply_release_at(h.clipboard), std::nullopt);
  const auto t0 = system::SteadyTime{} + 1s;
  EXPECT_TRUE(h.type({tui::Key::named(tui::KeyCode::Esc)}, t0).empty());
  EXPECT_TRUE(h.type({ch(U']')}, t0 + 30ms).empty());
  // The limit counts from the first held key: Esc at t0 and "]" at t0 + 30 ms are due at t0 + 50
  // ms, not t0 + 80 ms. A later key must not extend the wait.
  EXPECT_EQ(late_reply_release_at(h.clipboard), t0 + 50ms);
  // Releasing gives the keys back in typed order and empties the store, so no deadline remains.
  EXPECT_EQ(system::late_reply_release(h.clipboard.values),
            (std::vector<tui::Event>{tui::Key::named(tui::KeyCode::Esc), ch(U']')}));
  EXPECT_EQ(late_reply_release_at(h.clipboard), std::nullopt);
}

}  // namespace
}  // namespace ovla::loop

namespace ovla::loop {
namespace {

// The whole loop: a paste whose reader can't open, then a late reply's keys that never reach the
// input line.
TEST(EventLoopPaste, TerminalInputComesBackAfterAPasteAndLateReplyKeysStayOut) {
  testing::LoopHarness h;
  auto env = h.env();
  int opened = 0;
  env.terminal_reader_open = [&opened]() -> std::expected<TerminalReaderHandle, std::string> {
    // Counts attempts here, failed ones included, unlike readers_opened in the harness above.
    ++opened;
    return std::unexpected("standard input isn't a terminal");
  };
  h.start(std::move(env));
  ASSERT_TRUE(h.backend_events->try_send(testing::message_event(9, 5000, "hello")));
  settle(h.io);
  // The clock moves only when the test advances it; 16 ms lets the next frame be drawn, and
  // settling then runs the work that became ready.
  h.clock.advance(16ms);
  settle(h.io);
  h.key(tui::Key::named(tui::KeyCode::Enter));  // opens the conversation
  h.clock.advance(16ms);
  settle(h.io);
  h.key(tui::Key::of(U'v', tui::KeyModifiers::Ctrl));
  h.clock.advance(16ms);
  settle(h.io);
  EXPECT_EQ(opened, 1);
  EXPECT_NE(h.screen->output.find("standard input isn't a termin"), std::string::npos);  // the footer, cut to fit

  // Terminal input works again: typing reaches the input line.
  h.key(tui::Key::of(U'h'));
  h.key(tui::Key::of(U'i'));
  h.clock.advance(16ms);
  settle(h.io);
  EXPECT_NE(h.screen->output.find("hi"), std::string::npos);

  // A late reply's start: swallowed, and the drain (whose reader can't open either) gives the
  // terminal back at once.
  for (const tui::Event& key :
       {tui::Event(tui::Key::named(tui::KeyCode::Esc)), ch(U']'), ch(U'5'), ch(U'5'), ch(U'2'), ch(U'2'), ch(U';')}) {
    h.key(std::get<tui::Key>(key));
  }
  // One attempt for the paste and one for the drain; the seven keys together start a single drain.
  EXPECT_EQ(opened, 2);
  // Remembers where the output ends, so that the search below finds only a "!" drawn after this
  // point.
  const std::size_t before_typing = h.screen->output.size();
  h.key(tui::Key::of(U'!'));
  h.clock.advance(16ms);
  settle(h.io);
  EXPECT_NE(h.screen->output.find('!', before_typing), std::string::npos) << "typing works again after the drain";
  // Searches the whole output, so the reply's digits were not drawn at any time.
  EXPECT_EQ(h.screen->output.find("5522"), std::string::npos);

  // A lone Esc after a paste waits 50 ms for what follows; then it reaches the app.
  const auto frames_before = h.frames();
  // Esc is also the first key of a late reply, so it can't be passed on until another key rules
  // that out or the time runs out.
  h.key(tui::Key::named(tui::KeyCode::Esc));
  h.clock.advance(49ms);
  settle(h.io);
  EXPECT_EQ(h.frames(), frames_before) << "the Esc is still held";
  // Completes the 50 ms and releases the key; the further 16 ms below are for the frame that shows
  // its effect.
  h.clock.advance(1ms);
  settle(h.io);
  h.clock.advance(16ms);
  settle(h.io);
  EXPECT_GT(h.frames(), frames_before) << "the released Esc reached the app";
  h.key(tui::Key::of(U'q', tui::KeyModifiers::Ctrl));
  EXPECT_TRUE(h.loop.is_finished());
}

}  // namespace
}  // namespace ovla::loop
