/*
 * Draws frames into an in-memory terminal and checks the exact escape sequences, session fields
 * and log records that come out. A test builds a Screen, passes its session with an app state and
 * a theme cache to frame_draw, then searches the bytes the backend collected. Those bytes pile up
 * across frames until take() empties them, so where take() stands decides which frames a check
 * covers. The theme cache and the session carry over from frame to frame, and the title flag
 * outlives both.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "main/loop/frame_draw.hpp"
#include "platform/log/capture.hpp"
#include "platform/tui/backend.hpp"

namespace ovla::loop {
namespace {

namespace tui = platform::tui;

// The session owns the backend through its terminal, and memory is a borrowed pointer into it.
// Moving the unique_ptr leaves the object where it is, so the pointer holds as long as the
// terminal does, but it must be taken before the move empties backend.
struct Screen {
  tui::MemoryBackend* memory = nullptr;
  TerminalSession session;
  Screen(tui::Size size = {80, 24}) {
    auto backend = std::make_unique<tui::MemoryBackend>(size);
    memory = backend.get();
    session.terminal.emplace(std::move(*tui::Terminal::create(std::move(backend))));
  }
};

app::AppState state_with_unread(std::uint32_t unread) {
  app::AppState state;
  app::ConversationRow row;
  core::Uuid uuid{};
  uuid[0] = 1;
  row.id = core::ConversationId::direct(core::ServiceId::aci(uuid));
  row.name = "Ada";
  row.last_activity = 1000;
  row.unread_count = unread;
  state.conversations.push_back(row);
  state.snapshot_pending = false;
  return state;
}

const auto frame_time = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

TEST(FrameDraw, EveryFrameIsOneSynchronizedUpdate) {
  Screen screen;
  app::AppState state;
  ThemeCache themes;
  ASSERT_TRUE(frame_draw(screen.session, state, themes, nullptr, std::nullopt, frame_time));
  const std::string& out = screen.memory->output;
  // Position 0 means that nothing, not even a cursor move, goes out before the synchronized update
  // opens.
  ASSERT_EQ(out.find("\x1b[?2026h"), 0u);
  const auto end = out.find("\x1b[?2026l");
  ASSERT_NE(end, std::string::npos);
}

TEST(FrameDraw, TheWindowTitleFollowsTheUnreadTotalAndIsWrittenOnlyWhenItChanges) {
  // The flag lives outside Screen, so a value left by an earlier test would carry over. Cleared,
  // it makes the first frame save the terminal's title (CSI 22;0t) before setting its own.
  title_pushed().store(false);
  Screen screen;
  ThemeCache themes;
  auto state = state_with_unread(3);
  state.signal_backend = true;
  ASSERT_TRUE(frame_draw(screen.session, state, themes, nullptr, std::nullopt, frame_time));
  EXPECT_NE(screen.memory->output.find("\x1b[22;0t\x1b]0;ovla (3)\x07"), std::string::npos);
  EXPECT_EQ(screen.session.shown_title, "ovla (3)");
  screen.memory->take();
  ASSERT_TRUE(frame_draw(screen.session, state, themes, nullptr, std::nullopt, frame_time));
  EXPECT_EQ(screen.memory->output.find("\x1b]0;"), std::string::npos) << "an unchanged title is not written";

  // The output is not taken after the second frame, so the check that nothing is pushed again
  // covers both the second and third frames.
  state.conversations[0].unread_count = 0;
  state.signal_backend = false;
  ASSERT_TRUE(frame_draw(screen.session, state, themes, nullptr, std::nullopt, frame_time));
  EXPECT_NE(screen.memory->output.find("\x1b]0;ovla demo\x07"), std::string::npos);
  EXPECT_EQ(screen.memory->output.find("\x1b[22;0t"), std::string::npos) << "pushed once only";

  // Turned off: an empty title, then the terminal's own title comes back.
  screen.memory->take();
  state.settings.title = false;
  ASSERT_TRUE(frame_draw(screen.session, state, themes, nullptr, std::nullopt, frame_time));
  EXPECT_NE(screen.memory->output.find("\x1b]0;\x07\x1b[23;0t"), std::string::npos);
  EXPECT_FALSE(title_pushed().load());
  EXPECT_FALSE(screen.session.shown_title.has_value());
}

TEST(FrameDraw, TheFrameLogRecordsEachDrawnFrame) {
  boost::asio::io_context io;
  auto [tx, rx] = platform::runtime::unbounded_channel<std::string>(io.get_executor());
  Screen screen;
  screen.session.frame_log.emplace(std::move(tx));
  ThemeCache themes;
  auto state = state_with_unread(0);
  ASSERT_TRUE(frame_draw(screen.session, state, themes, nullptr, std::nullopt, frame_time));
  auto record = rx.try_recv();
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->starts_with("@@ frame 1 80x24\n")) << record->substr(0, 30);
  EXPECT_NE(record->find("Ada"), std::string::npos);
  // One header line and the 24 rows of the 80x24 screen, each ended by a newline, make 25.
  EXPECT_EQ(std::count(record->begin(), record->end(), '\n'), 25);

  screen.memory->fail_writes = tui::Error{tui::ErrorKind::Write, EIO};
  auto failed = frame_draw(screen.session, state, themes, nullptr, std::nullopt, frame_time);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "drawing");
  // The first record was already received above, so anything found here would come from the failed
  // frame.
  EXPECT_FALSE(rx.try_recv().has_value()) << "a failed frame makes no record";
}

TEST(FrameDraw, AFullRepaintErasesTheScreenAndSaysSoInTheReport) {
  Screen screen;
  ThemeCache themes;
  app::AppState state;
  auto plain = frame_draw(screen.session, state, themes, nullptr, std::nullopt, frame_time);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->screen_cleared);
  screen.memory->take();
  state.redraw_requested = true;
  auto repaint = frame_draw(screen.session, state, themes, nullptr, std::nullopt, frame_time);
  ASSERT_TRUE(repaint);
  // The erase comes first of all, ahead even of the start of the synchronized update.
  EXPECT_EQ(screen.memory->output.find("\x1b[2J"), 0u);
  EXPECT_TRUE(repaint->screen_cleared);
}

TEST(FrameDraw, TheThemeIsResolvedOnlyWhenItsKeyChanges) {
  platform::log::LogCapture logged;
  Screen screen;
  ThemeCache themes;
  app::AppState state;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(frame_draw(screen.session, state, themes, nullptr, std::nullopt, frame_time));
  state.settings.theme = "no-such-theme";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(frame_draw(screen.session, state, themes, nullptr, std::nullopt, frame_time));
  std::size_t loads = 0;
  for (const auto& line : logged.lines())
    if (line.find("loading the theme") != std::string::npos) ++loads;
  // Six frames use two theme settings, three frames each, so there are two loads. The unknown name
  // falls back to ovla-dark, and that outcome is cached too: it is not looked up again on the next
  // frame.
  EXPECT_EQ(loads, 2u);
  EXPECT_EQ(themes.cache.theme.name, "ovla-dark");
}

TEST(FrameDraw, MouseReportingSequences) {
  Screen screen;
  ASSERT_TRUE(terminal_mouse_set(screen.session, true));
  // Modes 1000, 1002 and 1003 widen what is reported, from clicks to drags to all motion; 1015 and
  // 1006 choose how coordinates are encoded.
  EXPECT_EQ(screen.memory->take(), "\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h");
  EXPECT_TRUE(screen.session.mouse_captured);
  screen.memory->fail_writes = tui::Error{tui::ErrorKind::Write, EIO};
  EXPECT_FALSE(terminal_mouse_set(screen.session, false));
  // The flag follows a successful write, so after a failure the session still counts the mouse as
  // captured.
  EXPECT_TRUE(screen.session.mouse_captured) << "unchanged when the write failed";
}

TEST(OscPayloadClean, DropsWhatCouldEndOrSplitASequence) {
  EXPECT_EQ(osc_payload_clean("a;b\\c"), "abc");
  // ESC, the semicolon, BEL, tab and DEL go, while the bracket and the 0 stay as ordinary text.
  EXPECT_EQ(osc_payload_clean("x\x1b]0;y\x07z\tq\x7f"), "x]0yzq");
  // U+0085 and U+00A0 both start with the byte C2 in UTF-8, so the cleaning has to judge whole
  // code points: the first is a control character and goes, the second lies just past that range
  // and stays.
  EXPECT_EQ(osc_payload_clean("caf\u00e9 \u0085\u009f\u00a0ok"), "caf\u00e9 \u00a0ok");
  EXPECT_EQ(osc_payload_clean("plain text"), "plain text");
  EXPECT_EQ(osc_payload_clean(""), "");
}

}  // namespace
}  // namespace ovla::loop

#include "app/update/update.hpp"

namespace ovla::loop {
namespace {

// Themes the watcher reloads reach the app state through the update step, and the next frame draws
// with them: the frame takes the user themes from the state.
TEST(FrameDraw, ReloadedUserThemesAreDrawnWith) {
  Screen screen;
  ThemeCache themes;
  app::AppState state;
  state.settings.theme = "mine";
  ASSERT_TRUE(frame_draw(screen.session, state, themes, nullptr, std::nullopt, frame_time));
  EXPECT_EQ(themes.cache.theme.name, "ovla-dark");  // not there yet
  app::event::ThemesChanged changed;
  changed.documents.push_back(
      {"/cfg/themes/mine.json", R"({"theme": {"background": "#101010", "text": "#e0e0e0", "primary": "#ff0000"}})"});
  (void)app::app_update(state, changed, app::Now{});
  // The theme setting is "mine" in both frames, so the cache must also notice that the user themes
  // changed; keyed on the name alone, it would keep the fallback.
  ASSERT_TRUE(frame_draw(screen.session, state, themes, nullptr, std::nullopt, frame_time));
  EXPECT_EQ(themes.cache.theme.name, "mine");
}

}  // namespace
}  // namespace ovla::loop
