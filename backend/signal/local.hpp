#pragma once
// What the Signal backend's own sources share (not for other folders): the runtime's namespace
// under its short name and the log target of the backend's events.

#include <string_view>

#include "platform/runtime/task.hpp"

namespace ovla::backend::signal_local {

namespace rt = platform::runtime;
inline constexpr std::string_view target = "ovla_quarnet::backend";

}  // namespace ovla::backend::signal_local
