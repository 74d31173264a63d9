/*
 * Looks at a program's data directory from the test's own process, through a fresh SQLite
 * connection per call or a lock query, and turns failures into an empty optional or false.
 */
#include "tests/e2e/program_stores.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "platform/sqlite/connection.hpp"
#include "platform/sqlite/statement.hpp"

namespace ovla::e2e {

std::optional<std::vector<std::int64_t>> query_integers(const std::filesystem::path& path, const std::string& sql) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  platform::sqlite::OpenOptions options;
  options.mode = platform::sqlite::OpenMode::ReadOnly;
  options.busy_timeout = std::chrono::milliseconds(500);
  auto connection = platform::sqlite::Connection::open(path, options);
  if (!connection) return std::nullopt;
  auto statement = connection->prepare_uncached(sql);
  if (!statement) return std::nullopt;
  std::vector<std::int64_t> values;
  for (;;) {
    auto row = statement->step();
    // A failed step drops the rows already read, so a partial list never passes for the whole; a
    // query without rows gives an empty vector instead.
    if (!row) return std::nullopt;
    if (!*row) break;
    values.push_back(statement->read_int(0).value_or(0));
  }
  return values;
}

bool execute_sql(const std::filesystem::path& path, const std::string& sql) {
  if (!std::filesystem::exists(path)) return false;
  platform::sqlite::OpenOptions options;
  options.busy_timeout = std::chrono::milliseconds(500);
  auto connection = platform::sqlite::Connection::open(path, options);
  if (!connection) return false;
  auto done = connection->execute(sql);
  if (!done) std::fprintf(stderr, "execute_sql: %s\n", done.error().message.c_str());
  return done.has_value();
}

std::optional<pid_t> instance_lock_holder(const std::filesystem::path& data_dir) {
  const int fd = ::open((data_dir / "ovla.lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct flock holder {};
  // A write lock conflicts with read and write locks alike, and the zeroed start and length cover
  // the whole file, so F_GETLK finds either kind anywhere in it.
  holder.l_type = F_WRLCK;
  holder.l_whence = SEEK_SET;
  const bool asked = ::fcntl(fd, F_GETLK, &holder) == 0;
  ::close(fd);
  // F_GETLK sets l_type to F_UNLCK when nothing conflicts; l_pid names a holder only otherwise.
  if (!asked || holder.l_type == F_UNLCK) return std::nullopt;
  return holder.l_pid;
}

}  // namespace ovla::e2e
