#pragma once
// Running store coroutines to completion in tests, and a temporary directory per test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "client-store/client_store.hpp"
#include "platform/sqlite/connection.hpp"

namespace quarnet::testing {

template <typename T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  auto body = [&result, &task]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); };
  boost::asio::co_spawn(io, body(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(*result);
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarnet-store-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A second, plain connection to the same file for looking at rows directly.
inline platform::sqlite::Connection raw_connection(const std::filesystem::path& path) {
  platform::sqlite::OpenOptions options;
  options.mode = platform::sqlite::OpenMode::ReadWrite;
  options.foreign_keys = true;
  return std::move(*platform::sqlite::Connection::open(path, options));
}

inline std::int64_t count_rows(platform::sqlite::Connection& connection, const std::string& sql) {
  auto statement = connection.prepare_uncached(sql);
  EXPECT_TRUE(statement) << sql;
  if (!statement) return -1;
  auto row = statement->step();
  EXPECT_TRUE(row && *row) << sql;
  return statement->read_int(0).value_or(-1);
}

// A store opened in a fresh directory.
class StoreFixture : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path path = dir.path() / "quarnet.db";
  std::optional<ClientStore> store;

  void SetUp() override {
    auto opened = run(ClientStore::open(path));
    ASSERT_TRUE(opened) << opened.error().to_string();
    store.emplace(std::move(*opened));
  }
  void TearDown() override {
    if (store) run(store->close());
  }
  void exec(const std::string& sql) {
    auto connection = raw_connection(path);
    auto done = connection.execute(sql);
    ASSERT_TRUE(done) << done.error().message;
  }
  std::int64_t count(const std::string& sql) {
    auto connection = raw_connection(path);
    return count_rows(connection, sql);
  }
};

}  // namespace quarnet::testing
