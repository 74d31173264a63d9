#include "backend/signal/signal_backend.hpp"

namespace ovla::backend {

namespace {

class PendingBackend final : public core::Backend {
 public:
  core::BackendCapabilities capabilities() const override { return {}; }
  core::BackendTask<core::AccountIdentity> account() override { co_return std::unexpected(failure()); }
  core::BackendTask<std::vector<core::ContactRecord>> contacts() override { co_return std::unexpected(failure()); }
  core::BackendTask<std::vector<core::GroupRecord>> groups() override { co_return std::unexpected(failure()); }
  core::BackendTask<std::vector<core::BackendEvent>> kept_events(std::vector<core::ConversationId>) override {
    co_return std::unexpected(failure());
  }
  core::BackendTask<void> send_message(core::ConversationId, core::OutgoingMessage) override {
    co_return std::unexpected(failure());
  }
  core::BackendTask<void> send_reaction(core::ConversationId, std::string, bool, core::MessageRef) override {
    co_return std::unexpected(failure());
  }
  core::BackendTask<void> edit_message(core::ConversationId, std::uint64_t, std::string,
                                       std::vector<core::MentionRecord>) override {
    co_return std::unexpected(failure());
  }
  core::BackendTask<void> delete_message(core::ConversationId, std::uint64_t) override {
    co_return std::unexpected(failure());
  }
  core::BackendTask<void> send_read_receipts(std::vector<core::MessageRef>) override {
    co_return std::unexpected(failure());
  }
  core::BackendTask<void> send_typing(core::ConversationId, core::TypingAction) override {
    co_return std::unexpected(failure());
  }
  core::BackendTask<std::vector<std::uint8_t>> fetch_attachment(core::AttachmentId) override {
    co_return std::unexpected(failure());
  }

 private:
  static core::BackendFailure failure() { return core::BackendFailure{}; }
};

}  // namespace

SignalRun signal_backend_start(quarnet::ClientManager manager, const platform::runtime::Executor& executor) {
  (void)manager;
  auto [tx, rx] = platform::runtime::bounded_channel<core::BackendEvent>(executor, core::backend_event_capacity);
  auto task = platform::runtime::spawn(executor, [tx = std::move(tx)]() -> platform::runtime::Task<void> { co_return; });
  return {std::make_shared<PendingBackend>(), std::move(rx), std::move(task)};
}

}  // namespace ovla::backend
