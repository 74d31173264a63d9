#pragma once
// The Signal backend: the Backend of a linked account, over the client manager. Start it with
// signal_backend_start; the caller owns the backend task's handle and aborts it at the end.

#include <memory>

#include "client/manager.hpp"
#include "core/backend/backend.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovla::backend {

// A started Signal backend: the handle the app calls, the receiving end of its event channel
// (capacity core::backend_event_capacity) and the backend task, which the caller aborts at the end.
struct SignalRun {
  std::shared_ptr<core::Backend> backend;
  platform::runtime::Receiver<core::BackendEvent> events;
  platform::runtime::JoinHandle<void> task;
};

// Builds the backend over `manager` and spawns its task on `executor`.
SignalRun signal_backend_start(quarnet::ClientManager manager, const platform::runtime::Executor& executor);

}  // namespace ovla::backend
