/*
 * Decides whether a newer release is announced, returning its version only when the state's
 * conditions hold and the running program's own version can be parsed.
 */
#include "app/views/program_facts.hpp"

#include "app/versions/project.hpp"
#include "app/versions/version.hpp"

namespace ovla::app::views {

std::optional<Version> update_notice_version(const AppState& state) {
  const auto& update = state.update_state;
  if (!update.to_announce || !state.settings.update_checks || !state.signal_backend || !update.checks_allowed) {
    return std::nullopt;
  }
  if (!version_parse(program_version())) return std::nullopt;
  return update.to_announce->version;
}

}  // namespace ovla::app::views
