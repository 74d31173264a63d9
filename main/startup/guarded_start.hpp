#pragma once
// What the demo and the Signal branches do once their backend runs: the allowlist guard in front
// of the backend when an allowlist is set, then the app start-up with every capability.

#include <memory>
#include <optional>

#include "core/allowlist/allowlist.hpp"
#include "core/model/backend.hpp"
#include "core/store/store.hpp"
#include "main/startup/run.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/task.hpp"

namespace platform::base {
class TimeZone;
}

namespace ovla::startup {

// Puts the guard (when `allowlist` is set) between the backend and the app, runs app_start and,
// once the app has ended, stops the guard's filter task and waits for it, so that nothing of the
// guard is left holding the backend when the caller stops it.
platform::runtime::Task<RunResult> guarded_app_start(std::shared_ptr<core::Backend> backend,
                                                     platform::runtime::Receiver<core::BackendEvent> events,
                                                     std::optional<core::Allowlist> allowlist, core::Store store,
                                                     LaunchOptions launch, const platform::base::TimeZone* time_zone);

}  // namespace ovla::startup
