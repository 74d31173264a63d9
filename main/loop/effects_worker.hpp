#pragma once
// The effects worker: the one task that applies storage effects to the history store, one at a
// time in queue order (backend events already queued one after another go together as a burst,
// written in one transaction), and posts each answer back to the event loop. It ends when its queue is
// closed and empty, so every effect queued before the end of the run is still applied.

#include <optional>
#include <utility>
#include <vector>

#include "app/events/app_event.hpp"
#include "app/events/effect.hpp"
#include "app/worker/store_worker.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovla::loop {

// At most this many backend events go into one transaction.
inline constexpr std::size_t store_event_burst_max = 10000;

template <class StoreHandle>
platform::runtime::Task<void> store_effect_task(StoreHandle store, platform::runtime::Receiver<app::Effect> effects,
                                                platform::runtime::UnboundedSender<app::AppEvent> events) {
  const auto post = [&events](app::AppEvent answer) {
    if (!events.send(std::move(answer))) {
      OVLA_DEBUG("ovla::app::effects", "app loop stopped before a store result arrived");
    }
  };
  std::optional<app::Effect> held;  // taken from the queue while gathering a burst
  while (true) {
    if (!held) {
      auto received = co_await effects.recv();
      if (!received) break;
      held = std::move(*received);
    }
    app::Effect effect = std::move(*held);
    held.reset();
    if constexpr (requires(StoreHandle & s) { s.apply_events(std::vector<core::BackendEvent>{}); }) {
      // Backend events already queued behind this one are written together, in one transaction.
      if (auto* first = std::get_if<app::effect::StoreBackendEvent>(&effect)) {
        std::vector<core::BackendEvent> burst;
        burst.push_back(std::move(first->event));
        while (burst.size() < store_event_burst_max) {
          auto more = effects.try_recv();
          if (!more) break;
          if (auto* next = std::get_if<app::effect::StoreBackendEvent>(&*more)) {
            burst.push_back(std::move(next->event));
          } else {
            held = std::move(*more);
            break;
          }
        }
        auto written = co_await store.apply_events(std::move(burst));
        if (!written) {
          post(app::storage_failed(written.error()));
          continue;
        }
        for (const auto& result : *written) {
          if (!result) post(app::storage_failed(result.error()));
        }
        continue;
      }
    }
    std::optional<app::AppEvent> answer = co_await app::store_effect_run(store, std::move(effect));
    if (answer) post(std::move(*answer));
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
