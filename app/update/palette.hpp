#pragma once
// The command palette's sections: building the entries of a section from the state, rebuilding
// the current section in place, opening the palette on a section, pushing and popping sections,
// and confirming the selected entry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/events/app_event.hpp"
#include "app/events/effect.hpp"
#include "app/state/app_state.hpp"

namespace ovla::app {

// The entries of one section for the present state, in build order. Texts that come from
// outside (names, message texts, file names, content types, links) are made safe to draw.
std::vector<PaletteEntry> palette_build(const AppState& state, const PaletteSection& section,
                                        const std::vector<PaletteCommand>& recent, const Now& now);

// The same with the state's own recent commands.
std::vector<PaletteEntry> palette_build(const AppState& state, const PaletteSection& section, const Now& now);

// Makes the titles, details and group labels of entries safe to draw (control characters and
// bidirectional overrides replaced, emoji adapted to `emoji_mode`); palette_build does it for every
// section it builds.
void palette_entries_sanitise(std::vector<PaletteEntry>& entries, std::uint8_t emoji_mode);

// One entry per conversation row, in row order, with its tags as detail.
std::vector<PaletteEntry> palette_chats(const AppState& state, const Now& now);

// Rebuilds the current section keeping the query and scroll, selecting the entry whose payload
// equals `keep` when it survives. Nothing while the palette is closed.
void palette_rebuild(AppState& state, const std::optional<PalettePayload>& keep, const Now& now);

// Drops any overlay and palette and opens a fresh palette on the section ([Home] or
// [Home, section]), selecting the entry marked current when there is one.
void palette_open_at(AppState& state, const PaletteSection& section, const Now& now);

// Pushes a section onto the open palette with the given query.
void palette_open_section(AppState& state, const PaletteSection& section, std::string_view initial_query,
                          const Now& now);

// Pops the top section when more than one is stacked, selecting the entry that opened it.
void palette_back(AppState& state, const Now& now);

// Confirms the selected entry.
void palette_activate(AppState& state, const Now& now, Effects& out);

// Puts the command at the front of the recent commands (at most 10, no two equal).
void recent_command_remember(AppState& state, const PaletteCommand& command);

// Chooses and saves a theme.
void theme_choose(AppState& state, const std::string& name, const Now& now, Effects& out);

// Whether a user, built-in or stock theme has this name.
bool theme_known(const AppState& state, std::string_view name);

// The name of the theme in effect: the configured one when it exists, else "ovla-dark".
std::string theme_in_effect(const AppState& state);

// The title a section shows as its heading.
std::string_view palette_section_title(const PaletteSection& section);

}  // namespace ovla::app
