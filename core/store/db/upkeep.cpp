#include "core/store/db/upkeep.hpp"

#include <time.h>

#include <algorithm>
#include <string>

#include "core/store/db/schema.hpp"
#include "core/store/db/search_index.hpp"
#include "core/store/db/sql.hpp"

namespace ovla::core {
namespace {

using platform::sqlite::Connection;

// Fewer rows than this say little about their cost (the slice's fixed costs weigh more).
constexpr std::uint64_t rows_measured = 256;
constexpr std::uint64_t fewest_slice_rows = 64;

StoreResult<void> copy_log_back(Connection& connection, DatabaseUpkeep& upkeep) {
  if (upkeep.copy_elsewhere) {
    upkeep.copy_wanted = true;
  } else {
    OVLA_STORE_SQL(connection.execute("PRAGMA wal_checkpoint(PASSIVE)"));
  }
  upkeep.copied_at = connection.pages_written();
  upkeep.log_written = false;
  return {};
}

// The time the calling thread has spent working, in seconds: what a slice's own work cost,
// without the waits for a core or for the disk that other programs cause.
double thread_work_seconds() {
  timespec now{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

StoreResult<void> index_slice(Connection& connection, DatabaseUpkeep& upkeep) {
  // The slice's commit copies nothing back: that is a piece of its own.
  OVLA_STORE_SQL(connection.execute("PRAGMA wal_autocheckpoint = 0"));
  const double start = thread_work_seconds();
  std::uint64_t rows = 0;
  // A request that comes meanwhile undoes the slice, which it would otherwise wait for (its writing
  // takes most of its time). After a few undone in a row, half a slice is written whatever comes,
  // so that a steady stream of requests can't starve the index: a request waits for it.
  const bool undoable = upkeep.undone_in_a_row < undone_in_a_row_most;
  SearchIndexSlice slice_of{.time = upkeep_piece_time, .rows = upkeep.slice_rows};
  if (undoable) {
    slice_of.until = &upkeep.preemption.request_waits();
    slice_of.undo_when_waited = true;
  } else {
    slice_of.rows = std::max(fewest_slice_rows, upkeep.slice_rows / 2);
  }
  auto slice = search_index_catch_up(connection, slice_of, &rows);
  const double took = thread_work_seconds() - start;
  OVLA_STORE_SQL(connection.execute("PRAGMA wal_autocheckpoint = " + std::to_string(history_log_pages)));
  if (!slice && search_slice_undone(slice.error())) {
    ++upkeep.undone_in_a_row;
    return {};
  }
  if (!slice) return std::unexpected(slice.error());
  upkeep.undone_in_a_row = 0;
  upkeep.log_written = true;
  if (rows >= rows_measured && took > 0) {
    // The next slice writes as many rows as this one would have in the piece's time, half-way
    // between this measure and the last ones, so that one slow slice doesn't halve the next.
    const double fitting = static_cast<double>(rows) * std::chrono::duration<double>(upkeep_piece_time).count() / took;
    const double next = (static_cast<double>(upkeep.slice_rows) + fitting) / 2;
    upkeep.slice_rows = std::max(fewest_slice_rows, static_cast<std::uint64_t>(next));
  }
  return {};
}

}  // namespace

void UpkeepPreemption::open_to_stop(bool open) {
  std::lock_guard held(lock_);
  open_ = open;
}

void UpkeepPreemption::stop(const std::function<void()>& interrupt) {
  request_waits_ = true;
  std::lock_guard held(lock_);
  if (open_) interrupt();
}

StoreResult<bool> history_upkeep_piece(Connection& connection, DatabaseUpkeep& upkeep) {
  if (upkeep.log_written && connection.pages_written() - upkeep.copied_at >= upkeep.copy_after_pages) {
    if (auto copied = copy_log_back(connection, upkeep); !copied) return std::unexpected(copied.error());
    if (!upkeep.copy_elsewhere) return true;
  }
  auto waits = search_index_work_waits(connection);
  if (!waits) return std::unexpected(waits.error());
  if (*waits) {
    if (auto sliced = index_slice(connection, upkeep); !sliced) return std::unexpected(sliced.error());
    return true;
  }
  if (upkeep.log_written) {
    if (auto copied = copy_log_back(connection, upkeep); !copied) return std::unexpected(copied.error());
    if (!upkeep.copy_elsewhere) return true;
  }
  if (upkeep.later_indexes_built) return false;
  auto built = upkeep.preemption.stoppable([&] { return history_build_later_index(connection); });
  // Stopped for a request: made again from the start at a later pause.
  if (!built && built.error().interrupted()) return true;
  if (!built) return std::unexpected(StoreError::database(built.error()));
  upkeep.later_indexes_built = !*built;
  return *built;
}

}  // namespace ovla::core
