#pragma once
// Group state in the clear: the group server keeps titles, descriptions and timers as encrypted
// attribute blobs and lists members by encrypted identities and profile keys; `group_decrypt`
// opens one fetched `Group` with the group's 32-byte master key. The master key and the secret
// parameters derived from it never reach the log.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/signal/zkgroup/group_params.hpp"
#include "service/config/error.hpp"
#include "service/groups/group.pb.hpp"
#include "service/ids/ids.hpp"

namespace brenik {

enum class MemberRole : std::int32_t { Unknown = 0, Default = 1, Administrator = 2 };
enum class AccessLevel : std::int32_t { Unknown = 0, Any = 1, Member = 2, Administrator = 3, Unsatisfiable = 4 };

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
  ServiceId service_id;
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

struct BannedMember {
  ServiceId service_id;
  std::uint64_t timestamp = 0;
  bool operator==(const BannedMember&) const = default;
};

struct GroupAccessControl {
  AccessLevel attributes = AccessLevel::Unknown;
  AccessLevel members = AccessLevel::Unknown;
  AccessLevel add_from_invite_link = AccessLevel::Unknown;
  AccessLevel member_label = AccessLevel::Unknown;
  bool operator==(const GroupAccessControl&) const = default;
};

struct DecryptedGroup {
  std::string title;
  std::string avatar;
  std::optional<std::uint32_t> disappearing_messages_timer;
  std::optional<GroupAccessControl> access_control;
  std::uint32_t revision = 0;
  std::vector<GroupMember> members;
  std::vector<PendingMember> pending_members;
  std::vector<RequestingMember> requesting_members;
  std::vector<std::uint8_t> invite_link_password;
  std::optional<std::string> description;
  std::vector<BannedMember> banned_members;
  bool announcements_only = false;
  bool terminated = false;
  bool operator==(const DecryptedGroup&) const = default;
};

struct GroupDecodingError {
  enum class Kind : std::uint8_t {
    GroupDeserializationFailure,
    GroupVerificationFailure,
    SerializedFormError,
    ProtobufDecodeError,
    WrongBlob,
    WrongEnumValue,
    NotAci,
    NotPni,
  };
  Kind kind = Kind::GroupDeserializationFailure;
  std::string inner;  // the carried error's text (SerializedFormError, ProtobufDecodeError)
  std::string text() const;
  // The GroupsV2DecryptionError kind of ServiceError, showing this text unchanged.
  ServiceError to_service_error() const;
};

// One attribute blob's content.
using GroupBlobContent =
    std::variant<proto::GroupAttributeBlob::Title, proto::GroupAttributeBlob::Avatar,
                 proto::GroupAttributeBlob::DisappearingMessagesDuration, proto::GroupAttributeBlob::Description>;

using GroupSecretParams = platform::signal::zkgroup::GroupSecretParams;

// The content of one encrypted attribute blob, or nothing (empty, too short, undecryptable or
// undecodable blobs log a WARN and give nothing).
std::optional<GroupBlobContent> group_blob_decrypt(const GroupSecretParams& params, std::span<const std::uint8_t> blob);

struct MemberIdentity {
  Uuid aci{};
  std::array<std::uint8_t, 32> profile_key{};
};
std::expected<MemberIdentity, GroupDecodingError> group_member_decrypt(const GroupSecretParams& params,
                                                                       std::span<const std::uint8_t> user_id,
                                                                       std::span<const std::uint8_t> profile_key,
                                                                       std::span<const std::uint8_t> presentation);
std::expected<Uuid, GroupDecodingError> group_aci_decrypt(const GroupSecretParams& params,
                                                          std::span<const std::uint8_t> ciphertext);

// The group in the clear, or the first error met (never a partial result).
std::expected<DecryptedGroup, ServiceError> group_decrypt(const std::array<std::uint8_t, 32>& master_key,
                                                          proto::Group group);

}  // namespace brenik
