#include "platform/tui/raw_mode.hpp"

#include "pty.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace platform::tui {
namespace {

using testing::Pty;

bool is_cooked(int fd) {
  termios mode{};
  if (::tcgetattr(fd, &mode) != 0) return false;
  return (mode.c_lflag & (ICANON | ECHO | ISIG)) == (ICANON | ECHO | ISIG) && (mode.c_oflag & OPOST);
}

bool is_raw(int fd) {
  termios mode{};
  if (::tcgetattr(fd, &mode) != 0) return false;
  return (mode.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) == 0 && (mode.c_oflag & OPOST) == 0 &&
         (mode.c_iflag & (IXON | ICRNL)) == 0;
}

// Runs `child(terminal, step)` in a forked process whose terminal is the pty and returns its wait
// status. The child calls `step()` once raw mode is on: it tells the parent, which checks that the
// terminal is raw then, and returns when the parent lets it go on.
template <typename Child>
int run_child(Pty& pty, Child child, bool* was_raw) {
  int to_parent[2];
  int to_child[2];
  EXPECT_EQ(::pipe(to_parent), 0);
  EXPECT_EQ(::pipe(to_child), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(to_parent[0]);
    ::close(to_child[1]);
    const int tell = to_parent[1];
    const int wait = to_child[0];
    child(pty.terminal, [tell, wait] {
      const char byte = 'r';
      [[maybe_unused]] ssize_t n = ::write(tell, &byte, 1);
      char answer;
      n = ::read(wait, &answer, 1);
    });
    std::_Exit(99);  // the child must end inside `child`
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  char byte = 0;
  const bool reported = ::read(to_parent[0], &byte, 1) == 1;
  *was_raw = reported && is_raw(pty.terminal);
  ::close(to_child[1]);  // lets the child go on
  ::close(to_parent[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

TEST(RawModeTest, EnableAndRestoreInProcess) {
  Pty pty;
  ASSERT_TRUE(is_cooked(pty.terminal));
  {
    auto raw = RawMode::enable(pty.terminal);
    ASSERT_TRUE(raw) << raw.error().text();
    EXPECT_TRUE(is_raw(pty.terminal));
    EXPECT_TRUE(raw_mode_enabled());
    // Enabling again changes nothing and the one guard still restores.
    EXPECT_TRUE(raw_mode_enable(pty.terminal));
  }
  EXPECT_TRUE(is_cooked(pty.terminal));
  EXPECT_FALSE(raw_mode_enabled());
  raw_mode_disable();  // harmless when off
  EXPECT_TRUE(is_cooked(pty.terminal));
}

TEST(RawModeTest, FailsCleanlyOnSomethingThatIsNoTerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto raw = raw_mode_enable(fds[0]);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().kind, ErrorKind::Mode);
  EXPECT_FALSE(raw_mode_enabled());
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(RawModeTest, RestoredWhenTheProcessExits) {
  Pty pty;
  bool was_raw = false;
  const int status = run_child(
      pty,
      [](int terminal, auto step) {
        if (!raw_mode_enable(terminal)) std::_Exit(2);
        step();
        std::exit(0);  // no destructor of ours runs; the exit handler restores
      },
      &was_raw);
  EXPECT_TRUE(was_raw);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(is_cooked(pty.terminal));
}

TEST(RawModeTest, RestoredAfterACrashInATask) {
  Pty pty;
  bool was_raw = false;
  const int status = run_child(
      pty,
      [](int terminal, auto step) {
        // The program's crash handler restores the terminal from whichever thread crashed.
        std::set_terminate([] {
          raw_mode_disable();
          std::abort();
        });
        if (!raw_mode_enable(terminal)) std::_Exit(2);
        step();
        std::thread task([] { throw std::runtime_error("a bug in a task"); });
        task.join();
        std::_Exit(3);
      },
      &was_raw);
  EXPECT_TRUE(was_raw);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_TRUE(is_cooked(pty.terminal));
}

TEST(RawModeTest, RestoredWhenAFatalSignalEndsTheProcess) {
  Pty pty;
  bool was_raw = false;
  const int status = run_child(
      pty,
      [](int terminal, auto step) {
        if (!raw_mode_enable(terminal)) std::_Exit(2);
        restore_on_fatal_signals(terminal, "\x1b[?1049l");
        step();
        ::raise(SIGINT);
        std::_Exit(3);
      },
      &was_raw);
  EXPECT_TRUE(was_raw);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_TRUE(is_cooked(pty.terminal));

  char buffer[32];
  pollfd p{pty.controller, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  const ssize_t n = ::read(pty.controller, buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), "\x1b[?1049l");
}

}  // namespace
}  // namespace platform::tui
