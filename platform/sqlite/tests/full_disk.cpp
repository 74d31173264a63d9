/*
 * Registers a SQLite VFS that stands in front of the default one and refuses writes to databases
 * marked as full. vfs_open opens the real file in memory just behind the wrapper's own part and
 * notes which database the file belongs to; file_write later asks is_full about that database, and
 * the other calls go straight to the real file system. The marks live in the single FullDisk
 * behind disk(), as a set of paths and an optional directory of flag files. Installation has to
 * come before a database is opened, since a connection keeps the VFS it was opened with.
 */
#include "platform/sqlite/tests/full_disk.hpp"

#include <sqlite3.h>

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace platform::sqlite::testing {
namespace {

namespace fs = std::filesystem;

// The mutex guards full and flags, which a test may change while another thread writes. The fields
// vfs and real are filled in once during installation, before SQLite can call the wrapper, and are
// read without the lock.
struct FullDisk {
  sqlite3_vfs vfs{};
  sqlite3_vfs* real = nullptr;
  std::mutex mutex;
  std::set<std::string> full;     // the databases that are full, by their canonical paths
  std::optional<fs::path> flags;  // where a flag file marks a database full
};

// A static, because SQLite keeps the pointer to the registered vfs and may use it for as long as
// the process runs.
FullDisk& disk() {
  static FullDisk instance;
  return instance;
}

// The canonical form of a path, for comparing the one a test names with the one SQLite opens.
std::string canonical_text(const fs::path& path) {
  std::error_code ignored;
  // weakly_canonical accepts a path whose last parts don't exist yet, so a database can be marked
  // before it is created. Symbolic links in the existing part are resolved, so two spellings of
  // one file compare equal.
  return fs::weakly_canonical(fs::absolute(path), ignored).string();
}

// Asked anew at each write, so a mark or a flag file takes effect from the next write on, also for
// databases already open.
bool is_full(const std::string& database) {
  FullDisk& d = disk();
  std::lock_guard lock(d.mutex);
  if (d.full.contains(database)) return true;
  if (!d.flags) return false;
  std::error_code ignored;
  // Only the file name counts here: /x/ovla.db and /y/ovla.db both look for ovla.db.full in the
  // flags directory. An error while looking counts as not full.
  return fs::exists(*d.flags / (fs::path(database).filename().string() + ".full"), ignored);
}

// What SQLite holds for an open file: the wrapper's own part, then the real file system's.
struct File {
  // Must stay the first member: SQLite sees the whole block as a sqlite3_file and finds the
  // methods through it.
  sqlite3_file base;
  // Owned through a raw pointer, because SQLite supplies the block as plain memory and runs no
  // constructor or destructor on it. vfs_open sets it and file_close deletes it.
  std::string* database;  // the database the file belongs to; none for temporary files
};

// The real file starts right after the File, which is why szOsFile is the sum of both sizes.
sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<File*>(file) + 1); }
const sqlite3_io_methods& real_methods(sqlite3_file* file) { return *real_of(file)->pMethods; }

// The string is freed whatever the real close returns; the block itself belongs to SQLite.
int file_close(sqlite3_file* file) {
  const int rc = real_methods(file).xClose(real_of(file));
  auto* own = reinterpret_cast<File*>(file);
  delete own->database;
  own->database = nullptr;
  return rc;
}
int file_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  return real_methods(file).xRead(real_of(file), buffer, amount, offset);
}
int file_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  const auto* own = reinterpret_cast<File*>(file);
  // Refused before the real write, so no part of the data reaches the file. A file without a
  // database, such as a temporary one, is written even while databases are full.
  if (own->database && is_full(*own->database)) return SQLITE_FULL;
  return real_methods(file).xWrite(real_of(file), buffer, amount, offset);
}
int file_truncate(sqlite3_file* file, sqlite3_int64 size) { return real_methods(file).xTruncate(real_of(file), size); }
int file_sync(sqlite3_file* file, int flags) { return real_methods(file).xSync(real_of(file), flags); }
int file_size(sqlite3_file* file, sqlite3_int64* size) { return real_methods(file).xFileSize(real_of(file), size); }
int file_lock(sqlite3_file* file, int level) { return real_methods(file).xLock(real_of(file), level); }
int file_unlock(sqlite3_file* file, int level) { return real_methods(file).xUnlock(real_of(file), level); }
int file_reserved(sqlite3_file* file, int* out) { return real_methods(file).xCheckReservedLock(real_of(file), out); }
int file_control(sqlite3_file* file, int op, void* argument) {
  return real_methods(file).xFileControl(real_of(file), op, argument);
}
int file_sector_size(sqlite3_file* file) { return real_methods(file).xSectorSize(real_of(file)); }
int file_characteristics(sqlite3_file* file) { return real_methods(file).xDeviceCharacteristics(real_of(file)); }
int file_shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  return real_methods(file).xShmMap(real_of(file), page, size, extend, out);
}
int file_shm_lock(sqlite3_file* file, int offset, int count, int flags) {
  return real_methods(file).xShmLock(real_of(file), offset, count, flags);
}
void file_shm_barrier(sqlite3_file* file) { real_methods(file).xShmBarrier(real_of(file)); }
int file_shm_unmap(sqlite3_file* file, int remove) { return real_methods(file).xShmUnmap(real_of(file), remove); }
int file_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return real_methods(file).xFetch(real_of(file), offset, amount, out);
}
int file_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
  return real_methods(file).xUnfetch(real_of(file), offset, pointer);
}

// The leading 3 is the interface version: it tells SQLite that the shared-memory methods and the
// fetch pair are there. The entries are positional and must keep the order of sqlite3_io_methods.
const sqlite3_io_methods file_methods = {
    3,
    file_close,
    file_read,
    file_write,
    file_truncate,
    file_sync,
    file_size,
    file_lock,
    file_unlock,
    file_reserved,
    file_control,
    file_sector_size,
    file_characteristics,
    file_shm_map,
    file_shm_lock,
    file_shm_barrier,
    file_shm_unmap,
    file_fetch,
    file_unfetch,
};

// The database a file of it belongs to: its own path, or the WAL's and the journal's without their
// suffix. None for any other file.
std::string* database_of(const char* name, int flags) {
  // SQLite passes no name for a temporary file.
  if (name == nullptr) return nullptr;
  std::string path(name);
  const auto strip = [&path](std::string_view suffix) {
    if (path.ends_with(suffix)) path.resize(path.size() - suffix.size());
  };
  // The flags tell the kind of file, not the name: /x/a.db-wal opened as a WAL becomes /x/a.db,
  // while a main database that is itself called a.db-wal keeps its name.
  if (flags & SQLITE_OPEN_WAL) {
    strip("-wal");
  } else if (flags & SQLITE_OPEN_MAIN_JOURNAL) {
    strip("-journal");
  } else if (!(flags & SQLITE_OPEN_MAIN_DB)) {
    return nullptr;
  }
  // The caller takes ownership.
  return new std::string(canonical_text(path));
}

int vfs_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* own = reinterpret_cast<File*>(file);
  // SQLite calls xClose after a failed open if pMethods is set, so it stays null until there is a
  // real file to close.
  own->base.pMethods = nullptr;
  own->database = nullptr;
  sqlite3_vfs* real = disk().real;
  const int rc = real->xOpen(real, name, real_of(file), flags, out_flags);
  if (real_of(file)->pMethods == nullptr) return rc;  // nothing open, nothing to close
  own->database = database_of(name, flags);
  // Done even when rc is an error: the real file has methods, so SQLite must reach file_close for
  // it to be closed.
  own->base.pMethods = &file_methods;
  return rc;
}
// This and the functions below pass the real VFS as the first argument, not the wrapper they were
// called with, because its methods expect their own structure.
int vfs_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return disk().real->xDelete(disk().real, name, sync_dir);
}
int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return disk().real->xAccess(disk().real, name, flags, out);
}
int vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return disk().real->xFullPathname(disk().real, name, size, out);
}
void* vfs_dl_open(sqlite3_vfs*, const char* name) { return disk().real->xDlOpen(disk().real, name); }
void vfs_dl_error(sqlite3_vfs*, int size, char* out) { disk().real->xDlError(disk().real, size, out); }
void (*vfs_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return disk().real->xDlSym(disk().real, handle, symbol);
}
void vfs_dl_close(sqlite3_vfs*, void* handle) { disk().real->xDlClose(disk().real, handle); }
int vfs_randomness(sqlite3_vfs*, int size, char* out) { return disk().real->xRandomness(disk().real, size, out); }
int vfs_sleep(sqlite3_vfs*, int microseconds) { return disk().real->xSleep(disk().real, microseconds); }
int vfs_current_time(sqlite3_vfs*, double* out) { return disk().real->xCurrentTime(disk().real, out); }
int vfs_last_error(sqlite3_vfs*, int size, char* out) { return disk().real->xGetLastError(disk().real, size, out); }
int vfs_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  return disk().real->xCurrentTimeInt64(disk().real, out);
}

}  // namespace

void full_disk_install() {
  static std::once_flag installed;
  // A second run would find the wrapper as the default VFS and store it as real, and each call
  // would then recurse into itself.
  std::call_once(installed, [] {
    FullDisk& d = disk();
    // Null asks for the current default, so this has to come before the registration below.
    d.real = sqlite3_vfs_find(nullptr);
    // Version 2 covers xCurrentTimeInt64 and leaves out the system call methods of version 3,
    // which the wrapper doesn't set.
    d.vfs.iVersion = 2;
    d.vfs.szOsFile = static_cast<int>(sizeof(File)) + d.real->szOsFile;
    d.vfs.mxPathname = d.real->mxPathname;
    d.vfs.zName = "ovla-test-full-disk";
    d.vfs.xOpen = vfs_open;
    d.vfs.xDelete = vfs_delete;
    d.vfs.xAccess = vfs_access;
    d.vfs.xFullPathname = vfs_full_pathname;
    d.vfs.xDlOpen = vfs_dl_open;
    d.vfs.xDlError = vfs_dl_error;
    d.vfs.xDlSym = vfs_dl_sym;
    d.vfs.xDlClose = vfs_dl_close;
    d.vfs.xRandomness = vfs_randomness;
    d.vfs.xSleep = vfs_sleep;
    d.vfs.xCurrentTime = vfs_current_time;
    d.vfs.xGetLastError = vfs_last_error;
    d.vfs.xCurrentTimeInt64 = vfs_current_time_int64;
    // The 1 makes it the default, so databases opened without naming a VFS go through it.
    sqlite3_vfs_register(&d.vfs, 1);
  });
}

void full_disk_install_with_flags(const std::filesystem::path& flags) {
  {
    FullDisk& d = disk();
    std::lock_guard lock(d.mutex);
    // Replaced at each call, though the installation happens once: a later call moves the flags to
    // another directory.
    d.flags = flags;
  }
  full_disk_install();
}

void full_disk_set(const std::filesystem::path& path, bool full) {
  full_disk_install();
  FullDisk& d = disk();
  std::lock_guard lock(d.mutex);
  if (full) {
    d.full.insert(canonical_text(path));
  } else {
    // Removes the mark made by a call; a flag file for the same database still keeps it full.
    // Clearing a database that isn't marked does nothing.
    d.full.erase(canonical_text(path));
  }
}

}  // namespace platform::sqlite::testing
