#include "platform/runtime/notify.hpp"

#include <boost/asio/dispatch.hpp>

namespace platform::runtime {

Notify::Notify(Executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

void Notify::notify_one() {
  // The permit is stored even when someone waits: the woken task (or select) takes it when it runs,
  // so a wake-up that a select spends on another source leaves the permit for the next turn.
  boost::asio::dispatch(state_->executor, [state = state_] {
    state->permit = true;
    state->waiters.wake_one();
  });
}

Task<void> Notify::notified() {
  auto state = state_;
  while (!state->permit) co_await detail::wait_in(state->waiters, state->executor);
  state->permit = false;
}

std::optional<Notify::select_type> Notify::try_select() {
  if (!state_->permit) return std::nullopt;
  state_->permit = false;
  return select_type{};
}

void Notify::watch(detail::WaitLink& link) { state_->waiters.push_back(link); }

void Notify::pass_on() {
  if (state_->permit) state_->waiters.wake_one();
}

}  // namespace platform::runtime
