/*
 * Builds the group change that sets the disappearing-messages timer, and reads signed changes that
 * come back. Outgoing, the duration is encoded as an attribute blob, encrypted with the group's
 * parameters and placed in an action for the next revision. Incoming, signed_timer_change goes
 * through the layers in order: outer message, server signature, actions, timer blob, source.
 * Building and reply decoding report errors, while signed_timer_change turns each failure into an
 * empty result.
 */
#include "service/groups/group_change.hpp"

#include <array>
#include <variant>

#include "platform/proto/message.hpp"
#include "platform/signal/random.hpp"

namespace brenik {

std::expected<proto::GroupChangeActions, ServiceError> group_timer_change(const GroupSecretParams& params,
                                                                          std::uint32_t revision,
                                                                          std::uint32_t seconds) {
  proto::GroupAttributeBlob blob;
  blob.content = proto::GroupAttributeBlob::DisappearingMessagesDuration{seconds};
  std::array<std::uint8_t, 32> randomness{};
  // Must run before encrypt_blob, which would otherwise get the all-zero array and lose the fresh
  // randomness.
  platform::signal::random_fill(randomness);
  auto encrypted = params.encrypt_blob(platform::proto::encode(blob), randomness);
  if (!encrypted) {
    return std::unexpected(
        ServiceError::with_detail(ServiceErrorKind::ZkGroupVerificationFailure, encrypted.error().text()));
  }
  proto::GroupChangeActions actions;
  // A group at revision 7 gets a change with version 8, so `revision` has to be the group's
  // current one.
  actions.version = revision + 1;
  proto::GroupChangeActions_ModifyDisappearingMessageTimerAction timer;
  timer.timer = std::move(*encrypted);
  actions.modify_disappearing_message_timer = std::move(timer);
  return actions;
}

// Only parses the body: neither the response status nor the server's signature is looked at here.
std::expected<proto::GroupChange, ServiceError> group_change_decode(const HttpResponse& response) {
  auto change = platform::proto::decode<proto::GroupChange>(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(response.body.data()), response.body.size()));
  if (!change) {
    return std::unexpected(ServiceError::with_detail(ServiceErrorKind::ProtobufDecodeError, change.error().text()));
  }
  return std::move(*change);
}

std::optional<SignedTimerChange> signed_timer_change(const GroupSecretParams& params,
                                                     const platform::signal::zkgroup::ServerPublicParams& server,
                                                     std::span<const std::uint8_t> signed_change) {
  auto change = platform::proto::decode<proto::GroupChange>(signed_change);
  if (!change) return std::nullopt;
  // The signature covers the actions exactly as received. Decoding and encoding them again could
  // give other bytes, so these are both verified and, afterwards, decoded.
  const std::span<const std::uint8_t> actions_bytes(change->actions.data(), change->actions.size());
  const std::span<const std::uint8_t> signature(change->server_signature.data(), change->server_signature.size());
  if (!server.verify_signature(actions_bytes, signature)) return std::nullopt;
  auto actions = platform::proto::decode<proto::GroupChangeActions>(actions_bytes);
  // A genuine change that modifies something else ends here, as does one whose actions don't
  // decode.
  if (!actions || !actions->modify_disappearing_message_timer) return std::nullopt;
  const auto& blob = actions->modify_disappearing_message_timer->timer;
  auto content = group_blob_decrypt(params, std::span<const std::uint8_t>(blob.data(), blob.size()));
  // The blob can hold another kind of attribute, for which get_if gives null. `duration` points
  // into `content`, which must outlive it.
  const auto* duration =
      content ? std::get_if<proto::GroupAttributeBlob::DisappearingMessagesDuration>(&*content) : nullptr;
  if (!duration) return std::nullopt;
  const auto& source_bytes = actions->source_user_id;
  // The source is encrypted too; without a readable author the timer is not reported, even though
  // its duration was decrypted.
  auto source = group_aci_decrypt(params, std::span<const std::uint8_t>(source_bytes.data(), source_bytes.size()));
  if (!source) return std::nullopt;
  // The version inside the signed actions is already the new revision, so nothing is added to it.
  return SignedTimerChange{.source = *source, .revision = actions->version, .seconds = duration->value};
}

}  // namespace brenik
