#pragma once
// The terminal's escape sequences (bell, clipboard copy, notifications) and the outside programs
// of the desktop: the notifier, the system viewer and the voice-note players.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/events/app_event.hpp"
#include "main/system/terminal_env.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/task.hpp"

namespace ovla::system {

// ESC "Ptmux;" X-with-every-ESC-doubled ESC "\": tmux's pass-through frame.
std::string tmux_wrap(std::string_view sequence);

// OSC 52 for the "c" selection with the text in standard Base64; never wrapped for tmux.
std::string clipboard_copy_sequence(std::string_view text);

// Whether a terminal notification takes the kitty form (OSC 99) rather than OSC 777.
bool notification_kitty_form(bool glyphs_native, const EnvLookup& env);

// The terminal notification, title and body cleaned of control characters, ";" and "\"; with
// `tmux`, each part wrapped in its own pass-through frame.
std::string notification_sequence(std::string_view title, std::string_view body, bool kitty, bool tmux);

// The text with "&", "<" and ">" written as markup entities, so it shows as written.
std::string notification_markup_escape(std::string_view text);

// The argument list of the native notifier: "-a" "ovla" "--" title body, the body escaped for
// markup.
std::vector<std::string> native_notification_args(const std::string& title, const std::string& body);

// Runs notify-send and only logs a failure to start it.
platform::runtime::Task<void> native_notification_task(std::string title, std::string body);

// Runs `opener` on the target; a failure is logged and sent as OpenResult with its text.
platform::runtime::Task<void> open_with_viewer_task(std::string target, std::string opener,
                                                    platform::runtime::UnboundedSender<app::AppEvent> events);

// Plays one voice note with the configured player or the first automatic one found, then sends
// PlaybackEnded (not when aborted: the player is then killed).
platform::runtime::Task<void> audio_play_task(std::string path, std::string player, app::AttachmentKey key,
                                              platform::runtime::UnboundedSender<app::AppEvent> events);

// The playback itself: nothing on success, else the failure text.
platform::runtime::Task<std::optional<std::string>> audio_play(std::string path, std::string player);

}  // namespace ovla::system
