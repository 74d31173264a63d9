#pragma once
// The newer release that several views announce. The running program's version is
// app::program_version (app/versions/project.hpp).

#include <optional>
#include <string_view>

#include "app/state/app_state.hpp"

namespace ovla::app::views {

// The newer release's version when the update notice is shown: a release to announce, the update
// check setting on, a Signal account (not the demo), checks allowed for this build, and the
// program's own version parses.
std::optional<Version> update_notice_version(const AppState& state);

}  // namespace ovla::app::views
