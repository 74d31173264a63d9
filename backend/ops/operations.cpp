/*
 * Turns typing, read receipts and finished messages into contents and hands them to the caller's
 * send function, one send at a time. Typing and receipts take their time from the clock, a data
 * message from its own record. Results come back as values; the receipts go on after a failure and
 * report the first.
 */
#include "backend/ops/operations.hpp"

namespace ovla::backend {

// Each send's awaitable is made and named before it is awaited: g++ 12 destroys argument
// temporaries written inside a co_await expression twice.

WallClock system_wall_clock() {
  return [] { return wall_clock_millis(std::chrono::system_clock::now()); };
}

boost::asio::awaitable<core::BackendResult<void>> send_typing_through(SendContent send, WallClock clock,
                                                                      core::ConversationId conversation,
                                                                      core::TypingAction action) {
  // Read once, so that the content and the send carry the same timestamp.
  const std::uint64_t now = clock();
  // Built before the conversation is moved into the send, since it reads the group id from it.
  OutgoingContent content = typing_message(action, now, conversation);
  auto sending = send(std::move(conversation), std::move(content), now);
  co_return co_await std::move(sending);
}

boost::asio::awaitable<core::BackendResult<void>> send_read_receipts_through(SendContent send, WallClock clock,
                                                                             std::vector<core::MessageRef> messages,
                                                                             core::ServiceId own) {
  std::optional<core::BackendFailure> first_error;
  for (auto& [sender, sent_at] : read_receipts_by_sender(messages, own)) {
    const std::uint64_t now = clock();
    OutgoingContent content = read_receipt_message(std::move(sent_at));
    auto sending = send(core::ConversationId::direct(sender), std::move(content), now);
    auto sent = co_await std::move(sending);
    if (!sent && !first_error) first_error = std::move(sent.error());
  }
  // Empty when no entry belongs in a sync, and then nothing is sent to the own devices.
  if (auto sync = read_sync_message(messages, own, read_sync_padding())) {
    const std::uint64_t now = clock();
    OutgoingContent content = std::move(*sync);
    auto sending = send(core::ConversationId::direct(own), std::move(content), now);
    auto sent = co_await std::move(sending);
    if (!sent && !first_error) first_error = std::move(sent.error());
  }
  if (first_error) co_return std::unexpected(std::move(*first_error));
  co_return core::BackendResult<void>{};
}

boost::asio::awaitable<core::BackendResult<void>> send_data_message_through(
    SendContent send, core::ConversationId conversation, const core::OutgoingMessage& message,
    std::vector<brenik::proto::AttachmentPointer> pointers, std::optional<brenik::proto::GroupContextV2> group) {
  // The message is held by reference, and a Boost awaitable starts only when awaited, so the
  // caller has to keep the message alive until then.
  OutgoingContent content = outgoing_data_message(message, std::move(pointers), std::move(group));
  auto sending = send(std::move(conversation), std::move(content), message.sent_at);
  co_return co_await std::move(sending);
}

}  // namespace ovla::backend
