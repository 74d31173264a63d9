#include "core/allowlist/allowlist.hpp"

#include <algorithm>
#include <type_traits>

namespace ovla::core {

bool AllowlistState::allows_conversation(const ConversationId& conversation) const {
  if (const auto* peer = conversation.direct_peer()) return allowlist_.people.contains(*peer);
  return allowlist_.groups.contains(*conversation.group_id());
}

bool AllowlistState::allows_person(const ServiceId& person) const {
  if (allowlist_.people.contains(person)) return true;
  std::lock_guard lock(learned_mutex_);
  return std::ranges::any_of(
      learned_, [&](const auto& entry) { return std::ranges::find(entry.second, person) != entry.second.end(); });
}

void AllowlistState::learn_group_members(const GroupRecord& group) {
  if (!allowlist_.groups.contains(group.id)) return;
  std::lock_guard lock(learned_mutex_);
  learned_[group.id] = group.members;
}

std::optional<BackendEvent> allowlist_filter_event(AllowlistState& state, BackendEvent event) {
  bool keep = std::visit(
      [&](auto& e) -> bool {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, BackendEvent::Message>) {
          return state.allows_conversation(e.message.conversation);
        } else if constexpr (std::is_same_v<E, BackendEvent::Reaction> || std::is_same_v<E, BackendEvent::Edit> ||
                             std::is_same_v<E, BackendEvent::RemoteDelete> || std::is_same_v<E, BackendEvent::Typing>) {
          return state.allows_conversation(e.conversation);
        } else if constexpr (std::is_same_v<E, BackendEvent::ReadElsewhere>) {
          std::erase_if(e.messages, [&](const MessageRef& m) { return !state.allows_person(m.sender); });
          return !e.messages.empty();
        } else if constexpr (std::is_same_v<E, BackendEvent::Receipt>) {
          // A person's receipt counts only from someone allowed; the app's own progress reports
          // name nobody.
          return !e.recipient || state.allows_person(*e.recipient);
        } else if constexpr (std::is_same_v<E, BackendEvent::Contact>) {
          return state.allows_person(e.contact.service_id);
        } else if constexpr (std::is_same_v<E, BackendEvent::Group>) {
          state.learn_group_members(e.group);
          return state.allowlist().groups.contains(e.group.id);
        } else {
          // Connection and Error concern nobody.
          return true;
        }
      },
      event.kind);
  if (!keep) return std::nullopt;
  return event;
}

}  // namespace ovla::core
