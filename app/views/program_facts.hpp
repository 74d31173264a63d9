#pragma once
// Facts about the running program that several views show: its version and the newer release to
// announce.

#include <optional>
#include <string_view>

#include "app/state/app_state.hpp"

namespace ovla::app::views {

// The running program's version ("0.1.0").
std::string_view program_version();

// The newer release's version when the update notice is shown: a release to announce, the update
// check setting on, a Signal account (not the demo), checks allowed for this build, and the
// program's own version parses.
std::optional<Version> update_notice_version(const AppState& state);

}  // namespace ovla::app::views
