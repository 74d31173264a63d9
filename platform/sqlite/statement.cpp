/*
 * Owns one SQLite statement handle and turns its result codes into the layer's errors. Binds keep
 * their first failure in bind_error_, and step() refuses to run while one is kept; run() is step()
 * repeated, so it reports the same. Reaching the end sets done_, which blocks further steps until
 * reset() clears it along with the bindings and the kept error. The column reads work on the row
 * that step() last stopped at, so they belong after a step() that returned true.
 */
#include "platform/sqlite/statement.hpp"

#include <sqlite3.h>

#include <utility>

namespace platform::sqlite {

// Ownership moves with the handle: the source is left with null, which sqlite3_finalize() ignores,
// so the statement is finalized once.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      bind_error_(std::move(other.bind_error_)),
      done_(std::exchange(other.done_, false)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this check a self-move would finalize the handle and then keep it.
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    bind_error_ = std::move(other.bind_error_);
    done_ = std::exchange(other.done_, false);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// SQLite keeps the code and message of the latest call on the connection, so this must run before
// another call there replaces them.
Error Statement::last_error() const {
  sqlite3* db = sqlite3_db_handle(stmt_);
  return Error{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

namespace {

// Records the first bind failure; a bind with a bad index is SQLITE_RANGE.
void keep_bind_error(std::optional<Error>& kept, int rc, sqlite3_stmt* stmt) {
  // The first failure wins: if binds 5 and 6 both fail, the error of 5 is the one reported.
  if (rc == SQLITE_OK || kept) return;
  sqlite3* db = sqlite3_db_handle(stmt);
  kept = Error{rc, rc == SQLITE_RANGE ? std::string("bind index out of range") : std::string(sqlite3_errmsg(db))};
}

}  // namespace

Statement& Statement::bind(int index, std::int64_t value) {
  keep_bind_error(bind_error_, sqlite3_bind_int64(stmt_, index, value), stmt_);
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may be
  // gone by the time the statement steps.
  keep_bind_error(bind_error_,
                  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8), stmt_);
  return *this;
}

Statement& Statement::bind(int index, std::span<const std::uint8_t> blob) {
  // A zero-length blob is still a blob, not NULL: give SQLite a non-null pointer.
  static const std::uint8_t empty = 0;
  const void* data = blob.empty() ? &empty : blob.data();
  keep_bind_error(bind_error_, sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT), stmt_);
  return *this;
}

Statement& Statement::bind(int index, Null) {
  keep_bind_error(bind_error_, sqlite3_bind_null(stmt_, index), stmt_);
  return *this;
}

Statement& Statement::bind(int index, const Value& value) {
  std::visit([&](const auto& v) { bind(index, v); }, value);
  return *this;
}

std::expected<bool, Error> Statement::step() {
  // The error is copied, not taken out, so every further step() fails the same way until reset().
  if (bind_error_) {
    Error error = *bind_error_;
    return std::unexpected(std::move(error));
  }
  if (done_) return std::unexpected(Error{SQLITE_MISUSE, "the statement has already run; reset it to run it again"});
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    done_ = true;
    return false;
  }
  // Read before the reset, which is itself a call on the connection. The bindings survive that
  // reset and done_ is still false, so another step() starts from the beginning with the same
  // values.
  Error error = last_error();
  // Keep the statement usable for a later run.
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(error));
}

std::expected<void, Error> Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

void Statement::reset() {
  done_ = false;
  sqlite3_reset(stmt_);
  // sqlite3_reset() leaves parameters bound; without this call a value from the last run would
  // enter the next. Cleared parameters read as NULL.
  sqlite3_clear_bindings(stmt_);
  bind_error_.reset();
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::optional<std::int64_t> Statement::read_int(int column) const {
  // Asked first because sqlite3_column_int64() gives 0 for NULL, which would look like a stored 0.
  if (is_null(column)) return std::nullopt;
  return sqlite3_column_int64(stmt_, column);
}

std::optional<std::string> Statement::read_text(int column) const {
  auto text = read_text_view(column);
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::optional<std::string_view> Statement::read_text_view(int column) const {
  if (is_null(column)) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asked after the text: fetching it may convert the value, and the size is that of the converted
  // form. The integer -12 becomes "-12", 3 bytes.
  int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr) return std::string_view();
  return std::string_view(text, static_cast<std::size_t>(size));
}

std::optional<Blob> Statement::read_blob(int column) const {
  if (is_null(column)) return std::nullopt;
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  int size = sqlite3_column_bytes(stmt_, column);
  // SQLite returns a null pointer for a zero-length blob. NULL was ruled out above, so this is an
  // empty value, not an absent one.
  if (data == nullptr) return Blob{};
  return Blob(data, data + size);
}

std::optional<std::span<const std::uint8_t>> Statement::read_blob_view(int column) const {
  if (is_null(column)) return std::nullopt;
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr) return std::span<const std::uint8_t>();
  return std::span<const std::uint8_t>(data, static_cast<std::size_t>(size));
}

Value Statement::read_value(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_NULL: return Null{};
    case SQLITE_INTEGER: return sqlite3_column_int64(stmt_, column);
    // Can't be absent: the first case has already taken NULL.
    case SQLITE_BLOB: return *read_blob(column);
    // Takes text and also floating-point values, which come back as text: 1.5 reads as "1.5".
    default: return *read_text(column);
  }
}

std::string_view Statement::sql() const {
  const char* text = stmt_ ? sqlite3_sql(stmt_) : nullptr;
  return text ? std::string_view(text) : std::string_view();
}

}  // namespace platform::sqlite
