#pragma once
// The store task: the one owner of the history backend. It executes requests strictly one after
// another in arrival order and ends after Close, or when every handle is gone and the queue is
// drained (requests already queued still run).

#include <variant>

#include "core/memstore/mem_store.hpp"
#include "core/store/request.hpp"
#include "core/store/store.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/sqlite/database.hpp"

namespace ovla::core {

// What the task serves requests from: the database connection (its statements run on the
// database's worker thread), or the in-memory twin.
using StoreBackend = std::variant<platform::sqlite::Database, MemStore>;

platform::runtime::Task<void> store_task(StoreBackend backend, platform::runtime::Receiver<StoreRequest> requests);

struct SpawnedStore {
  Store store;
  platform::runtime::JoinHandle<void> task;
};

// Creates the request channel (capacity 256), starts the task on the executor and returns the
// first handle with the task's join handle (drop it to let the task run detached).
SpawnedStore store_spawn(const platform::runtime::Executor& executor, StoreBackend backend);

}  // namespace ovla::core
