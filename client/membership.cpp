#include "client/membership.hpp"

#include <algorithm>

#include "platform/signal/zkgroup/group_params.hpp"

namespace quarnet {

namespace {

Membership member_in(const GroupRecord& group, const ServiceId& sender) {
  if (sender.kind != ServiceIdKind::Aci) return Membership::NotMember;
  const bool found = std::ranges::any_of(group.members, [&](const GroupMember& m) { return m.aci == sender.uuid; });
  return found ? Membership::Member : Membership::NotMember;
}

}  // namespace

platform::runtime::Task<Membership> group_membership(ClientStore store, GroupMasterKey master_key, ServiceId sender) {
  GroupStore groups{std::move(store)};
  auto read = groups.group(master_key);
  auto group = co_await std::move(read);
  if (!group || !*group) co_return Membership::Unknown;
  co_return member_in(**group, sender);
}

platform::runtime::Task<Membership> group_membership_by_id(ClientStore store, std::array<std::uint8_t, 32> group_id,
                                                           ServiceId sender) {
  GroupStore groups{std::move(store)};
  auto read = groups.groups();
  auto all = co_await std::move(read);
  if (!all) co_return Membership::Unknown;
  while (auto item = all->next()) {
    if (!*item) continue;
    const auto& [master_key, group] = **item;
    if (platform::signal::zkgroup::GroupSecretParams::derive_from_master_key(master_key).group_id() == group_id) {
      co_return member_in(group, sender);
    }
  }
  co_return Membership::Unknown;
}

}  // namespace quarnet
