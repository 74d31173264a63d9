#pragma once
// Groups in quarnet.db: one row per group master key, with the access-control record and the
// three member lists kept as compact JSON text.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client-store/client_store.hpp"
#include "client-store/ids.hpp"

namespace quarnet {

enum class AccessLevel : std::uint8_t { Unknown, Any, Member, Administrator, Unsatisfiable };
enum class MemberRole : std::uint8_t { Unknown, Default, Administrator };
enum class ServiceIdType : std::uint8_t { AccountIdentity, PhoneNumberIdentity };

// The values' names, as the JSON columns and the debug texts write them.
inline constexpr std::array<std::string_view, 5> access_level_names{"Unknown", "Any", "Member", "Administrator",
                                                                    "Unsatisfiable"};
inline constexpr std::array<std::string_view, 3> member_role_names{"Unknown", "Default", "Administrator"};
inline constexpr std::array<std::string_view, 2> service_id_type_names{"AccountIdentity", "PhoneNumberIdentity"};

struct AccessControl {
  AccessLevel attributes = AccessLevel::Unknown;
  AccessLevel members = AccessLevel::Unknown;
  AccessLevel add_from_invite_link = AccessLevel::Unknown;
  AccessLevel member_label = AccessLevel::Member;
  bool operator==(const AccessControl&) const = default;
};

struct GroupMember {
  Uuid aci{};
  MemberRole role = MemberRole::Unknown;
  std::array<std::uint8_t, 32> profile_key{};
  std::uint32_t joined_at_revision = 0;
  std::optional<std::string> label;
  std::optional<std::string> label_emoji;
  bool operator==(const GroupMember&) const = default;
};

struct PendingMember {
  Uuid uuid{};
  ServiceIdType service_id_type = ServiceIdType::AccountIdentity;
  MemberRole role = MemberRole::Unknown;
  Uuid added_by_aci{};
  std::uint64_t timestamp = 0;
  bool operator==(const PendingMember&) const = default;
};

struct RequestingMember {
  Uuid aci{};
  std::array<std::uint8_t, 32> profile_key{};
  std::uint64_t timestamp = 0;
  bool operator==(const RequestingMember&) const = default;
};

struct GroupTimer {
  std::uint32_t duration = 0;
  bool operator==(const GroupTimer&) const = default;
};

struct GroupRecord {
  std::string title;
  std::string avatar;
  std::optional<GroupTimer> disappearing_messages_timer;
  std::optional<AccessControl> access_control;
  std::uint32_t revision = 0;
  std::vector<GroupMember> members;
  std::vector<PendingMember> pending_members;
  std::vector<RequestingMember> requesting_members;
  std::vector<std::uint8_t> invite_link_password;
  std::optional<std::string> description;
  bool operator==(const GroupRecord&) const = default;
};

// The JSON column texts, as written and read back (errors are the reader's message).
std::string access_control_json(const AccessControl& access);
std::string group_members_json(const std::vector<GroupMember>& members);
std::string pending_members_json(const std::vector<PendingMember>& members);
std::string requesting_members_json(const std::vector<RequestingMember>& members);
std::expected<AccessControl, std::string> access_control_json_read(std::string_view text);
std::expected<std::vector<GroupMember>, std::string> group_members_json_read(std::string_view text);
std::expected<std::vector<PendingMember>, std::string> pending_members_json_read(std::string_view text);
std::expected<std::vector<RequestingMember>, std::string> requesting_members_json_read(std::string_view text);

using GroupItem = StoreResult<std::pair<GroupMasterKey, GroupRecord>>;

// A group's id, as typing messages name the group: derived from its master key, and kept beside
// it so that a lookup by id derives nothing.
using GroupId = std::array<std::uint8_t, 32>;
GroupId group_id_of(const GroupMasterKey& master_key);

// Every group, read at once, converted as each item is taken.
class Groups {
 public:
  struct Row {
    std::vector<std::uint8_t> master_key;
    GroupRecord group;
  };
  explicit Groups(std::vector<Row> rows) : rows_(std::move(rows)) {}
  std::size_t remaining() const { return rows_.size() - next_; }
  std::optional<GroupItem> next();

 private:
  std::vector<Row> rows_;
  std::size_t next_ = 0;
};

struct GroupStore {
  ClientStore store;

  boost::asio::awaitable<StoreResult<void>> save_group(const GroupMasterKey& master_key, const GroupRecord& group);
  boost::asio::awaitable<StoreResult<std::optional<GroupRecord>>> group(const GroupMasterKey& master_key);
  // The group of an id, found by the id kept beside it.
  boost::asio::awaitable<StoreResult<std::optional<GroupRecord>>> group_by_id(const GroupId& group_id);
  boost::asio::awaitable<StoreResult<Groups>> groups();
};

// Gives the groups kept before their ids were their ids (run as the store opens, after the
// migrations: the derivation is not SQL). A row whose key isn't 32 bytes is left without one.
std::expected<void, platform::sqlite::Error> groups_fill_ids(platform::sqlite::Connection& connection);

}  // namespace quarnet
