/*
 * Checks running outside programs in two ways: as a coroutine that answers with the exit status,
 * and as a blocking capture of the output, bound by a deadline and a size limit. Fake programs
 * record the arguments they were given, while the capture tests use ordinary system tools.
 */
#include "main/system/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>

#include "main/system/tests/fake_programs.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovla::system {
namespace {

namespace rt = platform::runtime;

TEST(Process, ArgumentsArrivePerEntryWithoutAShell) {
  testing::FakePrograms fakes;
  fakes.add("tool", 0);
  boost::asio::io_context io;
  // A shell would expand, split or run several of these. They must arrive untouched, the empty
  // last one included.
  const std::vector<std::string> args{"a b", "$(touch /tmp/never)", "; echo hi", "`x`", "-", ""};
  auto status = rt::block_on(io, process_run("tool", args, true));
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->success());
  EXPECT_EQ(fakes.args("tool"), args);
}

TEST(Process, ExitCodesAndMissingPrograms) {
  testing::FakePrograms fakes;
  fakes.add("fails", 3);
  boost::asio::io_context io;
  auto failed = rt::block_on(io, process_run("fails", {}, true));
  ASSERT_TRUE(failed && *failed);
  EXPECT_EQ((*failed)->text(), "exit status: 3");
  auto missing = rt::block_on(io, process_run("no-such-program-here", {}, true));
  // The outer value is present even though nothing ran; the start error sits in the inner one.
  ASSERT_TRUE(missing);
  ASSERT_FALSE(*missing);
  EXPECT_TRUE(missing->error().not_found());
  EXPECT_EQ(missing->error().text(), "No such file or directory (os error 2)");
}

TEST(Process, SignalEndText) {
  ExitStatus status;
  status.signal = SIGKILL;
  EXPECT_EQ(status.text(), "signal: 9 (SIGKILL)");
}

TEST(Process, CaptureAnswersOutputOnlyForSuccess) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // printf repeats its format for each argument, giving two lines. The byte 0xff isn't valid UTF-8
  // and comes back as the replacement character, three bytes long.
  EXPECT_EQ(command_output_capture("printf", {"%s\\n", "one", "t\xffo"}, deadline), "one\nt\xef\xbf\xbdo\n");
  EXPECT_EQ(command_output_capture("false", {}, deadline), std::nullopt);
  EXPECT_EQ(command_output_capture("no-such-program-here", {}, deadline), std::nullopt);
}

TEST(Process, CaptureKillsAProgramPastItsDeadline) {
  bool timed_out = false;
  const auto start = std::chrono::steady_clock::now();
  // A failed program also answers nothing, so the flag is what tells a timeout apart.
  auto output = command_output_capture("sleep", {"30"}, start + std::chrono::milliseconds(200), &timed_out);
  EXPECT_EQ(output, std::nullopt);
  EXPECT_TRUE(timed_out);
  // Far above the 200 ms deadline to allow for a slow machine, yet well below the 30 s the program
  // would sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Output past its limit stops the read and kills the program at once: `yes` would otherwise run,
// and its output grow, until the deadline.
TEST(Process, CaptureStopsAtItsLimit) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The limit itself is still allowed; one byte more is an error and not a shortened output.
  EXPECT_EQ(command_output_bytes("printf", {"12345"}, deadline, 5), "12345");
  EXPECT_EQ(command_output_bytes("printf", {"123456"}, deadline, 5), std::unexpected(OutputFailure::TooLarge));
  EXPECT_EQ(command_output_bytes("yes", {}, deadline, 100'000), std::unexpected(OutputFailure::TooLarge));
}

}  // namespace
}  // namespace ovla::system
