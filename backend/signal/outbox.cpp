#include "backend/signal/outbox.hpp"

#include "backend/convert/errors.hpp"
#include "backend/convert/kept.hpp"
#include "backend/signal/local.hpp"
#include "client/forget.hpp"
#include "client/outbox.hpp"
#include "platform/base/overloaded.hpp"
#include "platform/base/peer_time.hpp"
#include "platform/log/log.hpp"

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
  if (!state || !data || !data->reaction) return std::nullopt;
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

rt::Task<std::expected<void, quarnet::ClientManagerError>> entry_send(quarnet::ClientManager manager,
                                                                      const quarnet::OutboxEntry& entry) {
  const auto ts = static_cast<std::uint64_t>(entry.ts);
  if (const quarnet::ServiceId* peer = entry.thread.contact_id()) {
    auto sending = manager.send_message(*peer, *entry.body, ts);
    co_return co_await std::move(sending);
  }
  auto sending = manager.send_message_to_group(*entry.thread.group_key(), *entry.body, ts);
  co_return co_await std::move(sending);
}

enum class Flushed : std::uint8_t { All, Stopped };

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

// One try of one change: taken, stopped for good, or left waiting; false when the round stops here
// (a failure that may pass, the store, or the app no longer listening).
rt::Task<bool> entry_send_once(std::shared_ptr<SignalShared> shared, quarnet::Outbox& outbox,
                               const quarnet::OutboxEntry& entry) {
  if (!entry.body) {
    // A content that no longer reads can't be sent: stopped.
    auto stopping = entry_stop(shared, outbox, entry, "the kept change doesn't read");
    co_return co_await std::move(stopping);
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
      co_return false;
    }
    if (!*went_out && entry.reaction_author) {
      // A reaction to it would name a message the contact may never get; a message sent again
      // doesn't carry it.
      OVLA_INFO(target, "a reaction to a message that didn't go out is not sent", {"seq", entry.seq});
      auto stopping = entry_stop(shared, outbox, entry, "its message wasn't sent");
      co_return co_await std::move(stopping);
    }
    if (!*went_out) {
      OVLA_INFO(target, "an edit of a message that didn't go out waits for the message's retry", {"seq", entry.seq});
      auto stopping =
          entry_stop(shared, outbox, entry, "its message wasn't sent; Retry sends the message, then the edit");
      co_return co_await std::move(stopping);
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
      co_return false;
    }
  }
  auto sending = entry_send(shared->manager, entry);
  auto sent = co_await std::move(sending);
  const auto now = static_cast<std::int64_t>(shared->wall());
  if (sent) {
    OVLA_DEBUG(target, "a change of the account's message went out", {"seq", entry.seq});
    auto recording = entry_done(shared, outbox, entry, now);
    co_return co_await std::move(recording);
  }
  const core::BackendFailure failure = core_error_from_manager(sent.error());
  bool final = send_failure_is_final(failure);
  if (!final) {
    auto trying = outbox.tried(entry.seq, now);
    auto first = co_await std::move(trying);
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(outbox_give_up_after).count();
    final = first && now - *first >= limit;
  }
  if (!final) {
    OVLA_INFO(target, "a change of the account's message waits for the next connection", {"error", failure.text()});
    co_return false;
  }
  if (entry.deletion && shared->own_sends.refused.contains(static_cast<std::uint64_t>(entry.target_ts))) {
    // Its message's send was refused for good as well: whoever took the message (some members of a
    // group may have) took the deletion too, and nobody else has the message. Nothing is left to do.
    OVLA_INFO(target, "the deletion of a message that was not sent is done", {"error", failure.text()});
    auto recording = entry_done(shared, outbox, entry, now);
    co_return co_await std::move(recording);
  }
  OVLA_WARN(target, "a change of the account's message was not sent", {"error", failure.text()});
  auto stopping = entry_stop(shared, outbox, entry, failure.text());
  co_return co_await std::move(stopping);
}

// Sends the waiting changes in turn, the oldest first, read anew before each (a change kept
// meanwhile may have replaced one). Stops at the first failure that may pass, so that none goes out
// before one made earlier; the next connection starts again from it.
rt::Task<Flushed> outbox_send_waiting(std::shared_ptr<SignalShared> shared) {
  quarnet::ClientStore store = shared->manager.store();
  quarnet::Outbox outbox{store};
  for (;;) {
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
    if (!co_await std::move(sending)) co_return Flushed::Stopped;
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

bool send_failure_is_final(const core::BackendFailure& failure) {
  using F = core::BackendFailure;
  return std::visit(platform::base::overloaded{
                        [](const F::Network&) { return false; },
                        [](const F::RateLimited&) { return false; },
                        [](const F::Storage&) { return false; },
                        [](const F::Unlinked&) { return false; },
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
