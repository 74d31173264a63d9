#include "backend/signal/outbox.hpp"

#include "backend/convert/errors.hpp"
#include "backend/convert/kept.hpp"
#include "backend/signal/local.hpp"
#include "client/forget.hpp"
#include "client/outbox.hpp"
#include "platform/base/overloaded.hpp"
#include "platform/base/peer_time.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/deadline.hpp"
#include "platform/runtime/select.hpp"

namespace ovla::backend {

namespace {

using namespace signal_local;
using core::BackendEvent;

// The thread a conversation is kept as; NotFound for a group the map doesn't hold.
std::expected<quarnet::Thread, core::BackendFailure> thread_of(const GroupMap& groups,
                                                               const core::ConversationId& conversation) {
  if (const core::ServiceId* peer = conversation.direct_peer())
    return quarnet::Thread::contact(client_service_id(*peer));
  const core::GroupId* id = conversation.group_id();
  auto found = id ? groups.find(*id) : groups.end();
  if (found == groups.end()) return std::unexpected(core::BackendFailure{core::BackendFailure::NotFound{}});
  return quarnet::Thread::group(found->second.master_key);
}

// The conversation a thread is shown as; none for a group the map doesn't hold.
std::optional<core::ConversationId> conversation_of(const GroupMap& groups, const quarnet::Thread& thread) {
  if (const quarnet::ServiceId* peer = thread.contact_id()) return core::ConversationId::direct(core_service_id(*peer));
  for (const auto& [id, keys] : groups) {
    if (keys.master_key == *thread.group_key()) return core::ConversationId::group(id);
  }
  return std::nullopt;
}

// Whether the change is of the account's own message: an edit, a deletion, or a reaction to it.
bool of_own_message(const SignalShared& shared, const quarnet::OutboxEntry& entry) {
  return !entry.reaction_author || *entry.reaction_author == client_service_id(shared.own);
}

// What the app is told of a change that went out (none for a reaction: it shows done from the
// start), or stopped for good (a reaction then leaves the screen).
std::optional<BackendEvent> state_event(const SignalShared& shared, const core::ConversationId& conversation,
                                        const quarnet::OutboxEntry& entry, std::optional<core::ChangeSending> state,
                                        std::optional<std::string> failure) {
  const auto target_ts = static_cast<std::uint64_t>(entry.target_ts);
  if (!entry.reaction_author) {
    return BackendEvent{BackendEvent::ChangeState{conversation, core::MessageRef{target_ts, shared.own}, entry.deletion,
                                                  state, std::move(failure)}};
  }
  const auto* data = entry.body ? std::get_if<brenik::proto::DataMessage>(&*entry.body) : nullptr;
  if (state != core::ChangeSending::Failed || !data || !data->reaction) return std::nullopt;
  return BackendEvent{BackendEvent::ReactionRefused{
      conversation, core::MessageRef{target_ts, core_service_id(*entry.reaction_author)},
      data->reaction->emoji.value_or(""), data->reaction->remove.value_or(false), failure.value_or("")}};
}

rt::Task<bool> state_report(const std::shared_ptr<SignalShared>& shared, const quarnet::OutboxEntry& entry,
                            std::optional<core::ChangeSending> state, std::optional<std::string> failure) {
  auto conversation = conversation_of(*shared->groups, entry.thread);
  if (!conversation) co_return true;
  auto event = state_event(*shared, *conversation, entry, state, std::move(failure));
  if (!event) co_return true;
  auto sending = shared->events.send(std::move(*event));
  auto sent = co_await std::move(sending);
  co_return sent.has_value();
}

// Sends the change; to a group, only to the members that didn't take it yet, and those that take it
// now are recorded, whatever becomes of the others (sent again, it reaches only those who lack it).
rt::Task<std::expected<void, quarnet::ClientManagerError>> entry_send(quarnet::ClientManager manager,
                                                                      quarnet::Outbox& outbox,
                                                                      const quarnet::OutboxEntry& entry) {
  const auto ts = static_cast<std::uint64_t>(entry.ts);
  if (const quarnet::ServiceId* peer = entry.thread.contact_id()) {
    auto sending = manager.send_message(*peer, *entry.body, ts);
    co_return co_await std::move(sending);
  }
  std::vector<quarnet::Uuid> reach = entry.taken_by;
  auto sending = manager.send_message_to_group(*entry.thread.group_key(), *entry.body, ts, &reach);
  auto sent = co_await std::move(sending);
  if (!sent && reach.size() > entry.taken_by.size()) {
    auto noting =
        outbox.taken_by(entry.seq, std::vector<quarnet::Uuid>(reach.begin() + entry.taken_by.size(), reach.end()));
    if (auto noted = co_await std::move(noting); !noted) {
      // Sent again, they would get it twice: the send counts as failed in the store's way, and waits.
      OVLA_WARN(target, "recording the members that took a change failed", {"error", noted.error().text()});
      co_return std::unexpected(quarnet::ClientManagerError::store(noted.error()));
    }
  }
  co_return sent;
}

enum class Flushed : std::uint8_t { All, Stopped };

// What one try of a change leaves: the round goes on with the next change, stops (the store or the
// app failed, or the connection is down: the next connection starts it again), or tries this one
// again after `wait` (a failure that may pass, while connected).
struct Tried {
  enum class Then : std::uint8_t { Next, Stop, Again };
  Then then = Then::Next;
  std::chrono::milliseconds wait{};
  bool rate_limited = false;  // the wait is the service's: a new connection doesn't shorten it

  static Tried next(bool going_on) { return {going_on ? Then::Next : Then::Stop}; }
};

// The change needs nothing more (the service took it): recorded so, and the app told unless a later
// change of the message stands for it.
rt::Task<bool> entry_done(const std::shared_ptr<SignalShared>& shared, quarnet::Outbox& outbox,
                          const quarnet::OutboxEntry& entry, std::int64_t now) {
  auto marking = outbox.taken(entry.seq, now);
  auto later = co_await std::move(marking);
  if (!later) {
    OVLA_WARN(target, "recording a sent change failed", {"error", later.error().text()});
    co_return false;
  }
  if (*later) co_return true;
  auto reporting = state_report(shared, entry, std::nullopt, std::nullopt);
  co_return co_await std::move(reporting);
}

// The change is stopped for good: recorded so, and the app told, unless a later change of the
// message replaced it meanwhile and stands for it.
rt::Task<bool> entry_stop(const std::shared_ptr<SignalShared>& shared, quarnet::Outbox& outbox,
                          const quarnet::OutboxEntry& entry, std::string why) {
  auto marking = outbox.failed(entry.seq, why);
  auto marked = co_await std::move(marking);
  if (!marked) {
    OVLA_WARN(target, "recording a stopped change failed", {"error", marked.error().text()});
    co_return false;
  }
  if (!*marked) co_return true;
  auto reporting = state_report(shared, entry, core::ChangeSending::Failed, std::move(why));
  co_return co_await std::move(reporting);
}

// One try of one change: taken, stopped for good, or left waiting.
rt::Task<Tried> entry_send_once(std::shared_ptr<SignalShared> shared, quarnet::Outbox& outbox,
                                const quarnet::OutboxEntry& entry) {
  if (!entry.body) {
    // A content that no longer reads can't be sent: stopped.
    auto stopping = entry_stop(shared, outbox, entry, "the kept change doesn't read");
    co_return Tried::next(co_await std::move(stopping));
  }
  if (entry.needs_message && of_own_message(*shared, entry) &&
      !shared->own_sends.taken.contains(static_cast<std::uint64_t>(entry.target_ts))) {
    // Made while its message was being sent: if that send failed, or the run ended during it, the
    // message isn't known to have gone out, and the edit would reach the contact ahead of it. It
    // shows not sent instead: Retry sends the message, with the edit's text, and then the edit, for
    // anyone who got the message as first sent (a send may fail after the service took it). A send
    // the service took in this run went out, whether or not the client store kept its copy.
    auto looking = quarnet::manager_outbox_message_went_out(outbox.store, client_service_id(shared->own), entry.thread,
                                                            entry.target_ts);
    auto went_out = co_await std::move(looking);
    if (!went_out) {
      OVLA_WARN(target, "reading whether a message went out failed", {"error", went_out.error().text()});
      co_return Tried::next(false);
    }
    if (!*went_out && entry.reaction_author) {
      // A reaction to it would name a message the contact may never get; a message sent again
      // doesn't carry it.
      OVLA_INFO(target, "a reaction to a message that didn't go out is not sent", {"seq", entry.seq});
      auto stopping = entry_stop(shared, outbox, entry, "its message wasn't sent");
      co_return Tried::next(co_await std::move(stopping));
    }
    if (!*went_out) {
      OVLA_INFO(target, "an edit of a message that didn't go out waits for the message's retry", {"seq", entry.seq});
      auto stopping =
          entry_stop(shared, outbox, entry, "its message wasn't sent; Retry sends the message, then the edit");
      co_return Tried::next(co_await std::move(stopping));
    }
  }
  if (entry.deletion) {
    // What named the message is forgotten again, in case the run that kept it ended first.
    auto forgetting = quarnet::manager_forget_messages(
        outbox.store,
        {quarnet::ForgottenMessage{client_service_id(shared->own), static_cast<std::uint64_t>(entry.target_ts)}},
        quarnet::Forgetting::KeepDeletions);
    if (auto forgot = co_await std::move(forgetting); !forgot) {
      OVLA_WARN(target, "forgetting a deleted message failed", {"error", forgot.error().text()});
      co_return Tried::next(false);
    }
  }
  const bool connected = shared->outbox_flush->connected;
  auto sending = entry_send(shared->manager, outbox, entry);
  auto sent = co_await std::move(sending);
  const auto now = static_cast<std::int64_t>(shared->wall());
  if (sent) {
    OVLA_DEBUG(target, "a change of the account's message went out", {"seq", entry.seq});
    auto recording = entry_done(shared, outbox, entry, now);
    co_return Tried::next(co_await std::move(recording));
  }
  const core::BackendFailure failure = core_error_from_manager(sent.error());
  bool final = send_failure_is_final(failure);
  if (!final) {
    if (!connected) {
      // Tried while offline (just kept, or as the connection came up): the try doesn't count.
      OVLA_INFO(target, "a change of the account's message waits for the connection", {"error", failure.text()});
      co_return Tried::next(false);
    }
    auto trying = outbox.failed_try(entry.seq, now);
    auto tries = co_await std::move(trying);
    if (!tries) {
      OVLA_WARN(target, "counting a failed try of a change failed", {"error", tries.error().text()});
      co_return Tried::next(false);
    }
    if (*tries < outbox_give_up_after_tries) {
      const auto* limited = std::get_if<core::BackendFailure::RateLimited>(&failure.kind);
      Tried again{Tried::Then::Again, outbox_retry_wait(*tries, failure), limited != nullptr};
      OVLA_INFO(target, "a change of the account's message is tried again after a wait", {"error", failure.text()},
                {"tries", *tries}, {"wait_ms", static_cast<std::int64_t>(again.wait.count())});
      co_return again;
    }
    final = true;
  }
  if (entry.deletion && shared->own_sends.refused.contains(static_cast<std::uint64_t>(entry.target_ts))) {
    // Its message's send was refused for good as well: whoever took the message (some members of a
    // group may have) took the deletion too, and nobody else has the message. Nothing is left to do.
    OVLA_INFO(target, "the deletion of a message that was not sent is done", {"error", failure.text()});
    auto recording = entry_done(shared, outbox, entry, now);
    co_return Tried::next(co_await std::move(recording));
  }
  OVLA_WARN(target, "a change of the account's message was not sent", {"error", failure.text()});
  auto stopping = entry_stop(shared, outbox, entry, failure.text());
  co_return Tried::next(co_await std::move(stopping));
}

// Waits until `until` while the connection stands; false once it is down (the round ends there,
// and the connection's return starts it again). A new connection ends the wait early unless the
// wait is the service's (a rate limit's).
rt::Task<bool> wait_while_connected(std::shared_ptr<SignalShared> shared, rt::SteadyTime until, bool services) {
  OutboxFlush& flush = *shared->outbox_flush;
  if (!flush.wake) flush.wake.emplace(shared->executor);
  const std::uint64_t connection = flush.connections;
  for (;;) {
    if (!flush.connected) co_return false;
    if (!services && flush.connections != connection) co_return true;
    if (shared->clock->steady_now() >= until) co_return true;
    rt::Deadline deadline{shared->clock, until};
    auto waiting = rt::select(deadline, *flush.wake);
    (void)co_await std::move(waiting);
  }
}

// Sends the waiting changes in turn, the oldest first, read anew before each (a change kept
// meanwhile may have replaced one). A failure that may pass holds the round at that change, so that
// none goes out before one made earlier: while connected, it is tried again after its wait; offline,
// the next connection starts again from it.
rt::Task<Flushed> outbox_send_waiting(std::shared_ptr<SignalShared> shared) {
  quarnet::ClientStore store = shared->manager.store();
  quarnet::Outbox outbox{store};
  OutboxFlush& flush = *shared->outbox_flush;
  for (;;) {
    if (flush.not_before) {
      // The service asked to wait (a rate limit): nothing goes before then.
      auto waiting = wait_while_connected(shared, *flush.not_before, true);
      if (!co_await std::move(waiting)) co_return Flushed::Stopped;
      flush.not_before.reset();
    }
    auto reading = outbox.waiting();
    auto entries = co_await std::move(reading);
    if (!entries) {
      OVLA_WARN(target, "reading the outbox failed", {"error", entries.error().text()});
      co_return Flushed::Stopped;
    }
    if (entries->empty()) co_return Flushed::All;
    const quarnet::OutboxEntry& entry = entries->front();
    // A change of a message whose send is still under way goes after the message, and every later
    // change after it: the send's end starts the round again.
    if (of_own_message(*shared, entry) &&
        shared->own_sends.under_way.contains(static_cast<std::uint64_t>(entry.target_ts)))
      co_return Flushed::Stopped;
    auto sending = entry_send_once(shared, outbox, entry);
    const Tried tried = co_await std::move(sending);
    if (tried.then == Tried::Then::Stop) co_return Flushed::Stopped;
    if (tried.then == Tried::Then::Next) continue;
    const rt::SteadyTime until = shared->clock->steady_now() + tried.wait;
    if (tried.rate_limited) {
      flush.not_before = until;
      continue;
    }
    auto waiting = wait_while_connected(shared, until, false);
    if (!co_await std::move(waiting)) co_return Flushed::Stopped;
  }
}

rt::Task<void> outbox_flush_task(std::shared_ptr<SignalShared> shared) {
  OutboxFlush& flush = *shared->outbox_flush;
  for (;;) {
    flush.again = false;
    auto sending = outbox_send_waiting(shared);
    const Flushed flushed = co_await std::move(sending);
    if (flushed == Flushed::Stopped || !flush.again) break;
  }
  flush.running = false;
  if (flush.ended) flush.ended->notify_one();
}

}  // namespace

std::chrono::milliseconds outbox_retry_wait(std::int64_t tries, const core::BackendFailure& failure) {
  using std::chrono::milliseconds;
  if (const auto* limited = std::get_if<core::BackendFailure::RateLimited>(&failure.kind);
      limited && limited->retry_after && *limited->retry_after > milliseconds::zero())
    return std::min<milliseconds>(*limited->retry_after, outbox_longest_service_wait);
  milliseconds wait = outbox_first_retry_wait;
  for (std::int64_t i = 1; i < tries && wait < outbox_longest_retry_wait; ++i) wait *= 2;
  return std::min<milliseconds>(wait, outbox_longest_retry_wait);
}

void outbox_connection_caught_up(const std::shared_ptr<SignalShared>& shared) {
  OutboxFlush& flush = *shared->outbox_flush;
  flush.connected = true;
  ++flush.connections;
  if (flush.wake) flush.wake->notify_one();
  outbox_flush_start(shared);
}

void outbox_connection_lost(const std::shared_ptr<SignalShared>& shared) {
  OutboxFlush& flush = *shared->outbox_flush;
  flush.connected = false;
  if (flush.wake) flush.wake->notify_one();
}

bool send_failure_is_final(const core::BackendFailure& failure) {
  using F = core::BackendFailure;
  return std::visit(platform::base::overloaded{
                        [](const F::Network&) { return false; },
                        [](const F::RateLimited&) { return false; },
                        [](const F::Storage&) { return false; },
                        [](const F::Unlinked&) { return true; },
                        [](const F::Protocol&) { return true; },
                        [](const F::NotFound&) { return true; },
                        [](const F::Unsupported&) { return true; },
                        [](const F::NotAllowed&) { return true; },
                    },
                    failure.kind);
}

boost::asio::awaitable<core::BackendResult<void>> outbox_keep(std::shared_ptr<SignalShared> shared,
                                                              core::ConversationId conversation,
                                                              std::uint64_t target_sent_at, std::uint64_t at,
                                                              brenik::OutgoingContent body) {
  auto thread = thread_of(*shared->groups, conversation);
  if (!thread) co_return std::unexpected(std::move(thread.error()));
  if (!platform::base::peer_time_fits(target_sent_at) || !platform::base::peer_time_fits(at))
    co_return std::unexpected(core::BackendFailure{core::BackendFailure::Protocol{"a time the store can't hold"}});
  const auto reacted_to = quarnet::outgoing_reaction_author(body);
  const bool message_sending = shared->own_sends.under_way.contains(target_sent_at) &&
                               (!reacted_to || *reacted_to == client_service_id(shared->own));
  auto keeping = quarnet::manager_outbox_keep(
      shared->manager.store(), client_service_id(shared->own), shared->manager.device_id(), *thread,
      static_cast<std::int64_t>(target_sent_at), static_cast<std::int64_t>(at), std::move(body), message_sending);
  auto kept = co_await std::move(keeping);
  if (!kept) {
    OVLA_WARN(target, "keeping a change of the account's message failed", {"error", kept.error().text()});
    co_return std::unexpected(core_error_from_manager(kept.error()));
  }
  outbox_flush_start(shared);
  co_return core::BackendResult<void>{};
}

rt::Task<void> outbox_flush_settled(std::shared_ptr<SignalShared> shared) {
  OutboxFlush& flush = *shared->outbox_flush;
  if (!flush.ended) flush.ended.emplace(shared->executor);
  while (flush.running) {
    auto waiting = flush.ended->notified();
    co_await std::move(waiting);
  }
}

void outbox_flush_start(const std::shared_ptr<SignalShared>& shared) {
  OutboxFlush& flush = *shared->outbox_flush;
  if (flush.running) {
    flush.again = true;
    return;
  }
  flush.running = true;
  if (!shared->side_tasks.spawn(shared->executor, outbox_flush_task(shared))) flush.running = false;
}

}  // namespace ovla::backend
