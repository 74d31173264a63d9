/*
 * Changes one person's nickname in the state, refreshes the shared names, confirms the change in
 * the footer and queues the effect that stores it.
 */
#include "app/update/nicknames.hpp"

#include "app/state/lookups.hpp"
#include "app/update/effects.hpp"

namespace ovla::app {

void nickname_set(AppState& state, const ServiceId& person, const std::optional<std::string>& nickname, const Now& now,
                  Effects& out) {
  // Read before the map changes, since both footer texts begin from the name shown until now.
  const std::string before = recipient_display_name(state, person);
  if (nickname && !nickname->empty()) {
    state.nicknames[person] = *nickname;
    shared_names_refresh(state);
    footer_confirm(state, before + " is now " + recipient_display_name(state, person) + " (only in ovla)", now);
    out.emplace_back(effect::StoreNickname{person, *nickname});
    return;
  }
  // Without a nickname to remove, nothing is confirmed or stored.
  if (state.nicknames.erase(person) == 0) return;
  shared_names_refresh(state);
  footer_confirm(state, "Nickname removed: " + before + " is " + recipient_display_name(state, person) + " again", now);
  out.emplace_back(effect::StoreNickname{person, std::nullopt});
}

}  // namespace ovla::app
