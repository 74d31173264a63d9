#include "platform/sqlite/connection.hpp"

#include <sqlite3.h>

#include <map>
#include <utility>

namespace platform::sqlite {

struct Connection::State {
  sqlite3* db = nullptr;
  CachedStatement::Cache cache;

  // Members are destroyed after this body runs, so without the explicit clear the statements would
  // be finalized after the close call. A null db is fine here: closing it does nothing.
  ~State() {
    cache.clear();  // finalize every statement before the connection goes
    sqlite3_close_v2(db);
  }
};

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

bool is_pragma_word(std::string_view value) {
  if (value.empty()) return false;
  for (unsigned char c : value) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// Settings of the SQLite library itself, made once before its first connection. Its memory
// statistics take a process-wide lock around every allocation and nothing here reads them.
void configure_library() {
  // SQLite accepts this call only before it is initialized, so it has to come ahead of the first
  // open. The static makes it run once per process.
  static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)configured;  // refused only once the library is in use, which then changes nothing
}

// rc matters only without a handle, as when SQLite could not allocate one. Otherwise the handle's
// own latest error is read, so call this before another SQLite call on it replaces that error.
Error error_of(sqlite3* db, int rc) {
  if (db == nullptr) return Error{rc, sqlite3_errstr(rc)};
  return Error{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

}  // namespace

std::string file_uri(const std::filesystem::path& path, bool immutable) {
  constexpr char hex[] = "0123456789ABCDEF";
  // An absolute path behind an empty authority: "file:///dir/name".
  std::string absolute = std::filesystem::absolute(path).string();
  std::string uri = "file://";
  for (unsigned char c : absolute) {
    if (is_unreserved(c)) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(hex[c >> 4]);
      uri.push_back(hex[c & 0x0f]);
    }
  }
  // Added after the encoding loop, so this '?' stays literal and is the only one in the URI.
  if (immutable) uri += "?immutable=1";
  return uri;
}

// CachedStatement

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)), entry_(std::move(other.entry_)) {}

// A moved-from handle has a null cache_ and returns nothing. Otherwise the statement is reset
// before it goes back, so the next borrower does not meet a half-run query.
CachedStatement::~CachedStatement() {
  if (cache_ == nullptr || entry_.empty() || !entry_.mapped()) return;
  entry_.mapped().reset();
  cache_->insert(std::move(entry_));
}

// Connection

Connection::Connection() = default;
Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
// Defined here, where State is a complete type, because destroying the unique_ptr needs its
// destructor.
Connection::~Connection() = default;

std::expected<Connection, Error> Connection::open(const std::filesystem::path& path, const OpenOptions& options) {
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOMUTEX;
  switch (options.mode) {
    case OpenMode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
    case OpenMode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case OpenMode::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
  }
  configure_library();
  auto state = std::make_unique<State>();
  std::string uri = file_uri(path, options.immutable);
  // SQLite usually hands back a handle even when opening fails. Writing it straight into state
  // means the early return still closes it, after the error has been read.
  int rc = sqlite3_open_v2(uri.c_str(), &state->db, flags, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(state->db, rc));
  sqlite3_extended_result_codes(state->db, 1);
  sqlite3_busy_timeout(state->db, static_cast<int>(options.busy_timeout.count()));

  Connection connection(std::move(state));
  auto pragma = [&](std::string_view name, const std::string& value) -> std::expected<void, Error> {
    if (!is_pragma_word(value))
      return std::unexpected(Error{SQLITE_MISUSE, "invalid pragma value for " + std::string(name)});
    return connection.execute("PRAGMA " + std::string(name) + " = " + value);
  };
  if (options.journal_mode) {
    if (auto r = pragma("journal_mode", *options.journal_mode); !r) return std::unexpected(r.error());
  }
  if (options.synchronous) {
    if (auto r = pragma("synchronous", *options.synchronous); !r) return std::unexpected(r.error());
  }
  if (options.foreign_keys) {
    if (auto r = pragma("foreign_keys", *options.foreign_keys ? "ON" : "OFF"); !r) return std::unexpected(r.error());
  }
  return connection;
}

std::expected<void, Error> Connection::close() {
  if (!state_) return {};
  state_->cache.clear();
  // Taking the handle out leaves State's destructor nothing to close, so the sqlite3_close below
  // does the work and its result can be reported. When that call fails the handle remains valid,
  // which lets error_of read it.
  sqlite3* db = std::exchange(state_->db, nullptr);
  state_.reset();
  int rc = sqlite3_close(db);
  if (rc != SQLITE_OK) {
    Error error = error_of(db, rc);
    // Statements still borrowed elsewhere keep it busy; let SQLite finish the close when they go.
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  return {};
}

bool Connection::is_open() const { return state_ && state_->db; }

sqlite3* Connection::handle() const { return state_ ? state_->db : nullptr; }

Error Connection::last_error() const {
  if (!is_open()) return Error{SQLITE_MISUSE, "the connection is closed"};
  return error_of(state_->db, SQLITE_ERROR);
}

std::expected<void, Error> Connection::execute(std::string_view sql) {
  if (!is_open()) return std::unexpected(last_error());
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(state_->db, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error error{sqlite3_extended_errcode(state_->db), message ? message : sqlite3_errstr(rc)};
    // The message is allocated by SQLite and must go back through its own allocator; freeing null
    // does nothing.
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  return {};
}

std::expected<Statement, Error> Connection::prepare_uncached(std::string_view sql) {
  if (!is_open()) return std::unexpected(last_error());
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(state_->db, sql.data(), static_cast<int>(sql.size()), 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error());
  }
  // SQLite reports success with a null statement when the text holds only whitespace or comments.
  if (stmt == nullptr) return std::unexpected(Error{SQLITE_MISUSE, "empty statement"});
  return Statement(stmt);
}

std::expected<CachedStatement, Error> Connection::prepare(std::string_view sql) {
  if (!is_open()) return std::unexpected(last_error());
  auto& idle = state_->cache;
  // Extracting the entry keeps two borrowers from sharing one statement. If the same SQL is
  // requested while its entry is out, a second one is compiled, and once both return the pool
  // holds two entries under that text.
  if (auto it = idle.find(sql); it != idle.end()) return CachedStatement(&idle, idle.extract(it));
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(state_->db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error());
  }
  if (stmt == nullptr) return std::unexpected(Error{SQLITE_MISUSE, "empty statement"});
  // A temporary map builds the node, which is then lent out directly; it enters the connection's
  // pool only when the borrower drops it.
  CachedStatement::Cache made;
  made.emplace(std::string(sql), Statement(stmt));
  return CachedStatement(&state_->cache, made.extract(made.begin()));
}

std::expected<Transaction, Error> Connection::begin(TransactionMode mode) {
  // IMMEDIATE takes the write lock now, so contention shows up here and not at the first write.
  // SQLite refuses either form while a transaction is already open.
  auto r = execute(mode == TransactionMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!r) return std::unexpected(r.error());
  return Transaction(this);
}

std::int64_t Connection::changes() const { return is_open() ? sqlite3_changes64(state_->db) : 0; }

std::int64_t Connection::last_insert_rowid() const { return is_open() ? sqlite3_last_insert_rowid(state_->db) : 0; }

// Also true for a closed connection, so a Transaction dropped after close() attempts no rollback.
bool Connection::autocommit() const { return !is_open() || sqlite3_get_autocommit(state_->db) != 0; }

std::int64_t Connection::pages_written() const {
  if (!is_open()) return 0;
  int current = 0;
  int highest = 0;
  // The final 0 leaves the counter running; resetting it would break the total since opening.
  if (sqlite3_db_status(state_->db, SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 0) != SQLITE_OK) return 0;
  return current;
}

std::size_t Connection::cached_statements() const { return state_ ? state_->cache.size() : 0; }

// Transaction

Transaction::Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  // A failed statement may already have ended the transaction; only roll back an open one.
  if (connection_ != nullptr && !connection_->autocommit()) {
    (void)connection_->execute("ROLLBACK");
  }
}

std::expected<void, Error> Transaction::commit() {
  // Clearing the pointer first ends this object's role whatever the outcome: the destructor does
  // nothing and a second commit() gets an error.
  Connection* connection = std::exchange(connection_, nullptr);
  if (connection == nullptr) return std::unexpected(Error{SQLITE_MISUSE, "the transaction has ended"});
  auto r = connection->execute("COMMIT");
  // A COMMIT that fails, for example because the database is busy, can leave the transaction open.
  // It is rolled back here, and the caller still receives the COMMIT error, held in r.
  if (!r && !connection->autocommit()) (void)connection->execute("ROLLBACK");
  return r;
}

}  // namespace platform::sqlite
