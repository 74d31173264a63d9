/*
 * Keeps the join handles of spawned tasks in one state shared by copies of the group, so a stop
 * made through one copy is seen by the others.
 */
#include "platform/runtime/task_group.hpp"

#include <algorithm>

namespace platform::runtime {

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

bool TaskGroup::spawn(const Executor& executor, Task<void> task) const {
  if (state_->stopped) return false;
  std::erase_if(state_->handles, [](const JoinHandle<void>& handle) { return handle.is_finished(); });
  state_->handles.push_back(runtime::spawn(executor, std::move(task)));
  return true;
}

Task<void> TaskGroup::stop() const {
  auto state = state_;
  state->stopped = true;
  // The handles move into this frame before the first wait, so a second stop finds an empty list
  // and returns without waiting.
  auto handles = std::move(state->handles);
  state->handles.clear();
  // Every task is aborted before the first join, so they wind down side by side.
  for (auto& handle : handles) handle.abort();
  for (auto& handle : handles) {
    auto joining = handle.join();
    (void)co_await std::move(joining);
  }
}

bool TaskGroup::stopped() const { return state_->stopped; }

std::size_t TaskGroup::running() const {
  return static_cast<std::size_t>(std::count_if(state_->handles.begin(), state_->handles.end(),
                                                [](const JoinHandle<void>& handle) { return !handle.is_finished(); }));
}

std::size_t TaskGroup::held() const { return state_->handles.size(); }

}  // namespace platform::runtime
