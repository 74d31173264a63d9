#pragma once
// What a test reads of a running or ended program from outside: its databases, opened read-only
// beside it, and the process holding its data directory's instance lock.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ovla::e2e {

// The integers of the first column of every row `sql` yields in the database at `path`, opened
// read-only; nothing when the database can't be read now (missing, or busy past a short wait).
std::optional<std::vector<std::int64_t>> query_integers(const std::filesystem::path& path, const std::string& sql);

// Runs `sql` (statements, no result) on the database at `path` while the program is not running, as
// a run it ended left it; false when it can't.
bool execute_sql(const std::filesystem::path& path, const std::string& sql);

// The process that holds the instance lock ("ovla.lock") of `data_dir`; nothing when none does.
std::optional<pid_t> instance_lock_holder(const std::filesystem::path& data_dir);

}  // namespace ovla::e2e
