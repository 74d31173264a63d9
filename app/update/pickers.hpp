#pragma once
// The palette's lists besides commands and settings: the key list, the people to give a
// nickname and the editor of one nickname, the links and files of the open conversation, and
// the conversations a message can be forwarded to.

#include <vector>

#include "app/events/app_event.hpp"
#include "app/state/app_state.hpp"

namespace ovla::app {

std::vector<PaletteEntry> key_list_entries(const AppState& state);
std::vector<PaletteEntry> nickname_people_entries(const AppState& state);
std::vector<PaletteEntry> nickname_entries(const AppState& state, const ServiceId& person);
std::vector<PaletteEntry> links_and_files_entries(const AppState& state);
std::vector<PaletteEntry> forward_target_entries(const AppState& state, const MessageKey& message, const Now& now);

}  // namespace ovla::app
