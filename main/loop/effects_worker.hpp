#pragma once
// The effects worker: the one task that applies storage effects to the history store, one at a
// time in queue order, and posts each answer back to the event loop. It ends when its queue is
// closed and empty, so every effect queued before the end of the run is still applied.

#include <utility>

#include "app/events/app_event.hpp"
#include "app/events/effect.hpp"
#include "app/worker/store_worker.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovla::loop {

template <class StoreHandle>
platform::runtime::Task<void> store_effect_task(StoreHandle store,
                                                platform::runtime::Receiver<app::Effect> effects,
                                                platform::runtime::UnboundedSender<app::AppEvent> events) {
  while (auto effect = co_await effects.recv()) {
    std::optional<app::AppEvent> answer = co_await app::store_effect_run(store, std::move(*effect));
    if (!answer) continue;
    if (!events.send(std::move(*answer))) {
      OVLA_DEBUG("ovla::app::effects", "app loop stopped before a store result arrived");
    }
  }
}

struct EffectsChannel {
  platform::runtime::UnboundedSender<app::Effect> sender;
  platform::runtime::JoinHandle<void> worker;
};

// Creates the effects queue and starts the "effects worker" on `executor`.
template <class StoreHandle>
EffectsChannel effects_channel_new(const platform::runtime::Executor& executor, StoreHandle store,
                                   platform::runtime::UnboundedSender<app::AppEvent> events) {
  auto [sender, receiver] = platform::runtime::unbounded_channel<app::Effect>(executor);
  auto worker = platform::runtime::spawn(
      executor, store_effect_task<StoreHandle>(std::move(store), std::move(receiver), std::move(events)));
  return {std::move(sender), std::move(worker)};
}

}  // namespace ovla::loop
