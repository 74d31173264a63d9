#pragma once
// StoreRequest: one kind per store operation, each with the one-shot slot its reply goes into.
//
// Adding a kind: a struct here (arguments, then `reply`), an alternative in StoreRequest::kind, an
// operation on Store (store.hpp) and a handler beside the others of its family in db/.

#include <expected>
#include <variant>

#include "core/store/profile.hpp"
#include "core/store/store_error.hpp"
#include "platform/runtime/oneshot.hpp"

namespace ovla::core {

template <class T>
using StoreResult = std::expected<T, StoreError>;

template <class T>
using StoreReply = platform::runtime::OneshotSender<StoreResult<T>>;

struct StoreRequest {
  // Checks the database's profile mark against the running profile and writes it when missing.
  struct ClaimProfile {
    StoreProfile profile = StoreProfile::Signal;
    StoreReply<void> reply;
  };
  // Stops the store task; the reply is the outcome of closing the backend.
  struct Close {
    StoreReply<void> reply;
  };

  std::variant<ClaimProfile, Close> kind;
};

// Capacity of the store's request channel.
inline constexpr std::size_t store_channel_capacity = 256;

}  // namespace ovla::core
