#pragma once
// A prepared statement with typed binds and typed column reads (NULL reads as absent).
// Statements belong to the thread that uses their connection; they are not thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sqlite/error.hpp"
#include "platform/sqlite/value.hpp"

struct sqlite3_stmt;

namespace platform::sqlite {

class Statement {
 public:
  Statement() = default;
  // Takes ownership of a prepared statement.
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds to the numbered placeholder ?index (1-based). The first failing bind is kept and
  // reported by the next step() or run(), so binds can be chained.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, std::uint32_t value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
  // Unsigned 64-bit values may not fit; callers check the range and bind an int64_t.
  Statement& bind(int index, std::uint64_t value) = delete;
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::span<const std::uint8_t> blob);
  Statement& bind(int index, const Blob& blob) { return bind(index, std::span<const std::uint8_t>(blob)); }
  Statement& bind(int index, Null);
  Statement& bind(int index, std::nullopt_t) { return bind(index, Null{}); }
  Statement& bind(int index, const Value& value);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, Null{});
  }

  // Advances to the next row: true when a row is ready, false when the statement is done. A
  // statement that still has rows (e.g. INSERT ... RETURNING after its first row) must be reset
  // or dropped before its transaction commits. Once done, stepping again is an error until
  // reset(): SQLite would silently run the statement a second time (a write done twice).
  std::expected<bool, Error> step();
  // Steps until done, ignoring any rows.
  std::expected<void, Error> run();
  // Makes the statement ready to run again and clears its bindings.
  void reset();

  int column_count() const;
  bool is_null(int column) const;
  // Column reads of the current row (0-based); NULL reads as absent. Values of another storage
  // class are converted the way SQLite converts them.
  std::optional<std::int64_t> read_int(int column) const;
  std::optional<std::string> read_text(int column) const;
  // The text in SQLite's own buffer, without a copy: valid until the statement steps, resets or
  // is dropped, or this column is read as a blob.
  std::optional<std::string_view> read_text_view(int column) const;
  std::optional<Blob> read_blob(int column) const;
  // The blob without a copy, valid until the next step, reset or read of the column.
  std::optional<std::span<const std::uint8_t>> read_blob_view(int column) const;
  Value read_value(int column) const;

  std::string_view sql() const;
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  Error last_error() const;

  sqlite3_stmt* stmt_ = nullptr;
  std::optional<Error> bind_error_;
  bool done_ = false;  // the last step returned "done"; reset() makes it runnable again
};

}  // namespace platform::sqlite
