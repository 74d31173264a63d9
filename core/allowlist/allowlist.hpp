#pragma once
// The allowlist: the people and groups the program may exchange anything with, and the event
// filter that applies it to what a backend reports. The guard (guard.hpp) wraps a Backend with it.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/model/backend_event.hpp"
#include "core/model/ids.hpp"
#include "core/model/records.hpp"

namespace ovla::core {

// As start-up reads it from the allowlist file.
struct Allowlist {
  std::set<ServiceId> people;
  std::set<GroupId> groups;
};

// The guard's shared state: the fixed allowlist and the members last reported for each allowed
// group. Shared by the guard, its filter task and every operation in flight; the learned lists
// are only touched under the lock, never across a wait.
class AllowlistState {
 public:
  explicit AllowlistState(Allowlist allowlist) : allowlist_(std::move(allowlist)) {}

  const Allowlist& allowlist() const { return allowlist_; }

  // A direct conversation with a listed person, or a listed group. Learned members do not make a
  // direct conversation allowed.
  bool allows_conversation(const ConversationId& conversation) const;
  // A listed person, or a member of an allowed group as last reported.
  bool allows_person(const ServiceId& person) const;
  // Keeps the group's member list when the group is listed (replacing the earlier list); a group
  // that is not listed teaches nothing.
  void learn_group_members(const GroupRecord& group);

 private:
  const Allowlist allowlist_;
  mutable std::mutex learned_mutex_;
  std::map<GroupId, std::vector<ServiceId>> learned_;
};

// The event as it may pass, reduced (ReadElsewhere keeps only the entries of allowed authors), or
// nothing when it concerns someone not listed. A Group event is learned from first.
std::optional<BackendEvent> allowlist_filter_event(AllowlistState& state, BackendEvent event);

}  // namespace ovla::core
