#pragma once
// The start-up catch-up: what the backend kept, written into the history store before the event
// loop starts.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/model/backend_event.hpp"
#include "core/store/store.hpp"
#include "platform/runtime/task.hpp"

namespace ovla::loop {

// What the catch-up leaves for the run: how many events the store took, the times of the read
// syncs among them (the backend forgets those once taken), and those it could not take because it
// failed itself (full, I/O, ...), all of them, in order, for the run to write once the store takes
// writes again, as it does with what the backend reports live.
struct CatchUp {
  std::size_t applied = 0;
  std::vector<std::uint64_t> read_syncs_taken;
  std::vector<core::BackendEvent> held;
};

// Writes `events` in one transaction. An event the store refuses for its own values (it leaves
// nothing of itself) is skipped with a WARN: one bad stored message must not stop every later
// start. A failure of the store itself writes nothing and holds every event, with a WARN; any
// other failure of the whole is the error.
platform::runtime::Task<core::StoreResult<CatchUp>> catch_up_apply(core::Store store,
                                                                   std::vector<core::BackendEvent> events);

}  // namespace ovla::loop
