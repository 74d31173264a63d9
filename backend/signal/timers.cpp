// The Signal backend's disappearing messages: setting a conversation's timer, and forgetting what
// the client store keeps of messages that disappeared.
#include <utility>

#include "backend/convert/data_message.hpp"
#include "backend/convert/errors.hpp"
#include "backend/convert/kept.hpp"
#include "backend/signal/local.hpp"
#include "backend/signal/signal_backend.hpp"
#include "backend/store/reads.hpp"
#include "client/forget.hpp"
#include "platform/log/log.hpp"

namespace ovla::backend {

namespace {

using namespace signal_local;
using core::BackendEvent;

// What the footer says when the group's access control keeps the account from changing it.
constexpr std::string_view admins_only_text = "Only admins can change this group's disappearing messages";

// Hands one event to the app's event channel and waits for the send to finish. False means the
// send failed, which set_expire_timer takes as a reason not to send the next event.
rt::Task<bool> tell(std::shared_ptr<SignalShared> shared, BackendEvent event) {
  auto sending = shared->events.send(std::move(event));
  auto sent = co_await std::move(sending);
  co_return sent.has_value();
}

// The account's notice of the change, as the app shows its own messages.
BackendEvent own_notice(const SignalShared& shared, const core::ConversationId& conversation, std::uint64_t sent_at,
                        std::uint32_t seconds) {
  // The sender is the account itself and the status is already Sent, because this is built after
  // the manager has accepted the change.
  MessageOrigin origin{.sender = shared.own, .conversation = conversation, .status = core::MessageStatus::Sent};
  return BackendEvent{BackendEvent::Message{timer_notice(conversation, origin, sent_at, seconds)}};
}

}  // namespace

// Works in two branches, one for a direct conversation and one for a group, which share the
// ending: one event with the changed record, then the notice. A failure in either branch returns
// before an event is sent, so the app hears of a timer only once the manager has accepted it.
core::BackendTask<void> SignalBackend::set_expire_timer(core::ConversationId conversation, std::uint32_t seconds) {
  auto shared = shared_;
  // Taken once and used twice: the manager gets this time with the change and the notice shown in
  // the app carries the same one, so the two agree on sent_at.
  const std::uint64_t sent_at = shared->wall();
  quarnet::ClientManager manager = shared->manager;
  // Only a starting value: both branches that reach the sends below replace it.
  BackendEvent changed{BackendEvent::Contact{}};
  // A null peer means the conversation is a group, which is why the else branch dereferences
  // group_id() without a check.
  if (const core::ServiceId* peer = conversation.direct_peer()) {
    auto setting = manager.set_expire_timer(client_service_id(*peer), seconds, sent_at);
    auto set = co_await std::move(setting);
    if (!set) {
      OVLA_WARN(target, "setting a contact's timer failed", {"error", set.error().text()});
      co_return std::unexpected(core_error_from_manager(set.error()));
    }
    // The event carries a whole contact record, so it is read back from the store after the change
    // instead of being built from the seconds alone.
    core::ContactRecord contact = co_await profile_lookup_local(shared->manager.store(), *peer);
    changed = BackendEvent{BackendEvent::Contact{std::move(contact)}};
  } else {
    // The master key needed for the change is kept in this map, so a group missing from it ends
    // with NotFound before the manager is called.
    auto found = shared->groups->find(*conversation.group_id());
    if (found == shared->groups->end())
      co_return std::unexpected(core::BackendFailure{core::BackendFailure::NotFound{}});
    // Copied out before the await: other work may change the map while this coroutine is
    // suspended, and `found` must not be used after that.
    const quarnet::GroupMasterKey master_key = found->second.master_key;
    auto setting = manager.set_group_expire_timer(master_key, seconds, sent_at);
    auto set = co_await std::move(setting);
    if (!set) {
      OVLA_WARN(target, "setting a group's timer failed", {"error", set.error().text()});
      co_return std::unexpected(core_error_from_manager(set.error()));
    }
    // A refusal by the group's access control arrives as a successful call with `allowed` false.
    // It becomes a Protocol failure, and the cached group entry stays as it was.
    if (!set->allowed)
      co_return std::unexpected(core::BackendFailure{core::BackendFailure::Protocol{std::string(admins_only_text)}});
    // Built from the group state that the call returned. The map entry is then written by key, not
    // through the old iterator, and before `group` is moved into the event, since its id is the
    // key.
    core::GroupRecord group = group_info(*conversation.group_id(), set->group);
    (*shared->groups)[group.id] = GroupKeys{master_key, set->group.revision};
    changed = BackendEvent{BackendEvent::Group{std::move(group)}};
  }
  // The change first, then the account's notice of it.
  if (co_await tell(shared, std::move(changed)))
    co_await tell(shared, own_notice(*shared, conversation, sent_at, seconds));
  // Success even if an event could not be delivered, because the timer itself is already set by
  // now.
  co_return core::BackendResult<void>{};
}

// Turns each reference into the pair of sender and sent time by which the client store is told
// what to forget. An empty list still makes the call.
core::BackendTask<void> SignalBackend::forget_messages(std::vector<core::MessageRef> messages) {
  std::vector<quarnet::ForgottenMessage> forgotten;
  forgotten.reserve(messages.size());
  for (const core::MessageRef& message : messages)
    forgotten.push_back(quarnet::ForgottenMessage{client_service_id(message.sender), message.sent_at});
  // shared_ is read before the await and not after it, so this method needs no local copy of the
  // shared state, unlike set_expire_timer.
  auto forgetting = quarnet::manager_forget_messages(shared_->manager.store(), std::move(forgotten));
  auto forgot = co_await std::move(forgetting);
  if (!forgot) {
    OVLA_WARN(target, "forgetting disappeared messages failed", {"error", forgot.error().text()});
    co_return std::unexpected(core_error_from_manager(forgot.error()));
  }
  co_return core::BackendResult<void>{};
}

// Takes bare sent times where forget_messages takes references: the one service id passed along is
// the account's own.
core::BackendTask<void> SignalBackend::forget_read_syncs(std::vector<std::uint64_t> sent_at) {
  auto forgetting =
      quarnet::manager_forget_read_syncs(shared_->manager.store(), client_service_id(shared_->own), std::move(sent_at));
  auto forgot = co_await std::move(forgetting);
  if (!forgot) {
    OVLA_WARN(target, "forgetting read syncs failed", {"error", forgot.error().text()});
    co_return std::unexpected(core_error_from_manager(forgot.error()));
  }
  co_return core::BackendResult<void>{};
}

// Translates the references as forget_messages does, but hands them over with the account's id,
// this device's id and a single time `at` that holds for the whole batch.
core::BackendTask<void> SignalBackend::keep_reading(std::vector<core::MessageRef> read, std::uint64_t at) {
  std::vector<quarnet::ForgottenMessage> named;
  for (const core::MessageRef& message : read)
    named.push_back(quarnet::ForgottenMessage{client_service_id(message.sender), message.sent_at});
  auto keeping = quarnet::manager_keep_reading(shared_->manager.store(), client_service_id(shared_->own),
                                               shared_->manager.device_id(), std::move(named), at);
  auto kept = co_await std::move(keeping);
  if (!kept) {
    OVLA_WARN(target, "keeping a reading the history could not take failed", {"error", kept.error().text()});
    co_return std::unexpected(core_error_from_manager(kept.error()));
  }
  co_return core::BackendResult<void>{};
}

}  // namespace ovla::backend
