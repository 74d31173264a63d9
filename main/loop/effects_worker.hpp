#pragma once
// The effects worker: the one task that applies storage effects to the history store, one at a
// time in queue order (backend events already queued one after another go together as a burst,
// written in one transaction), and posts each answer back to the event loop. It ends when its queue is
// closed and empty, so every effect queued before the end of the run is still applied.
//
// Backend events are never dropped because the history store failed (full, I/O, ...): the worker
// holds them, in order, with those that come after them, and writes them again once the store
// takes writes, within the run. Each failed try tells the loop (the footer says storage has a
// problem). What it still holds when its queue closes gets one more try; what the store refuses
// then is left to the next start, which catches up on what the backend kept.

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

// Backend events the history store has yet to take, oldest first, and when to try them again.
struct UnwrittenEvents {
  std::deque<core::BackendEvent> events;
  std::optional<platform::runtime::SteadyTime> retry_at;
  platform::runtime::Duration wait = store_retry_first;
};

// Writes what `unwritten` holds, a burst at a time in order, until all of it is written or the
// store itself fails: then the rest stays held, the failure is posted, and the next try is set.
// An event the store refuses for its own values is dropped, its failure posted. After a burst that
// started a timer, the next expiry is posted (NextExpiry).
template <class StoreHandle, class Post>
platform::runtime::Task<void> unwritten_write(StoreHandle& store, UnwrittenEvents& unwritten,
                                              platform::runtime::Clock& clock, const Post& post) {
  while (!unwritten.events.empty()) {
    const auto end = unwritten.events.begin() +
                     static_cast<std::ptrdiff_t>(std::min(unwritten.events.size(), store_event_burst_max));
    // A copy: the store consumes what it is given, and what it fails to write is needed again.
    auto writing = store.apply_events(std::vector<core::BackendEvent>(unwritten.events.begin(), end));
    auto written = co_await std::move(writing);
    if (!written && written.error().is_storage_failure()) {
      post(app::storage_failed(written.error()));
      unwritten.retry_at = clock.steady_now() + unwritten.wait;
      unwritten.wait = std::min<platform::runtime::Duration>(unwritten.wait * 2, store_retry_longest);
      co_return;
    }
    const bool timers = std::any_of(unwritten.events.begin(), end, app::event_starts_timer);
    unwritten.events.erase(unwritten.events.begin(), end);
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
  unwritten.retry_at.reset();
  unwritten.wait = store_retry_first;
}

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
  std::optional<app::Effect> held;  // taken from the queue while gathering a burst
  UnwrittenEvents unwritten;
  while (true) {
    if (!held) {
      std::optional<app::Effect> received;
      if (unwritten.events.empty()) {
        auto receiving = effects.recv();
        received = co_await std::move(receiving);
      } else if constexpr (bursts) {
        // What the store failed to take is tried again when its time comes.
        platform::runtime::Deadline retry{clock.get(), unwritten.retry_at};
        auto waiting = platform::runtime::select(effects, retry);
        auto woken = co_await std::move(waiting);
        if (woken.index() == 1) {
          auto writing = unwritten_write(store, unwritten, *clock, post);
          co_await std::move(writing);
          continue;
        }
        received = std::move(std::get<0>(woken));
      }
      if (!received) break;
      held = std::move(*received);
    }
    app::Effect effect = std::move(*held);
    held.reset();
    if constexpr (bursts) {
      // Backend events already queued behind this one are written together, in one transaction,
      // after any the store has yet to take.
      if (auto* first = std::get_if<app::effect::StoreBackendEvent>(&effect)) {
        const bool waiting_for_store = !unwritten.events.empty();
        unwritten.events.push_back(std::move(first->event));
        for (std::size_t gathered = 1; gathered < store_event_burst_max; ++gathered) {
          auto more = effects.try_recv();
          if (!more) break;
          if (auto* next = std::get_if<app::effect::StoreBackendEvent>(&*more)) {
            unwritten.events.push_back(std::move(next->event));
          } else {
            held = std::move(*more);
            break;
          }
        }
        if (!waiting_for_store) {
          auto writing = unwritten_write(store, unwritten, *clock, post);
          co_await std::move(writing);
        }
        continue;
      }
    }
    std::optional<app::AppEvent> answer = co_await app::store_effect_run(store, std::move(effect));
    if (answer) post(std::move(*answer));
  }
  if constexpr (bursts) {
    if (unwritten.events.empty()) co_return;
    auto writing = unwritten_write(store, unwritten, *clock, post);
    co_await std::move(writing);
    if (!unwritten.events.empty()) {
      OVLA_WARN("ovla::app::effects",
                "the history store could not take what the backend reported; the next start catches up on it",
                {"events", unwritten.events.size()});
    }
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
