#pragma once
// The history store's upkeep between its requests (StoreBackend::idle), piece by piece: the search
// index brought up to date by slices (search_index.hpp), the log those slices write copied back
// into the file, and an index an upgrade left for later. Each piece is short: a request that comes
// meanwhile waits for the piece in progress only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "core/store/request.hpp"
#include "platform/sqlite/connection.hpp"

namespace ovla::core {

// How many pages the log of the history's writes holds before a write copies them back into the
// file (SQLite's default is 1000).
constexpr int history_log_pages = 4096;

// How long a piece of the upkeep aims to take.
constexpr std::chrono::milliseconds upkeep_piece_time{15};

// How many slices of the search index's build in a row a request may undo: the next, half a
// slice, is written whatever comes.
constexpr int undone_in_a_row_most = 2;

// How many pages the upkeep's slices leave in the log before a piece copies them back into the
// file. The copy writes each page once however often the slices wrote it and waits for the disk
// once, so fewer copies build the index faster; a larger one would make its piece longer.
constexpr std::int64_t upkeep_log_pages = 1024;

// Lets a request that comes during a piece that can't be made short (an index an upgrade left for
// later, made by one statement that reads every message) stop it: the statement stops at once, its
// work undone, and the piece runs again at a later pause.
class UpkeepPreemption {
 public:
  // On the database's thread: runs `work`, whose statements `stop` may interrupt meanwhile.
  template <class F>
  auto stoppable(F work) {
    open_to_stop(true);
    auto result = work();
    open_to_stop(false);
    return result;
  }
  // On the loop thread: calls `interrupt` (which stops the database's statement in progress) when
  // the piece in progress is open to it, never once its stoppable work has returned; and tells the
  // piece that a request waits.
  void stop(const std::function<void()>& interrupt);
  // Set once a request waits for the piece in progress: a slice of the search index's build stops
  // taking messages then, and writes what it took (a search needs no more of it to answer).
  const std::atomic<bool>& request_waits() const { return request_waits_; }
  // Before a piece is handed to the database's thread, on the loop thread: a request that comes
  // before the piece starts there still stops it.
  void piece_starts() { request_waits_ = false; }

 private:
  void open_to_stop(bool open);
  std::mutex lock_;
  bool open_ = false;
  std::atomic<bool> request_waits_ = false;
};

// What the upkeep keeps between its pieces.
struct DatabaseUpkeep {
  // The connection's pages_written() when the upkeep last copied the log back.
  std::int64_t copied_at = 0;
  // A slice wrote to the log since then.
  bool log_written = false;
  // How many pages the slices leave in the log before a copy.
  std::int64_t copy_after_pages = upkeep_log_pages;
  // The rows of the index the next slice may write: as many as were written in a piece's time
  // lately (their cost varies with the texts, and with how much of the index the cache holds).
  std::uint64_t slice_rows = 3000;
  // The slices undone in a row because a request came (SearchIndexSlice::undo_when_waited): after
  // undone_in_a_row_most, half a slice is written whatever comes, so that a steady stream
  // of requests can't keep the index from being built.
  int undone_in_a_row = 0;
  // No index an upgrade left for later is missing.
  bool later_indexes_built = false;
  // The copies of the log run elsewhere (LogCopier): a piece asks for one and goes on.
  bool copy_elsewhere = false;
  // A piece asked for a copy of the log, which the store is to start.
  bool copy_wanted = false;
  UpkeepPreemption preemption;
};

// Does one piece of the upkeep: a slice of the search index's build, when messages wait to be
// taken in or removed ones to be taken out; the copy of what the slices wrote from the log back
// into the file, once it holds upkeep_log_pages (the slices' commits copy nothing back) or the
// slices are done (with copy_elsewhere, the copy is asked for, and the piece goes on with the
// next step); an index an upgrade left for later, open to a stop (upkeep.preemption, whose
// piece_starts() the caller calls first). True while more may wait.
StoreResult<bool> history_upkeep_piece(platform::sqlite::Connection& connection, DatabaseUpkeep& upkeep);

}  // namespace ovla::core
