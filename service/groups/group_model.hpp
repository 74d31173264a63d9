#pragma once
// The body of a group-state reply: one protobuf `Group` message and nothing else.

#include <expected>
#include <span>

#include "service/config/error.hpp"
#include "service/groups/group.pb.hpp"
#include "service/http/http_client.hpp"

namespace brenik {

// The decoded group; a malformed body is ProtobufDecodeError naming where decoding stopped.
std::expected<proto::Group, ServiceError> group_model_decode(std::span<const std::uint8_t> body);
// The same for an accepted reply.
std::expected<proto::Group, ServiceError> group_model_decode(const HttpResponse& response);

}  // namespace brenik
