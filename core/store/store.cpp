#include "core/store/store.hpp"

#include <optional>

namespace ovla::core {
namespace {

using platform::runtime::OneshotReceiver;
using platform::runtime::Sender;
using platform::runtime::Task;

// Sends one request and waits for its reply. The sender copy is released as soon as the request
// is queued, so that only Store handles keep the channel open.
template <class T>
Task<StoreResult<T>> store_call(Sender<StoreRequest> sender, StoreRequest request,
                                OneshotReceiver<StoreResult<T>> reply) {
  std::optional<Sender<StoreRequest>> held(std::move(sender));
  auto sent = co_await held->send(std::move(request));
  held.reset();
  if (!sent) co_return std::unexpected(StoreError::closed());
  auto answer = co_await reply.recv();
  if (!answer) co_return std::unexpected(StoreError::closed());
  co_return std::move(*answer);
}

}  // namespace

// The operations are plain functions that build the request and hand it to store_call, so no
// coroutine frame refers to the handle itself.

Task<StoreResult<void>> Store::claim_profile(StoreProfile profile) {
  auto [reply, answer] = platform::runtime::oneshot<StoreResult<void>>(executor_);
  return store_call<void>(sender_, StoreRequest{StoreRequest::ClaimProfile{profile, std::move(reply)}},
                          std::move(answer));
}

Task<StoreResult<void>> Store::close() {
  auto [reply, answer] = platform::runtime::oneshot<StoreResult<void>>(executor_);
  return store_call<void>(sender_, StoreRequest{StoreRequest::Close{std::move(reply)}}, std::move(answer));
}

}  // namespace ovla::core
