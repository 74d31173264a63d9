#pragma once
// Helpers of the history store tests: a private temporary directory and a loop to run tasks on.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "platform/test_support/run.hpp"
#include "platform/test_support/temp_dir.hpp"

#include "platform/runtime/spawn.hpp"
#include "platform/sqlite/connection.hpp"

namespace ovla::core::testing {

using platform::test_support::drain;
using platform::test_support::run;
using platform::test_support::TempDir;

inline unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A plain read-write connection for setting up and checking files.
inline platform::sqlite::Connection connect(const std::filesystem::path& path, bool create = true) {
  platform::sqlite::OpenOptions options;
  options.mode = create ? platform::sqlite::OpenMode::ReadWriteCreate : platform::sqlite::OpenMode::ReadWrite;
  options.foreign_keys = true;
  auto c = platform::sqlite::Connection::open(path, options);
  if (!c) {
    ADD_FAILURE() << c.error().message;
    std::abort();
  }
  return std::move(*c);
}

// Runs SQL that must succeed.
inline void exec(platform::sqlite::Connection& c, const std::string& sql) {
  auto r = c.execute(sql);
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
}

// The first column of the first row as text ("NULL" when absent, "<none>" without a row).
inline std::string query_text(platform::sqlite::Connection& c, const std::string& sql) {
  auto stmt = c.prepare_uncached(sql);
  if (!stmt) return "<error: " + stmt.error().message + ">";
  auto row = stmt->step();
  if (!row) return "<error: " + row.error().message + ">";
  if (!*row) return "<none>";
  auto v = stmt->read_value(0);
  if (std::holds_alternative<platform::sqlite::Null>(v)) return "NULL";
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return "<blob>";
}

}  // namespace ovla::core::testing
