#pragma once
// The numbered migrations that build and update the history database ovla.db.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "platform/sqlite/migrations.hpp"

namespace ovla::core {

// In ascending version order, 1 to 10. Applied texts must never change: their checksums are
// recorded in the database. From 9 on, the search index's triggers call the search functions:
// the connection that migrates or writes messages must have them (ensure_search_fold_function).
std::span<const platform::sqlite::Migration> history_migrations();

// Registers the search functions on the connection and applies what is pending of `migrations`.
std::expected<std::vector<std::int64_t>, platform::sqlite::MigrationError> history_migrate(
    platform::sqlite::Connection& connection,
    std::span<const platform::sqlite::Migration> migrations = history_migrations());

}  // namespace ovla::core
