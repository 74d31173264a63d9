#include "main/system/desktop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>

#include "main/system/tests/env_table.hpp"
#include "main/system/tests/fake_programs.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovla::system {
namespace {

namespace rt = platform::runtime;

// The text's raw bytes are encoded, so UTF-8 and the line break survive; an empty text still gives
// a complete sequence with an empty payload.
TEST(TerminalSequences, ClipboardCopy) {
  EXPECT_EQ(clipboard_copy_sequence(""), "\x1b]52;c;\x1b\\");
  EXPECT_EQ(clipboard_copy_sequence("a"), "\x1b]52;c;YQ==\x1b\\");
  EXPECT_EQ(clipboard_copy_sequence("ab"), "\x1b]52;c;YWI=\x1b\\");
  EXPECT_EQ(clipboard_copy_sequence("h\xc3\xa9llo\n"), "\x1b]52;c;aMOpbGxvCg==\x1b\\");
}

TEST(TerminalSequences, NotificationForms) {
  // OSC 777, cleaned of ";", "\", line breaks, tabs and DEL.
  EXPECT_EQ(notification_sequence("Al;i\\ce\n", "hi\tthere\x7f", false, false), "\x1b]777;notify;Alice;hithere\x1b\\");
  // The kitty form takes two sequences tied together by the id "ovla": d=0 says more is to come,
  // d=1 completes the notification.
  EXPECT_EQ(notification_sequence("T", "B", true, false),
            "\x1b]99;i=ovla:d=0:p=title;T\x1b\\\x1b]99;i=ovla:d=1:p=body;B\x1b\\");
  // tmux: one frame for OSC 777, one per part for kitty, every inner ESC doubled.
  EXPECT_EQ(notification_sequence("T", "B", false, true), "\x1bPtmux;\x1b\x1b]777;notify;T;B\x1b\x1b\\\x1b\\");
  EXPECT_EQ(notification_sequence("T", "B", true, true),
            "\x1bPtmux;\x1b\x1b]99;i=ovla:d=0:p=title;T\x1b\x1b\\\x1b\\"
            "\x1bPtmux;\x1b\x1b]99;i=ovla:d=1:p=body;B\x1b\x1b\\\x1b\\");
}

TEST(TerminalSequences, KittyFormChoice) {
  struct Case {
    std::map<std::string, std::string> env;
    bool native;
    bool kitty;
  };
  // The native flag is enough by itself. TERM_PROGRAM must equal kitty apart from case, so
  // "kitty-nightly" fails. An empty KITTY_WINDOW_ID counts as set, but one that isn't UTF-8 counts
  // as absent.
  const std::vector<Case> cases{
      {{}, false, false},
      {{}, true, true},
      {{{"TERM", "xterm-kitty"}}, false, true},
      {{{"TERM_PROGRAM", "Kitty"}}, false, true},
      {{{"TERM_PROGRAM", "kitty-nightly"}}, false, false},
      {{{"KITTY_WINDOW_ID", ""}}, false, true},
      {{{"KITTY_WINDOW_ID", "\xff"}}, false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(notification_kitty_form(c.native, table(c.env)), c.kitty);
}

TEST(NativeNotification, ArgumentsAfterTheDoubleDash) {
  testing::FakePrograms fakes;
  fakes.add("notify-send");
  boost::asio::io_context io;
  ASSERT_TRUE(rt::block_on(io, native_notification_task("-rf title", "body; $(x)")));
  // The "--" keeps a title such as "-rf title" from being read as options, and "$(x)" arrives
  // unchanged because no shell is involved.
  EXPECT_EQ(fakes.args("notify-send"), (std::vector<std::string>{"-a", "ovla", "--", "-rf title", "body; $(x)"}));
  // Only the body is escaped, since notification servers may read it as markup; the "&" in the
  // title stays, and so do the body's quotes.
  EXPECT_EQ(native_notification_args("A & B", "<a href=\"http://x/\">here</a> & <img src=\"/tmp/p\"/>"),
            (std::vector<std::string>{"-a", "ovla", "--", "A & B",
                                      "&lt;a href=\"http://x/\"&gt;here&lt;/a&gt; &amp; &lt;img src=\"/tmp/p\"/&gt;"}));
  // Missing: only logged.
  boost::asio::io_context io2;
  ::setenv("PATH", fakes.dir().c_str(), 1);
  // With PATH narrowed to the fakes' folder, a notify-send installed on the machine can't be found
  // instead.
  std::filesystem::remove(fakes.dir() / "notify-send");
  EXPECT_TRUE(rt::block_on(io2, native_notification_task("t", "b")));
}

// Takes only what is already queued, without waiting, so call it after the task has finished.
std::vector<app::AppEvent> drain(rt::Receiver<app::AppEvent>& rx) {
  std::vector<app::AppEvent> events;
  while (auto event = rx.try_recv()) events.push_back(std::move(*event));
  return events;
}

TEST(Viewer, OpensAndReportsOnlyFailures) {
  testing::FakePrograms fakes;
  fakes.add("xdg-open");
  fakes.add("bad-open", 4);
  boost::asio::io_context io;
  auto [tx, rx] = rt::unbounded_channel<app::AppEvent>(io.get_executor());
  ASSERT_TRUE(rt::block_on(io, open_with_viewer_task("https://example.org/a b", "xdg-open", tx)));
  // The address stays one argument despite its space.
  EXPECT_EQ(fakes.args("xdg-open"), std::vector<std::string>{"https://example.org/a b"});
  EXPECT_TRUE(drain(rx).empty());
  ASSERT_TRUE(rt::block_on(io, open_with_viewer_task("x", "bad-open", tx)));
  ASSERT_TRUE(rt::block_on(io, open_with_viewer_task("x", "missing-open", tx)));
  // Holds two events for three runs, as the successful one sent nothing.
  const auto events = drain(rx);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<app::event::OpenResult>(events[0]).error, app::AppError("bad-open exited with exit status: 4"));
  EXPECT_EQ(std::get<app::event::OpenResult>(events[1]).error, app::AppError("missing-open isn't installed"));
}

TEST(Playback, AutomaticPlayersInOrder) {
  {
    testing::FakePrograms fakes;
    fakes.add("paplay");
    fakes.add("aplay");
    boost::asio::io_context io;
    // The setting is trimmed and compared without regard to case, so this means "auto".
    auto failure = rt::block_on(io, audio_play("/tmp/note one.wav", "  AUTO "));
    ASSERT_TRUE(failure);
    // Two layers: the outer one says that the task gave a result, the inner one holds the failure
    // text, with nothing for success.
    EXPECT_EQ(*failure, std::nullopt);
    EXPECT_EQ(fakes.args("paplay"), std::vector<std::string>{"/tmp/note one.wav"});
    EXPECT_FALSE(fakes.ran("aplay"));
  }
  {
    testing::FakePrograms fakes;
    fakes.add("mpv", 2);
    fakes.add("ffplay");
    boost::asio::io_context io;
    auto failure = rt::block_on(io, audio_play("n.ogg", ""));
    ASSERT_TRUE(failure);
    // A player that starts and then fails ends the search; ffplay is not tried after mpv. The
    // empty setting chooses automatically, like "auto".
    EXPECT_EQ(*failure, "mpv exited with exit status: 2");
    EXPECT_EQ(fakes.args("mpv"), (std::vector<std::string>{"--no-video", "--really-quiet", "n.ogg"}));
    EXPECT_FALSE(fakes.ran("ffplay"));
  }
  {
    testing::FakePrograms fakes;
    ::setenv("PATH", fakes.dir().c_str(), 1);
    boost::asio::io_context io;
    auto failure = rt::block_on(io, audio_play("n.ogg", "auto"));
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, "no audio player found (install mpv, ffplay, paplay or aplay, or set [voice] player)");
  }
}

TEST(Playback, ConfiguredPlayerIsSplitAtWhiteSpace) {
  testing::FakePrograms fakes;
  fakes.add("mpv");
  fakes.add("ffplay");
  boost::asio::io_context io;
  auto failure = rt::block_on(io, audio_play("a;b.ogg", "mpv  --volume=50"));
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, std::nullopt);
  // The double space makes no empty argument, the file comes last, and the options of the
  // automatic mpv call are not added.
  EXPECT_EQ(fakes.args("mpv"), (std::vector<std::string>{"--volume=50", "a;b.ogg"}));
  auto missing = rt::block_on(io, audio_play("a.ogg", "vlc-nope --x"));
  ASSERT_TRUE(missing);
  // A configured player that is missing is reported by name, with no fallback to the automatic
  // ones.
  EXPECT_EQ(*missing, "vlc-nope isn't installed");
  EXPECT_FALSE(fakes.ran("ffplay"));
}

}  // namespace
}  // namespace ovla::system
