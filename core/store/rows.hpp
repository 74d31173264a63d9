#pragma once
// The values the history store answers with besides the model records: the conversation list's
// rows with the user's own settings per conversation and search hits (core/model/conversations.hpp,
// shared with the interface), and the unread counts lowered after a read on another device or by a write.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/model/conversations.hpp"
#include "core/model/ids.hpp"

namespace ovla::core {

// "all" or "mentions".
std::string_view notify_mode_text(NotifyMode mode);

// How far a conversation's unread count dropped after messages were read on another device.
struct UnreadDecrease {
  ConversationId conversation;
  std::uint32_t decrease = 0;
  auto operator<=>(const UnreadDecrease&) const = default;
  bool operator==(const UnreadDecrease&) const = default;
};

// What writing one backend event did beyond what the event itself says: the conversation whose
// unread count fell because the event took one of its unread messages away (a deletion for
// everyone), so that whoever shows the count lowers it too.
struct EventWritten {
  std::optional<ConversationId> unread_left = std::nullopt;
  bool operator==(const EventWritten&) const = default;
};

}  // namespace ovla::core
