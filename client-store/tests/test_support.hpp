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
#include "platform/test_support/run.hpp"
#include "platform/test_support/temp_dir.hpp"

namespace quarnet::testing {

using platform::test_support::run;

// A private temporary directory, removed afterwards.
struct TempDir : platform::test_support::TempDir {
  TempDir() : platform::test_support::TempDir("quarnet-store") {}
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

// Holds `store` to the pages it has, on its own connection (a page limit is the connection's): the
// next write that needs one more page fails with SQLITE_FULL, and on a plain statement SQLite rolls
// back the whole transaction. `PRAGMA max_page_count = 1073741823` lifts it.
inline void hold_to_page_count(ClientStore& store) {
  auto vacuumed = run(store.run([](platform::sqlite::Connection& connection) { return connection.execute("VACUUM"); }));
  ASSERT_TRUE(vacuumed) << vacuumed.error().message;
  auto held = run(store.run([](platform::sqlite::Connection& connection) {
    auto statement = connection.prepare_uncached("PRAGMA page_count");
    const auto pages = statement && statement->step().value_or(false) ? statement->read_int(0).value_or(0) : 0;
    return connection.execute("PRAGMA max_page_count = " + std::to_string(pages));
  }));
  ASSERT_TRUE(held) << held.error().message;
}

// A store opened in a fresh directory.
class StoreFixture : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path path = dir.path() / "quarnet.db";
  std::optional<ClientStore> store;

  void SetUp() override {
    auto opened = run(ClientStore::open(path));
    ASSERT_TRUE(opened) << opened.error().text();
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
