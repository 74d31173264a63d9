/*
 * Jobs pass through one queue guarded by mutex_: post appends and wakes the thread, and loop takes
 * from the front. The loop ends only once stopping_ is set and the queue is empty.
 */
#include "platform/sqlite/worker.hpp"

#include <pthread.h>

namespace platform::sqlite {

Worker::Worker(const std::string& name) {
  thread_ = std::thread([this] { loop(); });
  // Linux limits thread names to 15 bytes plus the terminator and rejects longer ones.
  pthread_setname_np(thread_.native_handle(), name.substr(0, 15).c_str());
}

Worker::~Worker() { stop(); }

void Worker::post(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void Worker::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  // A job may call stop() on its own thread, which cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Worker::loop() {
  while (true) {
    std::move_only_function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping and drained
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs with the lock released, so a job can post more jobs.
    job();
  }
}

}  // namespace platform::sqlite
