#pragma once
// One RAII connection to one SQLite database file, with a per-connection cache of prepared
// statements. A connection and its statements are used from one thread at a time (the database's
// worker thread, see database.hpp).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sqlite/error.hpp"
#include "platform/sqlite/statement.hpp"

struct sqlite3;

namespace platform::sqlite {

enum class OpenMode : std::uint8_t {
  ReadOnly,
  ReadWrite,        // the file must exist
  ReadWriteCreate,  // the file is created when missing
};

// Connection settings. Pragma values are names chosen by the program (e.g. "WAL", "NORMAL").
struct OpenOptions {
  OpenMode mode = OpenMode::ReadWrite;
  // Read-only files that nobody writes: SQLite creates no lock, journal or shared-memory file.
  bool immutable = false;
  std::optional<std::string> journal_mode;
  std::optional<std::string> synchronous;
  std::optional<bool> foreign_keys;
  std::chrono::milliseconds busy_timeout{5000};
};

// "file:" URI of a path with every byte outside the unreserved set and "/" percent-encoded, so
// that no character of the path can act as a URI parameter.
std::string file_uri(const std::filesystem::path& path, bool immutable);

class Connection;

// A statement borrowed from its connection's cache; it returns there, reset and with its
// bindings cleared, when this handle is dropped. Must not outlive the connection.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  ~CachedStatement();

  Statement& operator*() { return entry_.mapped(); }
  Statement* operator->() { return &entry_.mapped(); }

 private:
  friend class Connection;
  // Idle statements by their SQL text. A borrowed statement keeps its entry, text included, and
  // hands it back whole: lending and returning neither copies the text nor allocates.
  using Cache = std::multimap<std::string, Statement, std::less<>>;
  CachedStatement(Cache* cache, Cache::node_type entry) : cache_(cache), entry_(std::move(entry)) {}

  Cache* cache_ = nullptr;
  Cache::node_type entry_;
};

class Transaction;

enum class TransactionMode : std::uint8_t { Deferred, Immediate };

class Connection {
 public:
  static std::expected<Connection, Error> open(const std::filesystem::path& path, const OpenOptions& options);

  // A closed connection: every operation fails with "the connection is closed".
  Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();  // closes without reporting; use close() to learn the outcome

  // Closes the connection and reports the outcome; the connection is unusable afterwards either way.
  std::expected<void, Error> close();
  bool is_open() const;

  // Runs one or more statements without parameters (schema scripts).
  std::expected<void, Error> execute(std::string_view sql);
  // Prepares one statement through the cache: the same SQL text reuses its compiled statement.
  std::expected<CachedStatement, Error> prepare(std::string_view sql);
  // Prepares one statement outside the cache (statements built at run time).
  std::expected<Statement, Error> prepare_uncached(std::string_view sql);

  // Begins a transaction that rolls back when dropped without commit().
  std::expected<Transaction, Error> begin(TransactionMode mode = TransactionMode::Immediate);

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  // True when no transaction is open.
  bool autocommit() const;
  // Pages this connection has written out since it opened: in WAL mode, the frames its commits
  // appended to the log (what a copy-back of the log will have to write into the file).
  std::int64_t pages_written() const;
  // Number of statements held in the cache (for tests).
  std::size_t cached_statements() const;

  sqlite3* handle() const;

 private:
  struct State;
  explicit Connection(std::unique_ptr<State> state);
  Error last_error() const;

  std::unique_ptr<State> state_;
};

// A transaction on one connection. Dropping it without commit() rolls it back.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  std::expected<void, Error> commit();

 private:
  friend class Connection;
  explicit Transaction(Connection* connection) : connection_(connection) {}

  Connection* connection_ = nullptr;
};

}  // namespace platform::sqlite
