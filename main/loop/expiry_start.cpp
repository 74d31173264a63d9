/*
 * Runs one expiry pass through the store worker's own path and hands back its MessagesExpired, or
 * an empty one when the store gives no answer or answers with another event.
 */
#include "main/loop/expiry_start.hpp"

#include "app/worker/store_worker.hpp"
#include "platform/log/log.hpp"

namespace ovla::loop {

platform::runtime::Task<app::event::MessagesExpired> expiry_at_start(core::Store store, std::uint64_t now) {
  auto pass = app::store_effect_run(store, app::Effect(expiry_start_pass(now)));
  std::optional<app::AppEvent> answer = co_await std::move(pass);
  app::event::MessagesExpired outcome;
  if (answer) {
    if (auto* expired = std::get_if<app::event::MessagesExpired>(&*answer)) outcome = std::move(*expired);
  }
  // Only the count is logged, and a pass that removed nothing stays silent.
  if (!outcome.expired.empty())
    OVLA_INFO("ovla", "messages disappeared while ovla was not running", {"messages", outcome.expired.size()});
  co_return outcome;
}

}  // namespace ovla::loop
