#pragma once
// The basic vocabulary of the async kit: a task is an Asio C++20 coroutine, and everything runs on
// one io_context thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::runtime {

// A coroutine of the kit. `co_await` it from another task, or start it with `spawn`.
template <typename T = void>
using Task = boost::asio::awaitable<T>;

// The executor of the loop. Tasks, channels and timers of the kit all live on one io_context
// thread; the only calls allowed from other threads are `Notify::notify_one`, the completion of
// `spawn_blocking` jobs, which post back to the loop, and dropping a `MemoryGrant` (and the
// budget's probes).
using Executor = boost::asio::any_io_executor;

}  // namespace platform::runtime
