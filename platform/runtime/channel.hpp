#pragma once
// Multi-producer, single-consumer channels: bounded (a sender waits while the buffer is full) and
// unbounded.
//
//   auto [tx, rx] = bounded_channel<Event>(executor, 1024);
//   co_await tx.send(event);                 // waits while full; fails when the receiver is gone
//   while (auto event = co_await rx.recv())  // nullopt once closed and drained
//     handle(*event);
//
// Senders are copyable. The channel closes when the last sender is gone or when either side calls
// `close()`; the receiver still gets every buffered item before it sees the end. A dropped receiver
// closes the channel too, and every later send fails and hands its item back. Items arrive in the
// order they were sent. Loop thread only.

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/runtime/detail/waiter.hpp"
#include "platform/runtime/task.hpp"

namespace platform::runtime {

// A send failed because the receiver is gone or the channel was closed; the item comes back.
template <typename T>
struct SendError {
  T value;
};

enum class TrySendErrorKind {
  full,    // bounded channel at capacity
  closed,  // receiver gone or channel closed
};

template <typename T>
struct TrySendError {
  TrySendErrorKind kind;
  T value;  // the item that was not sent
};

enum class TryRecvError {
  empty,   // nothing buffered now, senders remain
  closed,  // nothing buffered and nothing more will come
};

// "channel closed"
std::string_view send_error_text();
// "channel full" / "channel closed"
std::string_view to_text(TrySendErrorKind kind);
// "channel empty" / "channel closed"
std::string_view to_text(TryRecvError error);

namespace detail {

template <typename T>
struct ChannelState {
  ChannelState(Executor executor, std::size_t capacity) : executor(std::move(executor)), capacity(capacity) {}

  Executor executor;
  std::size_t capacity;  // 0: unbounded
  std::deque<T> queue;
  std::size_t senders = 1;
  bool closed = false;
  bool receiver_alive = true;
  WaitList receivers;  // the receiver, or a select over it
  WaitList senders_waiting;

  bool full() const { return capacity != 0 && queue.size() >= capacity; }

  void push(T value) {
    queue.push_back(std::move(value));
    receivers.wake_all();
  }

  std::optional<T> pop() {
    if (queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(queue.front()));
    queue.pop_front();
    senders_waiting.wake_one();
    return value;
  }

  void close() {
    if (closed) return;
    closed = true;
    receivers.wake_all();
    senders_waiting.wake_all();
  }

  void drop_sender() {
    if (--senders == 0) close();
  }

  void drop_receiver() {
    receiver_alive = false;
    queue.clear();
    close();
  }
};

// Sender bookkeeping shared by the bounded and the unbounded sender.
template <typename T>
class SenderBase {
 public:
  SenderBase(const SenderBase& other) : state_(other.state_) {
    if (state_) ++state_->senders;
  }
  SenderBase(SenderBase&& other) noexcept : state_(std::move(other.state_)) {}
  SenderBase& operator=(SenderBase other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~SenderBase() {
    if (state_) state_->drop_sender();
  }

  // Closes the channel for every sender; the receiver still drains what is buffered.
  void close() {
    if (state_) state_->close();
  }
  // True when sends can no longer succeed (closed, or the receiver is gone).
  bool is_closed() const { return !state_ || state_->closed; }

 protected:
  explicit SenderBase(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<ChannelState<T>> state_;
};

}  // namespace detail

template <typename T>
class Sender;
template <typename T>
class UnboundedSender;
template <typename T>
class Receiver;

template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(const Executor& executor, std::size_t capacity);
template <typename T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel(const Executor& executor);

// The sending side of a bounded channel.
template <typename T>
class Sender : public detail::SenderBase<T> {
 public:
  // Sends `value`, waiting while the channel is full. Fails (handing the item back) when the channel
  // is closed or the receiver is gone. Waiting senders are served oldest first.
  Task<std::expected<void, SendError<T>>> send(T value) {
    auto state = this->state_;
    for (;;) {
      if (!state || state->closed) co_return std::unexpected(SendError<T>{std::move(value)});
      if (!state->full()) {
        state->push(std::move(value));
        co_return std::expected<void, SendError<T>>{};
      }
      co_await detail::wait_in(state->senders_waiting, state->executor);
    }
  }

  // Sends without waiting.
  std::expected<void, TrySendError<T>> try_send(T value) {
    auto& state = this->state_;
    if (!state || state->closed) return std::unexpected(TrySendError<T>{TrySendErrorKind::closed, std::move(value)});
    if (state->full()) return std::unexpected(TrySendError<T>{TrySendErrorKind::full, std::move(value)});
    state->push(std::move(value));
    return {};
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> bounded_channel<T>(const Executor&, std::size_t);
  using detail::SenderBase<T>::SenderBase;
};

// The sending side of an unbounded channel: sending never waits.
template <typename T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  std::expected<void, SendError<T>> send(T value) {
    auto& state = this->state_;
    if (!state || state->closed) return std::unexpected(SendError<T>{std::move(value)});
    state->push(std::move(value));
    return {};
  }

 private:
  friend std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel<T>(const Executor&);
  using detail::SenderBase<T>::SenderBase;
};

// The receiving side of either kind of channel. Move-only.
template <typename T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    Receiver gone(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (state_) state_->drop_receiver();
  }

  // The next item, waiting for one; nullopt once the channel is closed and drained.
  Task<std::optional<T>> recv() {
    auto state = state_;
    for (;;) {
      if (auto value = state->pop()) co_return value;
      if (state->closed) co_return std::nullopt;
      co_await detail::wait_in(state->receivers, state->executor);
    }
  }

  std::expected<T, TryRecvError> try_recv() {
    if (auto value = state_->pop()) return std::move(*value);
    return std::unexpected(state_->closed ? TryRecvError::closed : TryRecvError::empty);
  }

  // Stops further sends; what is buffered can still be received.
  void close() { state_->close(); }

  // The number of buffered items.
  std::size_t size() const { return state_->queue.size(); }

  // As a source of `select`: an item, or nullopt when the channel is closed and drained (a closed
  // source is always ready, so stop selecting on it).
  using select_type = std::optional<T>;
  std::optional<select_type> try_select() {
    if (auto value = state_->pop()) return select_type(std::move(value));
    if (state_->closed) return select_type();
    return std::nullopt;
  }
  void watch(detail::WaitLink& link) { state_->receivers.push_back(link); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> bounded_channel<T>(const Executor&, std::size_t);
  friend std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel<T>(const Executor&);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel that buffers at most `capacity` items (a capacity of 0 is taken as 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(const Executor& executor, std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(executor, capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <typename T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel(const Executor& executor) {
  auto state = std::make_shared<detail::ChannelState<T>>(executor, 0);
  return {UnboundedSender<T>(state), Receiver<T>(state)};
}

}  // namespace platform::runtime
