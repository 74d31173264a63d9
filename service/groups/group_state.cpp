/*
 * Opens a fetched group with the keys derived from its master key. `group_decrypt` walks the
 * message in order: attributes, the four member lists, access control, then the fields sent in the
 * clear. Two failure policies run through it: an attribute blob or member label that will not open
 * is dropped and the rest goes on, while a bad identity, profile key, role or access level ends
 * the whole decryption. The helpers report GroupDecodingError, and `group_decrypt` turns it into
 * ServiceError on its way out.
 */
#include "service/groups/group_state.hpp"

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/proto/message.hpp"
#include "platform/signal/zkgroup/profile_key_presentation.hpp"
#include "platform/text/utf8.hpp"

namespace brenik {

namespace zk = platform::signal::zkgroup;

namespace {

constexpr std::string_view kTarget = "brenik::groups_v2::operations";

using Kind = GroupDecodingError::Kind;
GroupDecodingError error_of(Kind kind, std::string inner = {}) { return GroupDecodingError{kind, std::move(inner)}; }

// Borrows the bytes, so the view must not outlive `b` or a change to its storage.
std::span<const std::uint8_t> view(const platform::proto::Bytes& b) { return {b.data(), b.size()}; }

// Bytes that do not parse as a ciphertext give GroupDeserializationFailure; a ciphertext that
// these parameters do not open gives GroupVerificationFailure. ACI and PNI both pass, so a caller
// that needs an ACI goes through `group_aci_decrypt`.
std::expected<ServiceId, GroupDecodingError> service_id_decrypt(const GroupSecretParams& params,
                                                                std::span<const std::uint8_t> bytes) {
  auto ciphertext = zk::UuidCiphertext::deserialize(bytes);
  if (!ciphertext) return std::unexpected(error_of(Kind::GroupDeserializationFailure));
  auto id = params.decrypt_service_id(*ciphertext);
  if (!id) return std::unexpected(error_of(Kind::GroupVerificationFailure));
  return *id;
}

std::expected<MemberRole, GroupDecodingError> role_of(std::int32_t value) {
  // The range is tested before the cast because the wire value is a plain int32. 0 passes as
  // Unknown, while 3 and -1 are refused.
  if (value < 0 || value > 2) return std::unexpected(error_of(Kind::WrongEnumValue));
  return static_cast<MemberRole>(value);
}

// A member label: decrypted with the blob cipher, no attribute message inside.
std::optional<std::string> label_decrypt(const GroupSecretParams& params, const platform::proto::Bytes& ciphertext,
                                         std::string_view what) {
  // An unset label is no fault and gets no log line. A label encrypted from an empty string has a
  // non-empty ciphertext, so it passes this test and comes back as a present "".
  if (ciphertext.empty()) return std::nullopt;
  auto plain = params.decrypt_blob(view(ciphertext));
  if (!plain) {
    OVLA_WARN(kTarget, fmt::format("failed to decrypt member label {}: {}", what,
                                   error_of(Kind::GroupVerificationFailure).text()));
    return std::nullopt;
  }
  // A blob can decrypt well and still not be text: the single byte 0xff gets this far and is
  // dropped here as WrongBlob.
  if (!platform::text::utf8_valid(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()))) {
    OVLA_WARN(kTarget, fmt::format("failed to decrypt member label {}: {}", what, error_of(Kind::WrongBlob).text()));
    return std::nullopt;
  }
  return std::string(plain->begin(), plain->end());
}

// A member that joined with a profile-key credential: its presentation alone names the member
// (the entry's own ciphertexts are not looked at). A PNI there is refused without a log line.
std::expected<MemberIdentity, GroupDecodingError> member_from_presentation(const GroupSecretParams& params,
                                                                           std::span<const std::uint8_t> bytes) {
  auto presentation = zk::ProfileKeyCredentialPresentation::deserialize(bytes);
  if (!presentation) return std::unexpected(error_of(Kind::GroupDeserializationFailure));
  auto id = params.decrypt_service_id(presentation->uuid_ciphertext);
  if (!id) return std::unexpected(error_of(Kind::GroupVerificationFailure));
  // Tested before the profile key is opened, so a PNI is reported as NotAci whatever state the key
  // is in.
  if (id->kind != ServiceIdKind::Aci) return std::unexpected(error_of(Kind::NotAci));
  // Opening the profile key takes the uuid recovered above, which fixes the order of these steps.
  // A key encrypted for another member's uuid fails here.
  auto key = params.decrypt_profile_key(presentation->profile_key_ciphertext, id->uuid);
  if (!key) return std::unexpected(error_of(Kind::GroupVerificationFailure));
  return MemberIdentity{id->uuid, *key};
}

}  // namespace

// SerializedFormError shows `inner` alone and ProtobufDecodeError puts a prefix before it; the
// other kinds ignore `inner`.
std::string GroupDecodingError::text() const {
  switch (kind) {
    case Kind::GroupDeserializationFailure: return "zero-knowledge group deserialization failure";
    case Kind::GroupVerificationFailure: return "zero-knowledge group verification failure";
    case Kind::SerializedFormError: return inner;
    case Kind::ProtobufDecodeError: return "protobuf message decoding error: " + inner;
    case Kind::WrongBlob: return "wrong group attribute blob";
    case Kind::WrongEnumValue: return "wrong enum value";
    case Kind::NotAci: return "wrong service ID type: should be ACI";
    case Kind::NotPni: return "wrong service ID type: should be PNI";
  }
  // Reached only when `kind` holds a value outside the enumeration.
  return {};
}

ServiceError GroupDecodingError::to_service_error() const {
  return ServiceError::with_record(ServiceErrorKind::GroupsV2DecryptionError, text(), *this);
}

std::optional<GroupBlobContent> group_blob_decrypt(const GroupSecretParams& params,
                                                   std::span<const std::uint8_t> blob) {
  // An attribute that was not set ends here without a log line.
  if (blob.empty()) return std::nullopt;
  // Anything up to 28 bytes is turned away before the cipher runs and has its own warning; 29
  // bytes is the shortest blob that is tried.
  if (blob.size() < 29) {
    OVLA_WARN(kTarget, "bad encrypted blob length");
    return std::nullopt;
  }
  auto plain = params.decrypt_blob(blob);
  if (!plain) {
    OVLA_WARN(kTarget, "bad encrypted blob: " + error_of(Kind::GroupVerificationFailure).text());
    return std::nullopt;
  }
  auto decoded = platform::proto::decode<proto::GroupAttributeBlob>(*plain);
  if (!decoded) {
    OVLA_WARN(kTarget, "bad encrypted blob: " + error_of(Kind::ProtobufDecodeError, decoded.error().text()).text());
    return std::nullopt;
  }
  // A message that decodes but has no content set gives nothing, again without a warning.
  if (!decoded->content) return std::nullopt;
  // std::visit needs one result type for all alternatives, so the lambda names GroupBlobContent
  // and each alternative is moved into it.
  return std::visit([](auto&& c) -> GroupBlobContent { return std::move(c); }, std::move(*decoded->content));
}

std::expected<Uuid, GroupDecodingError> group_aci_decrypt(const GroupSecretParams& params,
                                                          std::span<const std::uint8_t> ciphertext) {
  auto id = service_id_decrypt(params, ciphertext);
  if (!id) return std::unexpected(id.error());
  // A PNI decrypts as well as an ACI does, so the kind has to be tested after the fact. Invited
  // and banned ids skip this method and may be PNIs.
  if (id->kind == ServiceIdKind::Pni) {
    OVLA_ERROR(kTarget, "Expected Aci, got Pni: PNI:" + uuid_text(id->uuid));
    return std::unexpected(error_of(Kind::NotAci));
  }
  return id->uuid;
}

std::expected<MemberIdentity, GroupDecodingError> group_member_decrypt(const GroupSecretParams& params,
                                                                       std::span<const std::uint8_t> user_id,
                                                                       std::span<const std::uint8_t> profile_key,
                                                                       std::span<const std::uint8_t> presentation) {
  // A non-empty presentation decides alone: if it fails, the member fails, with no second try
  // through `user_id` and `profile_key`.
  if (!presentation.empty()) return member_from_presentation(params, presentation);
  auto aci = group_aci_decrypt(params, user_id);
  if (!aci) return std::unexpected(aci.error());
  // An empty profile key is not treated as a missing one; it fails to deserialize and the member
  // is refused.
  auto ciphertext = zk::ProfileKeyCiphertext::deserialize(profile_key);
  if (!ciphertext) return std::unexpected(error_of(Kind::GroupDeserializationFailure));
  auto key = params.decrypt_profile_key(*ciphertext, *aci);
  if (!key) return std::unexpected(error_of(Kind::GroupVerificationFailure));
  return MemberIdentity{*aci, *key};
}

std::expected<DecryptedGroup, ServiceError> group_decrypt(const std::array<std::uint8_t, 32>& master_key,
                                                          proto::Group group) {
  auto fail = [](GroupDecodingError e) { return std::unexpected(e.to_service_error()); };
  const GroupSecretParams params = GroupSecretParams::derive_from_master_key(master_key);
  DecryptedGroup out;

  // A blob of another kind, such as a description sent as the title, matches no alternative here
  // and leaves the field at its default without a log line. The same holds for the two attributes
  // below.
  if (auto title = group_blob_decrypt(params, view(group.title))) {
    if (auto* t = std::get_if<proto::GroupAttributeBlob::Title>(&*title)) out.title = std::move(t->value);
  }
  if (auto description = group_blob_decrypt(params, view(group.description))) {
    // An empty description counts as none, so a caller never sees a present but empty one.
    if (auto* d = std::get_if<proto::GroupAttributeBlob::Description>(&*description); d && !d->value.empty()) {
      out.description = std::move(d->value);
    }
  }
  if (auto timer = group_blob_decrypt(params, view(group.disappearing_messages_timer))) {
    // A duration of 0 is stored as a present 0, which a caller can tell from a group with no timer
    // blob at all.
    if (auto* t = std::get_if<proto::GroupAttributeBlob::DisappearingMessagesDuration>(&*timer)) {
      out.disappearing_messages_timer = t->value;
    }
  }

  for (const auto& member : group.members) {
    auto identity =
        group_member_decrypt(params, view(member.user_id), view(member.profile_key), view(member.presentation));
    if (!identity) return fail(identity.error());
    // Labels are opened before the role is checked, so their warnings are logged even when the
    // role then fails the group.
    auto label = label_decrypt(params, member.label_string, "string");
    auto label_emoji = label_decrypt(params, member.label_emoji, "emoji");
    auto role = role_of(member.role);
    if (!role) return fail(role.error());
    out.members.push_back(GroupMember{identity->aci, *role, identity->profile_key, member.joined_at_version,
                                      std::move(label), std::move(label_emoji)});
  }

  for (const auto& pending : group.members_pending_profile_key) {
    // The sub-message is optional on the wire and is read below, so its absence must be caught
    // first.
    if (!pending.member) return fail(error_of(Kind::WrongBlob));
    // The invited id may be an ACI or a PNI, but the inviter must be an ACI. The entry's profile
    // key is not read.
    auto invited = service_id_decrypt(params, view(pending.member->user_id));
    if (!invited) return fail(invited.error());
    auto inviter = group_aci_decrypt(params, view(pending.added_by_user_id));
    if (!inviter) return fail(inviter.error());
    auto role = role_of(pending.member->role);
    if (!role) return fail(role.error());
    out.pending_members.push_back(PendingMember{*invited, *role, *inviter, pending.timestamp});
  }

  // Requesters are opened like full members, presentation included, but carry no role or labels.
  for (const auto& requesting : group.members_pending_admin_approval) {
    auto identity = group_member_decrypt(params, view(requesting.user_id), view(requesting.profile_key),
                                         view(requesting.presentation));
    if (!identity) return fail(identity.error());
    out.requesting_members.push_back(RequestingMember{identity->aci, identity->profile_key, requesting.timestamp});
  }

  for (const auto& banned : group.members_banned) {
    auto id = service_id_decrypt(params, view(banned.user_id));
    if (!id) return fail(id.error());
    out.banned_members.push_back(BannedMember{*id, banned.timestamp});
  }

  if (group.access_control) {
    const auto& ac = *group.access_control;
    // All four levels are tested before one is cast: 0 to 4 pass, and a 5 in one place fails the
    // group. Without an access_control message the result stays empty.
    for (std::int32_t v : {ac.attributes, ac.members, ac.add_from_invite_link, ac.member_label}) {
      if (v < 0 || v > 4) return fail(error_of(Kind::WrongEnumValue));
    }
    out.access_control = GroupAccessControl{
        static_cast<AccessLevel>(ac.attributes), static_cast<AccessLevel>(ac.members),
        static_cast<AccessLevel>(ac.add_from_invite_link), static_cast<AccessLevel>(ac.member_label)};
  }

  // `group` was taken by value, so its avatar URL can be moved out. These last fields are taken as
  // they came, with no decryption.
  out.avatar = std::move(group.avatar_url);
  out.revision = group.version;
  out.invite_link_password.assign(group.invite_link_password.begin(), group.invite_link_password.end());
  out.announcements_only = group.announcements_only;
  out.terminated = group.terminated;
  return out;
}

}  // namespace brenik
