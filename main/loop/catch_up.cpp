/*
 * Gives the store all events in one call and sorts the outcome. A storage failure hands the whole
 * list back as held, another overall failure is returned as the error, and otherwise each event's
 * own result is counted or skipped.
 */
#include "main/loop/catch_up.hpp"

#include "main/loop/catch_up_log.hpp"

namespace ovla::loop {

platform::runtime::Task<core::StoreResult<CatchUp>> catch_up_apply(core::Store store,
                                                                   std::vector<core::BackendEvent> events) {
  // A copy: the store consumes what it is given, and what it fails to write is held.
  auto apply = store.apply_events(std::vector<core::BackendEvent>(events));
  auto done = co_await std::move(apply);
  if (!done) {
    if (!done.error().is_storage_failure()) co_return std::unexpected(done.error());
    // The count is logged before the next line moves the events away.
    catch_up_held_log(done.error().text(), events.size());
    co_return CatchUp{.applied = 0, .read_syncs_taken = {}, .held = std::move(events)};
  }
  CatchUp caught_up;
  for (std::size_t i = 0; i < done->size(); ++i) {
    const core::StoreResult<core::EventWritten>& written = (*done)[i];
    if (!written) {
      catch_up_skipped_log(written.error().text());
      continue;
    }
    ++caught_up.applied;
    // Results are matched to events by position, which is why the originals were kept; a read sync
    // without a time is counted but not listed.
    const auto* read = i < events.size() ? std::get_if<core::BackendEvent::ReadElsewhere>(&events[i].kind) : nullptr;
    if (read && read->at) caught_up.read_syncs_taken.push_back(*read->at);
  }
  co_return caught_up;
}

}  // namespace ovla::loop
