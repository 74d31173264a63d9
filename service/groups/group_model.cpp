/*
 * Turns the bytes of a group-state reply into a protobuf `Group`, both overloads ending in one
 * decode so that failures look the same.
 */
#include "service/groups/group_model.hpp"

#include "platform/proto/message.hpp"

namespace brenik {

std::expected<proto::Group, ServiceError> group_model_decode(std::span<const std::uint8_t> body) {
  auto group = platform::proto::decode<proto::Group>(body);
  if (!group)
    return std::unexpected(ServiceError::with_detail(ServiceErrorKind::ProtobufDecodeError, group.error().text()));
  return std::move(*group);
}

std::expected<proto::Group, ServiceError> group_model_decode(const HttpResponse& response) {
  // `response.status` is not looked at here.
  return group_model_decode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(response.body.data()), response.body.size()));
}

}  // namespace brenik
