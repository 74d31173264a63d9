#pragma once
// The times a peer names in a content are unsigned 64-bit numbers, while both databases keep them
// as signed 64-bit integers (platform/base/peer_time.hpp): an event naming a time above that names
// nothing a store can hold. Such events are refused here, where received contents become the
// app's events.

#include <optional>
#include <string_view>
#include <vector>

#include "core/model/backend_event.hpp"

namespace ovla::backend {

// The name of the first time in `event` above that, or nothing.
std::optional<std::string_view> out_of_range_time(const core::BackendEvent& event);

// Drops the events naming such a time, each with a WARN "refused an event with a time out of
// range" naming the field (never the content). A message whose quote names one loses the quote
// instead (as a quote without its time would), with a WARN "dropped a quote naming a time out of
// range".
void refuse_out_of_range_times(std::vector<core::BackendEvent>& events);

}  // namespace ovla::backend
