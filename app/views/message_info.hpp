#pragma once
// The message info overlay: sender, times, send status, receipts, reactions and attachments of one
// message, next to it.

#include <cstdint>
#include <string>

#include "platform/base/time_zone.hpp"

#include "app/state/app_state.hpp"
#include "app/views/overlay_frame.hpp"

namespace ovla::app::views {

void message_info_overlay(tui::Buffer& buffer, const AppState& state, const ViewContext& context,
                          const OverlayAnchor& anchor, const Overlay::MessageInfo& info);

// The local time as "%Y-%m-%d %H:%M:%S" (UTC without a zone), or "{ms} ms" when the time is
// negative or past the year 9999.
std::string format_full_time(std::int64_t ms, const platform::base::TimeZone* zone);
// The same with "%H:%M:%S".
std::string format_clock_time(std::int64_t ms, const platform::base::TimeZone* zone);

}  // namespace ovla::app::views
