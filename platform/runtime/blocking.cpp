#include "platform/runtime/blocking.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>
#include <exception>
#include <thread>

namespace platform::runtime {

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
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
  if (contained_panic_hook()) contained_panic_hook()(message);
}

}  // namespace platform::runtime
