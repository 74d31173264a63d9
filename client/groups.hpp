#pragma once
// Groups: the state of a group fetched from the storage service with the day's zero-knowledge
// authorization, decrypted and kept in the client store.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "client-store/groups.hpp"
#include "client/error.hpp"
#include "platform/runtime/task.hpp"
#include "platform/signal/zkgroup/auth_credential.hpp"
#include "service/groups/credentials.hpp"
#include "service/groups/group.pb.hpp"
#include "service/groups/group_state.hpp"
#include "service/http/client.hpp"

namespace quarnet {

// Fetches groups' encrypted state for one account. Keeps the day credentials it received (in
// memory) so that a long-lived manager asks for them at most once a day.
struct GroupsManager {
  brenik::ServiceClient client;
  Uuid aci{};
  Uuid pni{};
  platform::signal::zkgroup::ServerPublicParams server_params;
  brenik::MemoryCredentialsCache credentials;
  // The clock of the day range (tests set it).
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// Today's Basic credentials for one group: the group's public parameters and a fresh presentation
// of the day's credential, both in lower-case hexadecimal.
platform::runtime::Task<std::expected<brenik::HttpAuth, brenik::ServiceError>> groups_manager_authorization(
    GroupsManager& manager, const platform::signal::zkgroup::GroupSecretParams& group);

// Why a group's state wasn't fetched. `refused`: the group server answered that there is no such
// group (404) or that the account is no member of it (403), and asking again changes nothing.
// Anything else (the network, a rate limit, the day's credentials, a reply that doesn't decode)
// may pass.
struct GroupFetchError {
  brenik::ServiceError error;
  bool refused = false;
};

// The group's encrypted state (GroupsV2Error for a key that isn't 32 bytes).
platform::runtime::Task<std::expected<brenik::proto::Group, GroupFetchError>> groups_manager_fetch_group(
    GroupsManager& manager, std::span<const std::uint8_t> master_key);

// What became of bringing a stored group up to a revision.
enum class GroupFetch : std::uint8_t {
  NotNeeded,  // the stored group was new enough
  Fetched,    // fetched and saved
  Refused,    // the group server refused it (a `GroupFetchError` that is `refused`)
  Failed,     // it failed for a reason that may pass (the fetch), or what it brought can't be saved
};

// A group brought up to date: as the client store holds it afterwards (none: not stored), and what
// became of its fetch. Anything but `NotNeeded` and `Fetched` leaves the stored group (if any)
// older than the revision asked for.
struct UpsertedGroup {
  std::optional<GroupRecord> group;
  GroupFetch fetch = GroupFetch::NotNeeded;
};

// The group as the client store holds it once it is at least as new as `revision` (fetched,
// decrypted and saved when it isn't; a failed fetch leaves what is stored). 0 never refetches a
// stored group. When the store fails (saving what was fetched, or reading the group back), the
// error is the store's (`is_storage_failure`), never a failed fetch.
platform::runtime::Task<std::expected<UpsertedGroup, ClientManagerError>> manager_upsert_group(
    ClientStore store, GroupsManager& manager, std::span<const std::uint8_t> master_key, std::uint32_t revision);

// The group fetched whatever the store holds, decrypted and saved (a failed fetch leaves what is
// stored), and the group as the store holds it afterwards; the store's failures as above. For a
// caller that has decided to fetch.
platform::runtime::Task<std::expected<UpsertedGroup, ClientManagerError>> manager_fetch_group(
    ClientStore store, GroupsManager& manager, std::span<const std::uint8_t> master_key);

// The client store's record of a decrypted group.
GroupRecord group_record_from(const brenik::DecryptedGroup& group);

// Whether `aci` may change the group's attributes (title, description, timer) as the stored group
// says: a member, an administrator where the access control asks for one.
bool group_allows_attribute_change(const GroupRecord& group, const Uuid& aci);

// What became of a change of the group the account asked for.
struct ChangedGroup {
  // False: the account may not make the change (the stored access control, or the group server's
  // refusal); nothing changed and the rest is empty.
  bool allowed = true;
  GroupRecord group;                        // as the store holds it afterwards, the change applied
  std::vector<std::uint8_t> signed_change;  // the group server's signed change, for the members
};

// Sets the group's disappearing-messages timer to `seconds` (0: off) through the group server, as
// the account `aci`: the change for the next revision of the group (fetched first when it isn't
// stored; fetched again and tried once more when another change took that revision meanwhile),
// then the group as it now is fetched and saved. Errors: UnknownGroup, the store's, the group
// server's.
platform::runtime::Task<std::expected<ChangedGroup, ClientManagerError>> manager_set_group_timer(
    ClientStore store, GroupsManager& manager, GroupMasterKey master_key, Uuid aci, std::uint32_t seconds);

}  // namespace quarnet
