#pragma once
// A disk that fills up when a test says so: SQLite's default file system wrapped so that, while a
// database counts as full, every write to its files (the database, its WAL, its journal) fails as
// on a full disk (SQLITE_FULL), reads go on, and writes succeed again once it has room. For tests
// only: installed as the process's default file system, it serves the databases opened after it
// (those opened before keep the one they opened with).

#include <filesystem>

namespace platform::sqlite::testing {

// Installs it, once per process.
void full_disk_install();

// Installs it, and counts a database as full while a file named after it with ".full" added
// ("ovla.db.full") exists in `flags`: how a test steers another process's databases.
void full_disk_install_with_flags(const std::filesystem::path& flags);

// The database at `path` is full, or has room again (installing first).
void full_disk_set(const std::filesystem::path& path, bool full);

}  // namespace platform::sqlite::testing
