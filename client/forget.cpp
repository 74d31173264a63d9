#include "client/forget.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "client-store/content_names.hpp"
#include "platform/base/peer_time.hpp"
#include "platform/log/log.hpp"

namespace quarnet {

namespace {

namespace proto = brenik::proto;
using boost::asio::awaitable;
using ForgetResult = std::expected<void, ClientManagerError>;

constexpr std::string_view forget_target = "quarnet::manager::registered";

// The threads keeping the messages, each with the time of its oldest one there.
awaitable<StoreResult<std::vector<std::pair<Thread, std::int64_t>>>> keeping_threads(
    ContentStore& contents, const std::vector<ForgottenMessage>& messages) {
  std::vector<std::pair<Thread, std::int64_t>> threads;
  for (const ForgottenMessage& message : messages) {
    if (!platform::base::peer_time_fits(message.sent_at)) continue;  // no stored message has it
    const auto ts = static_cast<std::int64_t>(message.sent_at);
    auto found = co_await contents.thread_of_message(message.sender, ts);
    if (!found) co_return std::unexpected(found.error());
    if (!*found) continue;
    auto same = std::find_if(threads.begin(), threads.end(), [&](const auto& t) { return t.first == **found; });
    if (same == threads.end()) {
      threads.emplace_back(**found, ts);
    } else {
      same->second = std::min(same->second, ts);
    }
  }
  co_return threads;
}

}  // namespace

awaitable<ForgetResult> manager_forget_messages(ClientStore store, std::vector<ForgottenMessage> messages) {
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

  auto finding = keeping_threads(contents, messages);
  auto threads = co_await std::move(finding);
  if (!threads) co_return failed(threads.error());
  for (const auto& [thread, oldest] : *threads) {
    auto reading = contents.thread_messages(thread, Bound{oldest, true}, std::nullopt);
    auto kept = co_await std::move(reading);
    if (!kept) co_return failed(kept.error());
    std::size_t removed = 0;
    while (auto item = kept->next()) {
      if (!*item) continue;  // a row that doesn't read names nothing that can be shown
      ReceivedContent& content = **item;
      const std::int64_t ts = timestamp_millis(content.metadata.timestamp);
      const Naming naming = content_naming(content, forgotten, true);
      if (naming == Naming::Nothing) continue;
      if (naming == Naming::Revises) {
        auto deleting = contents.delete_thread_message(thread, ts, content.metadata.sender);
        auto deleted = co_await std::move(deleting);
        if (!deleted) co_return failed(deleted.error());
        ++removed;
      } else {
        auto saving = contents.save_thread_message(thread, content);
        auto saved = co_await std::move(saving);
        if (!saved) co_return failed(saved.error());
      }
    }
    OVLA_DEBUG(forget_target, "forgot disappeared messages", {"thread", thread_text(thread)}, {"removed", removed});
  }
  co_return ForgetResult{};
}

}  // namespace quarnet
