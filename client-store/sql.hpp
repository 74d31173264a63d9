#pragma once
// Small helpers over the access layer for the client store's statements: prepare through the
// connection's cache with positional values bound, then fetch one row, at most one row, every row
// (collect_rows) or the count of changed rows.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "client-store/error.hpp"
#include "platform/sqlite/connection.hpp"

namespace quarnet::sql {

template <class T>
using SqlResult = std::expected<T, platform::sqlite::Error>;

// Bytes as a blob to bind.
inline std::span<const std::uint8_t> blob(const std::vector<std::uint8_t>& bytes) {
  return {bytes.data(), bytes.size()};
}

template <class... Args>
SqlResult<platform::sqlite::CachedStatement> prepare(platform::sqlite::Connection& connection, std::string_view text,
                                                     const Args&... args) {
  auto statement = connection.prepare(text);
  if (!statement) return std::unexpected(statement.error());
  int index = 1;
  ((**statement).bind(index++, args), ...);
  return statement;
}

// Runs the statement and returns the number of rows it changed.
template <class... Args>
SqlResult<std::int64_t> execute(platform::sqlite::Connection& connection, std::string_view text, const Args&... args) {
  auto statement = prepare(connection, text, args...);
  if (!statement) return std::unexpected(statement.error());
  if (auto done = (**statement).run(); !done) return std::unexpected(done.error());
  return connection.changes();
}

// Runs the statement and reads the first column of its first row as bytes (text or blob alike);
// no row gives none. NULL reads as empty bytes.
template <class... Args>
SqlResult<std::optional<platform::sqlite::Blob>> fetch_optional_bytes(platform::sqlite::Connection& connection,
                                                                      std::string_view text, const Args&... args) {
  auto statement = prepare(connection, text, args...);
  if (!statement) return std::unexpected(statement.error());
  auto row = (**statement).step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<platform::sqlite::Blob>{};
  return std::optional<platform::sqlite::Blob>((**statement).read_blob(0).value_or(platform::sqlite::Blob{}));
}

// As fetch_optional_bytes, but no row is the access layer's "not found" failure.
template <class... Args>
SqlResult<platform::sqlite::Blob> fetch_one_bytes(platform::sqlite::Connection& connection, std::string_view text,
                                                  const Args&... args) {
  auto bytes = fetch_optional_bytes(connection, text, args...);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::unexpected(no_rows_error());
  return std::move(**bytes);
}

// The first column of the one row of an aggregate (MAX, COUNT) as an optional integer.
template <class... Args>
SqlResult<std::optional<std::int64_t>> fetch_aggregate(platform::sqlite::Connection& connection, std::string_view text,
                                                       const Args&... args) {
  auto statement = prepare(connection, text, args...);
  if (!statement) return std::unexpected(statement.error());
  auto row = (**statement).step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(no_rows_error());
  return (**statement).read_int(0);
}

namespace detail {
template <class T>
struct RowValue {
  using type = T;
};
template <class T>
struct RowValue<SqlResult<T>> {
  using type = T;
};
}  // namespace detail

// Steps through every row of the statement and collects what `reader` makes of each: a value, or
// an SqlResult whose failure ends the reading with that failure.
template <class Reader>
auto collect_rows(platform::sqlite::Statement& statement, Reader reader) -> SqlResult<
    std::vector<typename detail::RowValue<std::invoke_result_t<Reader&, platform::sqlite::Statement&>>::type>> {
  using Read = std::invoke_result_t<Reader&, platform::sqlite::Statement&>;
  std::vector<typename detail::RowValue<Read>::type> rows;
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if constexpr (std::is_same_v<Read, SqlResult<typename detail::RowValue<Read>::type>>) {
      auto read = reader(statement);
      if (!read) return std::unexpected(read.error());
      rows.push_back(std::move(*read));
    } else {
      rows.push_back(reader(statement));
    }
  }
  return rows;
}

// Reads an integer column that must hold an integer (not a text, real or blob) within [lo, hi].
SqlResult<std::optional<std::int64_t>> read_checked_int(platform::sqlite::Statement& statement, int column,
                                                        std::int64_t lo, std::int64_t hi);

// A column-decoding failure naming the column index and the cause.
platform::sqlite::Error column_error(int column, std::string_view cause);

}  // namespace quarnet::sql
