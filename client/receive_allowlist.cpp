#include "client/receive_allowlist.hpp"

#include <algorithm>

#include "client-store/groups.hpp"
#include "client/thread.hpp"

namespace quarnet {

namespace {

namespace proto = brenik::proto;

// Whether `person` is a member of a listed group, as the store holds the group.
platform::runtime::Task<std::expected<bool, ClientStoreError>> member_of_listed_group(const ReceiveAllowlist& allowlist,
                                                                                      ClientStore store,
                                                                                      const ServiceId& person) {
  if (allowlist.groups.empty() || person.kind != ServiceIdKind::Aci) co_return false;
  GroupStore groups{std::move(store)};
  auto read = groups.groups();
  auto all = co_await std::move(read);
  if (!all && all.error().is_storage_failure()) co_return std::unexpected(std::move(all.error()));
  if (!all) co_return false;
  while (auto item = all->next()) {
    if (!*item) continue;  // a group whose row doesn't decode lists nobody
    const auto& [master_key, group] = **item;
    if (!allowlist.groups.contains(group_id_of(master_key))) continue;
    if (std::ranges::any_of(group.members, [&](const GroupMember& m) { return m.aci == person.uuid; })) co_return true;
  }
  co_return false;
}

}  // namespace

platform::runtime::Task<std::expected<bool, ClientStoreError>> receive_allowed(const ReceiveAllowlist& allowlist,
                                                                               ClientStore store, Uuid own_aci,
                                                                               const ReceivedContent& content) {
  const ServiceId& sender = content.metadata.sender;
  if (const auto* sync = std::get_if<proto::SyncMessage>(&content.body)) {
    // Only a transcript of what the account sent names a conversation; the loop refuses sync
    // messages from anyone but the account.
    if (sender != ServiceId::aci(own_aci) || !sync->content ||
        !std::holds_alternative<proto::SyncMessage::Sent>(*sync->content)) {
      co_return true;
    }
  }
  if (const auto* typing = std::get_if<proto::TypingMessage>(&content.body);
      typing && typing->group_id && typing->group_id->size() == 32) {
    std::array<std::uint8_t, 32> id{};
    std::copy(typing->group_id->begin(), typing->group_id->end(), id.begin());
    co_return allowlist.groups.contains(id);
  }
  auto thread = thread_of_content(content);
  if (!thread) co_return false;
  if (const auto* key = thread->group_key()) co_return allowlist.groups.contains(group_id_of(*key));
  if (allowlist.people.contains(*thread->contact_id())) co_return true;
  // A receipt for a message to a listed group comes from its members, who needn't be listed.
  if (std::holds_alternative<proto::ReceiptMessage>(content.body)) {
    auto member = member_of_listed_group(allowlist, std::move(store), sender);
    co_return co_await std::move(member);
  }
  co_return false;
}

}  // namespace quarnet
