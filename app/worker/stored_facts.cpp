/*
 * Converts the interface's small facts between their values and the text stored under each key. A
 * reader given an absent entry returns none without parsing; a present one goes to its parser,
 * whose none means the same to the caller. The unread decreases are only reshaped into pairs, in
 * the store's order.
 */
#include "app/worker/stored_facts.hpp"

#include <limits>

#include "app/versions/version.hpp"
#include "platform/text/simple.hpp"

namespace ovla::app {

std::string recent_reactions_fmt(const std::vector<std::string>& reactions) {
  std::string out;
  for (const std::string& emoji : reactions) {
    // Testing the output instead of an index keeps a separator from leading the text.
    if (!out.empty()) out += ' ';
    out += emoji;
  }
  return out;
}

std::vector<std::string> recent_reactions_parse(std::string_view text) {
  return platform::text::split_white_space(text);
}

std::optional<std::int64_t> checked_at_parse(std::string_view text) {
  return signed_decimal_parse(platform::text::trim_white_space(text));
}

std::optional<ConversationId> last_open_parse(const std::optional<std::string>& stored) {
  return stored ? core::conversation_id_parse(*stored) : std::nullopt;
}

std::optional<std::int64_t> checked_at_read(const std::optional<std::string>& stored) {
  return stored ? checked_at_parse(*stored) : std::nullopt;
}

std::optional<Release> latest_release_read(const std::optional<std::string>& stored) {
  return stored ? latest_release_parse(*stored) : std::nullopt;
}

std::vector<std::pair<ConversationId, std::uint32_t>> unread_reduced_from_store(
    const std::vector<core::UnreadDecrease>& decreases) {
  std::vector<std::pair<ConversationId, std::uint32_t>> out;
  out.reserve(decreases.size());
  for (const core::UnreadDecrease& d : decreases) out.emplace_back(d.conversation, d.decrease);
  return out;
}

}  // namespace ovla::app
