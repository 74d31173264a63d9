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

#include "platform/runtime/spawn.hpp"
#include "platform/sqlite/connection.hpp"

namespace ovla::core::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ovla-store-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs one task to completion on the loop and returns its value.
template <class T>
T run(boost::asio::io_context& io, platform::runtime::Task<T> task) {
  auto result = platform::runtime::block_on(io, std::move(task));
  if (!result) {
    ADD_FAILURE() << "task did not finish: " << result.error().text();
    std::abort();
  }
  return std::move(*result);
}

// Runs the loop until nothing is left to do (the loop stops itself whenever it runs out of work,
// so it is restarted first).
inline void drain(boost::asio::io_context& io) {
  io.restart();
  io.run();
}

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
