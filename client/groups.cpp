/*
 * Gets a group's encrypted state from the group server, decrypts it and saves it through
 * GroupStore, and changes a group's timer by the same route. Control passes from the public
 * manager functions into fetch_and_save, which turns the server's answer into a GroupFetch value,
 * and then into reread, so callers receive what the store holds and not what was just decoded. The
 * state shared between calls is the credentials cache in GroupsManager, which the authorization
 * step fills and reads. Setting the timer builds on the other two manager functions: it starts
 * from a stored or fetched group, sends the change, then fetches again.
 */
#include "client/groups.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "client/error.hpp"
#include "client/log_target.hpp"
#include "platform/base/hex.hpp"
#include "platform/log/log.hpp"
#include "platform/proto/message.hpp"
#include "platform/signal/random.hpp"
#include "service/config/configuration.hpp"
#include "service/groups/group_change.hpp"
#include "service/groups/group_model.hpp"
#include "service/http/certificates.hpp"
#include "service/http/response.hpp"

namespace quarnet {

namespace {

namespace zk = platform::signal::zkgroup;
using brenik::ServiceError;
using brenik::ServiceErrorKind;

// The reply to a GET, whatever its status.
platform::runtime::Task<std::expected<brenik::HttpResponse, ServiceError>> send_get(const brenik::ServiceClient& client,
                                                                                    brenik::ServiceEndpoint endpoint,
                                                                                    brenik::RequestAuth auth) {
  // An error status comes back as an ordinary reply. groups_manager_fetch_group needs that,
  // because it recognises a refusal by the raw 403 or 404, which the conversion in `get` would
  // hide.
  auto request = brenik::service_request(client, brenik::HttpMethod::Get, std::move(endpoint), std::move(auth));
  if (!request) co_return std::unexpected(request.error());
  auto send = client.send(std::move(*request));
  co_return co_await std::move(send);
}

// The reply to a GET, an error status made an error.
platform::runtime::Task<std::expected<brenik::HttpResponse, ServiceError>> get(const brenik::ServiceClient& client,
                                                                               brenik::ServiceEndpoint endpoint,
                                                                               brenik::RequestAuth auth) {
  auto sending = send_get(client, std::move(endpoint), std::move(auth));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(reply.error());
  co_return brenik::service_status_to_error(std::move(*reply));
}

// The group server's answers that the group isn't there for the account: no such group, or the
// account is no member of it. (The status table makes 403 the same error as a 401, whose
// credentials may pass.)
bool refuses_group(std::uint16_t status) { return status == 403 || status == 404; }

// The batch of day credentials for the window, keyed by day; the first unusable one fails it.
std::expected<brenik::MemoryCredentialsCache::Map, ServiceError> credentials_parse(std::string_view body) {
  auto list = brenik::credential_response_decode_text(body);
  if (!list) return std::unexpected(ServiceError::json_decode(list.error()));
  brenik::MemoryCredentialsCache::Map map;
  for (const auto& entry : *list) {
    auto bytes = brenik::base64_decode(entry.credential);
    if (!bytes)
      return std::unexpected(ServiceError::with_detail(ServiceErrorKind::Base64DecodeError, "invalid Base64"));
    auto response = zk::AuthCredentialWithPniResponse::deserialize(*bytes);
    if (!response) {
      return std::unexpected(
          ServiceError::with_detail(ServiceErrorKind::ZkGroupDeserializationFailure, response.error().text()));
    }
    // A day that occurs twice keeps its later entry. The key is the redemption time as the server
    // sent it, and groups_manager_authorization looks its day up by exactly that number.
    map.insert_or_assign(entry.redemption_time, std::move(*response));
  }
  return map;
}

// Both conversions go by number, so the service's enumerators and the store's must keep equal
// values. Renumbering one side would silently change the rights that a saved group grants.
AccessLevel access_level(brenik::AccessLevel level) { return static_cast<AccessLevel>(static_cast<int>(level)); }
MemberRole member_role(brenik::MemberRole role) { return static_cast<MemberRole>(static_cast<int>(role)); }

}  // namespace

GroupRecord group_record_from(const brenik::DecryptedGroup& group) {
  GroupRecord record;
  record.title = group.title;
  record.avatar = group.avatar;
  if (group.disappearing_messages_timer)
    record.disappearing_messages_timer = GroupTimer{*group.disappearing_messages_timer};
  // Absent access control stays absent in the record instead of being filled with defaults;
  // group_allows_attribute_change decides what its absence means.
  if (group.access_control) {
    const auto& a = *group.access_control;
    record.access_control = AccessControl{access_level(a.attributes), access_level(a.members),
                                          access_level(a.add_from_invite_link), access_level(a.member_label)};
  }
  record.revision = group.revision;
  for (const auto& m : group.members) {
    record.members.push_back(
        GroupMember{m.aci, member_role(m.role), m.profile_key, m.joined_at_revision, m.label, m.label_emoji});
  }
  for (const auto& m : group.pending_members) {
    // The service id is split into its UUID and its kind. Any kind other than PNI is recorded as
    // an account identity.
    record.pending_members.push_back(PendingMember{m.service_id.uuid,
                                                   m.service_id.kind == brenik::ServiceIdKind::Pni
                                                       ? ServiceIdType::PhoneNumberIdentity
                                                       : ServiceIdType::AccountIdentity,
                                                   member_role(m.role), m.added_by_aci, m.timestamp});
  }
  for (const auto& m : group.requesting_members) {
    record.requesting_members.push_back(RequestingMember{m.aci, m.profile_key, m.timestamp});
  }
  record.invite_link_password = group.invite_link_password;
  record.description = group.description;
  return record;
}

platform::runtime::Task<std::expected<brenik::HttpAuth, ServiceError>> groups_manager_authorization(
    GroupsManager& manager, const zk::GroupSecretParams& group) {
  const auto [start, end] = brenik::group_credential_days(manager.now());
  // The start of the window is both the first day asked for and the cache key, so the batch must
  // hold an entry with exactly that redemption time. If it is still missing after a fetch, the
  // call fails below rather than fall back on another day's credential.
  const auto day = static_cast<std::uint64_t>(start);
  auto cached = manager.credentials.get(day);
  // A borrowed pointer. No co_await stands between the lookup that sets it and its use in
  // `receive`, on the cached path or after a fetch. Keep it that way: a suspension there would let
  // another call replace the cached batch while the pointer is held.
  const zk::AuthCredentialWithPniResponse* response = cached ? *cached : nullptr;
  if (!response) {
    auto path = fmt::format(
        "/v1/certificate/auth/group?redemptionStartSeconds={}&redemptionEndSeconds={}&pniAsServiceId=true", start, end);
    auto request = get(manager.client, brenik::ServicePathEndpoint{std::move(path)}, brenik::NoOverride{});
    auto reply = co_await std::move(request);
    if (!reply) co_return std::unexpected(reply.error());
    auto batch = credentials_parse(reply->body);
    if (!batch) co_return std::unexpected(batch.error());
    (void)manager.credentials.write(std::move(*batch));
    auto found = manager.credentials.get(day);
    response = found ? *found : nullptr;
    if (!response)
      co_return std::unexpected(ServiceError::invalid_frame("credentials received did not contain requested day"));
  }
  auto credential = zk::AuthCredentialWithPni::receive(manager.server_params, manager.aci, manager.pni, day, *response);
  if (!credential) co_return std::unexpected(ServiceError::simple(ServiceErrorKind::ZkGroupVerificationFailure));
  // Drawn anew on every call, so two presentations of one day's credential differ even when the
  // credential itself comes from the cache.
  std::array<std::uint8_t, 32> randomness{};
  platform::signal::random_fill(randomness);
  auto presentation = credential->present(manager.server_params, group, randomness);
  if (!presentation) co_return std::unexpected(ServiceError::simple(ServiceErrorKind::ZkGroupVerificationFailure));
  co_return brenik::HttpAuth{platform::base::hex_encode(group.public_params().serialize()),
                             platform::base::hex_encode(*presentation)};
}

platform::runtime::Task<std::expected<brenik::proto::Group, GroupFetchError>> groups_manager_fetch_group(
    GroupsManager& manager, std::span<const std::uint8_t> master_key) {
  using Failed = std::unexpected<GroupFetchError>;
  // The size has to be settled before the copy below, which fills a 32-byte array from a span of
  // whatever length the caller gave.
  if (master_key.size() != 32) co_return Failed(GroupFetchError{ServiceError::simple(ServiceErrorKind::GroupsV2Error)});
  std::array<std::uint8_t, 32> key{};
  std::copy(master_key.begin(), master_key.end(), key.begin());
  const auto secret = zk::GroupSecretParams::derive_from_master_key(key);
  auto authorize = groups_manager_authorization(manager, secret);
  auto auth = co_await std::move(authorize);
  // `refused` stays false here whatever went wrong. A 403 to the credentials request says nothing
  // about this group, so it must not pass for the group server's refusal.
  if (!auth) co_return Failed(GroupFetchError{auth.error()});
  auto request =
      send_get(manager.client, brenik::StoragePathEndpoint{"/v1/groups/"}, brenik::Identified{std::move(*auth)});
  auto reply = co_await std::move(request);
  if (!reply) co_return Failed(GroupFetchError{reply.error()});
  // Has to be read before the next statement moves the reply away.
  const bool refused = refuses_group(reply->status);
  auto accepted = brenik::service_status_to_error(std::move(*reply));
  if (!accepted) co_return Failed(GroupFetchError{accepted.error(), refused});
  auto group = brenik::group_model_decode(*accepted);
  if (!group) co_return Failed(GroupFetchError{group.error()});
  co_return std::move(*group);
}

namespace {

// The 32 bytes of a master key (the caller has checked its size).
GroupMasterKey master_key_of(std::span<const std::uint8_t> master_key) {
  GroupMasterKey key{};
  std::copy(master_key.begin(), master_key.end(), key.begin());
  return key;
}

// Runs before master_key_of in both manager functions that take a span, since the copy there would
// run past the array for a longer one. The length comes from the key type, so the two can't drift
// apart.
std::expected<void, ClientManagerError> check_key_size(std::span<const std::uint8_t> master_key) {
  if (master_key.size() == std::tuple_size_v<GroupMasterKey>) return {};
  return std::unexpected(ClientManagerError::wrapping(ClientManagerError::Kind::TryFromSliceError,
                                                      "could not convert slice to array", "TryFromSliceError(())"));
}

// Fetches, decrypts and saves the group; what became of that. A fetched state that doesn't decrypt
// is an error, and so is a save the store fails for its own reasons (full, I/O, ...): that says
// nothing of the group server's answer, and is waited out rather than taken for one. A save refused
// for the group's own values fails the fetch, as one that may pass.
platform::runtime::Task<std::expected<GroupFetch, ClientManagerError>> fetch_and_save(GroupStore groups,
                                                                                      GroupsManager& manager,
                                                                                      const GroupMasterKey& key) {
  OVLA_DEBUG(target, "fetching and saving group");
  // `key` is a reference held across the suspensions in this function, so it has to outlive the
  // task. Both callers keep the key in their own frame and await the task there.
  auto request = groups_manager_fetch_group(manager, key);
  auto encrypted = co_await std::move(request);
  if (!encrypted) {
    OVLA_WARN(target, "failed to fetch encrypted group", {"error", encrypted.error().error.text()});
    // A failed fetch is a value here, not an error, so the callers go on to `reread` and can still
    // hand out the group as it was stored earlier.
    co_return encrypted.error().refused ? GroupFetch::Refused : GroupFetch::Failed;
  }
  auto decrypted = brenik::group_decrypt(key, std::move(*encrypted));
  if (!decrypted) co_return std::unexpected(manager_error_from_service(decrypted.error()));
  const GroupRecord record = group_record_from(*decrypted);
  auto save = groups.save_group(key, record);
  auto saved = co_await std::move(save);
  if (saved) co_return GroupFetch::Fetched;
  OVLA_ERROR(target, "failed to save group", {"error", saved.error().text()});
  if (saved.error().is_storage_failure()) co_return std::unexpected(ClientManagerError::store(saved.error()));
  co_return GroupFetch::Failed;
}

// The group as the client store holds it, with what became of its fetch.
platform::runtime::Task<std::expected<UpsertedGroup, ClientManagerError>> reread(GroupStore groups, GroupMasterKey key,
                                                                                 GroupFetch fetch) {
  // A group that isn't stored is no error: `group` comes back empty, for instance after a refused
  // fetch of a group the store has never held.
  auto read = groups.group(key);
  auto result = co_await std::move(read);
  if (!result) co_return std::unexpected(ClientManagerError::store(result.error()));
  co_return UpsertedGroup{std::move(*result), fetch};
}

}  // namespace

platform::runtime::Task<std::expected<UpsertedGroup, ClientManagerError>> manager_upsert_group(
    ClientStore store, GroupsManager& manager, std::span<const std::uint8_t> master_key, std::uint32_t revision) {
  if (auto size = check_key_size(master_key); !size) co_return std::unexpected(size.error());
  const GroupMasterKey key = master_key_of(master_key);
  GroupStore groups{store};

  // Stays true unless a stored group proves new enough. A failed read is therefore only logged and
  // leads to a fetch; if the store goes on failing, the save or the reread reports it.
  bool fetch = true;
  {
    auto read = groups.group(key);
    auto stored = co_await std::move(read);
    if (!stored) {
      OVLA_WARN(target, "failed to retrieve group from local db", {"error", stored.error().text()});
    } else if (*stored) {
      OVLA_DEBUG(target, "loaded group from local db",
                 {"group_name", platform::log::display(fmt::format("<elided {} bytes>", (*stored)->title.size()))});
      // With revision 7 stored, a request for 7 or 5 fetches nothing and a request for 8 fetches.
      // Revisions are unsigned, so a request for 0 is satisfied by any stored group.
      fetch = (*stored)->revision < revision;
    }
  }
  GroupFetch fetched = GroupFetch::NotNeeded;
  if (fetch) {
    auto fetching = fetch_and_save(groups, manager, key);
    auto outcome = co_await std::move(fetching);
    if (!outcome) co_return std::unexpected(outcome.error());
    fetched = *outcome;
  }
  auto reading = reread(groups, key, fetched);
  co_return co_await std::move(reading);
}

platform::runtime::Task<std::expected<UpsertedGroup, ClientManagerError>> manager_fetch_group(
    ClientStore store, GroupsManager& manager, std::span<const std::uint8_t> master_key) {
  if (auto size = check_key_size(master_key); !size) co_return std::unexpected(size.error());
  const GroupMasterKey key = master_key_of(master_key);
  GroupStore groups{store};
  // The stored revision isn't consulted, so the outcome here is Fetched, Refused or Failed, but
  // not NotNeeded.
  auto fetching = fetch_and_save(groups, manager, key);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(fetched.error());
  auto reading = reread(groups, key, *fetched);
  co_return co_await std::move(reading);
}

bool group_allows_attribute_change(const GroupRecord& group, const Uuid& aci) {
  // Only full members are searched. Pending and requesting members are kept in separate lists and
  // so are turned down, even where the access level is Any.
  auto member =
      std::find_if(group.members.begin(), group.members.end(), [&](const GroupMember& m) { return m.aci == aci; });
  if (member == group.members.end()) return false;
  // A group stored without access control is treated as open to its members.
  const AccessLevel needed = group.access_control ? group.access_control->attributes : AccessLevel::Member;
  switch (needed) {
    case AccessLevel::Administrator: return member->role == MemberRole::Administrator;
    case AccessLevel::Unsatisfiable: return false;
    case AccessLevel::Unknown:
    // Membership was established above, so these levels ask for nothing more. An unknown level is
    // handled like Member and doesn't restrict the change to administrators.
    case AccessLevel::Any:
    case AccessLevel::Member: return true;
  }
  // Reached by a level whose number matches none of the cases, which the conversion by number in
  // access_level doesn't rule out. Such a level refuses the change.
  return false;
}

namespace {

// The group server's answers to a change: refused for the account's role (403), or another change
// took the revision first (409).
constexpr std::uint16_t change_forbidden = 403;
constexpr std::uint16_t change_conflict = 409;

// A refusal is a successful result with `allowed` false, not an error, so a caller can tell "may
// not" from "went wrong". The group and the signed change stay empty.
ChangedGroup not_allowed() {
  ChangedGroup refused;
  refused.allowed = false;
  return refused;
}

// PATCH of the change's actions; the reply whatever its status.
platform::runtime::Task<std::expected<brenik::HttpResponse, ServiceError>> send_change(
    GroupsManager& manager, const zk::GroupSecretParams& secret, const brenik::proto::GroupChangeActions& actions) {
  // Authorization is done again for each attempt. After the first, the day's credential normally
  // comes from the cache, so a retry costs a new presentation rather than another credentials
  // request.
  auto authorize = groups_manager_authorization(manager, secret);
  auto auth = co_await std::move(authorize);
  if (!auth) co_return std::unexpected(auth.error());
  auto request =
      brenik::service_request(manager.client, brenik::HttpMethod::Patch, brenik::StoragePathEndpoint{"/v1/groups/"},
                              brenik::Identified{std::move(*auth)});
  if (!request) co_return std::unexpected(request.error());
  const auto body = platform::proto::encode(actions);
  request->body.assign(body.begin(), body.end());
  request->header("Content-Type", "application/x-protobuf");
  auto send = manager.client.send(std::move(*request));
  co_return co_await std::move(send);
}

}  // namespace

platform::runtime::Task<std::expected<ChangedGroup, ClientManagerError>> manager_set_group_timer(
    ClientStore store, GroupsManager& manager, GroupMasterKey master_key, Uuid aci, std::uint32_t seconds) {
  const auto secret = zk::GroupSecretParams::derive_from_master_key(master_key);
  // Revision 0 accepts whatever is stored, so the group may be behind the server here. Say 5 is
  // stored and the server is at 7: the change for 6 meets a conflict, the group is fetched at 7,
  // and the second attempt asks for 8.
  auto upsert = manager_upsert_group(store, manager, master_key, 0);
  auto current = co_await std::move(upsert);
  for (int attempt = 0;; ++attempt) {
    if (!current) co_return std::unexpected(current.error());
    // An upsert can succeed without a group, when nothing was stored and the fetch was refused or
    // failed.
    if (!current->group) co_return std::unexpected(ClientManagerError::plain(ClientManagerError::Kind::UnknownGroup));
    // Checked on each pass, because the group fetched after a conflict may have changed the
    // account's role or the access level.
    if (!group_allows_attribute_change(*current->group, aci)) co_return not_allowed();
    auto actions = brenik::group_timer_change(secret, current->group->revision, seconds);
    if (!actions) co_return std::unexpected(manager_error_from_service(actions.error()));
    auto sending = send_change(manager, secret, *actions);
    auto reply = co_await std::move(sending);
    if (!reply) co_return std::unexpected(manager_error_from_service(reply.error()));
    // Tested before the status conversion, which would make a 403 the same error as a 401 and lose
    // the refusal.
    if (reply->status == change_forbidden) {
      OVLA_INFO(target, "the group server refused the account a change of the group");
      co_return not_allowed();
    }
    // Only the first attempt retries, which bounds the loop at two changes sent. A second 409 goes
    // on to the status conversion below and ends the call as an error.
    if (reply->status == change_conflict && attempt == 0) {
      // Another member's change took the revision: the group as it now is, and once more.
      auto refetch = manager_fetch_group(store, manager, master_key);
      current = co_await std::move(refetch);
      continue;
    }
    auto accepted = brenik::service_status_to_error(std::move(*reply));
    if (!accepted) co_return std::unexpected(manager_error_from_service(accepted.error()));
    // Decoded before the refetch, because the members need the server's signed change, and the
    // fetched group state doesn't carry it.
    auto change = brenik::group_change_decode(*accepted);
    if (!change) co_return std::unexpected(manager_error_from_service(change.error()));
    auto refetch = manager_fetch_group(store, manager, master_key);
    auto fetched = co_await std::move(refetch);
    if (!fetched) co_return std::unexpected(fetched.error());
    if (!fetched->group) co_return std::unexpected(ClientManagerError::plain(ClientManagerError::Kind::UnknownGroup));
    if (fetched->fetch != GroupFetch::Fetched) {
      // The change is made; the group as it now is couldn't be had: what the change did, applied here.
      fetched->group->revision = actions->version;
      // Turning the timer off is stored as a timer of 0 seconds, not as an absent one.
      fetched->group->disappearing_messages_timer = GroupTimer{seconds};
      GroupStore groups{store};
      // Saving the new revision along with the timer keeps the two in step: a later message that
      // names this revision finds the stored group new enough and causes no fetch.
      auto save = groups.save_group(master_key, *fetched->group);
      auto saved = co_await std::move(save);
      if (!saved) co_return std::unexpected(ClientManagerError::store(saved.error()));
    }
    ChangedGroup changed;
    changed.group = std::move(*fetched->group);
    changed.signed_change = platform::proto::encode(*change);
    co_return changed;
  }
}

}  // namespace quarnet
