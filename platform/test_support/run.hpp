#pragma once
// Running coroutines to completion in tests. Include only from test programs.

#include <cstdlib>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/runtime/spawn.hpp"
#include "platform/runtime/task.hpp"

namespace platform::test_support {

// Runs the loop of `io` until `task` has finished and returns its value (other tasks stay on the
// loop). A task that cannot finish or ends in an exception fails the test.
template <class T>
T run(boost::asio::io_context& io, runtime::Task<T> task) {
  auto result = runtime::block_on(io, std::move(task));
  if (!result) {
    ADD_FAILURE() << "the task did not finish: " << result.error().text();
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Runs `task` on a loop of its own until nothing is left to do, and returns its value; an
// exception that escapes the task is rethrown.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  auto body = [&result, &task]() -> boost::asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      result.emplace(true);
    } else {
      result.emplace(co_await std::move(task));
    }
  };
  boost::asio::co_spawn(io, body(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  if (!result) {
    ADD_FAILURE() << "the task did not finish";
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Runs the loop until nothing is left to do (a loop stops itself whenever it runs out of work, so
// it is restarted first).
inline void drain(boost::asio::io_context& io) {
  io.restart();
  io.run();
}

}  // namespace platform::test_support
