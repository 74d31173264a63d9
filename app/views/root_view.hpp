#pragma once
// The root view: draws one whole frame from the app state — conversation list, messages pane,
// info panel, footer, overlays and command palette — then repairs the buffer so that emoji and
// wide characters stay aligned on every terminal.

#include <string>
#include <string_view>
#include <vector>

#include "app/state/app_state.hpp"
#include "app/views/view_context.hpp"
#include "platform/tui/frame.hpp"

namespace ovla::app::views {

// The passes run over the whole drawn buffer: emoji substitution for the current emoji mode, flag
// letters (except in mode 2), wide symbols whose following cells are taken become spaces, and
// every remaining wide symbol is marked as of forced width. Picture cells are left alone.
void frame_passes(tui::Buffer& buffer, std::uint8_t emoji_mode);

// One key hint of the footer: the keys as shown, the word, and the actions the keys are bound to
// (none for the palette's and overlays' fixed hints).
struct FooterHint {
  std::string key;
  std::string_view word;
  std::vector<Action> actions;
};

// The footer's key hints for the state, in order: the open palette page's, the overlay's, the
// input line's completion list's, or the focused pane's (the list's only when `hits` says it was
// drawn). Each names what its keys do now: to the list's cursor row (pin or unpin, at `now_ms` for
// a mute's end), to the selected line, or what Esc undoes first.
std::vector<FooterHint> footer_hints(const AppState& state, const HitAreas& hits, std::int64_t now_ms);

// Whether the footer's hints are those of the palette, an overlay or the completion list. A notice
// never takes their place: it is drawn on the row above the footer while they show.
bool layer_hints_shown(const AppState& state, const HitAreas& hits);

// Draws the frame and fills `hits` (which should start empty).
void root_view(HitAreas& hits, tui::Frame& frame, const AppState& state, const ViewContext& context);

}  // namespace ovla::app::views
