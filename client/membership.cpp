/*
 * Reads a group's record from the client store, by master key or by id, and turns the outcome into
 * one membership verdict through a single shared function, so both lookups judge a sender alike.
 */
#include "client/membership.hpp"

#include <algorithm>

namespace quarnet {

namespace {

StoreResult<Membership> member_in(const StoreResult<std::optional<GroupRecord>>& group, const ServiceId& sender) {
  if (!group) {
    // Only a storage failure stays an error; any other read error becomes a verdict, so the caller
    // gets an answer about the group itself.
    if (group.error().is_storage_failure()) return std::unexpected(group.error());
    return Membership::Unreadable;
  }
  if (!*group) return Membership::Unknown;
  // Members are matched by bare UUID, so without this check another kind of id with an equal UUID
  // would pass as a member.
  if (sender.kind != ServiceIdKind::Aci) return Membership::NotMember;
  const auto& members = (*group)->members;
  const bool found = std::ranges::any_of(members, [&](const GroupMember& m) { return m.aci == sender.uuid; });
  return found ? Membership::Member : Membership::NotMember;
}

}  // namespace

platform::runtime::Task<StoreResult<Membership>> group_membership(ClientStore store, GroupMasterKey master_key,
                                                                  ServiceId sender) {
  GroupStore groups{std::move(store)};
  auto read = groups.group(master_key);
  auto group = co_await std::move(read);
  co_return member_in(group, sender);
}

platform::runtime::Task<StoreResult<Membership>> group_membership_by_id(ClientStore store, GroupId group_id,
                                                                        ServiceId sender) {
  GroupStore groups{std::move(store)};
  auto read = groups.group_by_id(group_id);
  auto group = co_await std::move(read);
  co_return member_in(group, sender);
}

}  // namespace quarnet
