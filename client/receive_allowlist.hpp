#pragma once
// The allowlist as the receive loop applies it: when the program runs with one, a content that
// concerns a person or group not listed is acknowledged and dropped before anything of it is
// stored or fetched (its group, its sender's profile). The app's own filter stays behind it.

#include <array>
#include <cstdint>
#include <expected>
#include <set>

#include "client-store/client_store.hpp"
#include "client-store/contents.hpp"
#include "client-store/error.hpp"
#include "client-store/ids.hpp"
#include "platform/runtime/task.hpp"

namespace quarnet {

struct ReceiveAllowlist {
  std::set<ServiceId> people;
  std::set<std::array<std::uint8_t, 32>> groups;  // group ids (derived from the master key)
};

// Whether `content` may pass: the account's own sync messages (but for a sent transcript to a
// conversation not listed), contents in a listed group, and contents from a listed person in the
// direct conversation. A receipt also passes from a member of a listed group, as the store holds
// the group; when the store fails to read the groups, the receipt can't be judged now and the
// store's error is returned (nothing is dropped for a failure of the store).
platform::runtime::Task<std::expected<bool, ClientStoreError>> receive_allowed(const ReceiveAllowlist& allowlist,
                                                                               ClientStore store, Uuid own_aci,
                                                                               const ReceivedContent& content);

}  // namespace quarnet
