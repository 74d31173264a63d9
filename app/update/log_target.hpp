#pragma once
// The one log target of the update step's lines, shared so that its files cannot drift apart.

#include <string_view>

namespace ovla::app {

inline constexpr std::string_view update_log_target = "ovla_app::app::update";

}  // namespace ovla::app
