#pragma once
// The start-up catch-up: what the backend kept, written into the history store before the event
// loop starts.

#include <cstddef>
#include <vector>

#include "core/model/backend_event.hpp"
#include "core/store/store.hpp"
#include "platform/runtime/task.hpp"

namespace ovla::loop {

// Writes `kept` in one transaction and returns how many events were written. An event the store
// refuses for its own values (it leaves nothing of itself) is skipped with a WARN: one bad stored
// message must not stop every later start. A failure of the store itself (full, I/O, ...) writes
// nothing and is the error.
platform::runtime::Task<core::StoreResult<std::size_t>> catch_up_apply(core::Store store,
                                                                       std::vector<core::BackendEvent> kept);

}  // namespace ovla::loop
