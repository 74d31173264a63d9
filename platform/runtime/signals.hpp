#pragma once
// The process signals the program reacts to, as a stream of events on the loop: SIGTERM, SIGHUP and
// SIGWINCH. Signals that arrive while nobody waits are kept, in order, until read.

#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/runtime/detail/waiter.hpp"
#include "platform/runtime/task.hpp"

namespace platform::runtime {

enum class SignalKind {
  terminate,      // SIGTERM
  hangup,         // SIGHUP
  window_change,  // SIGWINCH
};

// "SIGTERM", "SIGHUP", "SIGWINCH"
std::string_view signal_name(SignalKind kind);

class SignalStream {
 public:
  // Starts listening for the three signals. Fails when the signal handlers cannot be installed.
  static std::expected<SignalStream, std::error_code> open(const Executor& executor);

  SignalStream(SignalStream&&) noexcept = default;
  SignalStream& operator=(SignalStream&& other) noexcept;
  ~SignalStream();  // stops listening

  // Waits for the next signal.
  Task<SignalKind> next();

  // As a source of `select`.
  using select_type = SignalKind;
  std::optional<select_type> try_select();
  void watch(detail::WaitLink& link);

  struct State;

 private:
  explicit SignalStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace platform::runtime
