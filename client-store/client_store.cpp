/*
 * Opens the store's database and keeps the account's records as rows of the kv table. Opening
 * prepares the file, then the connection, then the schema and the two fill steps, and only after
 * all of these is a usable handle given out. Each later operation packs its inputs into a job,
 * awaits it through run(), and turns a database error into a ClientStoreError. The helpers in the
 * sql namespace serve the row readers, which use them to reject a column of the wrong type or
 * range.
 */
#include "client-store/client_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client-store/groups.hpp"
#include "client-store/schema.hpp"
#include "client-store/sql.hpp"
#include "client-store/thread_message_rows.hpp"

namespace quarnet {

namespace sqlite = platform::sqlite;

namespace sql {

// NULL is an answer here, not an error: it comes back as an empty optional and the caller decides
// whether the column may be null. Both ends of the range are allowed, so with 0 and 255 a stored
// 255 passes and 256 fails.
SqlResult<std::optional<std::int64_t>> read_checked_int(sqlite::Statement& statement, int column, std::int64_t lo,
                                                        std::int64_t hi) {
  sqlite::Value value = statement.read_value(column);
  if (std::holds_alternative<sqlite::Null>(value)) return std::optional<std::int64_t>{};
  const auto* number = std::get_if<std::int64_t>(&value);
  // A value of another type, such as text, fails here and is not converted to a number.
  if (!number) return std::unexpected(column_error(column, "mismatched types; expected INTEGER"));
  if (*number < lo || *number > hi) {
    return std::unexpected(column_error(column, "integer " + std::to_string(*number) + " out of range"));
  }
  return std::optional<std::int64_t>(*number);
}

sqlite::Error column_error(int column, std::string_view cause) {
  return sqlite::Error::of_caller("error occurred while decoding column " + std::to_string(column) + ": " +
                                  std::string(cause));
}

}  // namespace sql

namespace {

// Makes sure the file exists with mode 0600 before SQLite opens it; refuses a symbolic link.
StoreResult<void> prepare_file(const std::filesystem::path& path) {
  // The mode counts only when this call creates the file; one that exists keeps its own mode until
  // the check below. O_NOFOLLOW makes the call fail when the last part of the path is a link.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(ClientStoreError::io("cannot open " + path.string() + ": " + std::strerror(errno)));
  }
  struct stat info {};
  // The descriptor is examined, not the path, so what is checked is the very file that was opened.
  // Anything but a regular file, such as a device or a pipe, is refused.
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  // A file that gives group or others some access is narrowed: 0644 & 077 is 044, so it becomes
  // 0600. One at 0700 gives 0 and keeps its mode.
  if (ok && (info.st_mode & 077) != 0) ok = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  if (!ok) return std::unexpected(ClientStoreError::io("cannot use " + path.string() + " as the client store"));
  return {};
}

// Migrations and fills run as one job, so no other job can see the database between them. The
// store passed in is handed back only when all of them succeeded.
boost::asio::awaitable<StoreResult<ClientStore>> finish_open(std::shared_ptr<sqlite::Database> database,
                                                             ClientStore store) {
  auto migrate = [](sqlite::Connection& connection) -> StoreResult<void> {
    auto applied = sqlite::migrate(connection, client_store_migrations());
    if (!applied) return std::unexpected(ClientStoreError::migrate(applied.error().text()));
    // The fills come after the migrations because they work on the migrated tables; the second
    // reads thread_messages and writes thread_message_names.
    if (auto filled = groups_fill_ids(connection); !filled)
      return std::unexpected(ClientStoreError::db(filled.error()));
    if (auto named = thread_message_names_fill(connection); !named)
      return std::unexpected(ClientStoreError::db(named.error()));
    return {};
  };
  auto migrated = co_await database->run(std::move(migrate));
  if (!migrated) {
    // The result of closing is dropped on purpose of order: the caller gets the error that stopped
    // the opening, not one that followed from it.
    co_await database->close();
    co_return std::unexpected(migrated.error());
  }
  co_return std::move(store);
}

}  // namespace

boost::asio::awaitable<StoreResult<ClientStore>> ClientStore::open(std::filesystem::path path) {
  if (auto prepared = prepare_file(path); !prepared) co_return std::unexpected(prepared.error());
  sqlite::OpenOptions options;
  options.mode = sqlite::OpenMode::ReadWrite;
  options.journal_mode = "WAL";
  options.synchronous = "FULL";
  options.foreign_keys = true;
  auto opened = co_await sqlite::Database::open(path, options, "quarnet-db");
  if (!opened) co_return std::unexpected(ClientStoreError::db(opened.error()));
  auto database = std::make_shared<sqlite::Database>(std::move(*opened));
  co_return co_await finish_open(database, ClientStore(database));
}

// The connection is shared, so this ends it for every copy of the handle, not for this one alone.
boost::asio::awaitable<StoreResult<void>> ClientStore::close() {
  auto closed = co_await database_->close();
  if (!closed) co_return std::unexpected(ClientStoreError::db(closed.error()));
  co_return StoreResult<void>{};
}

// No row gives an empty optional, text that cannot be read gives a json error, and a failed query
// gives a db error. The text is parsed after the job has ended, not inside it.
boost::asio::awaitable<StoreResult<std::optional<RegistrationData>>> ClientStore::load_registration() {
  auto job = [](sqlite::Connection& connection) {
    return sql::fetch_optional_bytes(connection, "SELECT value FROM kv WHERE key = 'registration'");
  };
  auto bytes = co_await run(std::move(job));
  if (!bytes) co_return std::unexpected(ClientStoreError::db(bytes.error()));
  if (!*bytes) co_return std::optional<RegistrationData>{};
  std::string_view text(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
  auto data = registration_data_read(text);
  if (!data) co_return std::unexpected(ClientStoreError::json(data.error()));
  co_return std::optional<RegistrationData>(std::move(*data));
}

boost::asio::awaitable<StoreResult<void>> ClientStore::save_registration(const RegistrationData& data) {
  // The text is made before the job is queued, so the job owns what it binds and holds no
  // reference to the caller's data.
  auto job = [text = registration_data_write(data)](sqlite::Connection& connection) {
    return sql::execute(connection, "INSERT OR REPLACE INTO kv (key, value) VALUES ('registration', ?)", text);
  };
  auto done = co_await run(std::move(job));
  if (!done) co_return std::unexpected(ClientStoreError::db(done.error()));
  co_return StoreResult<void>{};
}

// A failed read counts as not registered, just like a missing row; a caller that must tell them
// apart uses load_registration.
boost::asio::awaitable<bool> ClientStore::is_registered() {
  auto loaded = co_await load_registration();
  co_return loaded && loaded->has_value();
}

// Of the kv table only the registration row goes; the entropy pool and the sender certificate have
// keys of their own and stay. Every early return comes before the commit, so a partly done run is
// not committed.
boost::asio::awaitable<StoreResult<void>> ClientStore::clear_registration() {
  auto job = [](sqlite::Connection& connection) -> StoreResult<void> {
    auto transaction = connection.begin();
    if (!transaction) {
      // Failing to begin or commit is reported as a protocol error, while a failed DELETE below is
      // a db error, so a caller that looks at the kind has to expect both.
      return std::unexpected(ClientStoreError::protocol(protocol_error_from_database(transaction.error())));
    }
    for (const char* statement : {"DELETE FROM kv WHERE key = 'registration'", "DELETE FROM sessions",
                                  "DELETE FROM identities", "DELETE FROM pre_keys", "DELETE FROM signed_pre_keys",
                                  "DELETE FROM kyber_pre_keys", "DELETE FROM sender_keys"}) {
      if (auto done = sql::execute(connection, statement); !done) {
        return std::unexpected(ClientStoreError::db(done.error()));
      }
    }
    if (auto committed = transaction->commit(); !committed) {
      return std::unexpected(ClientStoreError::protocol(protocol_error_from_database(committed.error())));
    }
    return {};
  };
  co_return co_await run(std::move(job));
}

boost::asio::awaitable<StoreResult<void>> ClientStore::account_entropy_pool_store(
    std::optional<platform::log::Secret<std::string>> pool) {
  // Both branches give the number of changed rows, which is not looked at: removing a pool when
  // none is kept succeeds too.
  auto job = [pool = std::move(pool)](sqlite::Connection& connection) -> sql::SqlResult<std::int64_t> {
    if (!pool) return sql::execute(connection, "DELETE FROM kv WHERE key = 'account_entropy_pool'");
    const std::string& text = pool->expose();
    // The span points into the pool the job owns, so it stays valid while the statement runs.
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return sql::execute(connection, "INSERT OR REPLACE INTO kv (key, value) VALUES ('account_entropy_pool', ?)", bytes);
  };
  auto done = co_await run(std::move(job));
  if (!done) co_return std::unexpected(ClientStoreError::db(done.error()));
  co_return StoreResult<void>{};
}

}  // namespace quarnet

namespace quarnet {

boost::asio::awaitable<StoreResult<std::optional<platform::log::Secret<std::string>>>>
ClientStore::account_entropy_pool_load() {
  auto job = [](sqlite::Connection& connection) {
    return sql::fetch_optional_bytes(connection, "SELECT value FROM kv WHERE key = 'account_entropy_pool' LIMIT 1");
  };
  auto bytes = co_await run(std::move(job));
  if (!bytes) co_return std::unexpected(ClientStoreError::db(bytes.error()));
  if (!*bytes) co_return std::optional<platform::log::Secret<std::string>>{};
  // The text goes straight back into a Secret, so a caller has to call expose() to read it.
  co_return std::optional<platform::log::Secret<std::string>>(
      platform::log::Secret<std::string>(std::string((*bytes)->begin(), (*bytes)->end())));
}

boost::asio::awaitable<StoreResult<std::optional<std::vector<std::uint8_t>>>> ClientStore::sender_certificate_load() {
  auto job = [](sqlite::Connection& connection) {
    return sql::fetch_optional_bytes(connection, "SELECT value FROM kv WHERE key = 'sender_certificate' LIMIT 1");
  };
  auto bytes = co_await run(std::move(job));
  if (!bytes) co_return std::unexpected(ClientStoreError::db(bytes.error()));
  if (!*bytes) co_return std::optional<std::vector<std::uint8_t>>{};
  co_return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>((*bytes)->begin(), (*bytes)->end()));
}

boost::asio::awaitable<StoreResult<void>> ClientStore::sender_certificate_store(std::vector<std::uint8_t> certificate) {
  // The certificate is moved into the job and the span is made when the job runs; a span made
  // before the move would not be tied to the job's own copy.
  auto job = [certificate = std::move(certificate)](sqlite::Connection& connection) {
    return sql::execute(connection, "INSERT OR REPLACE INTO kv (key, value) VALUES ('sender_certificate', ?)",
                        std::span<const std::uint8_t>(certificate));
  };
  auto done = co_await run(std::move(job));
  if (!done) co_return std::unexpected(ClientStoreError::db(done.error()));
  co_return StoreResult<void>{};
}

}  // namespace quarnet
