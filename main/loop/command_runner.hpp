#pragma once
// The command runner: one long-lived task that performs the backend requests one after another in
// queue order, each to completion before it takes the next, and posts their outcomes back to the
// event loop. Downloads and transcriptions get a task of their own, which the runner starts and
// tracks; they are aborted when the runner ends, and a transcription also when the app stops it
// (StopTranscription: its voice note's message left).

#include <memory>
#include <optional>
#include <string>

#include "app/events/app_event.hpp"
#include "app/events/effect.hpp"
#include "core/model/backend.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovla::loop {

using BackendHandle = std::shared_ptr<core::Backend>;

// Above this size a downloaded attachment is refused instead of written.
inline constexpr std::size_t attachment_download_cap = 256u << 20;

// Fetches one attachment, writes it privately where the request says (its canonical name in the
// attachments folder, listed in the history store before), learns its size, dimensions, duration
// and waveform, and sends one DownloadResult.
platform::runtime::Task<void> attachment_download_task(app::request::FetchAttachment request, BackendHandle backend,
                                                       platform::runtime::UnboundedSender<app::AppEvent> events);

// Transcribes one voice note and sends one TranscriptionResult (white space collapsed).
platform::runtime::Task<void> transcription_task(app::request::Transcribe request, std::string attachments_dir,
                                                 platform::runtime::UnboundedSender<app::AppEvent> events);

platform::runtime::Task<void> backend_command_task(std::string attachments_dir, BackendHandle backend,
                                                   platform::runtime::Receiver<app::Effect> commands,
                                                   platform::runtime::UnboundedSender<app::AppEvent> events,
                                                   core::ServiceId own_id);

}  // namespace ovla::loop
