#pragma once
// The work an owner runs beside its own (answers, syncs, downloads, fetches that nobody awaits),
// which must end with the owner:
//
//   TaskGroup tasks;                        // copies share one group
//   tasks.spawn(executor, fetch(id));       // false, and nothing started, once stopped
//   co_await tasks.stop();                  // aborts what still runs and waits for each to end
//
// Finished tasks are let go as new ones start, so a long run does not pile them up. A group
// dropped without a stop lets what still runs run on: the owner's stop is what ends it (a task
// that holds the last copy of its owner may be the one dropping the group). Loop thread only.

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/runtime/spawn.hpp"
#include "platform/runtime/task.hpp"

namespace platform::runtime {

class TaskGroup {
 public:
  TaskGroup();

  // Starts `task` on `executor`; false, with the task dropped unstarted, once the group is stopped.
  bool spawn(const Executor& executor, Task<void> task) const;
  // The same for the task that `make_task()` returns, `make_task` (a lambda and its captures) kept
  // alive until the task ends.
  template <detail::TaskFactory F>
  bool spawn(const Executor& executor, F make_task) const {
    return spawn(executor, detail::call_keeping(std::move(make_task)));
  }
  // Aborts every task still running and waits until each has ended; refuses new ones from then on.
  Task<void> stop() const;
  bool stopped() const;
  // The tasks started and not yet ended.
  std::size_t running() const;
  // The tasks the group still keeps a hold on (running ones, and finished ones not yet let go).
  std::size_t held() const;

 private:
  struct State {
    std::vector<JoinHandle<void>> handles;
    bool stopped = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace platform::runtime
