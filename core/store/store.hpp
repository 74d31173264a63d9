#pragma once
// Store: the cloneable handle through which everything reaches the history store. Each operation
// sends one request over the bounded channel (waiting while 256 are queued) and waits for the
// reply in its own one-shot slot. No operation has a deadline. When the task has ended, or ends
// before answering, the operation returns Closed ("the store is closed"). A caller that stops
// waiting does not cancel its request.

#include "core/store/request.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/task.hpp"

namespace ovla::core {

class Store {
 public:
  Store(platform::runtime::Executor executor, platform::runtime::Sender<StoreRequest> sender)
      : executor_(std::move(executor)), sender_(std::move(sender)) {}

  platform::runtime::Task<StoreResult<void>> claim_profile(StoreProfile profile);
  platform::runtime::Task<StoreResult<void>> close();

 private:
  platform::runtime::Executor executor_;
  platform::runtime::Sender<StoreRequest> sender_;
};

}  // namespace ovla::core
