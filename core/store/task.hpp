#pragma once
// The store task: the one owner of the history backend. It executes requests strictly one after
// another in arrival order and ends after Close, or when every handle is gone and the queue is
// drained (requests already queued still run). While no request waits, it lets the backend do its
// upkeep by short pieces, so that a request never waits for more than one (and a piece that can't
// be short is stopped when a request comes).

#include <memory>
#include <optional>

#include "core/store/request.hpp"
#include "core/store/store.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/sqlite/database.hpp"

namespace ovla::core {

// What the task serves requests from: the database connection (its statements run on the
// database's worker thread, `database_store_backend`), or in tests the in-memory twin
// (core/memstore). Only the store task touches it.
class StoreBackend {
 public:
  virtual ~StoreBackend() = default;
  // Executes one request (never Close) and puts the result into its reply slot.
  virtual platform::runtime::Task<void> handle(StoreRequest& request) = 0;
  // Releases what the backend holds.
  virtual platform::runtime::Task<StoreResult<void>> close() = 0;
  // Does a short piece of the backend's own upkeep while no request waits (the history's search
  // index built by slices); true while more of it waits. The task asks again after each request.
  virtual platform::runtime::Task<bool> idle();
  // Called while idle() runs, when a request has come: a piece that can't be short ends early
  // (its work undone, to be done again later).
  virtual void preempt();
};

// The backend over the history database. `log_copier`, a second connection to the same file,
// copies the log back into the file while `db` serves requests; without it `db` copies between
// them, as a piece of the upkeep.
std::unique_ptr<StoreBackend> database_store_backend(platform::sqlite::Database db,
                                                     std::optional<platform::sqlite::Database> log_copier = {});

platform::runtime::Task<void> store_task(std::unique_ptr<StoreBackend> backend,
                                         platform::runtime::Receiver<StoreRequest> requests);

struct SpawnedStore {
  Store store;
  platform::runtime::JoinHandle<void> task;
};

// Creates the request channel (capacity 256), starts the task on the executor and returns the
// first handle with the task's join handle (drop it to let the task run detached).
SpawnedStore store_spawn(const platform::runtime::Executor& executor, std::unique_ptr<StoreBackend> backend);

}  // namespace ovla::core
