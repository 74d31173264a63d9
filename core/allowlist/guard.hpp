#pragma once
// AllowlistGuard: a Backend that wraps the running backend and limits both directions to the
// people and groups of the allowlist. Outgoing actions to a conversation not listed fail with
// NotAllowed before the backend is reached; read receipts lose the entries of people not listed;
// the filter task forwards only the events that concern listed people and groups.

#include <memory>

#include "core/allowlist/allowlist.hpp"
#include "core/model/backend.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/task.hpp"

namespace ovla::core {

class AllowlistGuard final : public Backend {
 public:
  AllowlistGuard(std::shared_ptr<AllowlistState> state, std::shared_ptr<Backend> backend)
      : state_(std::move(state)), backend_(std::move(backend)) {}

  BackendCapabilities capabilities() const override { return backend_->capabilities(); }

  BackendTask<AccountIdentity> account() override;
  // Learns the members of allowed groups first, then keeps the contacts who are allowed people.
  BackendTask<std::vector<ContactRecord>> contacts() override;
  // Learns from every group; returns only the listed groups.
  BackendTask<std::vector<GroupRecord>> groups() override;
  // Asks only for the allowed conversations and filters what comes back.
  BackendTask<std::vector<BackendEvent>> kept_events(std::vector<ConversationId> conversations) override;
  BackendTask<void> send_message(ConversationId conversation, OutgoingMessage message) override;
  BackendTask<void> send_reaction(ConversationId conversation, std::string emoji, bool remove,
                                  MessageRef target) override;
  BackendTask<void> edit_message(ConversationId conversation, std::uint64_t target_sent_at, std::string new_body,
                                 std::vector<MentionRecord> new_mentions) override;
  BackendTask<void> delete_message(ConversationId conversation, std::uint64_t target_sent_at) override;
  BackendTask<void> send_read_receipts(std::vector<MessageRef> messages) override;
  BackendTask<void> send_typing(ConversationId conversation, TypingAction action) override;
  BackendTask<std::vector<std::uint8_t>> fetch_attachment(AttachmentId id) override;
  // Only for an allowed conversation, as every other send.
  BackendTask<void> set_expire_timer(ConversationId conversation, std::uint32_t seconds) override;
  // Passed through whole.
  BackendTask<void> forget_messages(std::vector<MessageRef> messages) override;
  BackendTask<void> forget_read_syncs(std::vector<std::uint64_t> sent_at) override;
  BackendTask<void> keep_reading(std::vector<MessageRef> read, std::uint64_t at) override;
  BackendTask<void> changes_settled() override;

  const std::shared_ptr<AllowlistState>& state() const { return state_; }

 private:
  // Logs and answers NotAllowed when the conversation is not listed.
  bool check_outgoing(const ConversationId& conversation) const;

  std::shared_ptr<AllowlistState> state_;
  std::shared_ptr<Backend> backend_;
};

// Reads the backend's events, forwards those the allowlist lets through (waiting while the output
// is full) and counts the dropped ones. Ends when the backend's channel is closed and drained, or
// when nobody reads the output any more.
platform::runtime::Task<void> allowlist_filter_task(std::shared_ptr<AllowlistState> state,
                                                    platform::runtime::Receiver<BackendEvent> from_backend,
                                                    platform::runtime::Sender<BackendEvent> to_app);

struct StartedGuard {
  std::shared_ptr<AllowlistGuard> guard;             // use it in place of the backend
  platform::runtime::Receiver<BackendEvent> events;  // what the event loop reads (capacity 1024)
  platform::runtime::JoinHandle<void> filter;        // the filter task
};

// Logs that the guard is on, creates the output channel and starts the filter task on the executor.
StartedGuard allowlist_guard_start(const platform::runtime::Executor& executor, Allowlist allowlist,
                                   std::shared_ptr<Backend> backend,
                                   platform::runtime::Receiver<BackendEvent> backend_events);

}  // namespace ovla::core
