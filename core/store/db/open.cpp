#include "core/store/open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "core/store/db/dispatch.hpp"
#include "core/store/db/inspect.hpp"
#include "core/store/db/removed_files.hpp"
#include "core/store/db/schema.hpp"
#include "core/store/task.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/sqlite/database.hpp"

namespace ovla::core {
namespace {

using platform::runtime::Task;
using platform::sqlite::Connection;
using platform::sqlite::Database;
using platform::sqlite::OpenMode;
using platform::sqlite::OpenOptions;

// Whether a file exists (following symbolic links); "not found" is no error.
std::expected<bool, std::error_code> file_exists(const std::filesystem::path& path) {
  std::error_code error;
  bool exists = std::filesystem::exists(path, error);
  if (error) return std::unexpected(error);
  return exists;
}

// Creates the file when missing and makes its permission bits 0600, without writing to it and
// without following a symbolic link in its place.
std::expected<void, std::error_code> prepare_file(const std::filesystem::path& path) {
  auto os_error = [] { return std::error_code(errno, std::generic_category()); };
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return std::unexpected(os_error());
  std::error_code failure;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    failure = os_error();
  } else if ((st.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0) {
    failure = os_error();
  }
  if (::close(fd) != 0 && !failure) failure = os_error();
  if (failure) return std::unexpected(failure);
  return {};
}

// Runs a file-system job on the runtime's blocking pool; the job itself never throws, but a
// failure of the pool is still reported as an I/O error.
template <class F>
Task<std::invoke_result_t<F&>> on_blocking_pool(F job) {
  auto result = co_await platform::runtime::spawn_blocking(std::move(job));
  if (!result) co_return std::unexpected(std::make_error_code(std::errc::io_error));
  co_return std::move(*result);
}

// Note for every coroutine here: g++ 12 destroys a lambda temporary that owns non-trivial
// captures twice when it appears inside a co_await expression. Jobs are therefore named first.

Task<StoreResult<DatabaseClass>> classify_with(std::filesystem::path path, bool has_wal) {
  OpenOptions options;
  options.mode = OpenMode::ReadOnly;
  options.immutable = !has_wal;
  auto db = co_await Database::open(path, options, "ovla-db-inspect");
  if (!db) co_return std::unexpected(StoreError::database(db.error()));
  auto found = co_await db->run([](Connection& c) { return database_inspect(c); });
  auto closed = co_await db->close();
  if (!closed) co_return std::unexpected(StoreError::database(closed.error()));
  if (!found) co_return std::unexpected(StoreError::database(found.error()));
  co_return std::move(*found);
}

// A file that existed is switched to (or kept in) WAL mode as it is opened. A file store_open has
// just made is empty: it is set up without waiting for the disk (see history_database_open).
OpenOptions history_options(bool created) {
  OpenOptions options;
  options.mode = OpenMode::ReadWrite;
  if (!created) options.journal_mode = "WAL";
  options.synchronous = created ? "OFF" : "NORMAL";
  options.foreign_keys = true;
  return options;
}

}  // namespace

Task<StoreResult<DatabaseClass>> database_classify(std::filesystem::path path) {
  std::filesystem::path wal = path;
  wal += "-wal";
  auto test_wal = std::bind(file_exists, std::move(wal));
  auto has_wal = co_await on_blocking_pool(std::move(test_wal));
  if (!has_wal) co_return std::unexpected(StoreError::io(has_wal.error()));
  co_return co_await classify_with(path, *has_wal);
}

Task<StoreResult<std::optional<StoreProfile>>> database_identify(std::filesystem::path path) {
  auto found = co_await database_classify(path);
  if (!found) co_return std::unexpected(found.error());
  const auto* marked = std::get_if<DatabaseClass::Marked>(&found->kind);
  if (marked && marked->mark == store_profile_mark(StoreProfile::Demo)) co_return StoreProfile::Demo;
  if (marked && marked->mark == store_profile_mark(StoreProfile::Signal)) co_return StoreProfile::Signal;
  co_return std::nullopt;
}

Task<StoreResult<Database>> history_database_open(std::filesystem::path path, bool created) {
  auto db = co_await Database::open(path, history_options(created), "ovla-db");
  if (!db) co_return std::unexpected(StoreError::database(db.error()));
  // A new file's switch to WAL mode goes through a rollback journal (the journal, the directory and
  // the file synced in turn) and its first log header is synced too; on a directory just made,
  // the first of those syncs waited for the whole file system journal, a quarter of a second on a
  // busy disk, before anything was drawn. An empty file needs none of them: a program stopped during
  // the set-up leaves the file empty or at one of its migrations, each a transaction of the log,
  // and the next open applies the rest; only a power loss before the system has written the new
  // file out (or the first copy-back of the log has synced it) could leave its first page torn. The
  // usual level is back before the profile's mark or any record is written.
  if (created) {
    auto logged = co_await db->run([](Connection& c) { return c.execute("PRAGMA journal_mode = WAL"); });
    if (!logged) {
      (void)co_await db->close();
      co_return std::unexpected(StoreError::database(logged.error()));
    }
  }
  // The search functions stay registered on the store's connection: the search index's triggers
  // call them on every write.
  auto migrated = co_await db->run([](Connection& c) { return history_migrate(c); });
  if (!migrated) {
    (void)co_await db->close();
    co_return std::unexpected(StoreError::migration(migrated.error()));
  }
  // A page cache large enough that a burst of writes stays in memory until its commit, instead
  // of spilling pages to the log in the middle of the transaction (SQLite's default is 2 MiB).
  // The copies of pages a burst's savepoints keep stay in memory too, instead of going through a
  // temporary file. The log is copied back into the database once it holds about as much
  // (4096 pages, 16 MiB), not after every 1000 pages: a burst of 10,000 messages writes some 1500
  // pages, and a copy-back after each one wrote the same index pages again and waited for the
  // disk each time.
  auto cached = co_await db->run([](Connection& c) {
    return c.execute(
        "PRAGMA synchronous = NORMAL; PRAGMA cache_size = -16384; PRAGMA temp_store = MEMORY; "
        "PRAGMA wal_autocheckpoint = " +
        std::to_string(history_log_pages));
  });
  if (!cached) {
    (void)co_await db->close();
    co_return std::unexpected(StoreError::database(cached.error()));
  }
  auto writing = co_await db->run([](Connection& c) { return files_writing_table_create(c); });
  if (!writing) {
    (void)co_await db->close();
    co_return std::unexpected(writing.error());
  }
  co_return std::move(*db);
}

Task<StoreResult<Store>> store_open(std::filesystem::path path, StoreProfile profile) {
  // Nothing touches the file until the profile rule has admitted it.
  auto test_file = std::bind(file_exists, path);
  auto exists = co_await on_blocking_pool(std::move(test_file));
  if (!exists) co_return std::unexpected(StoreError::io(exists.error()));
  if (*exists) {
    auto found = co_await database_classify(path);
    if (!found) co_return std::unexpected(found.error());
    auto admitted = database_profile_kind(*found, profile);
    if (!admitted) co_return std::unexpected(StoreError::profile(admitted.error()));
  }

  auto prepare = std::bind(prepare_file, path);
  auto prepared = co_await on_blocking_pool(std::move(prepare));
  if (!prepared) co_return std::unexpected(StoreError::io(prepared.error()));

  auto db = co_await history_database_open(path, !*exists);
  if (!db) co_return std::unexpected(db.error());

  // A second connection copies the log back into the file while the first serves requests; when
  // it can't be opened, the first copies between requests.
  OpenOptions copier_options;
  copier_options.synchronous = "NORMAL";
  auto copier = co_await Database::open(path, copier_options, "ovla-db-copy");
  std::optional<Database> log_copier;
  if (copier) log_copier.emplace(std::move(*copier));

  auto executor = co_await boost::asio::this_coro::executor;
  auto spawned = store_spawn(executor, database_store_backend(std::move(*db), std::move(log_copier)));
  // The second inspection runs on the store's own connection and writes the mark.
  auto claimed = co_await spawned.store.claim_profile(profile);
  if (!claimed) co_return std::unexpected(claimed.error());
  co_return std::move(spawned.store);
}

}  // namespace ovla::core
