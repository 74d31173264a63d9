#pragma once
// A loop for tests: runs everything that is ready, never waits for time to pass.

#include <boost/asio/io_context.hpp>

#include "platform/runtime/task.hpp"

namespace platform::runtime::test_support {

struct Loop {
  boost::asio::io_context context;

  Executor executor() { return context.get_executor(); }

  // Runs handlers until none is ready.
  void run() {
    context.restart();
    context.poll();
  }
};

}  // namespace platform::runtime::test_support
