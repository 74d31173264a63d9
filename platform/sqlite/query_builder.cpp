/*
 * Prepares the gathered SQL and binds the gathered values; a failed bind isn't reported here but
 * by the statement's first step().
 */
#include "platform/sqlite/query_builder.hpp"

namespace platform::sqlite {

std::expected<Statement, Error> QueryBuilder::build(Connection& connection) const {
  auto stmt = connection.prepare_uncached(sql_);
  if (!stmt) return stmt;
  // Placeholders count from 1, so values_[0] goes to index 1.
  for (std::size_t i = 0; i < values_.size(); ++i) stmt->bind(static_cast<int>(i + 1), values_[i]);
  return stmt;
}

std::expected<CachedStatement, Error> QueryBuilder::build_cached(Connection& connection) const {
  auto stmt = connection.prepare(sql_);
  if (!stmt) return stmt;
  for (std::size_t i = 0; i < values_.size(); ++i) (*stmt)->bind(static_cast<int>(i + 1), values_[i]);
  return stmt;
}

}  // namespace platform::sqlite
