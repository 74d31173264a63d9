// Disappearing messages in memory, as the database does them (core/store/db/expiry.cpp).

#include <algorithm>

#include "core/memstore/mem_store.hpp"
#include "core/store/text_forms.hpp"

namespace ovla::core {

void mem_expiry_index(MemStore& store, std::uint64_t id, const MessageRecord& message) {
  if (message.timer_change) return;
  if (auto at = message_expires_at(message)) store.expiring.emplace(*at, id);
}

void mem_expiry_start_on_read(MemStore& store, const ConversationId& conversation, std::uint64_t at,
                              const std::optional<MemReadPosition>& upto, std::optional<std::uint64_t> arrived_before) {
  for (auto& [id, m] : store.messages) {
    MessageRecord& record = m.record;
    if (record.conversation != conversation || record.expire_timer.value_or(0) == 0 || record.expire_started_at ||
        record.status) {
      continue;
    }
    if (upto && MemReadPosition{record.sent_at, m.sender_text} > *upto) continue;
    if (arrived_before && m.arrival && *m.arrival >= *arrived_before) continue;
    record.expire_started_at = at;
    mem_expiry_index(store, id, record);
  }
}

StoreResult<std::optional<std::uint64_t>> mem_next_expiry(const MemStore& store) {
  if (store.expiring.empty()) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{store.expiring.begin()->first};
}

void mem_files_list(MemStore& store, const MessageRecord& message) {
  for (const auto& a : message.attachments) {
    if (const auto* downloaded = std::get_if<AttachmentStatus::Downloaded>(&a.status.kind)) {
      store.files_to_remove.insert(downloaded->path);
    }
  }
}

void mem_quotes_unpreview(MemStore& store, const MessageRef& quoted) {
  for (auto& [id, other] : store.messages) {
    auto& quote = other.record.quote;
    if (quote && quote->sent_at == quoted.sent_at && quote->author == quoted.sender) quote->preview.reset();
  }
}

StoreResult<std::vector<ExpiredMessage>> mem_expire_due(MemStore& store, std::uint64_t now, std::uint32_t limit) {
  if (!fits_stored_integer(now)) return std::unexpected(StoreError::out_of_range("timestamp"));
  std::vector<ExpiredMessage> expired;
  while (!store.expiring.empty() && expired.size() < limit && store.expiring.begin()->first <= now) {
    const std::uint64_t id = store.expiring.begin()->second;
    store.expiring.erase(store.expiring.begin());
    auto found = store.messages.find(id);
    if (found == store.messages.end()) continue;
    const MessageRecord& record = found->second.record;
    const MessageRef ref = message_ref(record);
    ExpiredMessage out{record.conversation, ref, {}};
    for (const auto& a : record.attachments) {
      if (const auto* downloaded = std::get_if<AttachmentStatus::Downloaded>(&a.status.kind)) {
        out.files.push_back(downloaded->path);
      }
    }
    mem_files_list(store, record);
    store.expired.try_emplace(MemReadPosition{ref.sent_at, found->second.sender_text},
                              ExpiredMessage{record.conversation, ref, {}});
    mem_quotes_unpreview(store, ref);
    store.receipts.erase(ref);
    store.message_index.erase(ref);
    store.messages.erase(found);
    expired.push_back(std::move(out));
  }
  return expired;
}

StoreResult<std::vector<ExpiredMessage>> mem_expired_unforgotten(const MemStore& store) {
  std::vector<ExpiredMessage> marks;
  marks.reserve(store.expired.size());
  for (const auto& [key, mark] : store.expired) marks.push_back(mark);
  return marks;
}

StoreResult<void> mem_drop_expired_marks(MemStore& store, const std::vector<MessageRef>& messages) {
  for (const MessageRef& ref : messages) {
    if (!fits_stored_integer(ref.sent_at)) return std::unexpected(StoreError::out_of_range("timestamp"));
  }
  for (const MessageRef& ref : messages)
    store.expired.erase(MemReadPosition{ref.sent_at, service_id_display(ref.sender)});
  return {};
}

}  // namespace ovla::core
