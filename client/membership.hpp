#pragma once
// Who may speak in a group: only a member of the group's state as the client store holds it.
// Group contents from anyone else (a removed member still holds the master key) are dropped.

#include <array>
#include <cstdint>
#include <optional>

#include "client-store/client_store.hpp"
#include "client-store/groups.hpp"
#include "client-store/ids.hpp"
#include "platform/runtime/task.hpp"

namespace quarnet {

enum class Membership : std::uint8_t {
  Member,
  NotMember,
  Unknown,     // the group isn't stored
  Unreadable,  // the stored group doesn't read (its row isn't as it must be)
};

// Whether `sender` is a member of the stored group of `master_key`; an error when the store itself
// fails to read it (full, I/O, busy, ...: it may once the store works again), which tells nothing
// of the sender.
platform::runtime::Task<StoreResult<Membership>> group_membership(ClientStore store, GroupMasterKey master_key,
                                                                  ServiceId sender);

// The same for the group a typing message names by its id, looked up by the id the store keeps.
platform::runtime::Task<StoreResult<Membership>> group_membership_by_id(ClientStore store, GroupId group_id,
                                                                        ServiceId sender);

}  // namespace quarnet
