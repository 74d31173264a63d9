#pragma once
// The numbered migrations that build and update the history database ovla.db.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "platform/sqlite/migrations.hpp"

namespace ovla::core {

// In ascending version order, from 1. Applied texts must never change: their checksums are
// recorded in the database.
std::span<const platform::sqlite::Migration> history_migrations();

// Registers the search functions on the connection (the store's searches call them) and applies
// what is pending of `migrations`.
std::expected<std::vector<std::int64_t>, platform::sqlite::MigrationError> history_migrate(
    platform::sqlite::Connection& connection,
    std::span<const platform::sqlite::Migration> migrations = history_migrations());

// The migration that empties the search index and has it built again (search_grams.hpp).
constexpr std::int64_t history_search_rebuilt_version = 16;

// Builds an index an upgrade left for later (too long to build before the first frame on a large
// history), when one is missing; false when none is.
std::expected<bool, platform::sqlite::Error> history_build_later_index(platform::sqlite::Connection& connection);

}  // namespace ovla::core
