#pragma once
// A single-value channel, the reply slot of a request.
//
//   auto [reply_tx, reply_rx] = oneshot<Reply>(executor);
//   co_await requests.send(Request{..., std::move(reply_tx)});
//   std::expected<Reply, OneshotError> reply = co_await reply_rx.recv();
//
// A sender dropped without sending shows up at the receiver as `OneshotError::closed`; a dropped
// receiver shows up at the sender: `is_closed()` turns true and `send` fails, handing the value
// back. Both ends are move-only. Loop thread only.

#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/runtime/detail/waiter.hpp"
#include "platform/runtime/task.hpp"

namespace platform::runtime {

enum class OneshotError {
  closed,  // the sender went away without sending (or the value was already taken)
};

enum class OneshotTryError {
  empty,   // nothing sent yet, the sender is still there
  closed,  // the sender went away without sending (or the value was already taken)
};

// "reply channel closed"
std::string_view to_text(OneshotError error);
// "reply not ready" / "reply channel closed"
std::string_view to_text(OneshotTryError error);

namespace detail {

template <typename T>
struct OneshotState {
  explicit OneshotState(Executor executor) : executor(std::move(executor)) {}
  Executor executor;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitList receivers;
};

}  // namespace detail

template <typename T>
class OneshotSender;
template <typename T>
class OneshotReceiver;

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot(const Executor& executor);

template <typename T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&& other) noexcept : state_(std::move(other.state_)) {}
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    OneshotSender gone(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { release(); }

  // Delivers `value`; fails and hands it back when the receiver is gone. The sender is used up
  // either way.
  std::expected<void, T> send(T value) {
    if (!state_ || !state_->receiver_alive) {
      release();
      return std::unexpected(std::move(value));
    }
    state_->value.emplace(std::move(value));
    release();
    return {};
  }

  // True when the receiver is gone (or this sender was used up).
  bool is_closed() const { return !state_ || !state_->receiver_alive; }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>(const Executor&);
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    state_->sender_alive = false;
    state_->receivers.wake_all();
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&& other) noexcept : state_(std::move(other.state_)) {}
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    OneshotReceiver gone(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() {
    if (state_) {
      state_->receiver_alive = false;
      state_->value.reset();
    }
  }

  // Waits for the value; `closed` when the sender went away without sending.
  Task<std::expected<T, OneshotError>> recv() {
    auto state = state_;
    for (;;) {
      if (!state) co_return std::unexpected(OneshotError::closed);
      if (state->value) {
        std::expected<T, OneshotError> value(std::move(*state->value));
        state->value.reset();
        state_.reset();
        co_return value;
      }
      if (!state->sender_alive) co_return std::unexpected(OneshotError::closed);
      co_await detail::wait_in(state->receivers, state->executor);
    }
  }

  std::expected<T, OneshotTryError> try_recv() {
    if (!state_) return std::unexpected(OneshotTryError::closed);
    if (state_->value) {
      std::expected<T, OneshotTryError> value(std::move(*state_->value));
      state_->value.reset();
      state_.reset();
      return value;
    }
    if (!state_->sender_alive) return std::unexpected(OneshotTryError::closed);
    return std::unexpected(OneshotTryError::empty);
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>(const Executor&);
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot(const Executor& executor) {
  auto state = std::make_shared<detail::OneshotState<T>>(executor);
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace platform::runtime
