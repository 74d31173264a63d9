/*
 * Simulates a messaging service from a queue of timed entries. Backend calls change the shared
 * DemoState and schedule events for later; demo_backend_task() sleeps until the front entry is
 * due, carries out what is due and sends the resulting events through a bounded channel. Calls and
 * task meet in one DemoShared, and a call that adds entries notifies wake so the task works out
 * its deadline again. While the connection is down, calls that make a round trip fail and due
 * deliveries are held until it returns.
 */
#include "core/demo/backend.hpp"

#include <algorithm>
#include <chrono>
#include <variant>

#include "core/demo/attachments.hpp"
#include "core/demo/sim.hpp"
#include "platform/runtime/deadline.hpp"
#include "platform/runtime/select.hpp"

namespace ovla::core::demo {

namespace {

using platform::runtime::Task;

BackendFailure offline() { return {BackendFailure::Network{std::string(offline_text)}}; }
BackendFailure not_found() { return {BackendFailure::NotFound{}}; }

// The simulated network round trip of every operation: offline check, latency, offline check again.
Task<BackendResult<void>> round_trip(std::shared_ptr<DemoShared> shared) {
  // An operation begun offline fails at once. One begun online can still fail after its wait,
  // because the connection may have changed in the meantime.
  if (shared->state.connection != DemoConnection::Connected) co_return std::unexpected(offline());
  const std::uint64_t latency = shared->state.rng.range(50, 250);
  co_await platform::runtime::sleep_for(*shared->clock, std::chrono::milliseconds(latency));
  if (shared->state.connection != DemoConnection::Connected) co_return std::unexpected(offline());
  co_return BackendResult<void>{};
}

// The activity rows present, in table order: (kind, weight).
std::vector<std::pair<ActivityKind, std::uint32_t>> activity_table(const DemoState& state) {
  // The base weights add up to 84, or 86 with both optional rows, so an outage is then drawn once
  // in 86 ticks on average. The row order decides which draw falls to which kind.
  std::vector<std::pair<ActivityKind, std::uint32_t>> rows{
      {ActivityKind::AdvanceScene, 40}, {ActivityKind::QuoteReply, 10},   {ActivityKind::React, 15},
      {ActivityKind::OwnReply, 8},      {ActivityKind::ReadElsewhere, 3}, {ActivityKind::Edit, 4},
      {ActivityKind::Retract, 2},       {ActivityKind::Rename, 2},
  };
  if (state.outages_on) rows.emplace_back(ActivityKind::Outage, 1);
  if (state.decrypt_failures_on) rows.emplace_back(ActivityKind::DecryptionFailure, 1);
  return rows;
}

// Spreads ticks between half and one and a half times the interval: 10000 gives 5000 to 15000.
// activity_ms must be set. A delay of at least 1 makes due times advance; with 0 the task's loop
// over due entries could run on the same tick without end.
std::uint64_t next_tick_delay(DemoState& state) {
  const std::uint64_t a = *state.activity_ms;
  const std::uint64_t d = state.rng.range(a / 2, sat_add(a, a / 2));
  return d == 0 ? 1 : d;
}

void run_tick(DemoState& state, std::uint64_t due) {
  // The next tick is scheduled first, so ticks go on through an outage. It counts from the due
  // time and not from the present, so a late wake-up doesn't slow the pace.
  if (state.activity_ms) schedule_entry(state, QueueEntry::Kind::Tick, {}, sat_add(due, next_tick_delay(state)));
  if (state.connection != DemoConnection::Connected) return;
  const auto rows = activity_table(state);
  std::uint32_t sum = 0;
  for (const auto& row : rows) sum += row.second;
  ActivityKind kind = ActivityKind::AdvanceScene;
  if (sum > 0) {
    // Walks the rows, taking off weights until the draw fits: 45 is past the 40 of AdvanceScene,
    // and the remaining 5 is below 10, so QuoteReply is chosen.
    std::uint32_t draw = state.rng.below(sum);
    for (const auto& [k, weight] : rows) {
      if (draw < weight) {
        kind = k;
        break;
      }
      draw -= weight;
    }
  }
  // A kind that can't be carried out at the moment reports false, and the scene is advanced in its
  // place.
  if (!mock_sim_step(state, kind, due)) mock_sim_step(state, ActivityKind::AdvanceScene, due);
}

// Appends what the app should see to out; the caller sends it afterwards. A Deliver entry must
// hold an event, since it is dereferenced without a check.
void carry_out(DemoState& state, QueueEntry entry, std::vector<BackendEvent>& out) {
  switch (entry.kind) {
    case QueueEntry::Kind::Tick: run_tick(state, entry.due); break;
    case QueueEntry::Kind::Deliver:
      if (state.connection == DemoConnection::Connected) {
        track_delivered_event(state, std::move(*entry.event), out);
      } else {
        state.held_events.push_back(std::move(*entry.event));
      }
      break;
    case QueueEntry::Kind::Connection:
      // The state changes and the connection event goes out first, so the app learns of the
      // reconnection before it receives the held events, which follow in the order they were held.
      state.connection = entry.argument;
      out.push_back({BackendEvent::Connection{connection_state(entry.argument)}});
      if (entry.argument == DemoConnection::Connected) {
        auto held = std::move(state.held_events);
        state.held_events.clear();
        for (auto& event : held) track_delivered_event(state, std::move(event), out);
      }
      break;
  }
}

}  // namespace

// This and the next two answer from the state without a round trip, so they work offline as well.
BackendTask<AccountIdentity> DemoBackend::account() { co_return AccountIdentity{shared_->state.account}; }

BackendTask<std::vector<ContactRecord>> DemoBackend::contacts() { co_return shared_->state.contacts; }

BackendTask<std::vector<GroupRecord>> DemoBackend::groups() { co_return shared_->state.groups; }

BackendTask<std::vector<BackendEvent>> DemoBackend::kept_events(std::vector<ConversationId>) {
  co_return std::vector<BackendEvent>{};
}

BackendTask<void> DemoBackend::send_message(ConversationId conversation, OutgoingMessage message) {
  // The coroutine's own pointer keeps the state alive across the wait, even if the backend object
  // is destroyed meanwhile.
  auto shared = shared_;
  if (auto trip = co_await round_trip(shared); !trip) co_return trip;
  DemoState& state = shared->state;
  // Read after the round trip, so receipts and replies are timed from the end of the latency.
  const std::uint64_t now = shared->sim_clock();
  // An unknown group is refused; a direct conversation isn't checked against the contacts.
  if (const GroupId* id = conversation.group_id(); id && !find_group(state, *id)) {
    shared->wake.notify_one();
    co_return std::unexpected(not_found());
  }
  const MessageKey key{message.sent_at, state.account};
  // Must come before the reply is built, because a quoting reply looks the message up in
  // recent_messages by this key.
  remember_message(state, conversation, key, message.body.value_or(std::string()), message.mentions);
  schedule_event(state, now, {BackendEvent::Receipt{std::nullopt, key, std::nullopt, MessageStatus::Sent}});
  const std::uint64_t read_at = mock_schedule_receipts(state, now, conversation, key);
  if (state.rng.chance(60)) {
    const auto members = conversation_members(state, conversation);
    if (!members.empty()) {
      // Members with a cast code are preferred as repliers. Without one, the pool is the whole
      // member list, which was just found not to be empty, so the random index has something to
      // pick from.
      std::vector<ServiceId> candidates;
      for (const auto& m : members)
        if (cast_code_of(state, m)) candidates.push_back(m);
      const auto& pool = candidates.empty() ? members : candidates;
      const ServiceId replier = pool[state.rng.index(pool.size())];
      std::optional<QuotedMessage> quote;
      if (state.rng.chance(30)) {
        for (const auto& r : state.recent_messages)
          if (r.key == key) {
            quote = QuotedMessage{{r.key.sent_at, state.account}, quoted_text(state, r.body, r.mentions)};
            break;
          }
      }
      // The reply counts from the reading time, so it comes one to three seconds after the message
      // was read: read at 4000 with a delay of 1500, it is due at 5500.
      const std::uint64_t delay = state.rng.range(1000, 3000);
      mock_canned_reply(state, sat_add(read_at, delay), conversation, replier, std::move(quote));
    }
  }
  shared->wake.notify_one();
  co_return BackendResult<void>{};
}

// Reactions, read receipts and typing cost a round trip and leave no trace in the state, so their
// arguments are ignored.
BackendTask<void> DemoBackend::send_reaction(ConversationId, std::string, bool, MessageRef) {
  co_return co_await round_trip(shared_);
}

namespace {

// An edit or a deletion is kept at once, as the Signal backend's outbox keeps it, and reported
// taken after a round trip's latency once connected: during an outage, when the connection is back.
BackendResult<void> change_keep(DemoShared& shared, ConversationId conversation, std::uint64_t target, bool deletion) {
  DemoState& state = shared.state;
  // A change is due no earlier than the one before it. If the first is due at 10240 and a second,
  // made at 10050, draws 60, its 10110 is raised to 10240.
  const std::uint64_t due = std::max(sat_add(shared.sim_clock(), state.rng.range(50, 250)), state.changes_due);
  state.changes_due = due;
  schedule_event(
      state, due,
      {BackendEvent::ChangeState{std::move(conversation), MessageRef{target, state.account}, deletion, std::nullopt}});
  shared.wake.notify_one();
  return {};
}

}  // namespace

// The interface names the target by its sent time alone: it is always one of the account's own
// messages, so the author check of the demo always passes.
BackendTask<void> DemoBackend::edit_message(ConversationId conversation, std::uint64_t target, std::string,
                                            std::vector<MentionRecord>) {
  // Answers without a round trip, so an edit succeeds offline too. The new text and mentions are
  // not used.
  co_return change_keep(*shared_, std::move(conversation), target, false);
}

BackendTask<void> DemoBackend::delete_message(ConversationId conversation, std::uint64_t target) {
  co_return change_keep(*shared_, std::move(conversation), target, true);
}

BackendTask<void> DemoBackend::send_read_receipts(std::vector<MessageRef>) { co_return co_await round_trip(shared_); }

BackendTask<void> DemoBackend::send_typing(ConversationId, TypingAction) { co_return co_await round_trip(shared_); }

BackendTask<std::vector<std::uint8_t>> DemoBackend::fetch_attachment(AttachmentId id) {
  auto shared = shared_;
  // The connection is checked before the handle, so offline even an unknown handle gives a network
  // failure and not NotFound.
  if (auto trip = co_await round_trip(shared); !trip) co_return std::unexpected(trip.error());
  const auto index = mock_attachment_index(id);
  if (!index) co_return std::unexpected(not_found());
  co_return mock_attachment_body(*index);
}

BackendTask<void> DemoBackend::set_expire_timer(ConversationId conversation, std::uint32_t seconds) {
  auto shared = shared_;
  if (auto trip = co_await round_trip(shared); !trip) co_return trip;
  DemoState& state = shared->state;
  const std::uint64_t now = shared->sim_clock();
  // Stays empty when the peer isn't among the contacts; the timer is still set and the notice
  // still sent.
  std::optional<BackendEvent> changed;
  if (const ServiceId* peer = conversation.direct_peer()) {
    set_conversation_timer(state, conversation, seconds);
    for (const auto& contact : state.contacts)
      if (contact.service_id == *peer) changed = BackendEvent{BackendEvent::Contact{contact}};
  } else if (const GroupRecord* group = find_group(state, *conversation.group_id())) {
    set_conversation_timer(state, conversation, seconds);
    // Looked up again after the change, so the event copies the group as it now stands.
    changed = BackendEvent{BackendEvent::Group{*find_group(state, group->id)}};
  } else {
    co_return std::unexpected(not_found());
  }
  if (changed) schedule_event(state, now, std::move(*changed));
  MessageRecord notice;
  notice.conversation = conversation;
  notice.sender = state.account;
  // Simulated time counts from the start of the run, so the epoch is added to get a time of day:
  // an epoch of 1000000 and a clock of 5200 give 1005200.
  notice.sent_at = sat_add(state.epoch_ms, now);
  notice.status = MessageStatus::Sent;
  notice.timer_change = seconds;
  schedule_event(state, now, {BackendEvent::Message{std::move(notice)}});
  shared->wake.notify_one();
  co_return BackendResult<void>{};
}

BackendTask<void> DemoBackend::forget_messages(std::vector<MessageRef> messages) {
  forget_demo_messages(shared_->state, messages);
  co_return BackendResult<void>{};
}

// The demo keeps no read syncs: its reads elsewhere are applied at the time they are applied.
BackendTask<void> DemoBackend::forget_read_syncs(std::vector<std::uint64_t>) { co_return BackendResult<void>{}; }

// Nor does it keep what the demo's history couldn't take: it has no store of its own to keep it in.
BackendTask<void> DemoBackend::keep_reading(std::vector<MessageRef>, std::uint64_t) {
  co_return std::unexpected(BackendFailure{BackendFailure::Storage{"the demo keeps no readings"}});
}

BackendTask<void> DemoBackend::changes_settled() { co_return BackendResult<void>{}; }

Task<void> demo_backend_task(std::shared_ptr<DemoShared> shared, platform::runtime::Sender<BackendEvent> events) {
  for (;;) {
    // The pointer is used up to the wait and not after it, because calls may alter the queue while
    // the task sleeps.
    const QueueEntry* front = shared->state.event_queue.front();
    if (!front) {
      co_await shared->wake.notified();
      continue;
    }
    // Due times beyond what the steady clock can hold are as good as never.
    const auto max_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(platform::runtime::Duration::max()).count() / 2);
    // Half the largest duration leaves room for adding the start time without overflow.
    const auto due = std::chrono::milliseconds(std::min(front->due, max_ms));
    platform::runtime::Deadline deadline{shared->clock, shared->start + due};
    auto woke = co_await platform::runtime::select(shared->wake, deadline);
    // Index 0 means wake came first. A new entry may be due sooner than the old front, so the
    // deadline is worked out afresh.
    if (woke.index() == 0) continue;

    std::vector<BackendEvent> out;
    DemoState& state = shared->state;
    const std::uint64_t now = shared->sim_clock();
    // Entries added along the way run in the same batch if they are due by now. Waking at 12000
    // for a tick due at 5000 also runs its successor if that falls at 9000.
    while (!state.event_queue.empty() && state.event_queue.front()->due <= now)
      carry_out(state, state.event_queue.pop(), out);
    for (auto& event : out) {
      // Waits while the channel is full, and due entries stay in the queue meanwhile. A failed
      // send means the receiver is gone, which ends the task.
      auto sent = co_await events.send(std::move(event));
      if (!sent) co_return;
    }
  }
}

// The caller's clock is kept by address, so it must outlive both the backend and the task. A wall
// time before 1970 is taken as 0.
DemoRun demo_backend_start(const DemoSettings& settings, platform::runtime::Clock& clock,
                           const platform::runtime::Executor& executor) {
  const std::int64_t wall = clock.unix_millis();
  DemoState state = demo_state_build(settings, wall < 0 ? 0 : static_cast<std::uint64_t>(wall));
  auto shared = std::make_shared<DemoShared>(std::move(state), clock, executor);
  auto [tx, rx] = platform::runtime::bounded_channel<BackendEvent>(executor, backend_event_capacity);
  auto task = platform::runtime::spawn(executor, demo_backend_task(shared, std::move(tx)));
  return {std::make_shared<DemoBackend>(shared), std::move(rx), std::move(task)};
}

}  // namespace ovla::core::demo

namespace ovla::core::demo {

DemoRun demo_backend_start(const DemoSettings& settings, const platform::runtime::Executor& executor) {
  auto clock = std::make_shared<platform::runtime::RealClock>(executor);
  DemoRun run = demo_backend_start(settings, *clock, executor);
  // The other overload doesn't own the clock. Storing it in the shared state keeps it alive as
  // long as the backend or the task; moving the pointer leaves the clock at the same address.
  run.backend->shared()->owned_clock = std::move(clock);
  return run;
}

}  // namespace ovla::core::demo
