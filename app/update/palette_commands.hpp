#pragma once
// The Commands section of the palette: every command that applies now, with the keys that run
// the same thing and recently run commands first; and running a chosen command.

#include <vector>

#include "app/events/app_event.hpp"
#include "app/events/effect.hpp"
#include "app/state/app_state.hpp"

namespace ovla::app {

// Kinds equal and, for actions, curation commands, mute and hide-inactive commands, arguments equal.
bool palette_command_eq(const PaletteCommand& a, const PaletteCommand& b);

// The commands in build order: always-present, the open conversation's, the selected message's,
// the general ones.
std::vector<PaletteEntry> palette_commands(const AppState& state, const Now& now);

// The Commands section: the same entries with their recent positions, up to three recently run
// commands moved to the front in recency order.
std::vector<PaletteEntry> command_entries(const AppState& state, const std::vector<PaletteCommand>& recent,
                                          const Now& now);

// Runs a chosen command on the open conversation and the selected message.
void palette_command_run(AppState& state, const PaletteCommand& command, const Now& now, Effects& out);

// The project's release page for a version ("…/releases/tag/v1.2.3").
std::string release_notes_address(const Version& version);

// Whether the release-notes command applies: an update is available, checks are on, a real
// account, checks built in, and the running version parses.
bool release_notes_offered(const AppState& state);

}  // namespace ovla::app
