#pragma once
// The effects worker: the one task that applies storage effects to the history store, one at a
// time in queue order (backend events already queued one after another go together as a burst,
// written in one transaction), and posts each answer back to the event loop. It ends when its queue is
// closed and empty, so every effect queued before the end of the run is still applied.
//
// Backend events are never dropped because the history store failed (full, I/O, ...): the worker
// holds them, in order, with every change to the store that comes after them, and writes them
// again once the store takes writes, within the run; a change that fails because the store does
// is held the same way. Each failed try tells the loop (the footer says storage has a problem).
// What it still holds when its queue closes gets one more try; of what the store refuses then, the
// backend's events are left to the next start, which catches up on what the backend kept.

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/events/app_event.hpp"
#include "app/events/effect.hpp"
#include "app/worker/store_worker.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/deadline.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovla::loop {

// At most this many backend events go into one transaction.
inline constexpr std::size_t store_event_burst_max = 10000;

// How long the worker waits before it writes again what the history store failed to take: the
// first wait, doubled after each failed try up to the longest.
inline constexpr std::chrono::seconds store_retry_first{1};
inline constexpr std::chrono::seconds store_retry_longest{30};

// What the history store has yet to take, oldest first: the backend events it failed to write,
// every storage effect that changes it queued after them, and any such effect that failed because
// the store did; and when to try them again.
struct HeldWrites {
  std::deque<app::Effect> effects;
  std::optional<platform::runtime::SteadyTime> retry_at;
  platform::runtime::Duration wait = store_retry_first;
};

// Writes what `held` holds, in order, until all of it is written or the store itself fails: then
// the rest stays held, the failure is posted, and the next try is set. Backend events next to each
// other go a burst at a time; an event the store refuses for its own values is dropped, its failure
// posted. After a burst that started a timer, the next expiry is posted (NextExpiry). Any other
// change runs as it would alone, its answer posted.
template <class StoreHandle, class Post>
platform::runtime::Task<void> held_write(StoreHandle& store, HeldWrites& held, platform::runtime::Clock& clock,
                                         const Post& post) {
  const auto try_later = [&] {
    held.retry_at = clock.steady_now() + held.wait;
    held.wait = std::min<platform::runtime::Duration>(held.wait * 2, store_retry_longest);
  };
  while (!held.effects.empty()) {
    if (!std::holds_alternative<app::effect::StoreBackendEvent>(held.effects.front())) {
      // A copy: what the store fails to take is needed again.
      auto running = app::store_worker(store, app::Effect(held.effects.front()));
      app::WorkerResult result = co_await std::move(running);
      if (!result && result.error().is_storage_failure()) {
        post(app::storage_failed(result.error()));
        try_later();
        co_return;
      }
      held.effects.pop_front();
      if (!result) {
        post(app::storage_failed(result.error()));
      } else if (*result) {
        post(std::move(**result));
      }
      continue;
    }
    std::vector<core::BackendEvent> burst;
    for (const app::Effect& effect : held.effects) {
      const auto* event = std::get_if<app::effect::StoreBackendEvent>(&effect);
      if (!event || burst.size() == store_event_burst_max) break;
      burst.push_back(event->event);  // a copy, as above
    }
    const std::size_t count = burst.size();
    const bool timers = std::any_of(burst.begin(), burst.end(), app::event_starts_timer);
    auto writing = store.apply_events(std::move(burst));
    auto written = co_await std::move(writing);
    if (!written && written.error().is_storage_failure()) {
      post(app::storage_failed(written.error()));
      try_later();
      co_return;
    }
    held.effects.erase(held.effects.begin(), held.effects.begin() + static_cast<std::ptrdiff_t>(count));
    if (!written) {
      post(app::storage_failed(written.error()));
      continue;
    }
    for (const auto& result : *written) {
      if (!result) post(app::storage_failed(result.error()));
    }
    if (timers) {
      auto asking = store.next_expiry();
      auto next = co_await std::move(asking);
      if (next) {
        post(app::AppEvent(app::event::NextExpiry{*next}));
      } else {
        post(app::storage_failed(next.error()));
      }
    }
  }
  held.retry_at.reset();
  held.wait = store_retry_first;
}

// Logs what the store still had not taken when the run ended: the backend's events are caught up
// on at the next start; the run's other changes are lost.
inline void held_at_end_log(const HeldWrites& held) {
  const auto events =
      static_cast<std::size_t>(std::count_if(held.effects.begin(), held.effects.end(), [](const app::Effect& e) {
        return std::holds_alternative<app::effect::StoreBackendEvent>(e);
      }));
  if (events > 0) {
    OVLA_WARN("ovla::app::effects",
              "the history store could not take what the backend reported; the next start catches up on it",
              {"events", events});
  }
  if (held.effects.size() > events) {
    OVLA_WARN("ovla::app::effects", "the history store could not take changes made in this run; they are lost",
              {"changes", held.effects.size() - events});
  }
}

// The worker. While the history store has writes to take (`held`), every effect that changes it
// queues behind them, so that it applies to what came before it: a reading to the message it read,
// an expiry pass to a history that has everything reported before it, the dropping of marks after
// the held copies of the messages they keep out. Effects that only read the store run at once.
template <class StoreHandle>
platform::runtime::Task<void> store_effect_task(StoreHandle store, platform::runtime::Receiver<app::Effect> effects,
                                                platform::runtime::UnboundedSender<app::AppEvent> events,
                                                std::shared_ptr<platform::runtime::Clock> clock) {
  const auto post = [&events](app::AppEvent answer) {
    if (!events.send(std::move(answer))) {
      OVLA_DEBUG("ovla::app::effects", "app loop stopped before a store result arrived");
    }
  };
  // A store that writes bursts (the history store's handle; tests hand in others).
  constexpr bool bursts = requires(StoreHandle & s) { s.apply_events(std::vector<core::BackendEvent>{}); };
  std::optional<app::Effect> next;  // taken from the queue while gathering a burst
  HeldWrites held;
  while (true) {
    if (!next) {
      std::optional<app::Effect> received;
      if (held.effects.empty()) {
        auto receiving = effects.recv();
        received = co_await std::move(receiving);
      } else if constexpr (bursts) {
        // What the store failed to take is tried again when its time comes.
        platform::runtime::Deadline retry{clock.get(), held.retry_at};
        auto waiting = platform::runtime::select(effects, retry);
        auto woken = co_await std::move(waiting);
        if (woken.index() == 1) {
          auto writing = held_write(store, held, *clock, post);
          co_await std::move(writing);
          continue;
        }
        received = std::move(std::get<0>(woken));
      }
      if (!received) break;
      next = std::move(*received);
    }
    app::Effect effect = std::move(*next);
    next.reset();
    if constexpr (bursts) {
      if (app::effect_changes_store(effect)) {
        const bool waiting_for_store = !held.effects.empty();
        const bool event = std::holds_alternative<app::effect::StoreBackendEvent>(effect);
        held.effects.push_back(std::move(effect));
        // Backend events already queued behind this one are written together, in one transaction.
        for (std::size_t gathered = 1; event && gathered < store_event_burst_max; ++gathered) {
          auto more = effects.try_recv();
          if (!more) break;
          if (!std::holds_alternative<app::effect::StoreBackendEvent>(*more)) {
            next = std::move(*more);
            break;
          }
          held.effects.push_back(std::move(*more));
        }
        if (!waiting_for_store) {
          auto writing = held_write(store, held, *clock, post);
          co_await std::move(writing);
        }
        continue;
      }
    }
    std::optional<app::AppEvent> answer = co_await app::store_effect_run(store, std::move(effect));
    if (answer) post(std::move(*answer));
  }
  if constexpr (bursts) {
    if (held.effects.empty()) co_return;
    auto writing = held_write(store, held, *clock, post);
    co_await std::move(writing);
    held_at_end_log(held);
  }
}

struct EffectsChannel {
  platform::runtime::UnboundedSender<app::Effect> sender;
  platform::runtime::JoinHandle<void> worker;
};

// Creates the effects queue and starts the "effects worker" on `executor`; `clock` times its tries
// of what the store failed to take (the worker keeps it as long as it runs).
template <class StoreHandle>
EffectsChannel effects_channel_new(const platform::runtime::Executor& executor, StoreHandle store,
                                   platform::runtime::UnboundedSender<app::AppEvent> events,
                                   std::shared_ptr<platform::runtime::Clock> clock) {
  auto [sender, receiver] = platform::runtime::unbounded_channel<app::Effect>(executor);
  auto worker = platform::runtime::spawn(executor, store_effect_task<StoreHandle>(std::move(store), std::move(receiver),
                                                                                  std::move(events), std::move(clock)));
  return {std::move(sender), std::move(worker)};
}

}  // namespace ovla::loop
