#include "core/allowlist/allowlist.hpp"

#include <algorithm>
#include <variant>

#include "platform/base/overloaded.hpp"

namespace ovla::core {

using platform::base::overloaded;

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
  using E = BackendEvent;
  // One decision per event kind and no default: a new kind does not compile until someone decides
  // whom it concerns.
  const bool keep =
      std::visit(overloaded{
                     // The connection's state concerns nobody.
                     [](const E::Connection&) { return true; },
                     [&](const E::Message& e) { return state.allows_conversation(e.message.conversation); },
                     // A person's receipt counts only from someone allowed; the app's own progress reports
                     // name nobody.
                     [&](const E::Receipt& e) { return !e.recipient || state.allows_person(*e.recipient); },
                     [&](const E::Reaction& e) { return state.allows_conversation(e.conversation); },
                     [&](const E::Edit& e) { return state.allows_conversation(e.conversation); },
                     [&](const E::RemoteDelete& e) { return state.allows_conversation(e.conversation); },
                     [&](const E::ChangeState& e) { return state.allows_conversation(e.conversation); },
                     [&](const E::ReactionRefused& e) { return state.allows_conversation(e.conversation); },
                     [&](const E::Typing& e) { return state.allows_conversation(e.conversation); },
                     [&](E::ReadElsewhere& e) {
                       std::erase_if(e.messages, [&](const MessageRef& m) { return !state.allows_person(m.sender); });
                       return !e.messages.empty();
                     },
                     [&](const E::Contact& e) { return state.allows_person(e.contact.service_id); },
                     [&](const E::Group& e) {
                       state.learn_group_members(e.group);
                       return state.allowlist().groups.contains(e.group.id);
                     },
                     // A failure's text names nobody; one about someone's message is theirs.
                     [&](const E::Error& e) { return !e.from || state.allows_person(*e.from); },
                     // Deleting tells nothing of anyone, and a message the history doesn't hold is
                     // left as it is.
                     [](const E::LocalDelete&) { return true; },
                 },
                 event.kind);
  if (!keep) return std::nullopt;
  return event;
}

}  // namespace ovla::core
