#pragma once
// The schema of quarnet.db: numbered migrations, applied in order by version.

#include <span>

#include "platform/sqlite/migrations.hpp"

namespace quarnet {

std::span<const platform::sqlite::Migration> client_store_migrations();

}  // namespace quarnet
