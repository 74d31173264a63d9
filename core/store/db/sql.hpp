#pragma once
// Small helpers of the database handlers: turning the SQL layer's errors into store errors and
// checking unsigned values against the database's signed 64-bit integers before they are bound.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/store/request.hpp"
#include "core/store/text_forms.hpp"
#include "platform/sqlite/connection.hpp"

namespace ovla::core {

// Returns the store error Database from the enclosing function when `expr` (an expected of the
// SQL layer) holds an error.
#define OVLA_STORE_SQL(expr)                                                                \
  do {                                                                                      \
    if (auto ovla_sql_result_ = (expr); !ovla_sql_result_)                                  \
      return std::unexpected(::ovla::core::StoreError::database(ovla_sql_result_.error())); \
  } while (false)

// `value` as the signed integer it is stored as, or OutOfRange with the value's name.
inline StoreResult<std::int64_t> stored_integer(std::uint64_t value, std::string_view name) {
  if (!fits_stored_integer(value)) return std::unexpected(StoreError::out_of_range(std::string(name)));
  return static_cast<std::int64_t>(value);
}

inline StoreError sql_error(const platform::sqlite::Error& error) { return StoreError::database(error); }

// The transaction of one write: its own, or none inside a burst's transaction, where the event's
// savepoint keeps it all or nothing (SQLite transactions do not nest).
class WriteScope {
 public:
  static StoreResult<WriteScope> begin(platform::sqlite::Connection& connection) {
    WriteScope scope;
    if (connection.autocommit()) {
      auto tx = connection.begin();
      if (!tx) return std::unexpected(StoreError::database(tx.error()));
      scope.tx_.emplace(std::move(*tx));
    }
    return scope;
  }
  StoreResult<void> commit() {
    if (!tx_) return {};
    auto done = tx_->commit();
    if (!done) return std::unexpected(StoreError::database(done.error()));
    return {};
  }

 private:
  std::optional<platform::sqlite::Transaction> tx_;
};

// Prepares through the connection's statement cache.
inline StoreResult<platform::sqlite::CachedStatement> prepare(platform::sqlite::Connection& connection,
                                                              std::string_view sql) {
  auto stmt = connection.prepare(sql);
  if (!stmt) return std::unexpected(sql_error(stmt.error()));
  return std::move(*stmt);
}

}  // namespace ovla::core
