/*
 * Moves log lines from calling threads to one writer thread through a deque guarded by a mutex.
 * Sinks append under the lock; the thread swaps the whole deque out and writes with the lock
 * released, so a slow output does not hold up callers. Shutdown is a two-step exchange: the guard
 * sets stopping, and the thread sets finished once the queue is empty. Sinks, guard and thread
 * share ownership of the state, so it lasts until the last of them lets go.
 */
#include "platform/log/writer.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <unistd.h>

namespace platform::log {

namespace detail {

// The mutex guards queue, stopping and finished. capacity and output are set before the thread
// starts, and dropped is atomic so that it can be read without the lock.
struct WriterState {
  std::mutex mutex;
  std::condition_variable wake;  // lines arrived, or stop requested
  std::condition_variable finished_changed;
  std::deque<std::string> queue;
  std::size_t capacity = default_queue_capacity;
  bool stopping = false;
  bool finished = false;
  std::atomic<std::uint64_t> dropped{0};
  std::unique_ptr<LineOutput> output;
  std::thread thread;
};

}  // namespace detail

namespace {

// Lines are gathered into writes of about this size.
constexpr std::size_t write_chunk = 64 * 1024;

void run_writer(const std::shared_ptr<detail::WriterState>& state) {
  std::deque<std::string> batch;
  std::string buffer;
  for (;;) {
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return !state->queue.empty() || state->stopping; });
      if (state->queue.empty()) break;  // stopping, and everything is written
      // Lines taken here no longer count against the capacity, so a full queue can build up again
      // while this batch is being written.
      batch.swap(state->queue);
    }
    for (std::string& line : batch) {
      buffer += line;
      // The size is checked after a whole line is added, so lines are not split between calls:
      // 65,500 bytes plus a 100-byte line go out as one write of 65,600.
      if (buffer.size() >= write_chunk) {
        state->output->write(buffer);
        buffer.clear();
      }
    }
    batch.clear();
    // The remainder goes out with every batch, so a single short line does not wait for a full
    // chunk.
    if (!buffer.empty()) {
      state->output->write(buffer);
      buffer.clear();
    }
  }
  {
    std::lock_guard lock(state->mutex);
    state->finished = true;
  }
  state->finished_changed.notify_all();
}

}  // namespace

FdOutput::~FdOutput() {
  if (fd_ >= 0) ::close(fd_);
}

void FdOutput::write(std::string_view lines) {
  while (!lines.empty()) {
    const ssize_t n = ::write(fd_, lines.data(), lines.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report it: these lines are lost
    }
    // The system may accept only part: if 60 of 100 bytes are taken, the loop goes on with the
    // other 40.
    lines.remove_prefix(static_cast<std::size_t>(n));
  }
}

void WriterSink::write(Record&& record) {
  bool was_empty;
  {
    std::lock_guard lock(state_->mutex);
    // The check and the push share one lock, so no line can enter after stopping is set. That lets
    // the thread treat an empty queue as final.
    if (state_->stopping || state_->queue.size() >= state_->capacity) {
      state_->dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    was_empty = state_->queue.empty();
    state_->queue.push_back(std::move(record.line));
  }
  // The writer only sleeps on an empty queue.
  if (was_empty) state_->wake.notify_one();
}

std::uint64_t WriterSink::dropped_lines() const { return state_->dropped.load(std::memory_order_relaxed); }

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  if (this != &other) {
    // The guard's present thread must be stopped first; otherwise nothing would set its stopping
    // flag and it would wait forever.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void LogGuard::release() {
  // Null after an earlier release, a move or default construction, which makes repeated calls
  // harmless no-ops.
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  bool finished;
  {
    std::unique_lock lock(state_->mutex);
    // The wait gives up the mutex, which the thread needs to set finished. The result is the
    // predicate's value, so finishing right at the timeout still leads to a join.
    finished = state_->finished_changed.wait_for(lock, std::chrono::seconds(1), [&] { return state_->finished; });
  }
  if (finished)
    state_->thread.join();
  else
    state_->thread.detach();  // it keeps the shared state alive until its write returns
  state_.reset();
}

std::expected<NonBlocking, LogError> non_blocking(std::unique_ptr<LineOutput> output, std::size_t capacity) {
  auto state = std::make_shared<detail::WriterState>();
  state->capacity = capacity;
  state->output = std::move(output);
  try {
    // The lambda holds its own share of the state. If the thread cannot start, the state goes away
    // on return and takes the output with it.
    state->thread = std::thread([state] { run_writer(state); });
  } catch (const std::system_error& e) {
    return std::unexpected(LogError{LogError::Kind::WriterThread, e.what()});
  }
  return NonBlocking{std::make_shared<WriterSink>(state), LogGuard(state)};
}

}  // namespace platform::log
