/*
 * Runs the non-blocking writer end to end, with its real thread, against an output that can be
 * held shut and against a temporary file. The output object moves into the writer, so each gated
 * test keeps its own shared_ptr to the Gate and reads the result from there. Reading the text
 * without the mutex relies on release() having joined the thread first.
 */
#include "platform/log/writer.hpp"

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace platform::log {
namespace {

// Collects what the writer thread writes; can hold the thread inside write() until opened.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = true;
  int writes_entered = 0;
  std::string written;
};

class GatedOutput final : public LineOutput {
 public:
  explicit GatedOutput(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  void write(std::string_view lines) override {
    std::unique_lock lock(gate_->mutex);
    ++gate_->writes_entered;
    // One condition variable serves both directions: the thread announces its arrival here, then
    // waits on it for the gate to open. Each side therefore waits with its own predicate.
    gate_->changed.notify_all();
    gate_->changed.wait(lock, [&] { return gate_->open; });
    gate_->written += lines;
  }

 private:
  std::shared_ptr<Gate> gate_;
};

// The newline is added here because the writer joins lines without a separator.
Record line(std::string text) { return Record{Level::Info, "t", "m", std::move(text) + "\n"}; }

TEST(Writer, DropsNewLinesWhenTheQueueIsFull) {
  auto gate = std::make_shared<Gate>();
  // No lock is needed yet, as the writer thread does not exist.
  gate->open = false;
  auto writer = non_blocking(std::make_unique<GatedOutput>(gate), 4);
  ASSERT_TRUE(writer);

  // The first line is taken by the thread, which then blocks inside write().
  writer->sink->write(line("first"));
  {
    // Without this wait "first" could still occupy one of the four places, and three lines would
    // be dropped instead of two.
    std::unique_lock lock(gate->mutex);
    gate->changed.wait(lock, [&] { return gate->writes_entered == 1; });
  }
  // Four lines fill the queue; the two after them are dropped at once instead of waiting.
  for (int i = 0; i < 6; ++i) writer->sink->write(line("line " + std::to_string(i)));
  EXPECT_EQ(writer->sink->dropped_lines(), 2u);

  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->changed.notify_all();
  // The gate has to be open by now: release() waits only one second before it detaches a thread
  // still held in write().
  writer->guard.release();
  EXPECT_EQ(gate->written, "first\nline 0\nline 1\nline 2\nline 3\n");
}

TEST(Writer, GuardDrainsTheQueueAndLaterLinesAreDropped) {
  auto gate = std::make_shared<Gate>();
  // The capacity exceeds the 5000 lines, so none is dropped however slowly the thread runs.
  auto writer = non_blocking(std::make_unique<GatedOutput>(gate), 10'000);
  ASSERT_TRUE(writer);
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    writer->sink->write(line(std::to_string(i)));
    expected += std::to_string(i) + "\n";
  }
  writer->guard.release();
  EXPECT_EQ(gate->written, expected);
  EXPECT_EQ(writer->sink->dropped_lines(), 0u);

  // release() cleared only the guard's pointer. The sink still shares the state, finds it stopping
  // and counts the line as dropped.
  writer->sink->write(line("too late"));
  EXPECT_EQ(writer->sink->dropped_lines(), 1u);
  EXPECT_EQ(gate->written.find("too late"), std::string::npos);
}

TEST(Writer, WritesToAFileDescriptor) {
  char path[] = "/tmp/ovla-log-test-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    auto writer = non_blocking(std::make_unique<FdOutput>(fd));
    ASSERT_TRUE(writer);
    writer->sink->write(line("hello"));
    writer->sink->write(line("world"));
  }  // the guard's destructor drains
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "hello\nworld\n");
  std::remove(path);
}

}  // namespace
}  // namespace platform::log
