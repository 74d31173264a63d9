#pragma once
// The small shared types of the interface's state: instants, message and attachment keys, the
// conversation list row with its local choices, and the staged file of the next message.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/conversations.hpp"
#include "core/model/ids.hpp"
#include "core/model/records.hpp"

namespace ovla::app {

using core::ConversationId;
using core::GroupId;
using core::ServiceId;

// A monotonic clock reading (the injectable clock's steady time).
using Instant = std::chrono::steady_clock::time_point;

// Identifies a message across the system: its author's sent_at, then the author. Ordered by
// sent_at, then the sender's kind (ACI first), then the UUID bytes.
using MessageKey = core::MessageRef;

// A message's key.
inline MessageKey message_key(const core::MessageRecord& message) { return core::message_ref(message); }

// A message's attachment: the message and the attachment's index in it.
struct AttachmentKey {
  MessageKey message;
  std::uint64_t index = 0;
  auto operator<=>(const AttachmentKey&) const = default;
  bool operator==(const AttachmentKey&) const = default;
};

// One conversation's local choices (the history store keeps them per conversation, and one
// SaveConversationState effect always carries all eight), a row of the conversation list and a
// hit of a message search: the store's own definitions.
using core::ConversationRow;
using core::ConversationState;
using core::NotifyMode;
using core::SearchHit;

// Which sections the conversation list shows.
enum class ListView : std::uint8_t { Chats, Archive };

// The section a row is listed in.
enum class ListSection : std::uint8_t { Pinned, Chats, Archived, Hidden, Waiting };

// A file chosen or pasted to go with the next message, with the facts read with it.
struct StagedAttachment {
  std::string path;
  std::string content_type;
  std::optional<std::string> file_name;
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  bool operator==(const StagedAttachment&) const = default;
};

// What a terminal check found.
struct TerminalCheckReport {
  std::vector<std::string> notes;
  std::optional<std::string> graphics_obstacle;  // why terminal graphics cannot be used
  // The tmux client that stands in the way of graphics (its tty), and the terminal it runs when
  // that terminal differs from the others'; empty when the obstacle names no client.
  std::string obstacle_client;
  std::string obstacle_terminal;
  bool mosh = false;
  bool kitty = false;
  bool graphics_ruled_out = false;
  // The ttys of the tmux clients attached to this program's session, sorted: the terminal is
  // asked about pictures again when they change.
  std::vector<std::string> clients;
  bool operator==(const TerminalCheckReport&) const = default;
};

// The terminal's answer about graphics: Pending while it is being asked.
enum class GraphicsProtocol : std::uint8_t { None, Kitty, Sixel, Iterm2, Pending };

// A release of the program: its version and publication time (seconds since the epoch).
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const Version&) const = default;
  bool operator==(const Version&) const = default;
};

struct Release {
  Version version;
  std::int64_t published_at = 0;
  bool operator==(const Release&) const = default;
};

}  // namespace ovla::app
