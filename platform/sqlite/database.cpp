#include "platform/sqlite/database.hpp"

#include <sqlite3.h>

namespace platform::sqlite {
namespace {

// Waits for the connect job; the database is handed out only when it succeeded.
boost::asio::awaitable<std::expected<Database, Error>> finish_open(
    Database database, boost::asio::awaitable<std::expected<void, Error>> connecting) {
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(connected.error());
  co_return std::move(database);
}

}  // namespace

// Not a coroutine: g++ 12 destroys a lambda temporary with non-trivial captures twice when it is
// created inside a co_await expression, so the job is built here, outside any coroutine frame.
boost::asio::awaitable<std::expected<Database, Error>> Database::open(std::filesystem::path path, OpenOptions options,
                                                                      std::string thread_name) {
  Database database(std::make_unique<State>(thread_name));
  auto connecting = database.run(
      [path = std::move(path), options = std::move(options)](Connection& connection) -> std::expected<void, Error> {
        auto made = Connection::open(path, options);
        if (!made) return std::unexpected(made.error());
        connection = std::move(*made);
        return {};
      });
  return finish_open(std::move(database), std::move(connecting));
}

void Database::interrupt() {
  if (state_->closed) return;
  if (sqlite3* handle = state_->connection.handle()) sqlite3_interrupt(handle);
}

boost::asio::awaitable<std::expected<void, Error>> Database::close() {
  if (state_->closed) co_return std::expected<void, Error>{};
  auto outcome = co_await run([](Connection& connection) { return connection.close(); });
  // The queue is empty and the thread idle by now, so this join is immediate.
  state_->worker.stop();
  state_->closed = true;
  co_return outcome;
}

}  // namespace platform::sqlite
