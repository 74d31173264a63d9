#pragma once
// The conversation list: the left column, listing the conversations in sections with unread,
// muted and typing marks, the highlighted conversation, and the switch to and from the archive.

#include <string>
#include <vector>

#include "app/state/app_state.hpp"
#include "app/state/lookups.hpp"
#include "app/views/view_context.hpp"
#include "platform/tui/buffer.hpp"
#include "platform/tui/line.hpp"

namespace ovla::app::views {

// One line of the list as built for a frame.
struct ListLine {
  tui::Line line;
  bool highlighted = false;
  ListTarget target;
};

// The sections a frame lists, with the open conversation kept: the list, its archive count and
// the footer's unread count all read them, so a frame walks the conversations once.
ListedSections frame_sections(const AppState& state);

// Draws the list into `area`; fills the list's fields of `hits`.
void conversation_list_view(tui::Buffer& buffer, const tui::Rect& area, const AppState& state,
                            const ViewContext& context, HitAreas& hits);
// The same with the frame's sections already listed.
void conversation_list_view(tui::Buffer& buffer, const tui::Rect& area, const AppState& state,
                            const ViewContext& context, HitAreas& hits, const ListedSections& listed);

}  // namespace ovla::app::views
