#include "app/state/lookups.hpp"

#include <algorithm>

#include "platform/text/properties.hpp"
#include "platform/text/simple.hpp"
#include "app/ui/emoji/modes.hpp"
#include "app/ui/text/message_text.hpp"
#include "core/files/file_names.hpp"
#include "platform/base/hex.hpp"

namespace ovla::app {
namespace {

const ConversationRow* direct_row(const AppState& state, const ServiceId& person) {
  return conversation_by_id(state.conversations, ConversationId::direct(person));
}

std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  const std::string_view trimmed = platform::text::trim_white_space(*name);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

bool row_listed(const ConversationRow& row, bool allowlist_mode, const std::optional<ConversationId>& kept) {
  return row.last_activity || row.state.pinned || (allowlist_mode && row.state.allowed) || (kept && *kept == row.id);
}

std::optional<std::string> contact_row_name(const std::optional<std::string>& contact_name,
                                            const std::optional<std::string>& profile_name) {
  if (auto name = trimmed_non_empty(contact_name)) return name;
  return trimmed_non_empty(profile_name);
}

std::optional<std::string> recipient_name(const AppState& state, const ServiceId& person) {
  if (auto it = state.nicknames.find(person); it != state.nicknames.end()) return it->second;
  const auto recipient = state.recipients.find(person);
  const RecipientRecord* record = recipient != state.recipients.end() ? &recipient->second : nullptr;
  if (record) {
    if (auto name = contact_row_name(record->contact_name, record->profile_name)) return name;
  }
  const ConversationRow* row = direct_row(state, person);
  if (row && row->name) return row->name;
  if (record && record->phone) return record->phone;
  if (row && row->phone) return row->phone;
  return std::nullopt;
}

std::string short_id(const ServiceId& person, std::size_t n) {
  std::string out = platform::base::hex_encode(person.uuid);
  out.resize(std::min(n, out.size()));
  return out;
}

std::string recipient_display_name(const AppState& state, const ServiceId& person) {
  if (person == state.own_id) return "You";
  std::string name = recipient_name(state, person).value_or(short_id(person, 8));
  if (state.shared_names.contains(platform::text::to_lower_full(name))) name += " · " + short_id(person, 4);
  return name;
}

std::string conversation_display_name(const AppState& state, const ConversationId& conversation) {
  if (const ServiceId* peer = conversation.direct_peer()) return recipient_display_name(state, *peer);
  if (const ConversationRow* row = conversation_by_id(state.conversations, conversation); row && row->name) {
    return *row->name;
  }
  if (auto group = state.groups.find(*conversation.group_id()); group != state.groups.end()) {
    return group->second.title;
  }
  return "Unnamed group";
}

std::vector<ServiceId> known_people_ids(const AppState& state) {
  std::vector<ServiceId> ids;
  for (const auto& [id, record] : state.recipients) ids.push_back(id);
  for (const ConversationRow& row : state.conversations) {
    if (const ServiceId* peer = row.id.direct_peer()) ids.push_back(*peer);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

void shared_names_refresh(AppState& state) {
  std::set<std::string> seen;
  std::set<std::string> shared;
  for (const ServiceId& id : known_people_ids(state)) {
    const std::optional<std::string> name = recipient_name(state, id);
    if (!name) continue;
    std::string folded = platform::text::to_lower_full(*name);
    if (!seen.insert(folded).second) shared.insert(std::move(folded));
  }
  state.shared_names = std::move(shared);
}

ListSection row_section(const ConversationRow& row, bool allowlist_mode) {
  if (row.state.archived) return ListSection::Archived;
  if (row.state.hidden) return ListSection::Hidden;
  if (row.state.pinned) return ListSection::Pinned;
  if (allowlist_mode && !row.state.allowed) return ListSection::Waiting;
  return ListSection::Chats;
}

std::vector<ListSection> view_sections(ListView view) {
  if (view == ListView::Chats) return {ListSection::Pinned, ListSection::Chats};
  return {ListSection::Archived, ListSection::Hidden, ListSection::Waiting};
}

std::vector<const ConversationRow*> listed_rows(const AppState& state, ListSection section,
                                                const std::optional<ConversationId>& kept) {
  std::vector<const ConversationRow*> out;
  for (const ConversationRow& row : state.conversations) {
    if (row_section(row, state.allowlist_mode) == section && row_listed(row, state.allowlist_mode, kept)) {
      out.push_back(&row);
    }
  }
  return out;
}

ListedSections listed_sections(const AppState& state, const std::optional<ConversationId>& kept) {
  ListedSections out;
  for (const ConversationRow& row : state.conversations) {
    if (!row_listed(row, state.allowlist_mode, kept)) continue;
    out.rows[static_cast<std::size_t>(row_section(row, state.allowlist_mode))].push_back(&row);
  }
  return out;
}

std::optional<ConversationId> focused_conversation(const AppState& state) {
  return focused_conversation(state, listed_sections(state, state.open ? std::optional(state.open->id) : std::nullopt));
}

std::optional<ConversationId> focused_conversation(const AppState& state, const ListedSections& listed) {
  if (state.open && state.focus != Pane::ConversationList) return state.open->id;
  // In the list: the cursor's row, which may leave the open conversation to choose another one
  // without opening each one passed; else the open conversation's; else the first listed.
  std::optional<ConversationId> first;
  std::optional<ConversationId> open_row;
  for (ListSection section : view_sections(state.list_view)) {
    for (const ConversationRow* row : listed[section]) {
      if (state.list_selection && row->id == *state.list_selection) return row->id;
      if (!first) first = row->id;
      if (state.open && row->id == state.open->id) open_row = row->id;
    }
  }
  return open_row ? open_row : first;
}

std::uint32_t unread_total(bool allowlist_mode, std::int64_t now_ms, std::uint32_t start,
                           const std::vector<const ConversationRow*>& rows) {
  std::uint32_t total = start;
  for (const ConversationRow* row : rows) {
    const bool muted = core::conversation_muted(row->state, now_ms);
    if (row->state.archived || row->state.hidden || muted || (row->state.notify == NotifyMode::Mentions)) continue;
    if (allowlist_mode && !row->state.pinned && !row->state.allowed) continue;
    total += row->unread_count;
  }
  return total;
}

const ConversationRow* conversation_by_id(const std::vector<ConversationRow>& rows, const ConversationId& id) {
  for (const ConversationRow& row : rows) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

ConversationRow* conversation_by_id(std::vector<ConversationRow>& rows, const ConversationId& id) {
  for (ConversationRow& row : rows) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

void unread_arrived_read(AppState& state, const ConversationId& conversation) {
  std::erase_if(state.unread_arrived, [&](const auto& arrived) { return arrived.second == conversation; });
  state.read_here.insert_or_assign(conversation, state.syncs_read);
}

const std::vector<Typist>* typing_entry_get(const std::map<ConversationId, std::vector<Typist>>& typing,
                                            const ConversationId& conversation) {
  const auto it = typing.find(conversation);
  return it == typing.end() ? nullptr : &it->second;
}

bool download_busy(const AppState& state, const AttachmentKey& key) {
  if (state.downloads_running.contains(key)) return true;
  return std::any_of(state.download_queue.begin(), state.download_queue.end(), [&](const Effect& effect) {
    const auto* request = std::get_if<BackendRequest>(&effect);
    const auto* fetch = request ? std::get_if<request::FetchAttachment>(request) : nullptr;
    return fetch && fetch->key == key;
  });
}

bool transcription_busy(const AppState& state, const AttachmentKey& key) {
  return state.transcriptions_running.contains(key);
}

std::uint8_t emoji_mode_of(const AppState& state) {
  return state.emoji_mode.full ? ui::emoji_mode_full : ui::emoji_mode_compatible;
}

std::uint8_t colour_mode_resolve(const AppState& state) {
  ColourMode mode = state.settings.colours;
  if (state.palette && state.palette->preview) {
    if (const auto* choice = std::get_if<SettingChoice>(&*state.palette->preview);
        choice && choice->kind == SettingChoice::Kind::Colours) {
      if (const auto* index = std::get_if<std::uint8_t>(&choice->value)) mode = static_cast<ColourMode>(*index);
    }
  }
  const auto detected = static_cast<std::uint8_t>(state.colour_depth);  // in the same order
  switch (mode) {
    case ColourMode::Auto: return detected;
    case ColourMode::Truecolor: return 0;
    case ColourMode::Colours256: return 1;
    case ColourMode::Colours16: return 2;
  }
  return detected;
}

std::string message_body_text(const AppState& state, const core::MessageRecord& message) {
  if (!message.body) return "";
  std::string out;
  for (const ui::MentionPiece& piece : ui::mention_split(*message.body, message.mentions)) {
    if (const auto* person = std::get_if<ServiceId>(&piece)) {
      out += '@';
      out += recipient_display_name(state, *person);
    } else {
      out += std::get<std::string_view>(piece);
    }
  }
  return out;
}

std::optional<std::string> message_text(const AppState& state, const core::MessageRecord& message) {
  if (message.body) return message_body_text(state, message);
  for (const core::AttachmentRecord& attachment : message.attachments) {
    if (!attachment.transcript) continue;
    std::string text = ui::whitespace_collapse(*attachment.transcript);
    if (text.empty()) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

bool message_selectable(const core::MessageRecord& message) { return !message.timer_change.has_value(); }

core::MessageStatus status_shown(const core::MessageRecord& message) {
  if (message.change_sending == core::ChangeSending::Sending) return core::MessageStatus::Sending;
  if (message.change_sending == core::ChangeSending::Failed) return core::MessageStatus::Failed;
  return message.status.value_or(core::MessageStatus::Sent);
}

SendDeletion send_deletion(const AppState& state, const MessageKey& key) {
  if (!state.open || key.sender != state.own_id) return SendDeletion::AfterIt;
  const auto& messages = state.open->messages;
  const auto found = std::find_if(messages.begin(), messages.end(),
                                  [&](const core::MessageRecord& m) { return message_key(m) == key; });
  if (found == messages.end() || found->status != core::MessageStatus::Sending) return SendDeletion::AfterIt;
  return state.sends_started.contains(key.sent_at) ? SendDeletion::FollowsIt : SendDeletion::Withdraws;
}

bool message_actionable(const core::MessageRecord& message) { return message_selectable(message) && !message.deleted; }

bool attachment_is_sticker(const core::AttachmentRecord& attachment) {
  return !attachment.file_name && attachment.content_type == "image/webp" &&
         !core::attachment_is_voice_note(attachment);
}

std::string attachment_name(const core::AttachmentRecord& attachment) {
  if (core::attachment_is_voice_note(attachment)) return "voice note";
  if (attachment.file_name) return *attachment.file_name;
  if (attachment_is_sticker(attachment)) return "sticker";
  return attachment.content_type;
}

const core::MessageRecord* selected_message(const AppState& state) {
  if (!state.open || !state.open->selection) return nullptr;
  const MessageKey& key = state.open->selection->message;
  const std::vector<core::MessageRecord>& messages = state.open->messages;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (core::message_ref(*it) == key) return &*it;
  }
  return nullptr;
}

std::string attachment_path(const AppState& state, const MessageKey& message, std::uint64_t index,
                            const std::optional<std::string>& file_name, std::string_view content_type) {
  std::string path = state.attachments_dir;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + core::attachment_file_name(message, index, file_name, content_type);
}

}  // namespace ovla::app
