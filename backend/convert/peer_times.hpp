#pragma once
// The times a peer sends are unsigned 64-bit numbers, while the history store (like the client
// store) keeps signed ones: an event naming a time of 2^63 or more could never be written, and a
// stored content that carries one would fail every later catch-up. Such events are refused here,
// where received contents become the app's events.

#include <optional>
#include <string_view>
#include <vector>

#include "core/model/backend_event.hpp"

namespace ovla::backend {

// The name of the first time in `event` that the store can't hold, or nothing.
std::optional<std::string_view> out_of_range_time(const core::BackendEvent& event);

// Drops the events naming such a time, each with a WARN "refused an event with a time out of
// range" naming the field (never the content).
void refuse_out_of_range_times(std::vector<core::BackendEvent>& events);

}  // namespace ovla::backend
