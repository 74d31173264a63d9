#pragma once
// Builds a statement piece by piece: SQL text and unnumbered placeholders whose values are bound
// in the order they were pushed. Values never enter the SQL text.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sqlite/connection.hpp"
#include "platform/sqlite/value.hpp"

namespace platform::sqlite {

class QueryBuilder {
 public:
  explicit QueryBuilder(std::string_view start = {}) : sql_(start) {}

  // Appends SQL text written by the program.
  QueryBuilder& push(std::string_view sql) {
    sql_ += sql;
    return *this;
  }
  // Appends one placeholder and remembers the value bound to it.
  QueryBuilder& push_bind(Value value) {
    sql_ += '?';
    values_.push_back(std::move(value));
    return *this;
  }

  const std::string& sql() const { return sql_; }
  const std::vector<Value>& values() const { return values_; }

  // Prepares the statement (outside the cache: its text varies) with every value bound.
  std::expected<Statement, Error> build(Connection& connection) const;
  // The same through the connection's cache, for a statement whose text takes few forms however
  // its values vary (each form is compiled once).
  std::expected<CachedStatement, Error> build_cached(Connection& connection) const;

 private:
  std::string sql_;
  std::vector<Value> values_;
};

}  // namespace platform::sqlite
