#pragma once
// The text forms of the interface's facts kept in the history store's app_state table, and the
// unread decreases as the interface takes them. A stored value that does not read counts as
// absent; it is never an error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state/types.hpp"
#include "core/store/rows.hpp"

namespace ovla::app {

inline constexpr std::string_view last_open_key = "ui.last_open_conversation";
inline constexpr std::string_view recent_reactions_key = "ui.recent_reactions";
inline constexpr std::string_view checked_at_key = "updates.checked_at";
inline constexpr std::string_view latest_release_key = "updates.latest";

// The emoji separated by single spaces; "" for none.
std::string recent_reactions_fmt(const std::vector<std::string>& reactions);
// Split at runs of Unicode white space, without empty pieces.
std::vector<std::string> recent_reactions_parse(std::string_view text);

// Trimmed of Unicode white space, then a signed decimal number; none otherwise.
std::optional<std::int64_t> checked_at_parse(std::string_view text);

std::optional<ConversationId> last_open_parse(const std::optional<std::string>& stored);
std::optional<std::int64_t> checked_at_read(const std::optional<std::string>& stored);
std::optional<Release> latest_release_read(const std::optional<std::string>& stored);

// The unread counts the store lowered, as the interface takes them.
std::vector<std::pair<ConversationId, std::uint32_t>> unread_reduced_from_store(
    const std::vector<core::UnreadDecrease>& decreases);

}  // namespace ovla::app
