/*
 * Stands between the app and a backend and applies one AllowlistState in both directions. Calls
 * that act on a conversation are checked first and refused without reaching the backend; lists the
 * backend returns are cut down to what is allowed; live events run through a spawned filter task
 * from the backend's channel into the app's. The state also learns the members of listed groups,
 * from groups() and from Group events, so whether a person is allowed can change as those arrive.
 */
#include "core/allowlist/guard.hpp"

#include <algorithm>

#include "platform/log/log.hpp"

namespace ovla::core {
namespace {

constexpr std::string_view target = "ovla_core::guard";

BackendFailure not_allowed() { return BackendFailure{BackendFailure::NotAllowed{}}; }

}  // namespace

// Asks about the conversation, not the person. If group G is listed and its member M is not, a
// message to G passes and a direct one to M is refused, though a read receipt to M passes once G's
// members are learned. The warning leaves out which conversation was blocked.
bool AllowlistGuard::check_outgoing(const ConversationId& conversation) const {
  if (state_->allows_conversation(conversation)) return true;
  OVLA_WARN(target, "allowlist: blocked an outgoing action to a conversation not listed");
  return false;
}

BackendTask<AccountIdentity> AllowlistGuard::account() { return backend_->account(); }

BackendTask<std::vector<ContactRecord>> AllowlistGuard::contacts() {
  // Group members count as allowed people, so the groups are read (and learned) first.
  auto learned = co_await groups();
  // Without fresh member lists the filter below could drop people who are allowed only through a
  // group, so a failure here is returned instead of a list that may be short.
  if (!learned) co_return std::unexpected(std::move(learned.error()));
  auto contacts = co_await backend_->contacts();
  if (!contacts) co_return contacts;
  std::erase_if(*contacts, [this](const ContactRecord& c) { return !state_->allows_person(c.service_id); });
  co_return contacts;
}

BackendTask<std::vector<GroupRecord>> AllowlistGuard::groups() {
  auto groups = co_await backend_->groups();
  if (!groups) co_return groups;
  // Learning replaces a group's earlier list, so someone who has left it stops being allowed
  // unless listed or in another listed group. Unlisted groups are skipped by the state itself, so
  // the full list can be passed.
  for (const auto& group : *groups) state_->learn_group_members(group);
  std::erase_if(*groups, [this](const GroupRecord& g) { return !state_->allowlist().groups.contains(g.id); });
  co_return groups;
}

BackendTask<std::vector<BackendEvent>> AllowlistGuard::kept_events(std::vector<ConversationId> conversations) {
  std::erase_if(conversations, [this](const ConversationId& c) { return !state_->allows_conversation(c); });
  // Nothing the allowlist admits: nothing kept is asked for, so nothing about anyone else is read.
  if (conversations.empty()) co_return std::vector<BackendEvent>{};
  auto events = co_await backend_->kept_events(std::move(conversations));
  if (!events) co_return events;
  std::vector<BackendEvent> kept;
  kept.reserve(events->size());
  std::size_t dropped = 0;
  // Choosing the conversations is not enough, since some events are judged by person, such as a
  // receipt by its recipient. The order matters: a Group event teaches its members before later
  // events are judged. A ReadElsewhere that is only shortened is kept and not counted as dropped.
  for (auto& event : *events) {
    if (auto passed = allowlist_filter_event(*state_, std::move(event))) {
      kept.push_back(std::move(*passed));
    } else {
      ++dropped;
    }
  }
  if (dropped > 0) {
    OVLA_DEBUG(target, "allowlist: dropped stored events about someone not listed", {"dropped", dropped});
  }
  co_return kept;
}

// The check comes before the conversation is moved into the backend call. Arguments are taken by
// value so that they live in the coroutine's frame across the wait; the guard itself is reached
// through this and must outlive the task. The other checked calls follow the same pattern.
BackendTask<void> AllowlistGuard::send_message(ConversationId conversation, OutgoingMessage message) {
  if (!check_outgoing(conversation)) co_return std::unexpected(not_allowed());
  co_return co_await backend_->send_message(std::move(conversation), std::move(message));
}

BackendTask<void> AllowlistGuard::send_reaction(ConversationId conversation, std::string emoji, bool remove,
                                                MessageRef target_message) {
  if (!check_outgoing(conversation)) co_return std::unexpected(not_allowed());
  co_return co_await backend_->send_reaction(std::move(conversation), std::move(emoji), remove, target_message);
}

BackendTask<void> AllowlistGuard::edit_message(ConversationId conversation, std::uint64_t target_sent_at,
                                               std::string new_body, std::vector<MentionRecord> new_mentions) {
  if (!check_outgoing(conversation)) co_return std::unexpected(not_allowed());
  co_return co_await backend_->edit_message(std::move(conversation), target_sent_at, std::move(new_body),
                                            std::move(new_mentions));
}

BackendTask<void> AllowlistGuard::delete_message(ConversationId conversation, std::uint64_t target_sent_at) {
  if (!check_outgoing(conversation)) co_return std::unexpected(not_allowed());
  co_return co_await backend_->delete_message(std::move(conversation), target_sent_at);
}

BackendTask<void> AllowlistGuard::send_read_receipts(std::vector<MessageRef> messages) {
  // Receipts are trimmed one by one, not refused as a whole: of three messages, one by someone not
  // allowed, two go on and blocked is 1.
  std::size_t blocked =
      std::erase_if(messages, [this](const MessageRef& m) { return !state_->allows_person(m.sender); });
  if (blocked > 0) OVLA_WARN(target, "allowlist: blocked read receipts to people not listed", {"blocked", blocked});
  // With nothing left to send, or nothing given, the call succeeds without asking the backend.
  if (messages.empty()) co_return BackendResult<void>{};
  co_return co_await backend_->send_read_receipts(std::move(messages));
}

BackendTask<void> AllowlistGuard::send_typing(ConversationId conversation, TypingAction action) {
  if (!check_outgoing(conversation)) co_return std::unexpected(not_allowed());
  co_return co_await backend_->send_typing(std::move(conversation), action);
}

BackendTask<std::vector<std::uint8_t>> AllowlistGuard::fetch_attachment(AttachmentId id) {
  return backend_->fetch_attachment(std::move(id));
}

BackendTask<void> AllowlistGuard::set_expire_timer(ConversationId conversation, std::uint32_t seconds) {
  if (!check_outgoing(conversation)) co_return std::unexpected(not_allowed());
  co_return co_await backend_->set_expire_timer(std::move(conversation), seconds);
}

// Forgetting tells no one anything: every message the history held (all of them let in) may go.
BackendTask<void> AllowlistGuard::forget_messages(std::vector<MessageRef> messages) {
  return backend_->forget_messages(std::move(messages));
}

BackendTask<void> AllowlistGuard::forget_read_syncs(std::vector<std::uint64_t> sent_at) {
  return backend_->forget_read_syncs(std::move(sent_at));
}

BackendTask<void> AllowlistGuard::keep_reading(std::vector<MessageRef> read, std::uint64_t at) {
  return backend_->keep_reading(std::move(read), at);
}

BackendTask<void> AllowlistGuard::changes_settled() { return backend_->changes_settled(); }

// Handles one event at a time, so those that pass keep their order. It ends when the backend's
// channel yields no more or the app's no longer accepts. The dropped figure is a running total
// over the task's life, not a count per event. Holding the state by shared_ptr keeps it alive even
// if the guard goes first.
platform::runtime::Task<void> allowlist_filter_task(std::shared_ptr<AllowlistState> state,
                                                    platform::runtime::Receiver<BackendEvent> from_backend,
                                                    platform::runtime::Sender<BackendEvent> to_app) {
  std::uint64_t dropped = 0;
  while (auto event = co_await from_backend.recv()) {
    auto passed = allowlist_filter_event(*state, std::move(*event));
    if (!passed) {
      ++dropped;
      OVLA_DEBUG(target, "allowlist: dropped an event about someone not listed", {"dropped", dropped});
      continue;
    }
    // The event loop has gone: nothing more can be delivered.
    if (!co_await to_app.send(std::move(*passed))) co_return;
  }
}

StartedGuard allowlist_guard_start(const platform::runtime::Executor& executor, Allowlist allowlist,
                                   std::shared_ptr<Backend> backend,
                                   platform::runtime::Receiver<BackendEvent> backend_events) {
  // Logged before the allowlist is moved into the state, while its sizes can still be read.
  OVLA_INFO(target, "allowlist guard on: everyone else is blocked", {"people", allowlist.people.size()},
            {"groups", allowlist.groups.size()});
  // The guard and the filter must share this one state: members learned from a live Group event
  // then count for read receipts, and those learned by groups() count for later events.
  auto state = std::make_shared<AllowlistState>(std::move(allowlist));
  auto [to_app, events] = platform::runtime::bounded_channel<BackendEvent>(executor, backend_event_capacity);
  auto filter =
      platform::runtime::spawn(executor, allowlist_filter_task(state, std::move(backend_events), std::move(to_app)));
  // The caller gets the filtered channel's receiver; the backend's own has gone to the filter,
  // whose handle is returned as well.
  return StartedGuard{std::make_shared<AllowlistGuard>(state, std::move(backend)), std::move(events),
                      std::move(filter)};
}

}  // namespace ovla::core
