/*
 * Exercises reading raw terminal input against a pseudo-terminal, with the test typing at one end
 * and the reader opened on the other. A read has three outcomes: an error, a value holding bytes,
 * or a value holding nothing once the deadline passes. The tests cover each of them, as well as
 * the refusal of anything that isn't a terminal.
 */
#include "main/system/terminal_reader.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

namespace ovla::system {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal in raw mode: write to `controller`, read from `device`.
struct Pty {
  int controller = -1;
  int device = -1;
  Pty() {
    // Raw mode delivers bytes without waiting for a newline, which the short inputs here don't
    // have.
    termios raw{};
    ::cfmakeraw(&raw);
    // A constructor can't use ASSERT, which returns from the function, so a failure is only
    // recorded.
    EXPECT_EQ(::openpty(&controller, &device, nullptr, &raw, nullptr), 0);
  }
  ~Pty() {
    ::close(controller);
    ::close(device);
  }
  void type(std::string_view bytes) const {
    ASSERT_EQ(::write(controller, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
};

TEST(TerminalInputReader, OnlyATerminalCanBeRead) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  auto reader = TerminalInputReader::open(pipe_fds[0]);
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error(), "standard input isn't a terminal");
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(TerminalInputReader, ReadsWhatIsPendingAndGivesUpAtTheDeadline) {
  Pty pty;
  auto reader = TerminalInputReader::open(pty.device);
  ASSERT_TRUE(reader) << reader.error();
  pty.type("\x1b[0n");
  auto got = reader->read(std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, "\x1b[0n");
  // Nothing more: nothing at a deadline already passed.
  auto none = reader->read(std::chrono::steady_clock::now());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(TerminalInputReader, ALargeBurstComesInBoundedChunks) {
  Pty pty;
  auto reader = TerminalInputReader::open(pty.device);
  ASSERT_TRUE(reader);
  // Writing needs its own thread: once the terminal's buffer is full, write blocks until the
  // reader takes something.
  std::thread writer([&] {
    const std::string block(100'000, 'A');
    std::size_t at = 0;
    while (at < block.size()) {
      const auto n = ::write(pty.controller, block.data() + at, std::min<std::size_t>(4096, block.size() - at));
      if (n <= 0) break;
      // A write may accept fewer bytes than offered, so the position moves by what was taken.
      at += std::size_t(n);
    }
  });
  std::size_t total = 0;
  while (total < 100'000) {
    auto got = reader->read(std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(got && *got);
    EXPECT_LE((*got)->size(), 65'536u);
    total += (*got)->size();
  }
  writer.join();
  EXPECT_EQ(total, 100'000u);
}

TEST(TerminalInputReader, FiringTheCancelEventEndsAWait) {
  Pty pty;
  auto reader = TerminalInputReader::open(pty.device);
  ASSERT_TRUE(reader);
  const CancelHandle cancel = reader->cancel_handle();
  // Fired while the read waits or before it starts: either way the read ends.
  std::thread firer([cancel] { cancel.fire(); });
  auto got = reader->read(std::chrono::steady_clock::now() + 30s);
  firer.join();
  // Cancelling is an error, whereas a deadline that passes gives a value with nothing in it.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "cancelled");
}

}  // namespace
}  // namespace ovla::system
