/*
 * Draws frames through a Terminal and compares the exact bytes that reach its backend. Most tests
 * use an in-memory backend of six by two cells; the last one goes through a pseudo-terminal. A
 * frame is written as its difference from the last one shown, so the draws within a test build on
 * each other and their order matters.
 */
#include "platform/tui/terminal.hpp"

#include "pty.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace platform::tui {
namespace {

// Takes a copy, so the caller's bytes keep their real escape characters.
std::string shown(std::string bytes) {
  for (char& c : bytes) {
    if (c == '\x1b') c = '^';
  }
  return bytes;
}

// The terminal owns the backend; `memory` only borrows it to read output and set up failures, so
// it is valid only while `terminal` holds that backend.
struct TerminalFixture : ::testing::Test {
  TerminalFixture() {
    auto backend = std::make_unique<MemoryBackend>(Size{6, 2});
    // Fetched before the move below, which leaves `backend` empty.
    memory = backend.get();
    terminal.emplace(std::move(*Terminal::create(std::move(backend))));
  }
  // Takes the output after each draw, so the result holds just the bytes of that one frame.
  std::string draw(const std::function<void(Frame&)>& render) {
    auto drawn = terminal->draw(render);
    EXPECT_TRUE(drawn.has_value());
    return shown(memory->take());
  }
  MemoryBackend* memory = nullptr;
  std::optional<Terminal> terminal;
};

// From "hi" to "ho" only column 1 differs, hence one move to the one-based position 1;2 and a
// single letter. The hide sequence appears in the first frame alone, as the cursor stays hidden
// afterwards.
TEST_F(TerminalFixture, DrawsOnlyWhatChangedAndKeepsTheCursorHidden) {
  EXPECT_EQ(draw([](Frame& f) { f.buffer().set_string(0, 0, "hi", Style{}); }), "^[1;1Hhi^[?25l");
  EXPECT_EQ(draw([](Frame& f) { f.buffer().set_string(0, 0, "hi", Style{}); }), "");
  EXPECT_EQ(draw([](Frame& f) { f.buffer().set_string(0, 0, "ho", Style{}); }), "^[1;2Ho");
  // Whatever is not drawn again is erased: every frame starts blank.
  EXPECT_EQ(draw([](Frame&) {}), "^[1;1H  ");
}

// Positions are zero-based: {3, 1} is written as row 2, column 4. The first frame needs no show
// sequence because the cursor counts as visible at the start. In the third, writing "a" at column
// 0 already leaves the cursor at the wanted {1, 1}, so only the show sequence follows.
TEST_F(TerminalFixture, CursorIsShownWherePlaced) {
  EXPECT_EQ(draw([](Frame& f) { f.set_cursor_position({3, 1}); }), "^[2;4H");
  EXPECT_EQ(draw([](Frame&) {}), "^[?25l");
  EXPECT_EQ(draw([](Frame& f) {
              f.buffer().set_string(0, 1, "a", Style{});
              f.set_cursor_position({1, 1});
            }),
            "^[2;1Ha^[?25h");
  EXPECT_EQ(draw([](Frame& f) {
              f.buffer().set_string(0, 1, "a", Style{});
              f.set_cursor_position({4, 0});
            }),
            "^[1;5H");
}

TEST_F(TerminalFixture, ACursorOutsideTheScreenIsHidden) {
  // The screen is six cells wide, so its columns run from 0 to 5 and 6 is just outside.
  EXPECT_EQ(draw([](Frame& f) { f.set_cursor_position({6, 0}); }), "^[?25l");
}

TEST_F(TerminalFixture, ResizeErasesAndRepaints) {
  draw([](Frame& f) { f.buffer().set_string(0, 0, "hi", Style{}); });
  // Only the backend's answer changes; the next draw asks for the size and notices.
  memory->screen_size = Size{3, 1};
  Rect seen;
  // The text is the same as before, yet it is written again because the erase removed it.
  EXPECT_EQ(draw([&](Frame& f) {
              seen = f.area();
              f.buffer().set_string(0, 0, "hi", Style{});
            }),
            "^[2J^[1;1Hhi");
  EXPECT_EQ(seen, (Rect{0, 0, 3, 1}));
}

TEST_F(TerminalFixture, ClearRepaintsEveryCellThatIsNotBlank) {
  draw([](Frame& f) { f.buffer().set_string(0, 0, "hi", Style{}); });
  // The erase goes out at once, without waiting for a draw, and the next frame is compared with a
  // blank screen.
  ASSERT_TRUE(terminal->clear());
  EXPECT_EQ(shown(memory->take()), "^[2J");
  EXPECT_EQ(draw([](Frame& f) { f.buffer().set_string(0, 0, "hi", Style{}); }), "^[1;1Hhi");
}

TEST_F(TerminalFixture, ErrorsAreReturnedAndTheFrameIsKept) {
  draw([](Frame& f) { f.buffer().set_string(0, 0, "hi", Style{}); });
  memory->fail_writes = Error{ErrorKind::Write, EIO};
  auto failed = terminal->draw([](Frame& f) { f.buffer().set_string(0, 0, "ho", Style{}); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (Error{ErrorKind::Write, EIO}));
  EXPECT_EQ(failed.error().text(), "writing to the terminal failed: Input/output error");
  memory->fail_writes.reset();
  // Drops what the failed draw may have left behind, so the next result holds only its own bytes.
  memory->unflushed.clear();
  // The failed frame never counted as shown: the next one writes the change again.
  EXPECT_EQ(draw([](Frame& f) { f.buffer().set_string(0, 0, "ho", Style{}); }), "^[1;2Ho");

  // The size is asked for on each draw, so a failure there ends the draw with its own error kind.
  memory->fail_size = Error{ErrorKind::Size, ENOTTY};
  EXPECT_EQ(terminal->draw([](Frame&) {}).error().kind, ErrorKind::Size);
}

// Keeps what was flushed after the terminal that owns it is gone.
class SharedBackend final : public Backend {
 public:
  // The test keeps a second reference to the string and can read it after the terminal has
  // destroyed this backend.
  explicit SharedBackend(std::shared_ptr<std::string> sink) : sink_(std::move(sink)) {}
  std::expected<void, Error> write(std::string_view bytes) override {
    sink_->append(bytes);
    return {};
  }
  std::expected<void, Error> flush() override { return {}; }
  std::expected<Size, Error> size() override { return Size{2, 1}; }

 private:
  std::shared_ptr<std::string> sink_;
};

TEST(TerminalTest, DroppingTheTerminalShowsTheCursorItHid) {
  auto sink = std::make_shared<std::string>();
  {
    auto terminal = Terminal::create(std::make_unique<SharedBackend>(sink));
    ASSERT_TRUE(terminal->draw([](Frame&) {}));
    EXPECT_EQ(shown(*sink), "^[?25l");
    // Leaves only what the destructor writes for the check after the scope.
    sink->clear();
  }
  EXPECT_EQ(shown(*sink), "^[?25h");

  // A terminal that never hid the cursor leaves it alone.
  sink->clear();
  {
    auto terminal = Terminal::create(std::make_unique<SharedBackend>(sink));
    // Placing the cursor keeps it visible, so the destructor has nothing to undo.
    ASSERT_TRUE(terminal->draw([](Frame& f) { f.set_cursor_position({0, 0}); }));
    sink->clear();
  }
  EXPECT_EQ(*sink, "");
}

TEST(TerminalTest, DrawsOnARealTerminal) {
  testing::Pty pty;
  // Turns output processing off, so the bytes reach the controller just as they were written.
  pty.make_raw();
  auto terminal = Terminal::create(std::make_unique<FdBackend>(pty.terminal));
  ASSERT_TRUE(terminal) << terminal.error().text();
  EXPECT_EQ(terminal->area(), (Rect{0, 0, 80, 24}));
  ASSERT_TRUE(terminal->begin_synchronized_update());
  ASSERT_TRUE(terminal->draw([](Frame& f) { f.buffer().set_string(1, 2, "ok", Style{}); }));
  ASSERT_TRUE(terminal->end_synchronized_update());

  std::string seen;
  // The cell at column 1, row 2 is addressed as 3;2, and the two synchronized-update marks enclose
  // the whole frame.
  const std::string wanted = "\x1b[?2026h\x1b[3;2Hok\x1b[?25l\x1b[?2026l";
  // One read may return only part of the output, so it collects until the expected length is
  // there; the ten-second poll makes missing bytes a failure instead of a hang.
  while (seen.size() < wanted.size()) {
    pollfd p{pty.controller, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    char buffer[256];
    const ssize_t n = ::read(pty.controller, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(shown(seen), shown(wanted));

  // The size follows the terminal.
  winsize ws{};
  ws.ws_col = 100;
  ws.ws_row = 30;
  // Setting the size on the controller side changes what the terminal side reports, and the next
  // draw picks it up.
  ASSERT_EQ(::ioctl(pty.controller, TIOCSWINSZ, &ws), 0);
  auto drawn = terminal->draw([](Frame&) {});
  ASSERT_TRUE(drawn);
  EXPECT_EQ(drawn->area, (Rect{0, 0, 100, 30}));
}

}  // namespace
}  // namespace platform::tui
