/*
 * Answers backend operations from results held in public members and notes what was asked. The
 * operations that append to calls do so before they answer, so a scripted failure leaves the same
 * record as a success. Results are copied out, so one setting serves repeated calls until a test
 * changes it. Arguments worth checking go to separate lists, which grow only with their own
 * operation and so do not share indexes with calls.
 */
#include "core/testing/fake_backend.hpp"

namespace ovla::core::testing {

BackendTask<AccountIdentity> FakeBackend::account() {
  calls.push_back({"account", std::nullopt});
  co_return account_result;
}

BackendTask<std::vector<ContactRecord>> FakeBackend::contacts() {
  calls.push_back({"contacts", std::nullopt});
  co_return contacts_result;
}

BackendTask<std::vector<GroupRecord>> FakeBackend::groups() {
  calls.push_back({"groups", std::nullopt});
  co_return groups_result;
}

BackendTask<std::vector<BackendEvent>> FakeBackend::kept_events(std::vector<ConversationId> conversations) {
  // Several conversations may be asked for at once, so the call entry names none; the whole list
  // is kept in kept_events_requests, one entry per call.
  calls.push_back({"kept_events", std::nullopt});
  kept_events_requests.push_back(std::move(conversations));
  co_return kept_events_result;
}

BackendTask<void> FakeBackend::send_message(ConversationId conversation, OutgoingMessage message) {
  calls.push_back({"send_message", conversation});
  sent_messages.push_back(std::move(message));
  co_return send_result;
}

// The emoji, the remove flag and the target are not kept: a test can see only that a reaction went
// to this conversation.
BackendTask<void> FakeBackend::send_reaction(ConversationId conversation, std::string, bool, MessageRef) {
  calls.push_back({"send_reaction", conversation});
  co_return send_result;
}

BackendTask<void> FakeBackend::edit_message(ConversationId conversation, std::uint64_t, std::string,
                                            std::vector<MentionRecord>) {
  calls.push_back({"edit_message", conversation});
  co_return send_result;
}

BackendTask<void> FakeBackend::delete_message(ConversationId conversation, std::uint64_t) {
  calls.push_back({"delete_message", conversation});
  co_return send_result;
}

BackendTask<void> FakeBackend::send_read_receipts(std::vector<MessageRef> messages) {
  calls.push_back({"send_read_receipts", std::nullopt});
  // One entry per call, not per message, so a test can tell one batch of two receipts from two
  // batches of one.
  read_receipts.push_back(std::move(messages));
  co_return send_result;
}

BackendTask<void> FakeBackend::send_typing(ConversationId conversation, TypingAction) {
  calls.push_back({"send_typing", conversation});
  co_return send_result;
}

BackendTask<std::vector<std::uint8_t>> FakeBackend::fetch_attachment(AttachmentId) {
  // The attachment id is not recorded, and the same bytes answer whichever id is asked for.
  calls.push_back({"fetch_attachment", std::nullopt});
  co_return fetch_result;
}

BackendTask<void> FakeBackend::set_expire_timer(ConversationId conversation, std::uint32_t seconds) {
  calls.push_back({"set_expire_timer", conversation});
  expire_timers_set.emplace_back(conversation, seconds);
  co_return send_result;
}

BackendTask<void> FakeBackend::forget_messages(std::vector<MessageRef> messages) {
  calls.push_back({"forget_messages", std::nullopt});
  forgotten.push_back(std::move(messages));
  // forget_result is shared by forget_messages, forget_read_syncs and keep_reading, so setting a
  // failure there affects all three.
  co_return forget_result;
}

BackendTask<void> FakeBackend::forget_read_syncs(std::vector<std::uint64_t> sent_at) {
  calls.push_back({"forget_read_syncs", std::nullopt});
  read_syncs_forgotten.push_back(std::move(sent_at));
  co_return forget_result;
}

BackendTask<void> FakeBackend::keep_reading(std::vector<MessageRef> read, std::uint64_t at) {
  calls.push_back({"keep_reading", std::nullopt});
  readings_kept.emplace_back(std::move(read), at);
  co_return forget_result;
}

BackendTask<void> FakeBackend::changes_settled() {
  // Left out of calls, so a test that compares calls with an exact list is not disturbed by it.
  // The answer is success whatever results are scripted.
  ++changes_settled_asked;
  co_return BackendResult<void>{};
}

}  // namespace ovla::core::testing
