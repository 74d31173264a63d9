/*
 * Compares emoji texts with U+FE0F left out and derives the listing order of a message's reactions
 * from that: a reaction's group is the position of the first equal emoji in the stored list.
 */
#include "app/ui/emoji/reactions.hpp"

#include <algorithm>

#include "platform/text/utf8.hpp"

namespace ovla::app::ui {

namespace {

constexpr std::string_view vs16 = "\uFE0F";

// Position of the first reaction whose emoji is the same emoji as `r`'s.
std::size_t group_of(const core::MessageRecord& message, const core::ReactionRecord& r) {
  for (std::size_t i = 0; i < message.reactions.size(); ++i)
    if (emoji_eq(message.reactions[i].emoji, r.emoji)) return i;
  return message.reactions.size();
}

}  // namespace

std::string strip_vs16(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // U+FE0F is EF B8 8F; its bytes can't start inside another well-formed character.
    if (text.substr(i, vs16.size()) == vs16) {
      i += vs16.size();
      continue;
    }
    const auto d = platform::text::decode_at(text, i);
    out.append(text.substr(i, d.length));
    i += d.length;
  }
  return out;
}

// Identical bytes settle it without building two stripped copies.
bool emoji_eq(std::string_view a, std::string_view b) { return a == b || strip_vs16(a) == strip_vs16(b); }

void reaction_set(core::MessageRecord& message, const core::ServiceId& person, std::optional<std::string_view> emoji) {
  // Erasing first leaves one reaction per person; a changed one moves to the end of the list,
  // which can reorder the groups.
  std::erase_if(message.reactions, [&](const core::ReactionRecord& r) { return r.sender == person; });
  if (emoji) message.reactions.push_back(core::ReactionRecord{std::string(*emoji), person});
}

bool reaction_order(const core::MessageRecord& message, const core::ServiceId& own, const core::ReactionRecord& a,
                    const core::ReactionRecord& b) {
  // Looked up anew on each call, so the message's list must not be reordered while a sort uses
  // this.
  const std::size_t group_a = group_of(message, a);
  const std::size_t group_b = group_of(message, b);
  if (group_a != group_b) return group_a < group_b;
  // False when both are own or neither is: such ties keep their order under a stable sort.
  return a.sender == own && b.sender != own;
}

}  // namespace ovla::app::ui
