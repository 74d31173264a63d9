#pragma once
// Opening the history database: inspection of a file, the profile rule, and store_open, which
// prepares the file, migrates it and starts the store task.

#include <filesystem>
#include <optional>

#include "core/store/profile.hpp"
#include "core/store/request.hpp"
#include "core/store/store.hpp"
#include "platform/runtime/task.hpp"
#include "platform/sqlite/database.hpp"

namespace ovla::core {

// Reads which profile the file belongs to. Read-only; never creates the file nor (without a
// "-wal" file beside it) any file next to it.
platform::runtime::Task<StoreResult<DatabaseClass>> database_classify(std::filesystem::path path);

// Demo or Signal for a file marked "demo" or "signal"; nothing for every other class or mark.
platform::runtime::Task<StoreResult<std::optional<StoreProfile>>> database_identify(std::filesystem::path path);

// The connection store_open gives the store task: WAL mode, synchronous NORMAL, foreign keys on,
// migrated. `created`: the file is the empty one store_open has just made, which is set up
// without syncing the disk.
platform::runtime::Task<StoreResult<platform::sqlite::Database>> history_database_open(std::filesystem::path path,
                                                                                       bool created);

// Opens (creating when missing) the history database at `path` for the running profile: checks
// the file's profile before touching it, makes it mode 0600, connects with WAL, synchronous NORMAL
// and foreign keys on, applies the migrations, starts the store task and claims the profile.
// The directory must exist. Must run on the loop's executor.
platform::runtime::Task<StoreResult<Store>> store_open(std::filesystem::path path, StoreProfile profile);

}  // namespace ovla::core
