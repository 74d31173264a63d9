#pragma once
// The mention completion list offered while an "@" token is typed, and the row of reaction
// choices of the reaction picker. Both are computed from the state when needed.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/app_state.hpp"

namespace ovla::app {

struct MentionCompletion {
  ServiceId person;
  std::string name;  // the display name shown for the person
  bool operator==(const MentionCompletion&) const = default;
};

// At most 5 people of the open conversation matching the "@" token at the cursor: prefix matches
// of the display or plain name before contained matches, each group by display name.
std::vector<MentionCompletion> mention_completions(const AppState& state);

// Text put into the input whole rather than typed key by key (a paste, a restored draft, a sent
// message taken up for editing) opens no completion list: an "@name" or ":word" that ends at the
// cursor is marked dismissed, so that Enter sends or saves the text as it is. Typing on from there
// behaves as for a list closed with Esc.
void completions_dismiss_at_cursor(OpenConversation& open);

// The six default reactions: ❤️ 👍 👎 😂 😮 😢.
inline constexpr std::array<std::string_view, 6> default_reactions{"\u2764\uFE0F", "\U0001F44D", "\U0001F44E",
                                                                   "\U0001F602",   "\U0001F62E", "\U0001F622"};

// Recent reactions first, then the defaults, skipping repeats (equal with or without U+FE0F); at
// most 6.
std::vector<std::string> reaction_choices(std::span<const std::string> recent_reactions);

}  // namespace ovla::app
