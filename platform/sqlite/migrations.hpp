#pragma once
// Numbered schema migrations with their own bookkeeping table.
//
// The table "_migrations" (version, description, checksum) records every applied version with the
// SHA-384 digest of its SQL text. Before anything is applied, every recorded version must be in the
// list and have an unchanged checksum. Each pending migration then runs in its own transaction
// together with its bookkeeping row, in ascending order; a failure rolls back that migration only.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sqlite/connection.hpp"
#include "platform/sqlite/error.hpp"

namespace platform::sqlite {

inline constexpr std::string_view migrations_table = "_migrations";

struct Migration {
  std::int64_t version = 0;  // positive; the list is in strictly ascending order
  std::string_view description;
  std::string_view sql;
  // When set, runs in place of `sql` (in the same transaction; the checksum is still the text's):
  // a way to the same schema that the text's statements can't take, e.g. without reading every row.
  std::expected<void, Error> (*apply)(Connection&) = nullptr;
};

struct MigrationError {
  enum class Kind : std::uint8_t {
    InvalidList,       // the program's own list is not strictly ascending and positive
    Bookkeeping,       // reading or creating the bookkeeping table failed
    UnknownVersion,    // the database records a version the list doesn't have
    ChecksumMismatch,  // a recorded version's text has changed since it was applied
    Failed,            // applying a migration failed
  };
  Kind kind = Kind::Failed;
  std::int64_t version = 0;
  std::string description;
  Error cause;  // for Bookkeeping and Failed

  // The display text, e.g. "migration 2 (second) was applied from a different text".
  std::string text() const;
};

using Checksum = std::array<std::uint8_t, 48>;

// SHA-384 of a migration's SQL text.
Checksum migration_checksum(std::string_view sql);

// Applies what is pending; returns the versions applied by this call, in order.
std::expected<std::vector<std::int64_t>, MigrationError> migrate(Connection& connection,
                                                                 std::span<const Migration> migrations);

}  // namespace platform::sqlite
