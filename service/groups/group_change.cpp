#include "service/groups/group_change.hpp"

#include <array>

#include "platform/proto/message.hpp"
#include "platform/signal/random.hpp"

namespace brenik {

std::expected<proto::GroupChangeActions, ServiceError> group_timer_change(const GroupSecretParams& params,
                                                                          std::uint32_t revision,
                                                                          std::uint32_t seconds) {
  proto::GroupAttributeBlob blob;
  blob.content = proto::GroupAttributeBlob::DisappearingMessagesDuration{seconds};
  std::array<std::uint8_t, 32> randomness{};
  platform::signal::random_fill(randomness);
  auto encrypted = params.encrypt_blob(platform::proto::encode(blob), randomness);
  if (!encrypted) {
    return std::unexpected(
        ServiceError::with_detail(ServiceErrorKind::ZkGroupVerificationFailure, encrypted.error().text()));
  }
  proto::GroupChangeActions actions;
  actions.version = revision + 1;
  proto::GroupChangeActions_ModifyDisappearingMessageTimerAction timer;
  timer.timer = std::move(*encrypted);
  actions.modify_disappearing_message_timer = std::move(timer);
  return actions;
}

std::expected<proto::GroupChange, ServiceError> group_change_decode(const HttpResponse& response) {
  auto change = platform::proto::decode<proto::GroupChange>(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(response.body.data()), response.body.size()));
  if (!change) {
    return std::unexpected(ServiceError::with_detail(ServiceErrorKind::ProtobufDecodeError, change.error().text()));
  }
  return std::move(*change);
}

}  // namespace brenik
