#pragma once
// The bits of a data message's `flags` this client reads or sets.

#include <cstdint>

#include "service/proto/data_message.pb.hpp"

namespace brenik::proto {

// The message sets its conversation's disappearing-messages timer to its `expire_timer` (absent:
// off), at its `expire_timer_version`; it carries no text of its own.
inline constexpr std::uint32_t data_message_expiration_timer_update = 2;

inline bool is_expiration_timer_update(const DataMessage& message) {
  return message.flags && (*message.flags & data_message_expiration_timer_update) != 0;
}

}  // namespace brenik::proto
