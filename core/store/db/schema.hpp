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

// Gives the file's free pages back to the file system (VACUUM), when it has any: the pages of
// tables an upgrade dropped.
std::expected<void, platform::sqlite::Error> history_give_back_free_pages(platform::sqlite::Connection& connection);

}  // namespace ovla::core
