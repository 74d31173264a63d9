#pragma once
// A scripted Backend for tests: each operation records its call and answers with the result
// set beforehand (success by default). Not thread-safe; use it on the loop thread only.

#include <optional>
#include <utility>
#include <vector>

#include "core/model/backend.hpp"

namespace ovla::core::testing {

class FakeBackend : public Backend {
 public:
  // One recorded call: the operation's name and the conversation it concerned, if any.
  struct Call {
    std::string operation;
    std::optional<ConversationId> conversation;
    bool operator==(const Call&) const = default;
  };

  BackendCapabilities capabilities_set = BackendCapabilities::all();

  BackendResult<AccountIdentity> account_result = AccountIdentity{};
  BackendResult<std::vector<ContactRecord>> contacts_result = std::vector<ContactRecord>{};
  BackendResult<std::vector<GroupRecord>> groups_result = std::vector<GroupRecord>{};
  BackendResult<std::vector<BackendEvent>> kept_events_result = std::vector<BackendEvent>{};
  BackendResult<std::vector<std::uint8_t>> fetch_result = std::vector<std::uint8_t>{};
  // Answer of every sending operation (send_message to send_typing, and set_expire_timer).
  BackendResult<void> send_result{};
  BackendResult<void> forget_result{};

  std::vector<Call> calls;
  std::vector<OutgoingMessage> sent_messages;
  std::vector<std::vector<MessageRef>> read_receipts;
  std::vector<std::vector<ConversationId>> kept_events_requests;
  std::vector<std::pair<ConversationId, std::uint32_t>> expire_timers_set;
  std::vector<std::vector<MessageRef>> forgotten;
  std::vector<std::vector<std::uint64_t>> read_syncs_forgotten;
  std::vector<std::pair<std::vector<MessageRef>, std::uint64_t>> readings_kept;

  BackendCapabilities capabilities() const override { return capabilities_set; }

  BackendTask<AccountIdentity> account() override;
  BackendTask<std::vector<ContactRecord>> contacts() override;
  BackendTask<std::vector<GroupRecord>> groups() override;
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
  BackendTask<void> set_expire_timer(ConversationId conversation, std::uint32_t seconds) override;
  BackendTask<void> forget_messages(std::vector<MessageRef> messages) override;
  BackendTask<void> forget_read_syncs(std::vector<std::uint64_t> sent_at) override;
  BackendTask<void> keep_reading(std::vector<MessageRef> read, std::uint64_t at) override;
  // At once; counted, not recorded among the calls.
  BackendTask<void> changes_settled() override;
  std::size_t changes_settled_asked = 0;
};

}  // namespace ovla::core::testing
