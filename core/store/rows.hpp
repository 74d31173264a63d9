#pragma once
// The values the history store answers with besides the model records: the conversation list's
// rows with the user's own settings per conversation, search hits, and the unread counts lowered
// after a read on another device.

#include <cstdint>
#include <optional>
#include <string>

#include "core/model/ids.hpp"
#include "core/model/records.hpp"

namespace ovla::core {

// Which messages of a conversation notify.
enum class NotifyMode : std::uint8_t { All = 0, Mentions = 1 };

// "all" or "mentions".
std::string_view notify_mode_text(NotifyMode mode);

// The user's own settings for one conversation. A conversation without stored settings reads as
// this default: nothing set, notify All.
struct ConversationState {
  std::optional<std::uint64_t> muted_until;  // ms
  std::optional<std::string> draft;
  std::optional<std::uint32_t> pinned;  // position, smaller first
  bool hidden = false;
  bool archived = false;
  bool allowed = false;
  NotifyMode notify = NotifyMode::All;
  bool remote_transcription = false;
  bool operator==(const ConversationState&) const = default;
};

// One entry of the conversation list.
struct ConversationRow {
  ConversationId id;
  std::optional<std::string> name;   // a group's title, or the person's contact or profile name
  std::optional<std::string> phone;  // direct conversations
  std::optional<std::uint64_t> last_activity;
  std::uint32_t unread_count = 0;
  ConversationState state;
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

// How far a conversation's unread count dropped after messages were read on another device.
struct UnreadDecrease {
  ConversationId conversation;
  std::uint32_t decrease = 0;
  auto operator<=>(const UnreadDecrease&) const = default;
  bool operator==(const UnreadDecrease&) const = default;
};

}  // namespace ovla::core
