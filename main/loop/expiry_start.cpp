#include "main/loop/expiry_start.hpp"

#include <set>

#include "app/worker/store_worker.hpp"
#include "platform/log/log.hpp"

namespace ovla::loop {

platform::runtime::Task<app::event::MessagesExpired> expiry_at_start(core::Store store, std::uint64_t now) {
  auto pass = app::store_effect_run(store, app::Effect(app::effect::ExpireMessages{now}));
  std::optional<app::AppEvent> answer = co_await std::move(pass);
  app::event::MessagesExpired outcome;
  if (answer) {
    if (auto* expired = std::get_if<app::event::MessagesExpired>(&*answer)) outcome = std::move(*expired);
  }
  if (!outcome.expired.empty())
    OVLA_INFO("ovla", "messages disappeared while ovla was not running", {"messages", outcome.expired.size()});
  // Earlier passes whose messages the backend did not forget (a failure, or a run that ended
  // first), beside this pass's own marks.
  auto reading = store.expired_unforgotten();
  auto unforgotten = co_await std::move(reading);
  if (!unforgotten) {
    OVLA_WARN("ovla", "couldn't read the expired messages the backend has yet to forget; a later start does",
              {"error", unforgotten.error().text()});
    co_return outcome;
  }
  std::set<core::MessageRef> listed;
  for (const core::ExpiredMessage& expired : outcome.expired) listed.insert(expired.message);
  for (core::ExpiredMessage& mark : *unforgotten) {
    if (listed.insert(mark.message).second) outcome.expired.push_back(std::move(mark));
  }
  co_return outcome;
}

}  // namespace ovla::loop
