#include "main/loop/catch_up.hpp"

#include "main/loop/catch_up_log.hpp"

namespace ovla::loop {

platform::runtime::Task<core::StoreResult<std::size_t>> catch_up_apply(core::Store store,
                                                                       std::vector<core::BackendEvent> kept) {
  auto apply = store.apply_events(std::move(kept));
  auto done = co_await std::move(apply);
  if (!done) co_return std::unexpected(done.error());
  std::size_t applied = 0;
  for (const core::StoreResult<void>& written : *done) {
    if (written) {
      ++applied;
    } else {
      catch_up_skipped_log(written.error().text());
    }
  }
  co_return applied;
}

}  // namespace ovla::loop
