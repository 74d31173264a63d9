#pragma once
// The non-blocking writer: log calls put finished lines into a bounded queue and return at once;
// one writer thread takes them out and writes them. When the queue is full the new line is
// dropped (and counted) instead of waiting. The LogGuard stops the thread: it asks it to write
// out what is queued and waits up to one second for that.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/log/error.hpp"
#include "platform/log/sink.hpp"

namespace platform::log {

// Pending lines the writer holds before it starts dropping.
inline constexpr std::size_t default_queue_capacity = 128'000;

// Where the writer thread puts the lines; called on that thread only, with one or more whole lines.
class LineOutput {
 public:
  virtual ~LineOutput() = default;
  virtual void write(std::string_view lines) = 0;
};

// Writes to a file descriptor it owns (closed on destruction). A failed write loses those lines;
// the writer carries on with the next ones.
class FdOutput final : public LineOutput {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  ~FdOutput() override;
  FdOutput(const FdOutput&) = delete;
  FdOutput& operator=(const FdOutput&) = delete;
  void write(std::string_view lines) override;

 private:
  int fd_;
};

namespace detail {
struct WriterState;
}

// The sink that feeds the writer's queue.
class WriterSink final : public Sink {
 public:
  explicit WriterSink(std::shared_ptr<detail::WriterState> state) : state_(std::move(state)) {}
  void write(Record&& record) override;
  // Lines dropped so far because the queue was full or the writer had stopped.
  std::uint64_t dropped_lines() const;

 private:
  std::shared_ptr<detail::WriterState> state_;
};

// Owns the writer thread; releasing it (destruction or release()) drains and stops the thread.
// Lines logged afterwards are dropped.
class LogGuard {
 public:
  LogGuard() = default;
  explicit LogGuard(std::shared_ptr<detail::WriterState> state) : state_(std::move(state)) {}
  LogGuard(LogGuard&&) noexcept = default;
  LogGuard& operator=(LogGuard&& other) noexcept;
  LogGuard(const LogGuard&) = delete;
  LogGuard& operator=(const LogGuard&) = delete;
  ~LogGuard() { release(); }

  // Asks the thread to write out the queue and stop, waiting at most one second; a thread that
  // is still stuck in a write after that is left to finish on its own.
  void release();

 private:
  std::shared_ptr<detail::WriterState> state_;
};

struct NonBlocking {
  std::shared_ptr<WriterSink> sink;
  LogGuard guard;
};

// Starts the writer thread over `output`. Fails only when the thread cannot be started.
std::expected<NonBlocking, LogError> non_blocking(std::unique_ptr<LineOutput> output,
                                                  std::size_t capacity = default_queue_capacity);

}  // namespace platform::log
