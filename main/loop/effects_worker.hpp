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
// Reads don't wait: a page of messages (or a message's receipts, or a search) read meanwhile has
// the held writes applied to it, and an expiry pass that waits behind them has what it would remove
// read and posted at once and after each failed try, so that it leaves the screen at its time.
// What it still holds when its queue closes gets one more try; of what the store refuses then, the
// backend's events are left to the next start, which catches up on what the backend kept, and so
// are the readings made here: the backend keeps each one the store couldn't take at once, as a
// read sync.

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "app/events/app_event.hpp"
#include "app/events/effect.hpp"
#include "app/worker/store_worker.hpp"
#include "main/loop/held_reads.hpp"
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

// Keeps a reading made here in the backend, as the read sync another device would have sent
// (core::Backend::keep_reading): the messages of its conversation it reaches (reading_reach), and
// when; true once kept. None: such readings are kept nowhere (tests of the worker alone).
using ReadingKeeper =
    std::function<platform::runtime::Task<bool>(std::vector<core::MessageRef> read, std::uint64_t at)>;

namespace detail {

// Whether a reading of the conversation reaches the message: received there, and no notice.
inline bool reading_reaches(const core::MessageRecord& message, const core::ConversationId& conversation) {
  return message.conversation == conversation && !message.status && !message.timer_change;
}

}  // namespace detail

// The messages a reading of the conversation, held behind `ahead` (the held effects before it),
// reads once they are written, as a kept reading names them: the store's unread messages of the
// conversation, and the backend's messages there among `ahead`. Kept, it reads those alone, so a
// message that comes after the reading stays unread whenever the copy is saved; it still reads the
// stored ones if a held one never reaches the store (deleted on the phone, or by its sender,
// before the run ended). Empty when there is none, or the store fails.
template <class StoreHandle>
platform::runtime::Task<std::vector<core::MessageRef>> reading_reach(StoreHandle& store,
                                                                     const core::ConversationId& conversation,
                                                                     const std::deque<app::Effect>& held,
                                                                     std::size_t ahead) {
  auto listing = store.unread_in(conversation);
  auto unread = co_await std::move(listing);
  if (!unread) {
    OVLA_WARN("ovla::app::effects", "reading the conversation for a held reading failed",
              {"error", unread.error().text()});
    co_return std::vector<core::MessageRef>{};
  }
  std::vector<core::MessageRef> reached = std::move(*unread);
  for (std::size_t i = 0; i < ahead; ++i) {
    const auto* event = std::get_if<app::effect::StoreBackendEvent>(&held[i]);
    const auto* message = event ? std::get_if<core::BackendEvent::Message>(&event->event.kind) : nullptr;
    if (message && detail::reading_reaches(message->message, conversation))
      reached.push_back(core::message_ref(message->message));
  }
  co_return reached;
}

// The messages the history store keeps out however often they come: those that disappeared, while
// it keeps their marks. None when it can't say.
template <class StoreHandle>
platform::runtime::Task<std::optional<std::set<core::MessageRef>>> kept_out_read(StoreHandle& store) {
  std::set<core::MessageRef> kept_out;
  if constexpr (requires(StoreHandle & s) { s.expired_unforgotten(); }) {
    auto reading = store.expired_unforgotten();
    auto marks = co_await std::move(reading);
    if (!marks) {
      OVLA_WARN("ovla::app::effects", "the marks of what disappeared couldn't be read; held messages aren't shown",
                {"error", marks.error().text()});
      co_return std::nullopt;
    }
    for (const core::ExpiredMessage& mark : *marks) kept_out.insert(mark.message);
  }
  co_return kept_out;
}

// Where the store holds the messages: those the held read syncs name, so that a read while they
// wait applies each to every page and hit of the conversations it reaches; and the held messages a
// search finds, of which a copy the store holds changes nothing. Empty when none is asked or the
// store can't say: then a sync reaches only the conversations the answer or the held messages
// place what it names in (and a search finds the held messages as they came).
template <class StoreHandle>
platform::runtime::Task<ReadPlaces> messages_placed(StoreHandle& store, std::vector<app::MessageKey> named) {
  ReadPlaces places;
  if constexpr (requires(StoreHandle & s) { s.read_places(std::vector<core::MessageRef>{}); }) {
    if (named.empty()) co_return places;
    auto reading = store.read_places(named);
    auto found = co_await std::move(reading);
    if (!found) {
      OVLA_WARN("ovla::app::effects", "where the store holds the messages a held read names couldn't be read",
                {"error", found.error().text()});
      co_return places;
    }
    for (std::size_t i = 0; i < named.size() && i < found->size(); ++i) {
      if ((*found)[i]) places.emplace(named[i], *(*found)[i]);
    }
  }
  co_return places;
}

// The stored message with the key, or none. Any number of messages may share its time (a group's
// members), so those sent at its time are read a page at a time, from the newest on (a page comes
// oldest first), until it shows or an older one does.
template <class StoreHandle>
platform::runtime::Task<core::StoreResult<std::optional<core::MessageRecord>>> stored_message_read(
    StoreHandle& store, const core::ConversationId& conversation, const app::MessageKey& key) {
  constexpr std::uint32_t page_size = 8;
  auto reading = store.messages_around(conversation, page_size, key.sent_at);
  auto page = co_await std::move(reading);
  while (true) {
    if (!page) co_return std::unexpected(page.error());
    const auto found =
        std::ranges::find_if(*page, [&](const core::MessageRecord& m) { return app::message_key(m) == key; });
    if (found != page->end()) co_return std::optional<core::MessageRecord>(*found);
    // Those sent at its time or before it come first: more of its time may lie beyond a full page.
    const auto older = std::ranges::count_if(*page, [&](const auto& m) { return m.sent_at <= key.sent_at; });
    if (static_cast<std::size_t>(older) < page_size || page->front().sent_at != key.sent_at) co_return std::nullopt;
    auto next = store.messages_before(conversation, page_size, core::message_ref(page->front()));
    page = co_await std::move(next);
  }
}

// The stored messages a held edit may give a search's words (held_edits_found), read from the
// store; those it can't read are left out.
template <class StoreHandle>
platform::runtime::Task<std::vector<core::MessageRecord>> held_edits_read(StoreHandle& store,
                                                                          const std::deque<app::Effect>& held,
                                                                          const app::event::SearchResults& results) {
  std::vector<core::MessageRecord> edited;
  for (const auto& [conversation, key] : held_edits_found(held, results)) {
    auto reading = stored_message_read(store, conversation, key);
    auto found = co_await std::move(reading);
    if (!found) {
      OVLA_WARN("ovla::app::effects", "a message a held edit names couldn't be read for a search",
                {"error", found.error().text()});
      continue;
    }
    if (*found) edited.push_back(std::move(**found));
  }
  co_return edited;
}

// A read's answer while writes are held (`asked`: the read), as the store will answer once it has
// taken them (held_read_apply), with what that needs of the store read first. None: nothing to tell.
template <class StoreHandle>
platform::runtime::Task<std::optional<app::AppEvent>> held_answer(StoreHandle& store, const app::Effect& asked,
                                                                  const std::deque<app::Effect>& held,
                                                                  std::optional<app::AppEvent> answer) {
  const auto* unread = std::get_if<app::effect::FindUnreadLeaving>(&asked);
  // None the store counts: held ones may.
  if (!answer && unread) answer = app::event::UnreadLeaving{};
  if (!answer) co_return answer;
  HeldReadKnown known;
  const auto* search = std::get_if<app::event::SearchResults>(&*answer);
  const bool reached = std::holds_alternative<app::event::ReadReached>(*answer);
  if (page_read_of(asked) || search || unread || reached) {
    auto reading = kept_out_read(store);
    known.kept_out = co_await std::move(reading);
    std::vector<app::MessageKey> named = held_syncs_named(held);
    if (search) std::ranges::copy(held_messages_found(held, *search), std::back_inserter(named));
    if (unread) std::ranges::copy(unread->messages, std::back_inserter(named));
    auto placing = messages_placed(store, std::move(named));
    known.places = co_await std::move(placing);
  }
  if (search) {
    if constexpr (requires(StoreHandle & s, const app::ConversationId& c) {
                    s.messages_around(c, 1, 0);
                    s.messages_before(c, 1, std::optional<core::MessageRef>{});
                  }) {
      auto reading = held_edits_read(store, held, *search);
      known.edited = co_await std::move(reading);
    }
  }
  held_read_apply(asked, held, known, *answer);
  const auto* leaving = std::get_if<app::event::UnreadLeaving>(&*answer);
  if (leaving && leaving->messages.empty()) co_return std::nullopt;
  co_return answer;
}

// While an expiry pass waits behind what the store has yet to take, what it would remove leaves the
// screen at its time all the same: read from the store as it is, at `now` (the pass's time, or the
// clock's when later), and posted (MessagesDue). Nothing when no pass is held.
template <class StoreHandle, class Post>
platform::runtime::Task<void> held_pass_due(StoreHandle& store, const HeldWrites& held,
                                            const platform::runtime::Clock& clock, const Post& post) {
  std::optional<std::uint64_t> now;
  for (const app::Effect& effect : held.effects) {
    if (const auto* pass = std::get_if<app::effect::ExpireMessages>(&effect))
      now = std::max(now.value_or(0), pass->now);
  }
  if (!now) co_return;
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch());
  if (wall.count() > 0) now = std::max(*now, static_cast<std::uint64_t>(wall.count()));
  auto reading = app::messages_due_read(store, *now);
  std::vector<core::ExpiredMessage> due = co_await std::move(reading);
  if (due.empty()) co_return;
  // What a reading held before the pass reaches is read when the pass removes it.
  const auto pass = std::find_if(held.effects.rbegin(), held.effects.rend(), [](const app::Effect& effect) {
    return std::holds_alternative<app::effect::ExpireMessages>(effect);
  });
  auto placing = messages_placed(store, held_syncs_named(held.effects));
  const ReadPlaces places = co_await std::move(placing);
  held_readings_unread(due, held.effects, static_cast<std::size_t>(held.effects.rend() - pass - 1), places);
  post(app::AppEvent(app::event::MessagesDue{std::move(due)}));
}

// A reading made here that is held at `index` (the store couldn't take it at once) is kept by the
// backend, unless it already is or reaches no message: so that it isn't lost if the run ends
// before the store takes it.
template <class StoreHandle>
platform::runtime::Task<void> held_reading_keep(StoreHandle& store, HeldWrites& held, std::size_t index,
                                                const ReadingKeeper& keep) {
  constexpr bool lists = requires(StoreHandle & s, const core::ConversationId& c) { s.unread_in(c); };
  auto* reading = std::get_if<app::effect::MarkConversationRead>(&held.effects[index]);
  if constexpr (lists) {
    if (!keep || !reading || reading->kept) co_return;
    auto reaching = reading_reach(store, reading->conversation, held.effects, index);
    std::vector<core::MessageRef> reached = co_await std::move(reaching);
    if (reached.empty()) co_return;
    auto keeping = keep(std::move(reached), reading->at);
    reading->kept = co_await std::move(keeping);
  }
}

// Writes what `held` holds, in order, until all of it is written or the store itself fails: then
// the rest stays held, the failure is posted, the next try is set, and what a held expiry pass
// would remove is posted for the screen. Backend events next to each other go a burst at a time
// (an event whose write fails because the store does fails the whole burst, nothing of it
// written, StoreError::is_storage_failure); an event the store refuses for its own values is
// dropped, its failure posted. After a burst that started a timer or took unread messages away (a
// deletion for everyone), the next expiry is posted (NextExpiry), with the unread messages it took
// away and the times of the kept read syncs it wrote (a catch-up's), which the backend then forgets
// (ReadMarked).
// Any other change runs as it would alone, its answer posted; a reading made here that the store
// can't take is kept by the backend (`keep`).
template <class StoreHandle, class Post>
platform::runtime::Task<void> held_write(StoreHandle& store, HeldWrites& held, platform::runtime::Clock& clock,
                                         const Post& post, const ReadingKeeper& keep) {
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
        auto keeping = held_reading_keep(store, held, 0, keep);
        co_await std::move(keeping);
        auto due = held_pass_due(store, held, clock, post);
        co_await std::move(due);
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
    std::vector<std::optional<std::uint64_t>> syncs;                       // each event's, when it is a kept read sync
    std::vector<std::optional<core::BackendEvent::RemoteDelete>> deleted;  // each event's, when it is one
    for (const core::BackendEvent& event : burst) {
      const auto* read = std::get_if<core::BackendEvent::ReadElsewhere>(&event.kind);
      syncs.push_back(read ? read->at : std::nullopt);
      const auto* deletion = std::get_if<core::BackendEvent::RemoteDelete>(&event.kind);
      deleted.push_back(deletion ? std::optional(*deletion) : std::nullopt);
    }
    auto writing = store.apply_events(std::move(burst));
    auto written = co_await std::move(writing);
    if (!written && written.error().is_storage_failure()) {
      post(app::storage_failed(written.error()));
      try_later();
      auto due = held_pass_due(store, held, clock, post);
      co_await std::move(due);
      co_return;
    }
    held.effects.erase(held.effects.begin(), held.effects.begin() + static_cast<std::ptrdiff_t>(count));
    if (!written) {
      post(app::storage_failed(written.error()));
      continue;
    }
    std::vector<std::uint64_t> syncs_taken;
    std::vector<core::ExpiredMessage> removed;
    for (std::size_t i = 0; i < written->size(); ++i) {
      const auto& result = (*written)[i];
      if (!result) {
        post(app::storage_failed(result.error()));
        continue;
      }
      if (i < syncs.size() && syncs[i]) syncs_taken.push_back(*syncs[i]);
      // Each written deletion is told, unread or not: the list lowered its count before it may have
      // been written (AppState::unread_left), and waits for its written removal to forget it.
      if (i < deleted.size() && deleted[i]) {
        removed.push_back(core::ExpiredMessage{result->unread_left.value_or(deleted[i]->conversation),
                                               deleted[i]->target,
                                               {},
                                               result->unread_left.has_value()});
      }
    }
    if (timers || !removed.empty()) {
      auto asking = store.next_expiry();
      auto next = co_await std::move(asking);
      if (next && syncs_taken.empty() && removed.empty()) {
        post(app::AppEvent(app::event::NextExpiry{*next}));
      } else {
        // What was written is told whether or not the next expiry could be read after it.
        post(app::AppEvent(app::written_with_next_expiry(
            app::event::ReadMarked{{}, std::nullopt, std::move(syncs_taken), std::move(removed)}, next)));
      }
    }
  }
  held.retry_at.reset();
  held.wait = store_retry_first;
}

// Logs what the store still had not taken when the run ended: the backend's events (the account's
// own edits and deletions among them, which its outbox keeps), and the readings it kept (made here,
// or read syncs), are caught up on at the next start; the run's other changes are lost, and so are
// the messages written here that the backend hadn't sent yet (it keeps a message once sent).
inline void held_at_end_log(const HeldWrites& held) {
  const auto count = [&](const auto& which) {
    return static_cast<std::size_t>(std::count_if(held.effects.begin(), held.effects.end(), which));
  };
  // The messages held as written here whose sending no held report says went out.
  std::set<core::MessageRef> went_out;
  for (const app::Effect& e : held.effects) {
    const auto* stored = std::get_if<app::effect::StoreBackendEvent>(&e);
    const auto* receipt = stored ? std::get_if<core::BackendEvent::Receipt>(&stored->event.kind) : nullptr;
    if (receipt && core::status_went_out(receipt->status)) went_out.insert(receipt->message);
  }
  const auto unsent = [&](const app::Effect& e) {
    const auto* stored = std::get_if<app::effect::StoreBackendEvent>(&e);
    const auto* message = stored ? std::get_if<core::BackendEvent::Message>(&stored->event.kind) : nullptr;
    return message &&
           (message->message.status == core::MessageStatus::Sending ||
            message->message.status == core::MessageStatus::Failed) &&
           !went_out.contains(core::message_ref(message->message));
  };
  const std::size_t sending = count(unsent);
  const std::size_t events = count(
      [&](const app::Effect& e) { return std::holds_alternative<app::effect::StoreBackendEvent>(e) && !unsent(e); });
  const std::size_t readings = count([](const app::Effect& e) {
    const auto* here = std::get_if<app::effect::MarkConversationRead>(&e);
    const auto* synced = std::get_if<app::effect::MarkMessagesRead>(&e);
    return (here && here->kept) || (synced && synced->kept);
  });
  if (events > 0) {
    OVLA_WARN("ovla::app::effects",
              "the history store could not take what the backend reported; the next start catches up on it",
              {"events", events});
  }
  if (readings > 0) {
    OVLA_WARN("ovla::app::effects",
              "the history store could not take readings made in this run; the backend keeps them for the next start",
              {"readings", readings});
  }
  if (sending > 0) {
    OVLA_WARN("ovla::app::effects",
              "the history store could not take messages written in this run that were not sent; they are lost",
              {"messages", sending});
  }
  if (held.effects.size() > events + readings + sending) {
    OVLA_WARN("ovla::app::effects", "the history store could not take changes made in this run; they are lost",
              {"changes", held.effects.size() - events - readings - sending});
  }
}

// The worker. While the history store has writes to take (`held`), every effect that changes it
// queues behind them, so that it applies to what came before it: a reading to the message it read,
// an expiry pass to a history that has everything reported before it, the dropping of marks after
// the held copies of the messages they keep out. Effects that only read the store run at once; a
// page of messages, a message's receipts or a search read so has what is held applied to it
// (held_read_apply). A pass queued behind held writes has what it would remove posted at once
// (held_pass_due).
// A reading made here that has to wait (or that the store failed to take) is kept by the backend
// (`keep`) until the store took it.
template <class StoreHandle>
platform::runtime::Task<void> store_effect_task(StoreHandle store, platform::runtime::Receiver<app::Effect> effects,
                                                platform::runtime::UnboundedSender<app::AppEvent> events,
                                                std::shared_ptr<platform::runtime::Clock> clock, ReadingKeeper keep) {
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
          auto writing = held_write(store, held, *clock, post, keep);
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
          auto writing = held_write(store, held, *clock, post, keep);
          co_await std::move(writing);
        } else if (std::holds_alternative<app::effect::ExpireMessages>(held.effects.back())) {
          auto due = held_pass_due(store, held, *clock, post);
          co_await std::move(due);
        } else if (!event) {
          auto keeping = held_reading_keep(store, held, held.effects.size() - 1, keep);
          co_await std::move(keeping);
        }
        continue;
      }
    }
    // A read while writes are held sees them, as the store will once it has taken them.
    std::optional<app::Effect> asked;
    if (!held.effects.empty()) asked = effect;
    std::optional<app::AppEvent> answer = co_await app::store_effect_run(store, std::move(effect));
    if (asked) {
      auto applying = held_answer(store, *asked, held.effects, std::move(answer));
      answer = co_await std::move(applying);
    }
    if (answer) post(std::move(*answer));
  }
  if constexpr (bursts) {
    if (held.effects.empty()) co_return;
    auto writing = held_write(store, held, *clock, post, keep);
    co_await std::move(writing);
    held_at_end_log(held);
  }
}

struct EffectsChannel {
  platform::runtime::UnboundedSender<app::Effect> sender;
  platform::runtime::JoinHandle<void> worker;
};

// Creates the effects queue and starts the "effects worker" on `executor`; `clock` times its tries
// of what the store failed to take (the worker keeps it as long as it runs), `keep` keeps the
// readings made here that the store can't take at once.
template <class StoreHandle>
EffectsChannel effects_channel_new(const platform::runtime::Executor& executor, StoreHandle store,
                                   platform::runtime::UnboundedSender<app::AppEvent> events,
                                   std::shared_ptr<platform::runtime::Clock> clock, ReadingKeeper keep = {}) {
  auto [sender, receiver] = platform::runtime::unbounded_channel<app::Effect>(executor);
  auto worker = platform::runtime::spawn(
      executor, store_effect_task<StoreHandle>(std::move(store), std::move(receiver), std::move(events),
                                               std::move(clock), std::move(keep)));
  return {std::move(sender), std::move(worker)};
}

}  // namespace ovla::loop
