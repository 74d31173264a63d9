#pragma once
// The conversation list: the left column, listing the conversations in sections with unread,
// muted and typing marks, the highlighted conversation, and the switch to and from the archive.

#include <string>
#include <vector>

#include "app/state/app_state.hpp"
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

// The main view's two sections, pinned and the rest, with the open conversation kept. The list
// and the footer's unread count both read them: a frame walks the conversations once for them.
struct MainSections {
  std::vector<const ConversationRow*> pinned;
  std::vector<const ConversationRow*> chats;
};
MainSections main_sections(const AppState& state);

// Draws the list into `area`; fills the list's fields of `hits`.
void conversation_list_view(tui::Buffer& buffer, const tui::Rect& area, const AppState& state,
                            const ViewContext& context, HitAreas& hits);
// The same with the main sections already listed.
void conversation_list_view(tui::Buffer& buffer, const tui::Rect& area, const AppState& state,
                            const ViewContext& context, HitAreas& hits, const MainSections& main);

}  // namespace ovla::app::views
