/*
 * Turns process signals into a queue that tasks read in arrival order. A handler on the signal set
 * appends each signal to the shared state, wakes the waiters and arms itself again; `next` and
 * `try_select` pop from the front. The pending handler co-owns that state, so dropping the stream
 * has to cancel the wait.
 */
#include "platform/runtime/signals.hpp"

#include <boost/asio/signal_set.hpp>

#include <csignal>

namespace platform::runtime {

std::string_view signal_name(SignalKind kind) {
  switch (kind) {
    case SignalKind::terminate: return "SIGTERM";
    case SignalKind::hangup: return "SIGHUP";
    case SignalKind::window_change: return "SIGWINCH";
  }
  return "SIGTERM";
}

struct SignalStream::State : std::enable_shared_from_this<SignalStream::State> {
  explicit State(const Executor& executor) : set(executor), executor(executor) {}

  boost::asio::signal_set set;
  Executor executor;
  std::deque<SignalKind> pending;
  detail::WaitList waiters;

  // Keeps one wait on the signal set armed, queueing what arrives.
  void arm() {
    set.async_wait([self = shared_from_this()](boost::system::error_code ec, int number) {
      if (ec) return;  // cancelled: the stream was dropped
      switch (number) {
        case SIGTERM: self->pending.push_back(SignalKind::terminate); break;
        case SIGHUP: self->pending.push_back(SignalKind::hangup); break;
        case SIGWINCH: self->pending.push_back(SignalKind::window_change); break;
        default: break;
      }
      // Everyone is woken for one signal; whoever runs first takes it and the others find the
      // queue empty and wait again.
      self->waiters.wake_all();
      // One async_wait delivers a single signal, so without this the stream would go quiet after
      // the first.
      self->arm();
    });
  }
};

std::expected<SignalStream, std::error_code> SignalStream::open(const Executor& executor) {
  auto state = std::make_shared<State>(executor);
  for (int number : {SIGTERM, SIGHUP, SIGWINCH}) {
    boost::system::error_code ec;
    state->set.add(number, ec);
    // Nothing is armed yet, so returning frees the state and its signal set drops the signals
    // already added.
    if (ec) return std::unexpected(std::error_code(ec));
  }
  state->arm();
  return SignalStream(std::move(state));
}

SignalStream& SignalStream::operator=(SignalStream&& other) noexcept {
  // Takes over the old state, whose wait is cancelled when `gone` is destroyed on return.
  SignalStream gone(std::move(*this));
  state_ = std::move(other.state_);
  return *this;
}

SignalStream::~SignalStream() {
  if (state_) {
    boost::system::error_code ignored;
    state_->set.cancel(ignored);
  }
}

Task<SignalKind> SignalStream::next() {
  // The copy keeps queue and waiter list alive while suspended, even if the stream is dropped
  // meanwhile.
  auto state = state_;
  while (state->pending.empty()) co_await detail::wait_in(state->waiters, state->executor);
  const SignalKind kind = state->pending.front();
  state->pending.pop_front();
  co_return kind;
}

std::optional<SignalStream::select_type> SignalStream::try_select() {
  if (state_->pending.empty()) return std::nullopt;
  const SignalKind kind = state_->pending.front();
  state_->pending.pop_front();
  return kind;
}

void SignalStream::watch(detail::WaitLink& link) { state_->waiters.push_back(link); }

}  // namespace platform::runtime
