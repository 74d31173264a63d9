#pragma once
// Changes a member asks the group server for: the actions of a change (its revision and what it
// modifies, attributes encrypted with the group's keys as the group state holds them), and the
// signed change the server answers with.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "service/config/error.hpp"
#include "service/groups/group.pb.hpp"
#include "service/groups/group_state.hpp"
#include "service/http/http_client.hpp"

namespace brenik {

// The change that sets the disappearing-messages timer of the group at `revision` to `seconds` (0:
// off): revision + 1, the duration as an attribute blob encrypted with fresh randomness.
std::expected<proto::GroupChangeActions, ServiceError> group_timer_change(const GroupSecretParams& params,
                                                                          std::uint32_t revision,
                                                                          std::uint32_t seconds);

// The signed change of an accepted modification's reply; a body that doesn't decode is
// ProtobufDecodeError.
std::expected<proto::GroupChange, ServiceError> group_change_decode(const HttpResponse& response);

}  // namespace brenik
