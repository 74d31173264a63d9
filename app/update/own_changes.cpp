#include "app/update/own_changes.hpp"

#include "app/state/lookups.hpp"
#include "app/update/backend_events.hpp"
#include "app/update/message_actions.hpp"
#include "app/update/sending.hpp"

namespace ovla::app {

void own_change_mark(AppState& state, const ConversationId& conversation, const MessageKey& target, bool deletion,
                     std::optional<core::ChangeSending> sending, std::optional<std::string> failure, const Now& now,
                     Effects& out) {
  core::BackendEvent mark{core::BackendEvent::ChangeState{conversation, target, deletion, sending, std::move(failure)}};
  backend_event_apply(state, std::move(mark), now, out);
}

namespace {

// Nothing of the send went out, nor will: the message stays as not sent, its deletion done.
void send_withdrawn(AppState& state, const ConversationId& conversation, const MessageKey& target, const Now& now,
                    Effects& out) {
  state.sends_deleted.erase(target.sent_at);
  own_change_mark(state, conversation, target, true, std::nullopt, std::nullopt, now, out);
  backend_event_apply(
      state,
      core::BackendEvent{core::BackendEvent::Receipt{std::nullopt, target, std::nullopt, core::MessageStatus::Failed}},
      now, out);
  footer_confirm(state, "Deleted before it was sent: nothing went out", now);
}

// An edit of a message whose send failed: its recipients may not hold the message, and sent now
// the edit would reach them ahead of it. It stays not sent until Retry sends the message, then it.
void edit_waits_for_message(AppState& state, const ConversationId& conversation, const MessageKey& target,
                            const Now& now, Effects& out) {
  own_change_mark(state, conversation, target, false, core::ChangeSending::Failed,
                  "its message wasn't sent; Retry sends the message, then the edit", now, out);
}

// The edit handed to the runner, or held behind its message's send while that send's files are
// listed (sends_listing).
void own_edit_send(AppState& state, request::EditMessage edit, Effects& out) {
  if (auto listing = state.sends_listing.find(edit.sent_at); listing != state.sends_listing.end())
    return listing->second.push_back(std::move(edit));
  out.emplace_back(BackendRequest{std::move(edit)});
}

}  // namespace

void own_edit_start(AppState& state, request::EditMessage edit, const Now& now, Effects& out) {
  const MessageKey target{edit.sent_at, edit.own_id};
  const core::MessageRecord* message = loaded_message(state, target);
  if (message && message->status == core::MessageStatus::Failed)
    return edit_waits_for_message(state, edit.conversation, target, now, out);
  own_change_mark(state, edit.conversation, target, false, core::ChangeSending::Sending, std::nullopt, now, out);
  own_edit_send(state, std::move(edit), out);
}

void own_deletion_send(AppState& state, const ConversationId& conversation, const MessageKey& target, const Now& now,
                       Effects& out) {
  if (target.sender == state.own_id && state.sends_listing.contains(target.sent_at)) {
    state.sends_withdrawn.insert(target.sent_at);
    return send_withdrawn(state, conversation, target, now, out);
  }
  // Whichever course the runner takes (it may have begun a send the app hasn't heard of yet), the
  // deletion stands over the send's outcome.
  const SendDeletion course = send_deletion(state, target);
  if (course != SendDeletion::AfterIt) state.sends_deleted.insert(target.sent_at);
  if (course == SendDeletion::FollowsIt)
    footer_confirm(state, "Sending now: deleted for everyone right after it goes out", now);
  own_change_mark(state, conversation, target, true, core::ChangeSending::Sending, std::nullopt, now, out);
  out.emplace_back(BackendRequest{request::DeleteMessage{conversation, target}});
}

void edit_result_apply(AppState& state, const event::EditResult& result, const Now& now, Effects& out) {
  using Dropped = event::EditResult::Dropped;
  switch (result.dropped) {
    case Dropped::No: break;
    // Nothing of its message went out: nothing is left of the edit to send.
    case Dropped::Unsent:
      return own_change_mark(state, result.conversation, result.target, false, std::nullopt, std::nullopt, now, out);
    case Dropped::MessageFailed: return edit_waits_for_message(state, result.conversation, result.target, now, out);
  }
  if (!result.error) return;
  own_change_mark(state, result.conversation, result.target, false, core::ChangeSending::Failed, result.error->text(),
                  now, out);
}

void delete_result_apply(AppState& state, const event::DeleteResult& result, const Now& now, Effects& out) {
  if (result.withdrawn) return send_withdrawn(state, result.conversation, result.target, now, out);
  if (!result.error) return;
  own_change_mark(state, result.conversation, result.target, true, core::ChangeSending::Failed, result.error->text(),
                  now, out);
}

bool own_change_retry(AppState& state, const MessageKey& key, const Now& now, Effects& out) {
  const core::MessageRecord* found = loaded_message(state, key);
  if (!found || found->change_sending != core::ChangeSending::Failed) return false;
  const ConversationId conversation = state.open->id;
  if (found->deleted) {
    own_change_mark(state, conversation, key, true, core::ChangeSending::Sending, std::nullopt, now, out);
    out.emplace_back(BackendRequest{request::DeleteMessage{conversation, key}});
    return true;
  }
  own_edit_start(state,
                 request::EditMessage{conversation, key.sent_at, state.own_id, found->body.value_or(""),
                                      found->mentions, local_timestamp_next(state, now)},
                 now, out);
  return true;
}

}  // namespace ovla::app
