#pragma once
// The file effects: saving into Downloads, listing a folder for the file picker, checking that a
// command can be run, staging a chosen or pasted file for sending, and removing the files of
// messages that disappeared. Each job runs on the
// blocking pool; its task sends one app event with the outcome.

#include <expected>
#include <string>
#include <variant>

#include "app/events/app_event.hpp"
#include "app/events/effect.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/task.hpp"

namespace ovla::system {

// Whether the first word of `command` names an executable: a path when it holds "/", otherwise a
// regular executable file in one of PATH's folders. Blocking.
bool command_available(const std::string& command);

// A regular file as staged for sending: its size, content type from its extension, and an image's
// dimensions from its header. Blocking.
std::expected<app::StagedAttachment, std::string> file_stage(const std::string& path);

// A pasted path: not a regular file (monostate), staged, or the failure of staging it. Blocking.
std::variant<std::monostate, app::StagedAttachment, std::string> pasted_path_stage(const std::string& path);

// The effects whose jobs run here, on their own so that their dispatch is an exhaustive visit.
using FileEffect =
    std::variant<app::effect::SaveToDownloads, app::effect::ListFolder, app::effect::ProbeTranscriber,
                 app::effect::AttachFile, app::effect::ResolvePastedPath, app::effect::RemoveExpiredFiles>;

// Starts the task of one file effect.
void file_effect_start(const platform::runtime::Executor& executor, FileEffect effect,
                       platform::runtime::UnboundedSender<app::AppEvent> events);

}  // namespace ovla::system
