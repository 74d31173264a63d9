/*
 * Runs blocking jobs on a process-wide pool that adds threads on demand, and keeps one gate per
 * execution context, closed when that context shuts down. Jobs pass from blocking_post through a
 * mutex-guarded queue to the workers. The remaining functions turn the current exception into text
 * and pass reports to a replaceable hook.
 */
#include "platform/runtime/blocking.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>
#include <vector>

namespace platform::runtime {

namespace {

// Threads that take queued jobs in turn; a new one starts when the queue holds more jobs than
// there are threads waiting for one.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t most) : most_(most) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Jobs not yet started are dropped; the running ones end first.
  ~BlockingPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    // Notified and joined without the mutex, which each worker needs to wake, see stopping_ and
    // return.
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  void post(std::move_only_function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // A notified thread counts as idle until it runs again. With one idle, a first job wakes it (1
    // > 1 is false); a second posted before it wakes starts another thread (2 > 1). At the limit,
    // jobs wait in the queue.
    if (jobs_.size() > idle_ && threads_.size() < most_) {
      threads_.emplace_back([this] { work(); });
    } else {
      wake_.notify_one();
    }
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      // Tested before the queue, so shutdown leaves queued jobs unrun.
      if (stopping_) return;
      std::move_only_function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      // Released while the job runs, so other threads can take work and the job itself may post.
      lock.unlock();
      job();
      job = nullptr;  // what the job holds goes before the thread waits again
      lock.lock();
    }
  }

  const std::size_t most_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

void blocking_post(std::move_only_function<void()> job) {
  // hardware_concurrency may return 0, so the limit is at least 4.
  static BlockingPool pool(std::max(4u, std::thread::hardware_concurrency()));
  pool.post(std::move(job));
}

namespace {

// Closes the gate of its io_context when the context shuts down.
class LoopGateService : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit LoopGateService(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}

  std::shared_ptr<detail::LoopGate> gate(const Executor& loop) {
    std::lock_guard lock(mutex_);
    // The first caller's executor is the one stored; later calls on this context share that gate.
    if (!gate_) gate_ = std::make_shared<detail::LoopGate>(loop);
    return gate_;
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mutex_);
    if (gate_) gate_->close();
  }

  std::mutex mutex_;
  std::shared_ptr<detail::LoopGate> gate_;
};

}  // namespace

std::shared_ptr<detail::LoopGate> detail::loop_gate(const Executor& loop) {
  return boost::asio::use_service<LoopGateService>(boost::asio::query(loop, boost::asio::execution::context))
      .gate(loop);
}

std::string detail::current_exception_text() {
  try {
    // Rethrows the exception being handled, so this must be called from within a catch block; with
    // none active, the program terminates.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

namespace {

std::function<void(std::string_view)>& contained_panic_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

}  // namespace

void set_contained_panic_hook(std::function<void(std::string_view message)> hook) {
  contained_panic_hook() = std::move(hook);
}

void report_contained_panic(std::string_view message) {
  // Without a hook the message is dropped.
  if (contained_panic_hook()) contained_panic_hook()(message);
}

}  // namespace platform::runtime
