#pragma once
// Answers store requests from a MemStore, in place of the database.

#include <memory>

#include "core/memstore/mem_store.hpp"
#include "core/store/request.hpp"
#include "core/store/task.hpp"
#include "platform/runtime/task.hpp"

namespace ovla::core {

// Executes one request on the maps and puts the result into its reply slot. Never waits.
platform::runtime::Task<void> mem_handle_request(MemStore& store, StoreRequest& request);

// Releases the maps; always succeeds.
platform::runtime::Task<StoreResult<void>> mem_close(MemStore& store);

// A store task backend over a fresh MemStore, for store_spawn.
std::unique_ptr<StoreBackend> mem_store_backend();

}  // namespace ovla::core
