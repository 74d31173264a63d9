#pragma once
// Downloads and transcriptions in progress: the download queue with at most 3 running, automatic
// downloads and transcriptions of the open conversation, the user's requests and the results.

#include <cstdint>
#include <set>
#include <string>

#include "app/update/effects.hpp"

namespace ovla::app {

// A download the user asked for (front of the queue); `notify` shows the footer confirmations.
void attachment_download_request(AppState& state, const MessageKey& message, std::uint64_t index, bool notify,
                                 const Now& now, Effects& out);

// What asking for a transcription says while the setting has it off.
inline constexpr std::string_view transcription_off_text =
    "Transcription is off (turn it on in the settings: ctrl+p, :)";

// Transcribes a voice note; `asked` when the user asked for it (or their download ended). With the
// setting off it does nothing, and tells so when asked.
void voice_note_transcribe_request(AppState& state, const MessageKey& message, std::uint64_t index, bool asked,
                                   const Now& now, Effects& out);

enum class TranscribeMode : std::uint8_t { Local = 1, Remote = 2 };

// Hands a downloaded voice note to transcription.
void transcription_start(AppState& state, const ConversationId& conversation, const MessageKey& message,
                         std::uint64_t index, TranscribeMode mode, bool notify, const Now& now, Effects& out);

// Hands queued downloads out while fewer than 3 run.
void download_queue_release(AppState& state, Effects& out);

// Queues the automatic downloads of the open conversation, then releases.
void auto_download_plan(AppState& state, Effects& out);

// Requests the automatic transcriptions of the open conversation.
void auto_transcribe_plan(AppState& state, const Now& now, Effects& out);

// "voice note", else the file name, else the content type.
std::string attachment_label(const core::AttachmentRecord& attachment);

core::AttachmentRecord attachment_clone(const core::AttachmentRecord& attachment);

// Inserts the key; true when it was there already.
bool attachment_key_insert(std::set<AttachmentKey>& set, const AttachmentKey& key);

// The download's file is listed in the history store: the fetch starts, unless its message left
// meanwhile (expired, or deleted for everyone): then the download ends there.
void download_listed_apply(AppState& state, const event::DownloadListed& event, Effects& out);
void download_result_apply(AppState& state, const event::DownloadResult& event, const Now& now, Effects& out);
void transcription_result_apply(AppState& state, const event::TranscriptionResult& event, Effects& out);

}  // namespace ovla::app
