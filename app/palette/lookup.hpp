#pragma once
// The command palette's lookup: filtering the current section's entries against the query,
// ordering and grouping the rows, moving and keeping the selection, scrolling and the preview of
// the selected row. Pure computations on one PaletteState; none fails.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app/state/palette.hpp"

namespace ovla::app {

// The last section of the stack, or Home for an empty stack.
PaletteSection palette_current_section(const PaletteState& state);

// Recomputes the rows from the entries and the query, resets selection and scroll and
// recomputes the preview, matching with the palette's own matcher.
void fuzzy_filter(PaletteState& state);

// Replaces the section stack (an empty one becomes Home alone), the entries and the query line,
// filters, and selects the first row whose entry's payload equals `keep` when there is one.
void palette_refilter(PaletteState& state, std::vector<PaletteSection> sections, std::vector<PaletteEntry> entries,
                      std::string_view query, const std::optional<PalettePayload>& keep);

// Moves the selection by `step` rows (±1 wraps and skips rows that cannot be selected; other
// steps stop at the ends), keeps it within `visible_rows` of the scroll and updates the preview.
void palette_move_selection(PaletteState& state, std::int64_t step, std::size_t visible_rows);

// True when the row exists, its entry exists, is not a header and is not disabled.
bool palette_row_selectable(const PaletteState& state, std::size_t row);

// The entry under the selection when that row is selectable, otherwise null.
const PaletteEntry* palette_selected_entry(const PaletteState& state);

// Theme name in Themes; the value for the settings whose values are previewed; otherwise none.
void palette_preview_update(PaletteState& state);

// Equality of payloads: structural, with file paths compared as paths.
bool palette_entry_eq(const PalettePayload& a, const PalettePayload& b);

// Equality of sections: the kind and what that kind carries.
bool palette_section_eq(const PaletteSection& a, const PaletteSection& b);

// Two paths compared component by component: repeated separators, a trailing separator and "."
// components after the first make no difference.
bool path_eq(std::string_view a, std::string_view b);

}  // namespace ovla::app
