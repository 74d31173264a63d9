/*
 * Checks terminal set-up, restoring and the crash handler on a pseudo-terminal, and the program's
 * entry point on command lines that must be refused. The code under test works on the terminal
 * end, and the test reads at the controller end exactly what was written, in order. Output is
 * consumed as it is read, so each check sees only what came since the last drain. The panicked and
 * pushed-title flags outlive a test, so whatever sets one has to see it cleared again.
 */
#include <poll.h>
#include <termios.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/store/open.hpp"
#include "main/startup/run.hpp"
#include "platform/test_support/temp_dir.hpp"
#include "main/startup/terminal.hpp"
#include "platform/log/capture.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/tui/raw_mode.hpp"
#include "platform/tui/tests/pty.hpp"

namespace ovla::startup {
namespace {
namespace rt = platform::runtime;

// Everything the program wrote to the terminal so far.
std::string drain(int controller) {
  // Polls before each read, since a read with nothing waiting would block. 50 ms without output
  // counts as the end, so an empty string means that nothing was written in that time.
  std::string out;
  char buffer[4096];
  while (true) {
    pollfd fd{controller, POLLIN, 0};
    if (::poll(&fd, 1, 50) <= 0) break;
    const ssize_t n = ::read(controller, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Raw mode turns echo off, which makes this flag a measure of whether the terminal is raw. If the
// mode can't be read it stays zero and counts as echo off.
bool echo_on(int fd) {
  termios mode{};
  ::tcgetattr(fd, &mode);
  return (mode.c_lflag & ECHO) != 0;
}

// Compared as one string, so the order here has to be the order in which the restore writes them.
std::string restore_sequences() {
  return std::string(sequence::bracketed_paste_off) + std::string(sequence::focus_off) +
         std::string(sequence::mouse_off) + std::string(sequence::alternate_screen_off) +
         std::string(sequence::show_cursor);
}

TEST(TerminalTest, SetUpAndRestoreSequences) {
  platform::tui::testing::Pty pty;
  ASSERT_TRUE(echo_on(pty.terminal));
  {
    // The session lives only in this block, because its destructor is what puts the terminal back;
    // the checks after the block rely on that.
    auto session = terminal_setup(true, pty.terminal);
    ASSERT_TRUE(session) << session.error().text();
    EXPECT_TRUE(session->mouse_captured);
    EXPECT_FALSE(echo_on(pty.terminal));
    // The clear comes last, after the switch to the alternate screen, so the user's own screen
    // isn't wiped.
    EXPECT_EQ(drain(pty.controller), std::string(sequence::alternate_screen_on) +
                                         std::string(sequence::bracketed_paste_on) + std::string(sequence::focus_on) +
                                         std::string(sequence::mouse_on) + std::string(sequence::clear_screen));
  }
  EXPECT_TRUE(echo_on(pty.terminal));
  EXPECT_EQ(drain(pty.controller), restore_sequences());

  // Mouse off at set-up writes the off sequence; a pushed title is popped once only.
  {
    auto session = terminal_setup(false, pty.terminal);
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->mouse_captured);
    const std::string setup = drain(pty.controller);
    EXPECT_NE(setup.find(sequence::mouse_off), std::string::npos);
    EXPECT_EQ(setup.find(sequence::mouse_on), std::string::npos);
    // Stands in for a title pushed while the interface ran.
    loop::title_pushed().store(true);
    terminal_restore();
    EXPECT_EQ(drain(pty.controller),
              std::string(sequence::empty_title) + std::string(sequence::restore_title) + restore_sequences());
  }
  // The session's destructor restores once more after the explicit call. The title sequences are
  // missing this time because the first restore cleared the flag.
  EXPECT_EQ(drain(pty.controller), restore_sequences());
}

TEST(TerminalTest, CrashHandlerRestoresTheTerminalAndReports) {
  platform::tui::testing::Pty pty;
  auto session = terminal_setup(true, pty.terminal);
  ASSERT_TRUE(session);
  // Empties the set-up output, so the later drains show only what the crash handler writes.
  drain(pty.controller);
  platform::log::LogCapture logged;

  {
    // While this object lives, a crash is only logged as a warning: the flag stays clear, nothing
    // is written to the terminal and raw mode stays on.
    CrashContained contained;
    crash_handler("decoder fell over", "image.cpp:1:2");
  }
  EXPECT_TRUE(
      logged.contains("WARN ovla::crash: contained a panic location=\"image.cpp:1:2\" message=\"decoder fell over\""));
  EXPECT_FALSE(panicked.load());
  EXPECT_EQ(drain(pty.controller), "");
  EXPECT_FALSE(echo_on(pty.terminal));

  ::testing::internal::CaptureStderr();
  // Outside the contained block the same call is fatal: it sets the flag, restores the terminal
  // and reports on stderr. The empty message comes out as "(not a string)".
  crash_handler("", "main.cpp:3:4");
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(panicked.load());
  EXPECT_TRUE(echo_on(pty.terminal));
  EXPECT_EQ(drain(pty.controller), restore_sequences());
  EXPECT_NE(report.find("main.cpp:3:4"), std::string::npos) << report;
  EXPECT_NE(report.find("(not a string)"), std::string::npos) << report;
  bool found = false;
  for (const auto& event : logged.events())
    if (event.message == "ovla panicked; stopping") {
      found = true;
      EXPECT_NE(event.line.find("backtrace="), std::string::npos);
      // Symbolized: the frames name their functions, files and lines.
      EXPECT_NE(event.line.find("ovla::startup::crash_handler("), std::string::npos) << event.line;
      // The handler is called straight from this test, so a frame of this file has to appear in
      // the trace.
      EXPECT_NE(event.line.find("tests/terminal_test.cpp:"), std::string::npos) << event.line;
      EXPECT_NE(event.line.find("message=\"(not a string)\""), std::string::npos);
    }
  EXPECT_TRUE(found);

  // The run ends with the internal-error message naming the log.
  platform::test_support::TempDir dir;
  boost::asio::io_context context;
  auto body = [&]() -> rt::Task<RunResult> {
    auto store = co_await core::store_open(dir.path() / "ovla.db", core::StoreProfile::Demo);
    EXPECT_TRUE(store);
    // The run itself is passed in as a success. The flag, still set from the crash above, is what
    // turns it into an error.
    co_return co_await run_shut_down(*store, RunResult{}, dir.path() / "logs" / "ovla.log");
  };
  auto result = rt::block_on(context, body());
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().report(), "Error: ovla stopped after an internal error; the details are in " +
                                          (dir.path() / "logs" / "ovla.log").string() + "\n");
  EXPECT_TRUE(logged.contains("INFO ovla: ovla exiting"));
  // Left set, the flag would make a later shut-down in this process look like a crash.
  panicked.store(false);
}

}  // namespace
}  // namespace ovla::startup

#include "main/startup/program.hpp"

namespace ovla::startup {
namespace {

TEST(ProgramTest, ErrorsAreReportedWithTheirCausesAndStatusOne) {
  std::vector<std::string> args{"ovla", "demo", "--data-dir", "/nonexistent/ovla"};
  std::vector<char*> argv;
  // The pointers go into the strings of args, so args must outlive argv and stay unchanged while
  // it is in use.
  for (auto& arg : args) argv.push_back(arg.data());
  const auto service = brenik::service_configuration_for(brenik::ServiceEnvironment::Production);
  auto outcome = program_main(static_cast<int>(argv.size()), argv.data(), service);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(),
            "`ovla demo` never uses --data-dir: its data stays apart from yours. Use `ovla demo --dir DIR` for another "
            "demo directory");
  // The option is refused before anything is created at the path it names.
  EXPECT_FALSE(std::filesystem::exists("/nonexistent/ovla"));

  ::testing::internal::CaptureStderr();
  const int status = program_exit(std::unexpected(ErrorChain("opening the database /x/ovla.db", "bad \x1b[2J file")));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error: opening the database /x/ovla.db\n\nCaused by:\n    bad \\u{1b}[2J file\n");
  EXPECT_EQ(program_exit({}), 0);
}

// A data directory never linked is told so before anything is made in it: a run there, or `ovla
// ids`, leaves no folder, log, lock or configuration behind (and so `ovla demo --dir` can still
// make its demo there).
TEST(ProgramTest, AnUnlinkedDataDirectoryIsLeftAsItWas) {
  platform::test_support::TempDir dir;
  const std::filesystem::path empty = dir.path() / "empty";
  std::filesystem::create_directory(empty);
  const std::filesystem::path config = dir.path() / "config" / "config.toml";
  const auto service = brenik::service_configuration_for(brenik::ServiceEnvironment::Production);
  const std::vector<std::vector<std::string>> runs{
      {"ovla", "--config", config.string(), "--data-dir", (dir.path() / "new").string()},
      {"ovla", "--config", config.string(), "--data-dir", empty.string()},
      {"ovla", "--config", config.string(), "--data-dir", empty.string(), "ids"},
      {"ovla", "--config", config.string(), "--data-dir", (dir.path() / "new").string(), "ids", "--username",
       "someone.01"},
  };
  // Copied for each run because argv needs writable characters and the list is const.
  for (std::vector<std::string> args : runs) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    auto outcome = program_main(static_cast<int>(argv.size()), argv.data(), service);
    ASSERT_FALSE(outcome) << args.back();
    EXPECT_EQ(outcome.error(), ErrorChain("this computer isn't linked to a Signal account yet: run `ovla link`"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "new")) << args.back();
    // is_empty throws for a missing path, so this also shows that the directory is still there.
    EXPECT_TRUE(std::filesystem::is_empty(empty)) << args.back();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "config")) << args.back();
  }
}

}  // namespace
}  // namespace ovla::startup
