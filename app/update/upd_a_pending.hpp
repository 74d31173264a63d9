/*
 * Declares the operations that change AppState on behalf of the dispatcher, apart from
 * palette_build, which reads it and returns entries, and input_edit_apply, which works on a bare
 * InputLine. Operations that need outside work append it to the caller's Effects list, in order,
 * rather than doing it themselves. Time comes in as now, so results can be repeated in tests.
 */
#pragma once
// TEMPORARY: declarations of palette, settings, curation, message-action, attachment and input
// operations that the dispatcher calls and that are being written beside it. Each is replaced by
// its own header as it lands; upd_a_pending.cpp holds stand-in definitions until then.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/update/effects.hpp"

namespace ovla::app {

// Palette
std::vector<PaletteEntry> palette_build(const AppState& state, const PaletteSection& section, const Now& now);
// transcriber_probed_apply passes a copy of the selected entry's payload as keep: a reference into
// the palette's own entries could change during the rebuild.
void palette_rebuild(AppState& state, const std::optional<PalettePayload>& keep, const Now& now);
void palette_activate(AppState& state, const Now& now, Effects& out);
// Has no effects list and no clock, unlike palette_activate, so a caller gets nothing to carry out
// from going back.
void palette_back(AppState& state);
void palette_open_section(AppState& state, const PaletteSection& section, std::string_view initial_query,
                          const Now& now);
// Takes no initial query, unlike palette_open_section.
void palette_open_at(AppState& state, const PaletteSection& section, const Now& now);
void settings_row_cycle(AppState& state, std::uint8_t row, bool forward, const Now& now, Effects& out);

// Settings
void setting_apply(AppState& state, const SettingChoice& choice, const Now& now, Effects& out);
void setting_reset(AppState& state, std::uint8_t row, const Now& now, Effects& out);

// Curation
void conversation_command_apply(AppState& state, const ConversationId& conversation,
                                const ConversationCommand& command, const Now& now, Effects& out);
void conversation_mute_for(AppState& state, const ConversationId& conversation, std::size_t index, const Now& now,
                           Effects& out);
void allowlist_mode_set(AppState& state, bool on, const Now& now, Effects& out);

// Message actions, forwarding, attachments
void message_action_run(AppState& state, const MessageKey& message, const MessageAction& action, const Now& now,
                        Effects& out);
void message_edit_begin(AppState& state, const MessageKey& message, const Now& now, Effects& out);
void unread_jump(AppState& state, const Now& now, Effects& out);
void forward_begin(AppState& state, const MessageKey& message, const Now& now, Effects& out);
void link_open(AppState& state, const std::string& link, const Now& now, Effects& out);
// A message is named by its key, sent time and sender, and the attachment by its index, so a call
// stays meaningful after the message list has been reloaded or moved in memory.
void voice_note_toggle(AppState& state, const MessageKey& message, std::uint64_t index, const Now& now, Effects& out);
void voice_note_save_remote(AppState& state, const MessageKey& message, std::uint64_t index, const Now& now,
                            Effects& out);
void attachment_open(AppState& state, const MessageKey& message, std::uint64_t index, const Now& now, Effects& out);
void attachment_open_remote(AppState& state, const MessageKey& message, std::uint64_t index, const Now& now,
                            Effects& out);
void attachment_save(AppState& state, const MessageKey& message, std::uint64_t index, const Now& now, Effects& out);
void attachment_path_copy(AppState& state, const MessageKey& message, std::uint64_t index, const Now& now,
                          Effects& out);

// Input edits
bool input_edit_apply(InputLine& line, const InputEdit& edit);
// Works on the whole state and takes the time, where input_edit_apply sees just one line and so
// can't touch anything else.
bool input_edit(AppState& state, const InputEdit& edit, const Now& now);
void input_up_select_message(AppState& state);

// Configuration reload
struct ConfigProblem;
// Config and problems are taken by value so a caller can move them in, as config_changed_apply
// does. Initial is true for the ConfigRead event and false when the file changes later.
void settings_reload(AppState& state, SettingsRecord config, std::vector<std::string> problems, bool initial,
                     const Now& now, Effects& out);

}  // namespace ovla::app
