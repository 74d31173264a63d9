#pragma once
// The eight numbered migrations that build and update the history database ovla.db.

#include <span>

#include "platform/sqlite/migrations.hpp"

namespace ovla::core {

// In ascending version order, 1 to 8. Applied texts must never change: their checksums are
// recorded in the database.
std::span<const platform::sqlite::Migration> history_migrations();

}  // namespace ovla::core
