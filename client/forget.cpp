#include "client/forget.hpp"

#include "client-store/content_names.hpp"
#include "platform/base/peer_time.hpp"
#include "platform/log/log.hpp"

namespace quarnet {

namespace {

namespace proto = brenik::proto;
using boost::asio::awaitable;
using ForgetResult = std::expected<void, ClientManagerError>;

constexpr std::string_view forget_target = "quarnet::manager::registered";

}  // namespace

awaitable<ForgetResult> manager_forget_messages(ClientStore store, std::vector<ForgottenMessage> messages,
                                                Forgetting forgetting) {
  ContentStore contents{std::move(store)};
  auto failed = [](const ClientStoreError& error) { return std::unexpected(ClientManagerError::store(error)); };
  NamedMessages forgotten;
  std::vector<GoneMessage> gone;
  for (const ForgottenMessage& message : messages) {
    if (!platform::base::peer_time_fits(message.sent_at)) continue;  // no stored message has it
    const MessageKey key{message.sender, static_cast<std::int64_t>(message.sent_at)};
    forgotten.insert(key);
    gone.push_back(GoneMessage{key, std::nullopt, false});
  }
  // Recorded first: from here on nothing that names them is kept, whatever stops the forgetting.
  GoneMessages records{contents.store};
  auto recording = records.record(std::move(gone));
  if (auto recorded = co_await std::move(recording); !recorded) co_return failed(recorded.error());

  // Every kept content that is one of them or names one, in whichever thread and however dated.
  auto finding = contents.contents_naming(std::vector<MessageKey>(forgotten.begin(), forgotten.end()));
  auto found = co_await std::move(finding);
  if (!found) co_return failed(found.error());
  std::size_t removed = 0;
  for (ContentStore::Naming& kept : *found) {
    if (!kept.content) continue;  // a row that doesn't read names nothing that can be shown
    ReceivedContent& content = *kept.content;
    const std::int64_t ts = timestamp_millis(content.metadata.timestamp);
    const Naming naming = content_naming(content, forgotten, true);
    if (naming == Naming::Nothing) continue;
    // Null, and one of them itself: what a deletion for everyone left of it.
    if (forgetting == Forgetting::KeepDeletions && std::holds_alternative<proto::NullMessage>(content.body)) continue;
    if (naming == Naming::Revises) {
      auto deleting = contents.delete_thread_message(kept.thread, ts, content.metadata.sender);
      auto deleted = co_await std::move(deleting);
      if (!deleted) co_return failed(deleted.error());
      ++removed;
    } else {
      auto saving = contents.save_thread_message(kept.thread, content);
      auto saved = co_await std::move(saving);
      if (!saved) co_return failed(saved.error());
    }
  }
  OVLA_DEBUG(forget_target, "forgot disappeared messages", {"removed", removed});
  co_return ForgetResult{};
}

awaitable<ForgetResult> manager_keep_reading(ClientStore store, ServiceId own, std::uint8_t device,
                                             std::vector<ForgottenMessage> read, std::uint64_t at) {
  if (read.empty() || !platform::base::peer_time_fits(at)) co_return ForgetResult{};
  proto::SyncMessage sync;
  for (const ForgottenMessage& message : read) {
    proto::SyncMessage::Read entry;
    entry.sender_aci = message.sender.text();
    entry.timestamp = message.sent_at;
    sync.read.push_back(std::move(entry));
  }
  ReceivedContent content;
  content.metadata.sender = own;
  content.metadata.sender_device = device;
  content.metadata.destination = own;
  content.metadata.timestamp = timestamp_from_millis(static_cast<std::int64_t>(at));
  content.metadata.server_timestamp = content.metadata.timestamp;
  content.body = std::move(sync);
  ContentStore contents{std::move(store)};
  const Thread thread = Thread::contact(own);  // named: the save refers to it until it is done
  auto saving = contents.save_thread_message(thread, content);
  if (auto saved = co_await std::move(saving); !saved)
    co_return std::unexpected(ClientManagerError::store(saved.error()));
  OVLA_DEBUG(forget_target, "kept a reading the history could not take yet", {"ts", at});
  co_return ForgetResult{};
}

awaitable<ForgetResult> manager_forget_read_syncs(ClientStore store, ServiceId own,
                                                  std::vector<std::uint64_t> sent_at) {
  ContentStore contents{std::move(store)};
  auto failed = [](const ClientStoreError& error) { return std::unexpected(ClientManagerError::store(error)); };
  for (const std::uint64_t at : sent_at) {
    if (!platform::base::peer_time_fits(at)) continue;  // no stored content has it
    const auto ts = static_cast<std::int64_t>(at);
    // Each of the account's contents of that millisecond, wherever it lies: a message it sent then
    // leaves the read sync kept beside it.
    auto finding = contents.threads_of_message(own, ts);
    auto found = co_await std::move(finding);
    if (!found) co_return failed(found.error());
    for (const Thread& thread : *found) {
      auto reading = contents.thread_message(thread, ts, own);
      auto kept = co_await std::move(reading);
      if (!kept) co_return failed(kept.error());
      const auto* sync = *kept ? std::get_if<proto::SyncMessage>(&(**kept).body) : nullptr;
      if (!sync || sync->read.empty()) continue;
      auto deleting = contents.delete_thread_message(thread, ts, own);
      auto deleted = co_await std::move(deleting);
      if (!deleted) co_return failed(deleted.error());
      OVLA_DEBUG(forget_target, "forgot a read sync the history took", {"ts", ts});
    }
  }
  co_return ForgetResult{};
}

}  // namespace quarnet
