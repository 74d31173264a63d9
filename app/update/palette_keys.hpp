#pragma once
// Keys in the open command palette: selection, confirm, close, reset, query edits, section
// prefixes, re-listing the folder of "Send a file" and message search as the query changes.

#include <optional>

#include "app/actions/action.hpp"
#include "app/update/effects.hpp"

namespace ovla::app {

// A PaletteKey action; nothing while the palette is closed.
void palette_key_apply(AppState& state, const Action& key, const Now& now, Effects& out);

// On the home section, a first query character "@", ":", ">", "?" or "/" opens its section.
void palette_section_for_prefix(AppState& state, const Now& now, Effects& out);

// After the Search query changed: starts the search, or clears the results for an empty query.
void message_search_start(AppState& state, const std::optional<ConversationId>& scope, const Now& now, Effects& out);

// Pasted text into the query: control characters become spaces, then as for a typed edit.
void palette_paste(AppState& state, std::string_view text, const Now& now, Effects& out);

// Rows of the palette list in the last frame (10 before the first).
std::size_t palette_visible_rows(const AppState& state);

}  // namespace ovla::app
