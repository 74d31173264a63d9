/*
 * Works out, from the current state alone, who an unfinished mention could mean and which
 * reactions to offer. The text at the cursor yields a token, whose lowercased query filters the
 * conversation's people; matches are then ranked and cut to a short list. Dismissal writes token
 * starts into the same anchors that the mention lookup reads back.
 */
#include "app/state/mentions.hpp"

#include <algorithm>

#include "app/state/lookups.hpp"
#include "platform/text/properties.hpp"
#include "app/ui/emoji/reactions.hpp"

namespace ovla::app {
namespace {

// A direct conversation offers just the peer, a group its members, and the account itself is left
// out of both. A group not in the state gives an empty list.
std::vector<ServiceId> mention_candidates(const AppState& state, const ConversationId& conversation) {
  std::vector<ServiceId> out;
  if (const ServiceId* peer = conversation.direct_peer()) {
    if (*peer != state.own_id) out.push_back(*peer);
    return out;
  }
  const auto group = state.groups.find(*conversation.group_id());
  if (group == state.groups.end()) return out;
  for (const ServiceId& member : group->second.members) {
    if (member != state.own_id) out.push_back(member);
  }
  return out;
}

}  // namespace

std::vector<MentionCompletion> mention_completions(const AppState& state) {
  if (!state.open) return {};
  const std::optional<CompletionToken> token = mention_query_at_cursor(state.open->input, state.open->mention_anchor);
  if (!token) return {};
  const std::string query = platform::text::to_lower_full(token->query);

  struct Match {
    bool prefix;
    MentionCompletion completion;
  };
  std::vector<Match> matches;
  for (const ServiceId& person : mention_candidates(state, state.open->id)) {
    std::string shown = recipient_display_name(state, person);
    const std::string display = platform::text::to_lower_full(shown);
    const std::optional<std::string> plain_name = recipient_name(state, person);
    const std::string plain = plain_name ? platform::text::to_lower_full(*plain_name) : std::string();
    bool prefix = false;
    // With query "an", "Anna" is a prefix match, "Joanna" a contained one, and "Bob" is dropped.
    // An empty query keeps everyone as a prefix match.
    if (query.empty() || display.starts_with(query) || (plain_name && plain.starts_with(query))) {
      prefix = true;
    } else if (display.find(query) == std::string::npos && (!plain_name || plain.find(query) == std::string::npos)) {
      continue;
    }
    matches.push_back({prefix, {person, std::move(shown)}});
  }
  std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
    if (a.prefix != b.prefix) return a.prefix;
    return a.completion.name < b.completion.name;
  });
  std::vector<MentionCompletion> out;
  for (Match& m : matches) {
    // Compares neighbours only, so it relies on the sort having put a repeated person's equal
    // entries together.
    if (!out.empty() && out.back().person == m.completion.person) continue;
    out.push_back(std::move(m.completion));
    if (out.size() == 5) break;
  }
  return out;
}

void completions_dismiss_at_cursor(OpenConversation& open) {
  // Passing no anchor keeps an earlier dismissal out of this lookup; without a token the old
  // anchor stays.
  if (const std::optional<CompletionToken> token = mention_query_at_cursor(open.input, std::nullopt)) {
    open.mention_anchor = token->start;
  }
  if (const std::optional<CompletionToken> token = emoji_query_at_cursor(open.input, std::nullopt)) {
    open.emoji_anchor = token->start;
  }
  open.mention_choice = 0;
  open.emoji_choice = 0;
}

std::vector<std::string> reaction_choices(std::span<const std::string> recent_reactions) {
  std::vector<std::string> out;
  const auto take = [&](std::string_view candidate) {
    if (out.size() >= 6) return;
    for (const std::string& taken : out) {
      if (ui::emoji_eq(taken, candidate)) return;
    }
    out.emplace_back(candidate);
  };
  for (const std::string& r : recent_reactions) take(r);
  // One recent reaction outside the defaults leaves room for five of them, so the last default
  // drops out.
  for (std::string_view r : default_reactions) take(r);
  return out;
}

}  // namespace ovla::app
