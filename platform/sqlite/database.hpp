#pragma once
// A database connection served by its own worker thread. Every statement of the database runs on
// that thread; coroutines on the loop thread await the results, which are posted back to the
// awaiting coroutine's executor, so the loop thread never blocks on SQLite.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/sqlite/connection.hpp"
#include "platform/sqlite/error.hpp"
#include "platform/sqlite/worker.hpp"

namespace platform::sqlite {

class Database {
 public:
  // Starts the worker thread and connects on it.
  static boost::asio::awaitable<std::expected<Database, Error>> open(std::filesystem::path path, OpenOptions options,
                                                                     std::string thread_name = "sqlite");

  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = default;
  // Without close(), waits for the queued jobs and closes on the calling thread's behalf.
  ~Database() = default;

  // Runs f(Connection&) on the worker thread and returns its result. Jobs run in the order they
  // were started. References to the awaiting coroutine's locals are safe (it waits). With g++ 12,
  // name a job that owns non-trivial captures before awaiting it: a lambda temporary inside a
  // co_await expression gets destroyed twice.
  template <class F>
  auto run(F f) -> boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> {
    using Result = std::invoke_result_t<F&, Connection&>;
    State* state = state_.get();
    if (state->closed) {
      // The worker has stopped; the closed connection fails the job at once on this thread.
      return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result)>(
          [state, f = std::move(f)](auto handler) mutable {
            Result result = f(state->connection);
            auto executor = boost::asio::get_associated_executor(handler);
            boost::asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
              std::move(handler)(std::move(result));
            });
          },
          boost::asio::use_awaitable);
    }
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result)>(
        [state, f = std::move(f)](auto handler) mutable {
          auto executor = boost::asio::get_associated_executor(handler);
          // Keeps the loop's io_context running until the result is back.
          auto work = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
          state->worker.post([state, f = std::move(f), handler = std::move(handler), work = std::move(work)]() mutable {
            Result result = f(state->connection);
            boost::asio::post(work, [handler = std::move(handler), result = std::move(result)]() mutable {
              std::move(handler)(std::move(result));
            });
          });
        },
        boost::asio::use_awaitable);
  }

  // Makes the statement the worker runs now stop with SQLITE_INTERRUPT; safe from any thread, once
  // open has returned and until close is called. A statement started once no other runs is not
  // affected, so the caller makes sure the one it means runs (or is about to end).
  void interrupt();

  // Closes the connection on the worker thread, then stops the thread.
  boost::asio::awaitable<std::expected<void, Error>> close();

 private:
  struct State {
    Connection connection;  // used on the worker thread only
    bool closed = false;    // set on the loop thread once close() has stopped the worker
    Worker worker;          // declared last: joined before the connection goes
    explicit State(const std::string& name) : worker(name) {}
  };
  explicit Database(std::unique_ptr<State> state) : state_(std::move(state)) {}

  std::unique_ptr<State> state_;
};

}  // namespace platform::sqlite
