#include "platform/tui/input_reader.hpp"

#include "pty.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <thread>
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

// Polls `done` until it holds, for at most 10 s.
bool wait_for(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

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

// Nothing of `fd` waits to be read: the reader has taken what was written.
bool all_taken(int fd) {
  int waiting = 0;
  return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0;
}

// A paste the terminal didn't bracket, written in parts that cut characters, each part taken by
// the reader before the next is written: it comes out whole, as one paste, with no key among it
// (its Enter would send, its letters act on the list).
TEST(InputReaderTest, AnUnbracketedPasteWrittenInPartsThatCutCharactersStaysWhole) {
  const std::vector<std::vector<std::string_view>> writes = {
      {"a\r\xc3", "\xa9"},
      {"a\r\xf0", "\x9f\x98", "\x80\rb"},
      {"one\rt\xe6", "\x97\xa5", "\xe6\x9c", "\xac two"},
  };
  const std::vector<std::string> whole = {"burst \"a\ré\"", "burst \"a\r😀\rb\"", "burst \"one\rt日本 two\""};
  for (std::size_t i = 0; i < writes.size(); ++i) {
    Pty pty;
    pty.make_raw();
    Collected got;
    auto reader = InputReader::start(pty.terminal, got.sink());
    ASSERT_TRUE(reader);
    for (std::string_view part : writes[i]) {
      pty.type(part);
      ASSERT_TRUE(wait_for([&] { return all_taken(pty.terminal); }));
    }
    // Cut up, it would come out as a paste of its first part, then keys.
    EXPECT_EQ(got.take(1), (std::vector<std::string>{whole[i]})) << i;
  }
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
