#pragma once
// The expiry pass of a start: what disappeared while the program was not running leaves the
// history store before the first frame, and what the backend has yet to forget is asked again.

#include <cstdint>

#include "app/events/app_event.hpp"
#include "app/events/effect.hpp"
#include "core/store/store.hpp"
#include "platform/runtime/task.hpp"

namespace ovla::loop {

// A start's pass at `now` (ms since the epoch): the run's pass, plus the marks of earlier passes
// the backend has not forgotten yet.
inline app::effect::ExpireMessages expiry_start_pass(std::uint64_t now) { return {.now = now, .unforgotten = true}; }

// Runs the start's pass before the loop. The outcome is the app's MessagesExpired, applied before
// the first frame: the app asks the backend to forget them all, removes the files and keeps the
// next expiry. A failing store leaves the rest to the run's own tries.
platform::runtime::Task<app::event::MessagesExpired> expiry_at_start(core::Store store, std::uint64_t now);

}  // namespace ovla::loop
