#include "client/forget.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "platform/base/peer_time.hpp"
#include "platform/log/log.hpp"

namespace quarnet {

namespace {

namespace proto = brenik::proto;
using boost::asio::awaitable;
using ForgetResult = std::expected<void, ClientManagerError>;

constexpr std::string_view forget_target = "quarnet::manager::registered";

using Named = std::set<std::pair<ServiceId, std::uint64_t>>;

// An author given as text (a service id) or as 16 bytes (an ACI).
std::optional<ServiceId> author(const std::optional<std::string>& text,
                                const std::optional<platform::proto::Bytes>& binary) {
  if (text) {
    if (auto id = ServiceId::parse(*text)) return id;
  }
  if (binary && binary->size() == 16) {
    Uuid uuid{};
    std::copy(binary->begin(), binary->end(), uuid.begin());
    return ServiceId::aci(uuid);
  }
  return std::nullopt;
}

bool names(const Named& forgotten, const std::optional<ServiceId>& sender, const std::optional<std::uint64_t>& ts) {
  return sender && ts && forgotten.contains({*sender, *ts});
}

// What a kept content is to the forgotten messages.
enum class Naming : std::uint8_t { Nothing, Revises, Quotes };

// A data message reacting to one of them revises it; one quoting one of them quotes it (and loses
// the quote's text when `strip`).
Naming data_naming(proto::DataMessage& message, const Named& forgotten, bool strip) {
  if (message.reaction &&
      names(forgotten, author(message.reaction->target_author_aci, message.reaction->target_author_aci_binary),
            message.reaction->target_sent_timestamp)) {
    return Naming::Revises;
  }
  if (message.quote &&
      names(forgotten, author(message.quote->author_aci, message.quote->author_aci_binary), message.quote->id)) {
    if (strip) {
      message.quote->text.reset();
      message.quote->attachments.clear();
      message.quote->body_ranges.clear();
    }
    return Naming::Quotes;
  }
  return Naming::Nothing;
}

Naming edit_naming(proto::EditMessage& edit, const ServiceId& editor, const Named& forgotten, bool strip) {
  if (names(forgotten, editor, edit.target_sent_timestamp)) return Naming::Revises;
  if (edit.data_message) return data_naming(*edit.data_message, forgotten, strip);
  return Naming::Nothing;
}

// What `content` is to the forgotten messages; a quote's text taken out of it when `strip`.
Naming content_naming(ReceivedContent& content, const Named& forgotten, bool strip) {
  if (auto* data = std::get_if<proto::DataMessage>(&content.body)) return data_naming(*data, forgotten, strip);
  if (auto* edit = std::get_if<proto::EditMessage>(&content.body))
    return edit_naming(*edit, content.metadata.sender, forgotten, strip);
  if (auto* sync = std::get_if<proto::SyncMessage>(&content.body); sync && sync->content) {
    if (auto* sent = std::get_if<proto::SyncMessage::Sent>(&*sync->content)) {
      if (sent->value.message) return data_naming(*sent->value.message, forgotten, strip);
      if (sent->value.edit_message)
        return edit_naming(*sent->value.edit_message, content.metadata.sender, forgotten, strip);
    }
  }
  return Naming::Nothing;
}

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
  Named forgotten;
  for (const ForgottenMessage& message : messages) forgotten.insert({message.sender, message.sent_at});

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
      const bool itself = ts >= 0 && forgotten.contains({content.metadata.sender, static_cast<std::uint64_t>(ts)});
      const Naming naming = itself ? Naming::Revises : content_naming(content, forgotten, true);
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

awaitable<ForgetResult> manager_forget_read_syncs(ClientStore store, ServiceId own,
                                                  std::vector<std::uint64_t> sent_at) {
  ContentStore contents{std::move(store)};
  auto failed = [](const ClientStoreError& error) { return std::unexpected(ClientManagerError::store(error)); };
  for (const std::uint64_t at : sent_at) {
    if (!platform::base::peer_time_fits(at)) continue;  // no stored content has it
    const auto ts = static_cast<std::int64_t>(at);
    auto finding = contents.thread_of_message(own, ts);
    auto found = co_await std::move(finding);
    if (!found) co_return failed(found.error());
    if (!*found) continue;
    auto reading = contents.thread_message(**found, ts, own);
    auto kept = co_await std::move(reading);
    if (!kept) co_return failed(kept.error());
    const auto* sync = *kept ? std::get_if<proto::SyncMessage>(&(**kept).body) : nullptr;
    if (!sync || sync->read.empty()) continue;
    auto deleting = contents.delete_thread_message(**found, ts, own);
    auto deleted = co_await std::move(deleting);
    if (!deleted) co_return failed(deleted.error());
    OVLA_DEBUG(forget_target, "forgot a read sync the history took", {"ts", ts});
  }
  co_return ForgetResult{};
}

}  // namespace quarnet
