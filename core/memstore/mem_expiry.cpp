// Disappearing messages in memory, as the database does them (core/store/db/expiry.cpp).

#include <algorithm>
#include <set>

#include "core/memstore/mem_store.hpp"
#include "core/store/text_forms.hpp"

namespace ovla::core {

// Adds an entry but doesn't take away an earlier one, so a message may have several; the readers
// below cope with that. A message without an expiry time gets none.
void mem_expiry_index(MemStore& store, std::uint64_t id, const MessageRecord& message) {
  if (message.timer_change) return;
  if (auto at = message_expires_at(message)) store.expiring.emplace(*at, id);
}

StoreResult<std::optional<std::uint64_t>> mem_next_expiry(const MemStore& store) {
  if (store.expiring.empty()) return std::optional<std::uint64_t>{};
  // The entries are ordered by due time, so the first is the earliest. It may belong to a message
  // already gone, in which case mem_expire_due just discards it.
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
  // No index leads from a quoted message to its replies, so this goes through the whole store. The
  // quote stays and loses just its preview.
  for (auto& [id, other] : store.messages) {
    auto& quote = other.record.quote;
    if (quote && quote->sent_at == quoted.sent_at && quote->author == quoted.sender) quote->preview.reset();
  }
}

// Lists what mem_expire_due would take at `now` without changing anything. Entries skipped as gone
// or repeated don't count towards the limit.
StoreResult<std::vector<ExpiredMessage>> mem_messages_due(const MemStore& store, std::uint64_t now,
                                                          std::uint32_t limit) {
  if (!fits_stored_integer(now)) return std::unexpected(StoreError::out_of_range("timestamp"));
  std::vector<ExpiredMessage> due;
  std::set<std::uint64_t> listed;  // a message deleted for the account alone has two entries
  for (auto it = store.expiring.begin(); it != store.expiring.end() && due.size() < limit && it->first <= now; ++it) {
    auto found = store.messages.find(it->second);
    if (found == store.messages.end() || !listed.insert(it->second).second) continue;
    due.push_back(
        ExpiredMessage{found->second.record.conversation, message_ref(found->second.record), {}, found->second.unread});
  }
  return due;
}

StoreResult<std::vector<ExpiredMessage>> mem_expire_due(MemStore& store, std::uint64_t now, std::uint32_t limit) {
  if (!fits_stored_integer(now)) return std::unexpected(StoreError::out_of_range("timestamp"));
  std::vector<ExpiredMessage> expired;
  while (!store.expiring.empty() && expired.size() < limit && store.expiring.begin()->first <= now) {
    const std::uint64_t id = store.expiring.begin()->second;
    // Erased before the lookup: an entry whose message is gone would otherwise stay in front and
    // the loop would not end.
    store.expiring.erase(store.expiring.begin());
    auto found = store.messages.find(id);
    if (found == store.messages.end()) continue;
    const MessageRecord& record = found->second.record;
    const MessageRef ref = message_ref(record);
    ExpiredMessage out{record.conversation, ref, {}};
    // `record` refers into the row, so whatever is needed from it is read before the row is erased
    // at the end of the loop.
    out.unread = mem_unread_leave(store, found->second);
    for (const auto& a : record.attachments) {
      if (const auto* downloaded = std::get_if<AttachmentStatus::Downloaded>(&a.status.kind)) {
        out.files.push_back(downloaded->path);
      }
    }
    mem_files_list(store, record);
    // The mark outlives the row. While it stands, apply_message doesn't store the message again
    // and strips the preview from new replies to it.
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
  // Checks the whole list first, so a refusal drops no marks. Once a mark is gone, the message
  // would be stored as new if it were handed over again.
  for (const MessageRef& ref : messages) {
    if (!fits_stored_integer(ref.sent_at)) return std::unexpected(StoreError::out_of_range("timestamp"));
  }
  for (const MessageRef& ref : messages)
    store.expired.erase(MemReadPosition{ref.sent_at, service_id_display(ref.sender)});
  return {};
}

}  // namespace ovla::core
