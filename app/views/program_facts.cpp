#include "app/views/program_facts.hpp"

#include "app/versions/version.hpp"

#ifndef OVLA_PROGRAM_VERSION
#define OVLA_PROGRAM_VERSION "0.0.0"
#endif

namespace ovla::app::views {

std::string_view program_version() { return OVLA_PROGRAM_VERSION; }

std::optional<Version> update_notice_version(const AppState& state) {
  const auto& update = state.update_state;
  if (!update.to_announce || !state.settings.update_checks || !state.signal_backend || !update.checks_allowed) {
    return std::nullopt;
  }
  if (!version_parse(program_version())) return std::nullopt;
  return update.to_announce->version;
}

}  // namespace ovla::app::views
