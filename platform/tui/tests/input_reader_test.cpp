#include "platform/tui/input_reader.hpp"

#include "pty.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>

namespace platform::tui {
namespace {

using namespace std::chrono_literals;
using testing::Pty;

// Collects what the reader delivers; waits with a generous limit so that a slow machine never
// fails a test (nothing here depends on how fast things go).
class Collected {
 public:
  InputReader::EventSink sink() {
    return [this](std::expected<Event, Error> item) {
      std::lock_guard lock(mutex_);
      items_.push_back(item ? describe(*item) : "error " + item.error().text());
      changed_.notify_all();
    };
  }
  InputReader::OscSink osc_sink() {
    return [this](std::string reply) {
      std::lock_guard lock(mutex_);
      osc_.push_back(std::move(reply));
      changed_.notify_all();
    };
  }
  // The next `n` items, or what came within the limit.
  std::vector<std::string> take(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return items_.size() >= n; });
    std::vector<std::string> out;
    while (!items_.empty() && out.size() < n) {
      out.push_back(items_.front());
      items_.pop_front();
    }
    return out;
  }
  std::vector<std::string> osc(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return osc_.size() >= n; });
    return osc_;
  }
  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> items_;
  std::vector<std::string> osc_;
};

TEST(InputReaderTest, DeliversEventsInOrder) {
  Pty pty;
  pty.make_raw();
  Collected got;
  auto reader = InputReader::start(pty.terminal, got.sink(), got.osc_sink());
  ASSERT_TRUE(reader) << reader.error().text();
  pty.type("ab\x1b[A\x1b[200~line one\rline two\x1b[201~\x1b[I");
  EXPECT_EQ(got.take(5),
            (std::vector<std::string>{"key a", "key b", "key up", "paste \"line one\rline two\"", "focus-gained"}));
  pty.type("\x1b]52;c;aGk=\x07z");
  EXPECT_EQ(got.take(1), (std::vector<std::string>{"key z"}));
  EXPECT_EQ(got.osc(1), (std::vector<std::string>{"\x1b]52;c;aGk=\x07"}));
}

TEST(InputReaderTest, ALoneEscapeBecomesTheEscKeyWhenNothingFollows) {
  Pty pty;
  pty.make_raw();
  Collected got;
  auto reader = InputReader::start(pty.terminal, got.sink(), {}, 1ms);
  ASSERT_TRUE(reader);
  pty.type("\x1b");
  EXPECT_EQ(got.take(1), (std::vector<std::string>{"key esc"}));
}

TEST(InputReaderTest, DroppingTheReaderStopsAllReadingAtOnce) {
  Pty pty;
  pty.make_raw();
  Collected got;
  {
    auto reader = InputReader::start(pty.terminal, got.sink());
    ASSERT_TRUE(reader);
    pty.type("x");
    EXPECT_EQ(got.take(1), (std::vector<std::string>{"key x"}));
  }
  // The terminal's next answer is left for whoever reads next.
  pty.type("\x1b[?1u");
  pollfd p{pty.terminal, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char buffer[16];
  const ssize_t n = ::read(pty.terminal, buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), "\x1b[?1u");
  EXPECT_EQ(got.pending(), 0u);
}

TEST(InputReaderTest, ReportsTheNewSizeOnSigwinch) {
  Pty pty;
  pty.make_raw();
  Collected got;
  auto reader = InputReader::start(pty.terminal, got.sink());
  ASSERT_TRUE(reader);
  winsize ws{};
  ws.ws_col = 132;
  ws.ws_row = 43;
  ASSERT_EQ(::ioctl(pty.controller, TIOCSWINSZ, &ws), 0);
  ASSERT_EQ(::raise(SIGWINCH), 0);
  EXPECT_EQ(got.take(1), (std::vector<std::string>{"resize 132x43"}));
}

TEST(InputReaderTest, AHangupIsReportedOnceAsAnError) {
  Pty pty;
  pty.make_raw();
  Collected got;
  auto reader = InputReader::start(pty.terminal, got.sink());
  ASSERT_TRUE(reader);
  ::close(pty.controller);
  pty.controller = -1;
  EXPECT_EQ(got.take(1), (std::vector<std::string>{"error reading the terminal failed: Input/output error"}));
  reader->reset();
  EXPECT_EQ(got.pending(), 0u);
}

}  // namespace
}  // namespace platform::tui
