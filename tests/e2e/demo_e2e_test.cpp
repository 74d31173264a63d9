// The real `ovla demo` in a detached tmux session of 120x36 with its own server socket: started with
// a fixed seed in a scratch HOME and demo directory, driven with send-keys, read with capture-pane
// and through its frame log. Every wait polls with a deadline.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/demo/backend.hpp"
#include "core/demo/data.hpp"
#include "tests/e2e/program_run.hpp"

namespace ovla::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Options {
  std::uint64_t seed = 7;
  std::uint64_t activity_ms = 600'000;  // quiet: only the start-up history
  bool faults = false;
};

RunOptions demo_options(const ScratchHome& home, const Options& options) {
  RunOptions run;
  run.args = {"demo", "--seed", std::to_string(options.seed), "--activity", std::to_string(options.activity_ms)};
  if (!options.faults) run.args.push_back("--no-faults");
  run.args.push_back("--dir");
  run.args.push_back((home.root() / "demo").string());
  return run;
}

// One demo run in its own scratch home and tmux server (the session ends before the home goes).
class DemoRun {
 public:
  explicit DemoRun(Options options = {}) : run_(home_, OVLA_BINARY, demo_options(home_, options)) {}

  const ScratchHome& home() const { return home_; }
  fs::path demo_dir() const { return home_.root() / "demo"; }
  TmuxSession& tmux() { return run_.tmux(); }
  fs::path frames() const { return run_.frames(); }
  fs::path config_file() const { return home_.config_file(); }
  std::string frame_log() const { return run_.frame_log(); }
  std::optional<std::string> wait_for_frame(const std::vector<std::string>& parts,
                                            std::chrono::milliseconds timeout = wait_limit) const {
    return run_.wait_for_frame(parts, timeout);
  }
  std::optional<std::string> settled_frame(std::chrono::milliseconds timeout = wait_limit) const {
    return run_.settled_frame(timeout);
  }
  std::optional<int> quit() { return run_.quit(); }
  std::string dump() const { return run_.dump(); }

 private:
  ScratchHome home_;
  ProgramRun run_;
};

// What the demo's start-up history holds for a seed: the newest message of the first conversation.
struct Expected {
  std::string group0_title;
  std::string newest_text;
};

Expected expected_for(std::uint64_t seed) {
  using namespace core::demo;
  DemoState state = demo_state_build({seed, 600'000, true}, 1'750'000'000'000);
  Expected expected;
  expected.group0_title = std::string(group_table()[0].title);
  while (!state.event_queue.empty()) {
    auto entry = state.event_queue.pop();
    if (!entry.event) continue;
    if (auto* message = std::get_if<core::BackendEvent::Message>(&entry.event->kind)) {
      const auto& m = message->message;
      if (m.conversation == core::ConversationId::group(state.cast_groups[0].second) && m.body &&
          !m.body->starts_with("\xEF\xBF\xBC"))
        expected.newest_text = m.body->substr(0, 24);
    }
  }
  return expected;
}

TEST(DemoEndToEnd, FirstFrameShowsTheListAndTheWelcomeScreen) {
  DemoRun run;
  ASSERT_TRUE(run.tmux().started());
  const Expected expected = expected_for(7);
  auto screen = run.tmux().wait_for([&](const std::string& s) {
    return contains(s, expected.group0_title) && contains(s, "unofficial Signal client for the terminal");
  });
  ASSERT_TRUE(screen) << run.dump();
  EXPECT_TRUE(contains(*screen, "demo")) << *screen;
  // The welcome screen shows the version the start-up log line names.
  const std::string logged = "ovla starting version=\"";
  std::string log;
  ASSERT_TRUE(wait_until([&] {
    log = read_file(run.demo_dir() / "logs" / "ovla.log");
    return contains(log, logged);
  })) << log;
  const auto version_at = log.find(logged);
  const auto version_from = version_at + logged.size();
  const std::string version = log.substr(version_from, log.find('"', version_from) - version_from);
  EXPECT_FALSE(version.empty());
  EXPECT_TRUE(contains(*screen, "v" + version)) << *screen;
  // The frame log is written beside the terminal, so it may lag the screen a little.
  std::vector<std::string> frames;
  ASSERT_TRUE(wait_until([&] {
    frames = frame_records(run.frame_log());
    return !frames.empty();
  }));
  EXPECT_TRUE(frames.front().starts_with("@@ frame 1 120x36\n")) << frames.front().substr(0, 40);
  EXPECT_EQ(run.quit(), 0);
}

TEST(DemoEndToEnd, OpeningAConversationShowsItsMessages) {
  DemoRun run;
  const Expected expected = expected_for(7);
  ASSERT_TRUE(run.tmux().wait_for_text(expected.group0_title)) << run.dump();
  run.tmux().send_keys({"Enter"});
  auto screen = run.tmux().wait_for_text(expected.newest_text);
  ASSERT_TRUE(screen) << "expected \"" << expected.newest_text << "\"\n" << run.dump();
  EXPECT_FALSE(contains(*screen, "unofficial Signal client for the terminal")) << *screen;
  EXPECT_EQ(run.quit(), 0);
}

TEST(DemoEndToEnd, ASentMessageGoesFromSendingToRead) {
  DemoRun run;
  const Expected expected = expected_for(7);
  ASSERT_TRUE(run.tmux().wait_for_text(expected.group0_title)) << run.dump();
  run.tmux().send_keys({"Enter"});
  ASSERT_TRUE(run.tmux().wait_for_text(expected.newest_text)) << run.dump();
  const std::string text = "Hello from the end-to-end test";
  run.tmux().send_text(text);
  ASSERT_TRUE(run.tmux().wait_for_text(text)) << run.dump();
  run.tmux().send_keys({"Enter"});
  // Sending and sent are brief: the frame log keeps every drawn frame.
  EXPECT_TRUE(run.wait_for_frame({text, "◌"})) << "sending";
  EXPECT_TRUE(run.wait_for_frame({text, "✓"})) << "sent";
  EXPECT_TRUE(run.wait_for_frame({text, "✓✓"})) << "delivered";
  // Read differs from delivered only by colour: the message's info says it in words. Shift+Tab
  // moves from the input line to the messages, End selects the newest.
  run.tmux().send_keys({"BTab"});
  run.tmux().send_keys({"End"});
  run.tmux().send_keys({"i"});
  auto info = run.tmux().wait_for_text("Read ✓✓");
  ASSERT_TRUE(info) << run.dump();
  EXPECT_TRUE(contains(*info, "Read by")) << *info;
  EXPECT_TRUE(run.tmux().press_escape([](const std::string& s) { return !contains(s, "Message info"); }));
  EXPECT_EQ(run.quit(), 0);
}

TEST(DemoEndToEnd, AReactionAppears) {
  DemoRun run;
  const Expected expected = expected_for(7);
  ASSERT_TRUE(run.tmux().wait_for_text(expected.group0_title)) << run.dump();
  run.tmux().send_keys({"Enter"});
  ASSERT_TRUE(run.tmux().wait_for_text(expected.newest_text)) << run.dump();
  run.tmux().send_keys({"BTab"});
  run.tmux().send_keys({"End"});
  run.tmux().send_keys({"+"});
  ASSERT_TRUE(run.tmux().wait_for_text("╭ React")) << "the reaction picker\n" << run.dump();
  run.tmux().send_keys({"2"});
  // The picker closes and the newest message carries 👍 on the row below it.
  auto reacted = [&](const std::string& s) {
    if (contains(s, "╭ React")) return false;
    const auto at = s.find(expected.newest_text);
    if (at == std::string::npos) return false;
    const auto row_end = s.find('\n', at);
    const auto next_end = row_end == std::string::npos ? std::string::npos : s.find('\n', row_end + 1);
    return next_end != std::string::npos && contains(s.substr(row_end, next_end - row_end), "👍");
  };
  ASSERT_TRUE(run.tmux().wait_for(reacted)) << run.dump();
  EXPECT_EQ(run.quit(), 0);
}

// True when the screen shows `lines` on rows one below the other.
bool on_rows_in_turn(const std::string& screen, const std::vector<std::string>& lines) {
  std::vector<std::string> rows;
  std::istringstream in(screen);
  for (std::string row; std::getline(in, row);) rows.push_back(row);
  for (std::size_t first = 0; first + lines.size() <= rows.size(); ++first) {
    std::size_t k = 0;
    while (k < lines.size() && contains(rows[first + k], lines[k])) ++k;
    if (k == lines.size()) return true;
  }
  return false;
}

// tmux's own paste sends each line feed as CR, bracketed when the program asks for it or as plain
// bytes: either way the lines reach the input as lines, the paste sends nothing by itself, and
// Enter sends them as one message of three lines. A line's tab stays in the line.
TEST(DemoEndToEnd, APasteKeepsItsLineBreaksWithOrWithoutBrackets) {
  DemoRun run;
  const Expected expected = expected_for(7);
  ASSERT_TRUE(run.tmux().wait_for_text(expected.group0_title)) << run.dump();
  run.tmux().send_keys({"Enter"});
  ASSERT_TRUE(run.tmux().wait_for_text(expected.newest_text)) << run.dump();
  const std::string placeholder = "Message " + expected.group0_title;
  for (const bool bracketed : {false, true}) {
    const std::string word = bracketed ? "bracketed" : "plain";
    const std::vector<std::string> lines{word + " one", word + " two", word + " three"};
    run.tmux().paste(lines[0] + "\n" + lines[1] + "\n" + lines[2], bracketed);
    auto pasted = run.tmux().wait_for([&](const std::string& s) { return on_rows_in_turn(s, lines); });
    ASSERT_TRUE(pasted) << word << "\n" << run.dump();
    EXPECT_FALSE(contains(*pasted, placeholder)) << "the paste sent something by itself\n" << *pasted;
    run.tmux().send_keys({"Enter"});
    auto sent = run.tmux().wait_for(
        [&](const std::string& s) { return contains(s, placeholder) && on_rows_in_turn(s, lines); });
    ASSERT_TRUE(sent) << word << "\n" << run.dump();
  }
  // One line with a tab inside, not bracketed: the tab is the line's, drawn as a space, not a key
  // that moves the focus and leaves the rest of the line to act as keys on another pane.
  run.tmux().paste("plain\tcell", false);
  auto pasted = run.tmux().wait_for([&](const std::string& s) { return !contains(s, placeholder); });
  ASSERT_TRUE(pasted) << run.dump();
  auto whole = run.tmux().wait_for([&](const std::string& s) { return contains(s, "plain cell"); });
  ASSERT_TRUE(whole) << run.dump();
  run.tmux().send_keys({"Enter"});
  ASSERT_TRUE(run.tmux().wait_for([&](const std::string& s) { return contains(s, placeholder); })) << run.dump();
  EXPECT_EQ(run.quit(), 0);
}

// Alt+1 from the list opens the first pinned conversation with the focus where the user types: a
// word typed next goes to its input, and none of its letters acts on the list row the cursor was on
// (a archives, h hides, m mutes, p pins, l allows).
TEST(DemoEndToEnd, TypingAfterAltDigitGoesToTheConversationItOpened) {
  DemoRun run;
  const Expected expected = expected_for(7);
  ASSERT_TRUE(run.tmux().wait_for_text(expected.group0_title)) << run.dump();
  run.tmux().send_keys({"p"});  // the list has the focus: pins its first row
  ASSERT_TRUE(run.tmux().wait_for_text("Pinned (Alt+1 opens it)")) << run.dump();
  run.tmux().send_keys({"j"});
  run.tmux().send_keys({"M-1"});
  ASSERT_TRUE(run.tmux().wait_for_text(expected.newest_text)) << run.dump();
  run.tmux().send_text("ahmpl");
  auto typed = run.tmux().wait_for_text("ahmpl");
  ASSERT_TRUE(typed) << run.dump();
  for (const std::string list_change :
       {"A shows the archive", "until a new message arrives", "╭ Mute", "Alt+2 opens it", "Added to the allowlist"})
    EXPECT_FALSE(contains(*typed, list_change)) << list_change << "\n" << *typed;
  EXPECT_EQ(run.quit(), 0);
}

// The title the empty input line's placeholder ("Message <title>…") names, from the bottom of the
// screen up; empty when no placeholder shows.
std::string placeholder_title(const std::string& screen) {
  std::vector<std::string> rows;
  std::istringstream in(screen);
  for (std::string row; std::getline(in, row);) rows.push_back(row);
  for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
    const auto at = row->find("Message ");
    const auto end = at == std::string::npos ? at : row->find("…", at);
    if (end == std::string::npos) continue;
    return row->substr(at + 8, end - at - 8);
  }
  return {};
}

// Opens the list's first conversation, with the focus on its input, and waits for its messages;
// returns the title its empty input names, or nothing when it didn't open.
std::string open_first_conversation(DemoRun& run) {
  const Expected expected = expected_for(7);
  if (!run.tmux().wait_for_text(expected.group0_title)) return {};
  run.tmux().send_keys({"Enter"});
  auto opened = run.tmux().wait_for(
      [&](const std::string& s) { return !placeholder_title(s).empty() && contains(s, expected.newest_text); });
  return opened ? placeholder_title(*opened) : std::string();
}

// Keys sent in one command come in one read, as on a slow link: they act as typed one by one. The
// Enter on the list opens the conversation the cursor is on, the word after it goes to that
// conversation's input, and the next Enter sends it there.
TEST(DemoEndToEnd, KeysSentAtOnceFromTheListGoToTheConversationTheyOpen) {
  DemoRun run;
  const std::string a = open_first_conversation(run);
  ASSERT_FALSE(a.empty()) << run.dump();
  run.tmux().send_keys({"Tab"});
  ASSERT_TRUE(run.tmux().wait_for_text("enter write")) << "the list has the focus\n" << run.dump();
  run.tmux().send_keys({"j"});  // the list cursor to the next conversation, which Enter opens
  ASSERT_TRUE(run.tmux().wait_for_text("enter open")) << run.dump();
  run.tmux().send_keys({"Enter", "h", "u", "l", "l", "o"});
  auto typed = run.tmux().wait_for([&](const std::string& s) { return contains(s, "hullo"); });
  ASSERT_TRUE(typed) << run.dump();
  EXPECT_FALSE(contains(*typed, "Nothing was pasted")) << *typed;
  EXPECT_FALSE(contains(*typed, "Taken as a paste")) << *typed;
  run.tmux().send_keys({"Enter"});
  // Sent in the conversation the Enter opened: its input is empty again, and it isn't the first.
  auto sent = run.tmux().wait_for([&](const std::string& s) {
    const std::string title = placeholder_title(s);
    return !title.empty() && contains(s, "hullo");
  });
  ASSERT_TRUE(sent) << run.dump();
  EXPECT_NE(placeholder_title(*sent), a) << *sent;
  EXPECT_EQ(run.quit(), 0);
}

// Letters that move the selection in the messages pane stay there past the newest message, held on
// or sent at once with the Enter after them: the Enter opens the message's actions, and nothing is
// typed or sent.
TEST(DemoEndToEnd, KeysThatMoveTheSelectionNeverBecomeAMessage) {
  DemoRun run;
  const std::string a = open_first_conversation(run);
  ASSERT_FALSE(a.empty()) << run.dump();
  run.tmux().send_keys({"BTab"});
  run.tmux().send_keys({"End"});
  run.tmux().send_keys({"j", "j", "j", "Enter"});
  auto menu = run.tmux().wait_for_text("Message info");
  ASSERT_TRUE(menu) << "the message's actions\n" << run.dump();
  EXPECT_EQ(placeholder_title(*menu), a) << "the input holds something\n" << *menu;
  auto closed = run.tmux().press_escape([](const std::string& s) { return !contains(s, "Message info"); });
  ASSERT_TRUE(closed) << run.dump();
  EXPECT_EQ(placeholder_title(*closed), a) << *closed;
  EXPECT_FALSE(contains(*closed, "jj")) << *closed;
  EXPECT_EQ(run.quit(), 0);
}

TEST(DemoEndToEnd, AScriptedOutageShowsItsFooterAndRecovers) {
  DemoRun run({7, 20, true});
  ASSERT_TRUE(run.tmux().wait_for_text("● connected")) << run.dump();
  ASSERT_TRUE(run.tmux().wait_for_text("○ offline, retrying")) << run.dump();
  EXPECT_TRUE(run.tmux().wait_for_text("● connected")) << run.dump();
  EXPECT_EQ(run.quit(), 0);
}

// Frames are drawn at most every 16 ms, so how a burst of events falls into frames depends on the
// machine's timing; what a seed fixes is every picture the program settles on. The runs compare the
// settled list after the start-up history and the settled conversation after opening it.
TEST(DemoEndToEnd, TheSameSeedDrawsTheSameFrames) {
  auto record = [] {
    DemoRun run;
    const Expected expected = expected_for(7);
    std::vector<std::string> settled;
    EXPECT_TRUE(run.tmux().wait_for_text(expected.group0_title)) << run.dump();
    EXPECT_TRUE(run.tmux().wait_for_text("● connected")) << run.dump();
    if (auto frame = run.settled_frame()) settled.push_back(*frame);
    run.tmux().send_keys({"Enter"});
    EXPECT_TRUE(run.tmux().wait_for_text(expected.newest_text)) << run.dump();
    if (auto frame = run.settled_frame()) settled.push_back(*frame);
    EXPECT_EQ(run.quit(), 0);
    return settled;
  };
  const auto first = record();
  const auto second = record();
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_TRUE(contains(first[0], "unofficial Signal client for the terminal"));
  EXPECT_TRUE(first[0] == second[0]) << "the list after the start-up history differs:\n"
                                     << first[0] << "\n"
                                     << second[0];
  EXPECT_TRUE(first[1] == second[1]) << "the opened conversation differs:\n" << first[1] << "\n" << second[1];
}

TEST(DemoEndToEnd, ThePaletteOpensFiltersAndSwitchesTheTheme) {
  DemoRun run;
  ASSERT_TRUE(run.tmux().wait_for_text("● connected")) << run.dump();
  const std::string colours_before = run.tmux().capture(true);
  run.tmux().send_keys({"C-p"});
  ASSERT_TRUE(run.tmux().wait_for_text("Command palette")) << run.dump();
  run.tmux().send_keys({"Down"});
  run.tmux().send_keys({"Enter"});
  ASSERT_TRUE(run.tmux().wait_for_text("╭ Themes")) << run.dump();
  ASSERT_TRUE(run.tmux().wait_for_text("catppuccin")) << run.dump();
  run.tmux().send_text("gruv");
  auto filtered = run.tmux().wait_for([](const std::string& s) {
    return contains(s, "○ gruvbox") && !contains(s, "catppuccin") && !contains(s, "ovla-light");
  });
  ASSERT_TRUE(filtered) << run.dump();
  run.tmux().send_keys({"Enter"});
  EXPECT_TRUE(run.tmux().wait_for_text("● gruvbox")) << run.dump();
  // The choice is saved into the configuration file, and the screen takes the theme's colours.
  EXPECT_TRUE(wait_until([&] { return contains(read_file(run.config_file()), "theme = \"gruvbox\""); }))
      << read_file(run.config_file());
  EXPECT_TRUE(run.tmux().press_escape([](const std::string& s) { return !contains(s, "╭ Themes"); }));
  EXPECT_NE(run.tmux().capture(true), colours_before);
  EXPECT_EQ(run.quit(), 0);
}

// A second `ovla demo --fresh` on the directory of a running demo is refused before it deletes
// anything there.
TEST(DemoEndToEnd, FreshLeavesTheDirectoryOfARunningDemoAlone) {
  DemoRun run;
  ASSERT_TRUE(run.tmux().wait_for_text("connected")) << run.dump();
  ASSERT_TRUE(fs::exists(run.demo_dir() / "ovla.db"));
  std::ofstream(run.demo_dir() / "notes.txt") << "kept\n";

  RunOptions fresh = demo_options(run.home(), {});
  fresh.args.push_back("--fresh");
  ProgramRun second(run.home(), OVLA_BINARY, fresh);
  EXPECT_EQ(second.exit_status(), 1) << second.dump();
  EXPECT_TRUE(contains(second.tmux().capture_joined(), "ovla is already running with this data directory (process"))
      << second.dump();
  EXPECT_TRUE(fs::exists(run.demo_dir() / "ovla.db"));
  EXPECT_TRUE(fs::exists(run.demo_dir() / "notes.txt"));
  EXPECT_TRUE(fs::exists(run.demo_dir() / ".ovla-demo"));
  EXPECT_EQ(run.quit(), 0);

  // Once it has ended, --fresh empties the directory and starts over in it.
  ProgramRun third(run.home(), OVLA_BINARY, fresh);
  EXPECT_TRUE(third.tmux().wait_for_text("connected")) << third.dump();
  EXPECT_FALSE(fs::exists(run.demo_dir() / "notes.txt"));
  EXPECT_TRUE(fs::exists(run.demo_dir() / ".ovla-demo"));
  EXPECT_EQ(third.quit(), 0);
}

// A timer the user sets stays set at the next start in the same directory: the list shows it, not
// the demo's own.
TEST(DemoEndToEnd, ATimerTheUserSetStaysAtTheNextStart) {
  DemoRun run;
  ASSERT_TRUE(run.tmux().wait_for_text("⏱ 30s")) << run.dump();
  run.tmux().send_keys({"C-p"});
  ASSERT_TRUE(run.tmux().wait_for_text("Command palette")) << run.dump();
  run.tmux().send_text("@Ravi");
  run.tmux().send_keys({"Enter"});
  ASSERT_TRUE(run.tmux().wait_for_text("╭ Ravi")) << run.dump();
  run.tmux().send_keys({"C-p"});
  ASSERT_TRUE(run.tmux().wait_for_text("Command palette")) << run.dump();
  run.tmux().send_text(">Disappearing");
  ASSERT_TRUE(run.tmux().wait_for_text("Ravi Menon › Disappearing messages (30 seconds)…")) << run.dump();
  run.tmux().send_keys({"Enter"});
  ASSERT_TRUE(run.tmux().wait_for_text("╭ Disappearing")) << run.dump();
  run.tmux().send_text("3");  // 5 minutes
  ASSERT_TRUE(run.tmux().wait_for([](const std::string& s) {
    return contains(s, "You set disappearing messages to 5 minutes") && contains(s, "⏱ 5m") && !contains(s, "⏱ 30s");
  })) << run.dump();
  EXPECT_EQ(run.quit(), 0);

  ProgramRun again(run.home(), OVLA_BINARY, demo_options(run.home(), {}));
  // Once the start's lines of the timed conversation are in, its row is at the top of the list.
  ASSERT_TRUE(again.tmux().wait_for_text("⏱ 5m")) << again.dump();
  const auto settled = again.settled_frame();
  ASSERT_TRUE(settled) << again.dump();
  EXPECT_FALSE(contains(*settled, "⏱ 30s")) << *settled;
  EXPECT_EQ(again.quit(), 0);
}

TEST(DemoEndToEnd, CtrlQQuitsWithStatusZeroAndRestoresTheTerminal) {
  DemoRun run;
  ASSERT_TRUE(run.tmux().wait_for_text("connected")) << run.dump();
  EXPECT_EQ(run.tmux().pane_format("#{alternate_on}"), "1");
  EXPECT_EQ(run.quit(), 0);
  EXPECT_EQ(run.tmux().pane_format("#{alternate_on}"), "0");
  EXPECT_EQ(run.tmux().pane_format("#{cursor_flag}"), "1");
  EXPECT_EQ(run.tmux().pane_format("#{mouse_any_flag}"), "0");
  EXPECT_EQ(run.tmux().pane_format("#{mouse_sgr_flag}"), "0");
}

}  // namespace
}  // namespace ovla::e2e
