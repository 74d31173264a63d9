#pragma once
// Changes a member asks the group server for: the actions of a change (its revision and what it
// modifies, attributes encrypted with the group's keys as the group state holds them), the signed
// change the server answers with, and what a signed change that a group's message carries did to
// the group's timer.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "platform/signal/zkgroup/auth_credential.hpp"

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

// The timer a signed change set: who made the change (an ACI), the revision it made and the
// duration (0: off).
struct SignedTimerChange {
  Uuid source{};
  std::uint32_t revision = 0;
  std::uint32_t seconds = 0;
  bool operator==(const SignedTimerChange&) const = default;
};

// What the encoded signed change `signed_change` (as a group's message carries it) did to the
// group's timer. Nothing when the group server's signature over its actions doesn't verify with
// `server` (anyone may write a change into a message; only the server's signature says it was
// made), when it doesn't decode, when its source or timer doesn't decrypt with the group's
// `params`, or when it doesn't set the timer.
std::optional<SignedTimerChange> signed_timer_change(const GroupSecretParams& params,
                                                     const platform::signal::zkgroup::ServerPublicParams& server,
                                                     std::span<const std::uint8_t> signed_change);

}  // namespace brenik
