#include "app/update/expiry.hpp"

#include <algorithm>
#include <set>

#include "app/palette/lookup.hpp"
#include "app/state/lookups.hpp"
#include "app/update/backend_events.hpp"
#include "app/update/input_edits.hpp"
#include "app/update/palette.hpp"
#include "app/update/step.hpp"
#include "app/update/store_results.hpp"
#include "platform/base/overloaded.hpp"

namespace ovla::app {
namespace {

constexpr std::chrono::seconds retry_longest{30};
// The furthest a pass is placed on the steady clock (about 35 years).
constexpr std::chrono::milliseconds longest_wait{std::int64_t{1} << 40};

using Keys = std::set<MessageKey>;

bool names_expired(const Keys& expired, const MessageKey& key) { return expired.contains(key); }

// Messages that left, and the conversation a deletion for everyone named: it removes its message
// only from there (a contact's deletion sent elsewhere removes nothing), so a message of another
// conversation stays, and what names it too.
struct Left {
  const Keys& keys;
  const std::optional<ConversationId>& in;
  // `conversation`: the message's, when known.
  bool names(const std::optional<ConversationId>& conversation, const MessageKey& key) const {
    return keys.contains(key) && (!in || !conversation || *in == *conversation);
  }
};

// The message an overlay is about, or none. One handler per overlay kind: a new kind does not
// compile until it says.
std::optional<MessageKey> overlay_message(const Overlay& overlay) {
  using Found = std::optional<MessageKey>;
  return std::visit(platform::base::overloaded{
                        [](const Overlay::MessageMenu& o) -> Found { return o.message; },
                        [](const Overlay::ReactionPicker& o) -> Found { return o.message; },
                        [](const Overlay::MessageInfo& o) -> Found { return o.message; },
                        [](const Overlay::AttachmentViewer& o) -> Found { return o.message; },
                        [](const Overlay::TranscriptionConsent& o) -> Found { return o.voice_note.message; },
                        [](const Overlay::DeleteConfirmation& o) -> Found { return o.message; },
                        [](const Overlay::StagedImageViewer&) -> Found { return std::nullopt; },
                        [](const Overlay::About&) -> Found { return std::nullopt; },
                        [](const Overlay::ConversationMenu&) -> Found { return std::nullopt; },
                        [](const Overlay::MutePicker&) -> Found { return std::nullopt; },
                        [](const Overlay::DisappearingPicker&) -> Found { return std::nullopt; },
                    },
                    overlay.kind);
}

// The conversation of the message an overlay is about: a voice note's consent names its own; the
// others are about one of the open conversation's.
std::optional<ConversationId> overlay_conversation(const AppState& state, const Overlay& overlay) {
  if (const auto* consent = std::get_if<Overlay::TranscriptionConsent>(&overlay.kind)) return consent->conversation;
  if (state.open) return state.open->id;
  return std::nullopt;
}

void open_conversation_forget(AppState& state, const Keys& expired) {
  OpenConversation& open = *state.open;
  // The scroll anchor moves to the nearest message after it that stays, or the view follows the
  // newest one.
  if (open.scroll_anchor && names_expired(expired, *open.scroll_anchor)) {
    std::optional<MessageKey> kept;
    for (const core::MessageRecord& m : open.messages) {
      const MessageKey key = message_key(m);
      if (*open.scroll_anchor < key && !names_expired(expired, key)) {
        kept = key;
        break;
      }
    }
    open.scroll_anchor = kept;
    if (!kept) {
      open.scroll_offset = 0;
      open.new_below = 0;
    }
  }
  std::erase_if(open.messages, [&](const core::MessageRecord& m) { return names_expired(expired, message_key(m)); });
  for (core::MessageRecord& m : open.messages) {
    if (m.quote && names_expired(expired, MessageKey{m.quote->sent_at, m.quote->author})) m.quote->preview.reset();
  }
  std::erase_if(open.deferred_events, [&](const core::BackendEvent& event) {
    const auto* message = std::get_if<core::BackendEvent::Message>(&event.kind);
    return message && names_expired(expired, message_key(message->message));
  });
  std::erase_if(open.pending_receipts, [&](const MessageKey& key) { return names_expired(expired, key); });
  if (open.first_unseen && names_expired(expired, *open.first_unseen)) open.first_unseen.reset();
  if (open.selection && names_expired(expired, open.selection->message)) open.selection.reset();
}

// The message a palette entry of the chat's links and files opens; none for another entry.
std::optional<MessageKey> entry_message(const PaletteEntry& entry) {
  if (const auto* link = std::get_if<PalettePayload::OpenLink>(&entry.payload.kind)) return link->message;
  if (const auto* file = std::get_if<PalettePayload::OpenAttachment>(&entry.payload.kind)) return file->message;
  return std::nullopt;
}

// The palette's places naming them: their search results go, the forwarding of one ends, and the
// links and files listed of the open conversation are listed again without theirs (the selection
// kept where it stays).
void palette_forget(AppState& state, const Left& left, const Now& now) {
  if (!state.palette) return;
  PaletteState& palette = *state.palette;
  const std::optional<ConversationId> open_id = state.open ? std::optional(state.open->id) : std::nullopt;
  if (std::ranges::any_of(palette.sections, [&](const PaletteSection& section) {
        return section.kind == PaletteSection::Kind::ForwardTo && left.names(open_id, section.message);
      })) {
    state.palette.reset();
    return;
  }
  const auto gone = [&](const SearchHit& hit) {
    return left.names(hit.message.conversation, message_key(hit.message));
  };
  const bool hits_gone = std::ranges::any_of(palette.search_hits, gone);
  std::erase_if(palette.search_hits, gone);
  const PaletteSection::Kind shown = palette_current_section(palette).kind;
  if (hits_gone && shown == PaletteSection::Kind::Search) palette_rebuild(state, std::nullopt, now);
  if (shown != PaletteSection::Kind::LinksAndFiles) return;
  const auto names_gone = [&](const PaletteEntry& entry) {
    const std::optional<MessageKey> message = entry_message(entry);
    return message && left.names(open_id, *message);
  };
  if (std::ranges::none_of(palette.entries, names_gone)) return;
  const PaletteEntry* selected = palette_selected_entry(palette);
  const std::optional<PalettePayload> keep =
      selected && !names_gone(*selected) ? std::optional(selected->payload) : std::nullopt;
  palette_rebuild(state, keep, now);
}

// The reply or edit being written to one of them ends.
void compose_forget(AppState& state, const Left& left) {
  if (!state.open) return;
  OpenConversation& open = *state.open;
  if (open.reply_to && left.names(open.id, open.reply_to->message)) open.reply_to.reset();
  if (open.compose_mode.editing && left.names(open.id, MessageKey{*open.compose_mode.editing, state.own_id})) {
    edit_mode_leave(open);
    draft_restore(state, open);
  }
}

// Their queued downloads never start; those running are orphaned (of the conversation named, when
// one is: the download's own is known once it ends).
void downloads_forget(AppState& state, const Left& left) {
  std::erase_if(state.download_queue, [&](const Effect& effect) {
    const auto* request = std::get_if<BackendRequest>(&effect);
    const auto* fetch = request ? std::get_if<request::FetchAttachment>(request) : nullptr;
    return fetch && left.names(fetch->conversation, fetch->key.message);
  });
  for (const AttachmentKey& key : state.downloads_running) {
    if (left.names(std::nullopt, key.message)) state.expiry.orphaned_downloads.emplace(key, left.in);
  }
}

// A voice note of theirs playing stops, and so do their transcriptions running: whatever they
// would still bring is dropped (transcription_result_apply).
void voice_notes_forget(AppState& state, const Left& left, Effects& out) {
  if (state.now_playing && left.names(state.now_playing->conversation, state.now_playing->key.message)) {
    state.now_playing.reset();
    out.emplace_back(effect::StopPlayback{});
  }
  std::erase_if(state.transcription_sources, [&](const auto& entry) {
    const auto& [key, source] = entry;
    if (!left.names(source.conversation, key.message)) return false;
    state.transcriptions_running.erase(key);
    out.emplace_back(BackendRequest{request::StopTranscription{key}});
    return true;
  });
}

}  // namespace

void messages_left_forget(AppState& state, const Keys& gone, const std::optional<ConversationId>& in, const Now& now,
                          Effects& out) {
  const Left left{gone, in};
  if (state.overlay) {
    const std::optional<MessageKey> about = overlay_message(*state.overlay);
    if (about && left.names(overlay_conversation(state, *state.overlay), *about)) state.overlay.reset();
  }
  palette_forget(state, left, now);
  compose_forget(state, left);
  downloads_forget(state, left);
  voice_notes_forget(state, left, out);
}

namespace {

// A time of the wall clock (ms since the epoch) on the steady clock: now when it is past; none
// when it is further away than a run lasts, or than the steady clock reaches from now.
std::optional<Instant> steady_at(std::uint64_t at, const Now& now) {
  const std::uint64_t wall = now.wall_ms();
  if (at <= wall) return now.steady;
  const std::uint64_t wait = at - wall;
  if (wait > static_cast<std::uint64_t>(longest_wait.count())) return std::nullopt;
  const std::chrono::milliseconds ahead(static_cast<std::int64_t>(wait));
  if (now.steady > Instant::max() - ahead) return std::nullopt;
  return now.steady + ahead;
}

bool ran_out(const core::MessageRecord& message, std::uint64_t wall) {
  const std::optional<std::uint64_t> at = core::message_expires_at(message);
  return at && *at <= wall;
}

// Calls `shown` with each message on the screen that has a time.
template <class F>
void shown_messages_each(const AppState& state, F shown) {
  if (state.open) {
    for (const core::MessageRecord& m : state.open->messages) shown(m);
  }
  if (state.palette) {
    for (const SearchHit& hit : state.palette->search_hits) shown(hit.message);
  }
}

}  // namespace

std::optional<Instant> expiry_due_at(const AppState& state, const Now& now) {
  const ExpiryState& expiry = state.expiry;
  if (!expiry.next || expiry.running) return std::nullopt;
  std::optional<Instant> due = steady_at(*expiry.next, now);
  if (due && expiry.retry_at && *expiry.retry_at > *due) due = *expiry.retry_at;
  return due;
}

std::optional<Instant> shown_expiry_due_at(const AppState& state, const Now& now) {
  std::optional<std::uint64_t> first;
  shown_messages_each(state, [&](const core::MessageRecord& m) {
    const std::optional<std::uint64_t> at = core::message_expires_at(m);
    if (at && (!first || *at < *first)) first = at;
  });
  return first ? steady_at(*first, now) : std::nullopt;
}

void expiry_tick(AppState& state, const Now& now, Effects& out) {
  Keys ran;
  shown_messages_each(state, [&](const core::MessageRecord& m) {
    if (ran_out(m, now.wall_ms())) ran.insert(message_key(m));
  });
  messages_leave_screen(state, ran, now, out);
  const std::optional<Instant> due = expiry_due_at(state, now);
  if (!due || now.steady < *due) return;
  state.expiry.running = true;
  out.emplace_back(effect::ExpireMessages{now.wall_ms()});
}

void messages_leave_screen(AppState& state, const Keys& gone, const Now& now, Effects& out) {
  if (gone.empty()) return;
  state.expiry.left.insert(gone.begin(), gone.end());
  if (state.open) open_conversation_forget(state, gone);
  messages_left_forget(state, gone, std::nullopt, now, out);
}

bool message_left(const AppState& state, const core::MessageRecord& message, const Now& now) {
  return names_expired(state.expiry.left, message_key(message)) || ran_out(message, now.wall_ms());
}

void messages_left_keep_out(const AppState& state, std::vector<core::MessageRecord>& page, const Now& now) {
  std::erase_if(page, [&](const core::MessageRecord& m) { return message_left(state, m, now); });
}

void messages_due_apply(AppState& state, const event::MessagesDue& due, const Now& now, Effects& out) {
  Keys keys;
  for (const core::ExpiredMessage& message : due.due) keys.insert(message.message);
  messages_leave_screen(state, keys, now, out);
  unread_leaving_count(state, due.due);
}

namespace {

// The next pass waits: the wait doubles from 1 s to 30 s.
void expiry_wait_more(ExpiryState& expiry, const Now& now) {
  expiry.retry_at = now.steady + expiry.retry_wait;
  expiry.retry_wait = std::min<std::chrono::seconds>(expiry.retry_wait * 2, retry_longest);
}

}  // namespace

void expiry_next_unknown(AppState& state, const Now& now) {
  state.expiry.next = std::min(state.expiry.next.value_or(now.wall_ms()), now.wall_ms());
  expiry_wait_more(state.expiry, now);
}

void messages_expired_apply(AppState& state, const event::MessagesExpired& expired, const Now& now, Effects& out) {
  ExpiryState& expiry = state.expiry;
  expiry.running = false;
  const auto wait_more = [&] { expiry_wait_more(expiry, now); };
  if (expired.error) {
    // What is still due stays due, whether or not a time was known before (a start's pass learns
    // none): the pass runs again after the wait.
    expiry.next = std::min(expired.next.value_or(now.wall_ms()), now.wall_ms());
    wait_more();
    footer_error(state, "Storage problem", expired.error);
  } else if (expired.expired.empty() && expired.next && *expired.next <= now.wall_ms()) {
    // Due but nothing removed: the store keeps the time of a message it won't remove. The next try
    // waits rather than spinning.
    expiry.next = expired.next;
    wait_more();
  } else {
    expiry.next = expired.next;
    expiry.retry_at.reset();
    expiry.retry_wait = std::chrono::seconds(1);
  }
  messages_due_apply(state, event::MessagesDue{expired.due}, now, out);
  if (expired.expired.empty()) return;

  Keys keys;
  std::vector<MessageKey> forget;
  std::vector<std::string> files;
  for (const core::ExpiredMessage& message : expired.expired) {
    if (keys.insert(message.message).second) forget.push_back(message.message);
    files.insert(files.end(), message.files.begin(), message.files.end());
    unread_removed_count(state, message);
  }
  messages_leave_screen(state, keys, now, out);
  // The store no longer holds them: nothing it reads needs keeping them out.
  for (const MessageKey& key : keys) state.expiry.left.erase(key);
  out.emplace_back(BackendRequest{request::ForgetMessages{std::move(forget)}});
  if (!files.empty()) out.emplace_back(effect::RemoveExpiredFiles{std::move(files), state.attachments_dir});
}

void messages_forgotten_apply(const event::MessagesForgotten& forgotten, Effects& out) {
  if (forgotten.error || forgotten.messages.empty()) return;
  out.emplace_back(effect::DropExpiredMarks{forgotten.messages});
}

bool orphaned_download_forget(AppState& state, const AttachmentKey& download, const ConversationId& conversation) {
  // Orphaned by the message's leaving, or by a deletion for everyone named in its conversation.
  bool orphaned = false;
  std::erase_if(state.expiry.orphaned_downloads, [&](const auto& entry) {
    const auto& [key, in] = entry;
    if (key != download) return false;
    orphaned = orphaned || !in || *in == conversation;
    return true;
  });
  return orphaned;
}

bool orphaned_download_settle(AppState& state, const event::DownloadResult& result, Effects& out) {
  if (!orphaned_download_forget(state, result.key, result.conversation)) return false;
  // Saved against a message the store no longer holds, the file is listed for removal there, so
  // that it goes even if the run ends first.
  if (result.result) downloaded_file_save(result.key, *result.result, out);
  return true;
}

void downloaded_file_save(const AttachmentKey& key, const core::AttachmentRecord& record, Effects& out) {
  out.emplace_back(effect::SaveAttachment{key, record});
  if (std::holds_alternative<core::AttachmentStatus::Downloaded>(record.status.kind))
    out.emplace_back(effect::ListFilesToRemove{});
}

void files_to_remove_apply(const AppState& state, const event::FilesToRemove& listed, Effects& out) {
  if (listed.paths.empty()) return;
  out.emplace_back(effect::RemoveExpiredFiles{listed.paths, state.attachments_dir});
}

void files_removed_apply(const event::FilesRemoved& removed, Effects& out) {
  if (removed.paths.empty()) return;
  out.emplace_back(effect::ForgetRemovedFiles{removed.paths});
}

}  // namespace ovla::app
