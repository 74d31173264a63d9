#pragma once
// The delete-for-everyone confirmation and the consent to send a voice note to the remote
// transcription service, both anchored on their message.

#include <string>
#include <string_view>

#include "app/state/app_state.hpp"
#include "app/state/lookups.hpp"
#include "app/views/overlay_frame.hpp"

namespace ovla::app::views {

// Says, for a message still sending, what the deletion does to its send.
void delete_confirm_overlay(tui::Buffer& buffer, const theme::Theme& theme, const OverlayAnchor& anchor,
                            SendDeletion course, std::uint8_t emoji_mode);

void consent_overlay(tui::Buffer& buffer, const AppState& state, const theme::Theme& theme, const OverlayAnchor& anchor,
                     const Overlay::TranscriptionConsent& consent);

// The consent choices, keys 1 to 3.
std::vector<MenuRow> consent_rows();

// `address` without credentials embedded in its authority ("user:password@" is left out), so that
// a box showing where audio goes never shows a secret.
std::string address_without_credentials(std::string_view address);

}  // namespace ovla::app::views
