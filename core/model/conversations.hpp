#pragma once
// What the history store keeps per conversation and the interface shows of it: the user's own
// settings for a conversation, a row of the conversation list and a hit of a message search. One
// definition, shared by the store and the interface.

#include <cstdint>
#include <optional>
#include <string>

#include "core/model/ids.hpp"
#include "core/model/records.hpp"

namespace ovla::core {

// Which messages of a conversation notify.
enum class NotifyMode : std::uint8_t { All = 0, Mentions = 1 };

// The user's own settings for one conversation. A conversation without stored settings reads as
// this default: nothing set, notify All.
struct ConversationState {
  // ms since the epoch, at most INT64_MAX (which means until unmuted)
  std::optional<std::uint64_t> muted_until;
  std::optional<std::string> draft;
  std::optional<std::uint32_t> pinned;  // position among pinned conversations, smaller first
  bool hidden = false;
  bool archived = false;
  bool allowed = false;
  NotifyMode notify = NotifyMode::All;
  bool remote_transcription = false;
  bool operator==(const ConversationState&) const = default;
};

// The mute that lasts until the user unmutes.
inline constexpr std::uint64_t muted_until_unmuted = static_cast<std::uint64_t>(INT64_MAX);

// Whether the conversation is muted at `now_ms` (ms since the epoch).
inline bool conversation_muted(const ConversationState& state, std::int64_t now_ms) {
  return state.muted_until && (now_ms < 0 || *state.muted_until > static_cast<std::uint64_t>(now_ms));
}

// One entry of the conversation list.
struct ConversationRow {
  ConversationId id;
  std::optional<std::string> name;             // a group's title, or the person's contact or profile name
  std::optional<std::string> phone;            // direct conversations
  std::optional<std::uint64_t> last_activity;  // sent_at of the newest message; none: empty
  std::uint32_t unread_count = 0;
  ConversationState state;
  std::uint32_t expire_timer = 0;  // disappearing messages, in seconds; 0: none
  bool operator==(const ConversationRow&) const = default;
};

// One result of a message search: the message, the transcript that matched (when one did) and
// the message's conversation.
struct SearchHit {
  MessageRecord message;
  std::optional<std::string> transcript;
  ConversationId conversation;
  bool operator==(const SearchHit&) const = default;
};

}  // namespace ovla::core
