/*
 * Moves attachments from a remote record to a stored file, and voice notes on to a stored
 * transcript, by changing the state and appending effects for others to carry out. A fetch is
 * queued, claims a running slot, has its file listed, and is then sent to the backend; its result
 * frees the slot, saves the record and may start a transcription. The running sets hold the keys
 * of work in progress, so a second start of the same key is refused. Results can arrive after the
 * conversation was left, so they carry their own conversation and are matched against the open one
 * before anything shown is changed.
 */
#include "app/update/downloads.hpp"

#include "app/state/lookups.hpp"
#include "app/update/backend_events.hpp"
#include "app/update/expiry.hpp"
#include "core/files/file_names.hpp"
#include "core/model/backend_failure.hpp"

namespace ovla::app {
namespace {

constexpr std::size_t downloads_at_once = 3;
// 25 MiB (25 × 1024 × 1024 bytes). The limit is inclusive: a declared size of exactly 26214400 is
// still fetched, one byte more is not. Downloads the user asks for don't check it.
constexpr std::uint64_t auto_download_limit = 26214400;

// Null when no conversation is open, the message isn't loaded or the index is past its
// attachments. A non-null result therefore proves that `state.open` is set, which callers rely on.
// The pointer leads into the loaded messages, so it must not be kept across a change to them.
core::AttachmentRecord* loaded_attachment(AppState& state, const MessageKey& message, std::uint64_t index) {
  if (!state.open) return nullptr;
  core::MessageRecord* record = loaded_message_find(state.open->messages, message);
  if (!record || index >= record->attachments.size()) return nullptr;
  return &record->attachments[index];
}

bool downloaded(const core::AttachmentRecord& attachment) {
  return std::holds_alternative<core::AttachmentStatus::Downloaded>(attachment.status.kind);
}

bool remote(const core::AttachmentRecord& attachment) {
  return std::holds_alternative<core::AttachmentStatus::Remote>(attachment.status.kind);
}

// The request carries its own copy of the record and its destination path, fixed at queueing time,
// so it can wait in the queue after the conversation has been closed or its messages replaced.
Effect fetch_effect(const AppState& state, const AttachmentKey& key, const ConversationId& conversation,
                    const core::AttachmentRecord& attachment) {
  std::string path =
      attachment_path(state, key.message, key.index, core::received_file_name(attachment), attachment.content_type);
  return BackendRequest{request::FetchAttachment{key, conversation, attachment_clone(attachment), std::move(path)}};
}

const ConversationRow* open_row(const AppState& state) {
  return state.open ? conversation_by_id(state.conversations, state.open->id) : nullptr;
}

}  // namespace

std::string attachment_label(const core::AttachmentRecord& attachment) { return attachment_name(attachment); }

core::AttachmentRecord attachment_clone(const core::AttachmentRecord& attachment) { return attachment; }

bool attachment_key_insert(std::set<AttachmentKey>& set, const AttachmentKey& key) { return !set.insert(key).second; }

// Must run after anything that queues a fetch or frees a slot, as nothing else here takes entries
// off the queue. With 1 running and 4 queued, two go out and two stay queued.
void download_queue_release(AppState& state, Effects& out) {
  while (state.downloads_running.size() < downloads_at_once && !state.download_queue.empty()) {
    Effect next = std::move(state.download_queue.front());
    state.download_queue.pop_front();
    const auto* req = std::get_if<BackendRequest>(&next);
    const auto* fetch = req ? std::get_if<request::FetchAttachment>(req) : nullptr;
    if (!fetch) continue;
    // Inserting the key is what claims the slot, so the loop's condition counts it at once and the
    // slot is held while the file is still being listed. An entry whose key is already running is
    // dropped without using a slot.
    if (attachment_key_insert(state.downloads_running, fetch->key)) continue;
    // The file is listed before anything is written to it; the fetch starts once it is.
    out.emplace_back(effect::ListDownload{*fetch});
  }
}

void attachment_download_request(AppState& state, const MessageKey& message, std::uint64_t index, bool notify,
                                 const Now& now, Effects& out) {
  const core::AttachmentRecord* attachment = loaded_attachment(state, message, index);
  // Without a backend id there is nothing to ask the backend for, so the request ends silently,
  // even with `notify`.
  if (!attachment || attachment->backend_id.empty()) return;
  if (downloaded(*attachment)) {
    if (notify) footer_confirm(state, "Attachment is already downloaded", now);
    return;
  }
  const AttachmentKey key{message, index};
  // A key that is already busy gets no second entry, but the confirmation below is still shown.
  // New entries go to the front, ahead of the automatic ones, which are added at the back.
  if (!download_busy(state, key))
    state.download_queue.push_front(fetch_effect(state, key, state.open->id, *attachment));
  if (notify) footer_confirm(state, "Downloading " + attachment_label(*attachment) + "…", now);
  download_queue_release(state, out);
}

// Can be called repeatedly: busy keys and attachments no longer remote are passed over. Waits for
// the first page, since until then the loaded messages are not the conversation's yet.
void auto_download_plan(AppState& state, Effects& out) {
  if (state.open && !state.open->first_page_pending && state.settings.auto_download != AutoDownload::Off) {
    const bool images_only = state.settings.auto_download == AutoDownload::Images;
    for (const core::MessageRecord& message : state.open->messages) {
      if (message.deleted) continue;
      for (std::uint64_t i = 0; i < message.attachments.size(); ++i) {
        const core::AttachmentRecord& attachment = message.attachments[i];
        // A failed download is no longer `Remote`, so it isn't retried automatically; the user's
        // request accepts it, as that path refuses just the downloaded ones.
        if (!remote(attachment) || attachment.backend_id.empty()) continue;
        // Only a declared size bounds what the fetch may take; without one it could be up to the
        // transfer limit, so only an asked-for download fetches it.
        if (!attachment.size || *attachment.size > auto_download_limit) continue;
        // The images setting also lets voice notes through, whatever their content type.
        if (images_only && !core::content_type_is_inline_image(attachment.content_type) &&
            !core::attachment_is_voice_note(attachment)) {
          continue;
        }
        const AttachmentKey key{message_key(message), i};
        if (download_busy(state, key)) continue;
        state.download_queue.push_back(fetch_effect(state, key, state.open->id, attachment));
      }
    }
  }
  // Runs even when automatic downloads are off or no conversation is open, so entries queued
  // earlier still move into free slots.
  download_queue_release(state, out);
}

// The attachment must be loaded and already downloaded: the request below reads the path out of
// the `Downloaded` status, and `std::get` would throw on another one.
void transcription_start(AppState& state, const ConversationId& conversation, const MessageKey& message,
                         std::uint64_t index, TranscribeMode mode, bool notify, const Now& now, Effects& out) {
  const core::AttachmentRecord* attachment = loaded_attachment(state, message, index);
  if (!attachment || !downloaded(*attachment)) return;
  const AttachmentKey key{message, index};
  if (attachment_key_insert(state.transcriptions_running, key)) {
    if (notify) footer_confirm(state, "Voice note is already transcribing…", now);
    return;
  }
  if (notify) footer_confirm(state, "Transcribing voice note…", now);
  // Kept so the transcript can be stored with its message even if the conversation is closed
  // before the result comes.
  state.transcription_sources[key] = {attachment_clone(*attachment), conversation};
  VoiceSettings settings = state.settings.voice;
  // The caller's choice overrides the mode in this copy of the settings; the user's own setting
  // stays as it is.
  settings.mode = mode == TranscribeMode::Remote ? TranscriptionMode::Remote : TranscriptionMode::Local;
  out.emplace_back(
      BackendRequest{request::Transcribe{std::get<core::AttachmentStatus::Downloaded>(attachment->status.kind).path,
                                         std::move(settings), attachment->duration_secs, key, conversation}});
}

// Decides between transcribing now, asking for consent and downloading first. Automatic calls
// (`asked` false) never open the consent overlay, start a download or show a notice; they just end
// where one of these would be needed.
void voice_note_transcribe_request(AppState& state, const MessageKey& message, std::uint64_t index, bool asked,
                                   const Now& now, Effects& out) {
  const core::AttachmentRecord* attachment = loaded_attachment(state, message, index);
  if (!attachment || !core::attachment_is_voice_note(*attachment)) return;
  // The setting says "off": nothing runs or downloads for it, and asking is told why.
  if (state.settings.voice.mode == TranscriptionMode::Off) {
    if (asked) footer_confirm(state, std::string(transcription_off_text), now);
    return;
  }
  const std::uint32_t max_secs = state.settings.voice.transcribe_max_secs;
  // The length limit binds automatic calls alone; 0 means no limit, and an unknown duration
  // passes. With a limit of 300, a note of 301 seconds is skipped automatically but transcribed
  // when asked for.
  if (!asked && max_secs != 0 && attachment->duration_secs && *attachment->duration_secs > max_secs) return;
  const ConversationId conversation = state.open->id;
  if (downloaded(*attachment)) {
    if (state.settings.voice.mode != TranscriptionMode::Remote) {
      transcription_start(state, conversation, message, index, TranscribeMode::Local, asked, now, out);
      return;
    }
    // Remote transcription needs the conversation's own permission besides the setting. A
    // conversation missing from the list counts as not permitted.
    const ConversationRow* row = open_row(state);
    if (row && row->state.remote_transcription) {
      transcription_start(state, conversation, message, index, TranscribeMode::Remote, asked, now, out);
      return;
    }
    if (asked) state.overlay = Overlay{Overlay::TranscriptionConsent{conversation, AttachmentKey{message, index}, 0}};
    return;
  }
  if (!asked || attachment->backend_id.empty()) return;
  // Marks the key before the download is requested, so that its result comes back to this function
  // with `asked` true. A download already running picks the mark up as well when it ends.
  attachment_key_insert(state.transcribe_after_download, AttachmentKey{message, index});
  attachment_download_request(state, message, index, false, now, out);
  footer_confirm(state, "Downloading voice note to transcribe…", now);
}

// Takes downloaded voice notes that have no transcript and aren't being transcribed. Their keys
// are gathered first and requested after the walk, so the requests can change the state without
// disturbing the iteration.
void auto_transcribe_plan(AppState& state, const Now& now, Effects& out) {
  if (state.settings.voice.mode == TranscriptionMode::Off || !state.settings.voice.auto_transcribe) return;
  if (!state.open || state.open->first_page_pending) return;
  const std::uint32_t max_secs = state.settings.voice.transcribe_max_secs;
  std::vector<AttachmentKey> candidates;
  for (const core::MessageRecord& message : state.open->messages) {
    if (message.deleted) continue;
    for (std::uint64_t i = 0; i < message.attachments.size(); ++i) {
      const core::AttachmentRecord& attachment = message.attachments[i];
      if (!core::attachment_is_voice_note(attachment) || !downloaded(attachment) || attachment.transcript) continue;
      const AttachmentKey key{message_key(message), i};
      if (state.transcriptions_running.contains(key)) continue;
      if (max_secs != 0 && attachment.duration_secs && *attachment.duration_secs > max_secs) continue;
      candidates.push_back(key);
    }
  }
  for (const AttachmentKey& key : candidates) {
    voice_note_transcribe_request(state, key.message, key.index, false, now, out);
  }
}

namespace {

// What the download of `key` was to do after it landed: save it to the downloads folder, and
// transcribe it. Its slot is free.
struct DownloadAfter {
  bool save = false;
  bool transcribe = false;
};
// Both marks are consumed whatever the outcome, so a failed or orphaned download leaves none
// behind to act on a later download of the same key.
DownloadAfter download_end(AppState& state, const AttachmentKey& key) {
  state.downloads_running.erase(key);
  return {state.save_after_download.erase(key) > 0, state.transcribe_after_download.erase(key) > 0};
}

}  // namespace

void download_result_apply(AppState& state, const event::DownloadResult& event, const Now& now, Effects& out) {
  const AttachmentKey& key = event.key;
  // Comes before the orphan check, because an orphaned download must give up its slot and marks
  // too.
  const auto [save_after, transcribe_after] = download_end(state, key);
  if (orphaned_download_settle(state, event, out)) return download_queue_release(state, out);
  const bool open_here = state.open && state.open->id == event.conversation;
  if (event.result) {
    const core::AttachmentRecord& record = *event.result;
    // Goes out whether or not the conversation is still open, so the stored record learns of the
    // file either way.
    downloaded_file_save(key, record, out);
    if (save_after) {
      if (const auto* done = std::get_if<core::AttachmentStatus::Downloaded>(&record.status.kind)) {
        out.emplace_back(effect::SaveToDownloads{done->path, record.file_name, record.content_type});
      }
    }
    // The shown record must be replaced before the transcription step below, which looks the
    // attachment up again: with the old record it would not count as downloaded, and another
    // download would be requested.
    if (open_here) {
      if (core::AttachmentRecord* shown = loaded_attachment(state, key.message, key.index)) {
        *shown = attachment_clone(record);
      }
    }
    if (transcribe_after) {
      if (open_here) voice_note_transcribe_request(state, key.message, key.index, true, now, out);
    } else if (core::attachment_is_voice_note(record)) {
      // Plans for the whole open conversation, which may be a different one from the download's.
      auto_transcribe_plan(state, now, out);
    }
  } else {
    if (open_here) {
      if (core::AttachmentRecord* shown = loaded_attachment(state, key.message, key.index)) {
        shown->status = core::AttachmentStatus::failed();
      }
    }
    // A network failure's notice goes at the next connection, as other network failures' do.
    const core::BackendFailure& failure = event.result.error();
    footer_notice(state, "Attachment download failed: " + failure_words(failure));
    state.footer.until_connected = std::holds_alternative<core::BackendFailure::Network>(failure.kind);
  }
  download_queue_release(state, out);
}

void download_listed_apply(AppState& state, const event::DownloadListed& event, Effects& out) {
  // Its message left while its file was being listed: nothing is fetched, nor written.
  if (orphaned_download_forget(state, event.fetch.key, event.fetch.conversation)) {
    // The slot was claimed when the entry left the queue, before listing; without this it would
    // stay taken, and the queue would have one slot fewer.
    download_end(state, event.fetch.key);
    return download_queue_release(state, out);
  }
  out.emplace_back(BackendRequest{event.fetch});
}

void transcription_result_apply(AppState& state, const event::TranscriptionResult& event, Effects& out) {
  const AttachmentKey& key = event.key;
  // One stopped (its message left) may have ended before it heard: what it brings is dropped.
  if (state.transcriptions_running.erase(key) == 0) return;
  std::optional<core::AttachmentRecord> source;
  // The source is taken out before the result is examined, so a failure doesn't leave its entry
  // behind.
  if (auto it = state.transcription_sources.find(key); it != state.transcription_sources.end()) {
    source = std::move(it->second.attachment);
    state.transcription_sources.erase(it);
  }
  if (!event.result) {
    footer_notice(state, "Voice note transcription failed: " + event.result.error().text());
    return;
  }
  const bool open_here = state.open && state.open->id == event.conversation;
  core::AttachmentRecord* shown = open_here ? loaded_attachment(state, key.message, key.index) : nullptr;
  // The loaded record is preferred to the kept source, so what is shown and what is saved are the
  // same.
  if (shown) {
    shown->transcript = event.result->text;
    shown->transcript_source = event.result->source;
    out.emplace_back(effect::SaveAttachment{key, attachment_clone(*shown)});
    return;
  }
  // The conversation was left (or the message unloaded) meanwhile: the transcript is still kept
  // with its message, from the record the transcription started from.
  if (source) {
    source->transcript = event.result->text;
    source->transcript_source = event.result->source;
    out.emplace_back(effect::SaveAttachment{key, std::move(*source)});
  }
}

}  // namespace ovla::app
