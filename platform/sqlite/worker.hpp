#pragma once
// A dedicated thread that runs jobs one after another in the order they were posted.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace platform::sqlite {

class Worker {
 public:
  // The name (at most 15 characters) shows in debuggers and `top -H`.
  explicit Worker(const std::string& name);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // Runs what is still queued, then joins the thread.
  ~Worker();

  void post(std::move_only_function<void()> job);
  // Lets the queued jobs finish and joins the thread; later posts are dropped.
  void stop();

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace platform::sqlite
