#pragma once
// Small lookups over the app state that the update step and the views share: names of people and
// conversations, the conversation acted on, the rows a list section shows, unread totals, rows by
// id, work in progress, the colour mode in effect and the plain text of a message. None fails.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/state/app_state.hpp"

namespace ovla::app {

// The name a person's conversation row shows: the contact name, else the profile name, trimmed;
// none when both are absent or white space.
std::optional<std::string> contact_row_name(const std::optional<std::string>& contact_name,
                                            const std::optional<std::string>& profile_name);

// The person's name without falling back to ids: nickname, contact name, profile name (both
// trimmed, if not empty), the direct row's title, the phone, the direct row's phone.
std::optional<std::string> recipient_name(const AppState& state, const ServiceId& person);

// "You" for the account itself; else the name or the first 8 hex digits of the UUID, with
// " · " and 4 hex digits when two known people share the name (ignoring case).
std::string recipient_display_name(const AppState& state, const ServiceId& person);

// The first n lowercase hexadecimal digits of the UUID bytes.
std::string short_id(const ServiceId& person, std::size_t n);

// The peer's display name, or the group's row title, known title, else "Unnamed group".
std::string conversation_display_name(const AppState& state, const ConversationId& conversation);

// Recomputes the lowercased names that two or more known people share.
void shared_names_refresh(AppState& state);

// Every person in recipients or a direct row, sorted, without duplicates.
std::vector<ServiceId> known_people_ids(const AppState& state);

// The section a row is listed in.
ListSection row_section(const ConversationRow& row, bool allowlist_mode);

// The sections a list view shows, in order.
std::vector<ListSection> view_sections(ListView view);

// Whether the row is listed (in its section): it has activity, is pinned, is allowed in
// allowlist mode, or is the kept conversation.
bool row_listed(const ConversationRow& row, bool allowlist_mode, const std::optional<ConversationId>& kept);

// The listed rows of one section, in list order. A row is listed when it has activity, is
// pinned, is allowed in allowlist mode, or is the kept conversation.
std::vector<const ConversationRow*> listed_rows(const AppState& state, ListSection section,
                                                const std::optional<ConversationId>& kept);

// The listed rows of every section at once, each in list order (as listed_rows gives them), from
// one walk over the conversations: a frame needs several sections and must not walk them all for
// each.
struct ListedSections {
  std::array<std::vector<const ConversationRow*>, 5> rows;  // by ListSection
  const std::vector<const ConversationRow*>& operator[](ListSection section) const {
    return rows[static_cast<std::size_t>(section)];
  }
};
ListedSections listed_sections(const AppState& state, const std::optional<ConversationId>& kept);

// The conversation the user is acting on: the open one while the list hasn't the focus; else the
// list cursor's listed row, else the open one when listed, else the first listed row of the view.
std::optional<ConversationId> focused_conversation(const AppState& state);
// The same from the sections listed with the open conversation kept, as a frame lists them.
std::optional<ConversationId> focused_conversation(const AppState& state, const ListedSections& listed);

// `start` plus the unread counts of the rows that count: not archived, hidden, muted (at
// now_ms) or mentions-only, and pinned or allowed while allowlist mode is on.
std::uint32_t unread_total(bool allowlist_mode, std::int64_t now_ms, std::uint32_t start,
                           const std::vector<const ConversationRow*>& rows);

const ConversationRow* conversation_by_id(const std::vector<ConversationRow>& rows, const ConversationId& id);
ConversationRow* conversation_by_id(std::vector<ConversationRow>& rows, const ConversationId& id);
// A reading of the conversation here: none of the messages that came in this run counts any more as
// the list counted it (AppState::unread_arrived), nor as the history as it is counts them
// (AppState::read_here).
void unread_arrived_read(AppState& state, const ConversationId& conversation);

const std::vector<Typist>* typing_entry_get(const std::map<ConversationId, std::vector<Typist>>& typing,
                                            const ConversationId& conversation);

// Running, or waiting in the download queue.
bool download_busy(const AppState& state, const AttachmentKey& key);
bool transcription_busy(const AppState& state, const AttachmentKey& key);

// The colour depth in effect: 0 truecolor, 1 256 colours, 2 16 colours (a palette preview of
// ui.colors wins over the setting; "auto" uses the detected depth).
std::uint8_t colour_mode_resolve(const AppState& state);

// The emoji mode texts are drawn in (app/ui/emoji/modes.hpp): full, or compatible forms when the
// state says so.
std::uint8_t emoji_mode_of(const AppState& state);

// The body with each mention written as "@" and the person's display name; empty without body.
std::string message_body_text(const AppState& state, const core::MessageRecord& message);

// The body text; without a body the first transcript, white space collapsed; none if empty.
std::optional<std::string> message_text(const AppState& state, const core::MessageRecord& message);

// A notice (a timer change) is no one's message: the selection passes over it and no message key
// acts on it.
bool message_selectable(const core::MessageRecord& message);

// A message the message keys may act on: someone's message that hasn't been deleted.
bool message_actionable(const core::MessageRecord& message);
// A sticker: a WebP picture without a file name (how stickers arrive), named as one to the user.
bool attachment_is_sticker(const core::AttachmentRecord& attachment);
// What the interface calls an attachment: "voice note", its file name, "sticker", or else its type.
std::string attachment_name(const core::AttachmentRecord& attachment);

// The status an outgoing message shows: while the service hasn't taken the account's latest edit or
// deletion of it, that change's (sending, or failed as a send that failed), else its own.
core::MessageStatus status_shown(const core::MessageRecord& message);

// What a deletion for everyone does to the send of one of the account's messages: nothing (it has
// gone out, or failed), withdraws it (not begun: nothing of it goes out), or follows it (under way:
// the deletion goes right after). `key` is a message of the open conversation; AfterIt when it isn't
// loaded.
enum class SendDeletion : std::uint8_t { AfterIt, Withdraws, FollowsIt };
SendDeletion send_deletion(const AppState& state, const MessageKey& key);

// The selected message of the open conversation, when it is loaded.
const core::MessageRecord* selected_message(const AppState& state);

// Where the attachment of a message (by its index) is kept: its own name in the attachments folder.
std::string attachment_path(const AppState& state, const MessageKey& message, std::uint64_t index,
                            const std::optional<std::string>& file_name, std::string_view content_type);

}  // namespace ovla::app
