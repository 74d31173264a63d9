// What is unread in memory, as the database decides it (core/store/db/unread.hpp).

#include <algorithm>
#include <map>

#include "core/memstore/mem_store.hpp"
#include "core/store/text_forms.hpp"
#include "platform/log/log.hpp"

namespace ovla::core {

std::uint64_t mem_unread_read(MemStore& store, const ConversationId& conversation, std::uint64_t at,
                              const std::optional<MemReadPosition>& upto, std::optional<std::uint64_t> arrived_before) {
  std::uint64_t read = 0;
  for (auto& [id, m] : store.messages) {
    if (!m.unread || m.record.conversation != conversation) continue;
    if (upto && MemReadPosition{m.record.sent_at, m.sender_text} > *upto) continue;
    if (arrived_before && m.arrival && *m.arrival >= *arrived_before) continue;
    m.unread = false;
    ++read;
    MessageRecord& record = m.record;
    if (record.expire_timer.value_or(0) > 0 && !record.expire_started_at) {
      record.expire_started_at = at;
      mem_expiry_index(store, id, record);
    }
  }
  if (read > 0) {
    auto& count = store.conversations.at(conversation_id_display(conversation)).unread_count;
    count = read < count ? count - static_cast<std::uint32_t>(read) : 0;
  }
  return read;
}

StoreResult<std::vector<UnreadDecrease>> mem_read_elsewhere(MemStore& store, const std::vector<MessageRef>& messages,
                                                            std::uint64_t at, std::optional<std::uint64_t> arrival,
                                                            bool named_alone) {
  if (!expiry_start_fits(at)) return std::unexpected(StoreError::out_of_range("timestamp"));
  if (arrival && !fits_stored_integer(*arrival)) return std::unexpected(StoreError::out_of_range("arrival"));
  for (const auto& ref : messages) {
    if (!fits_stored_integer(ref.sent_at)) return std::unexpected(StoreError::out_of_range("timestamp"));
  }
  std::map<ConversationId, MemReadPosition> positions;
  std::map<ConversationId, std::uint64_t> fell;
  for (const auto& ref : messages) {
    StoredMessage* m = mem_message_find(store, ref);
    if (named_alone) {
      if (!m || !m->unread) continue;
      MessageRecord& record = m->record;
      if (record.expire_timer.value_or(0) > 0 && !record.expire_started_at) {
        record.expire_started_at = at;
        mem_expiry_index(store, store.message_index.at(ref), record);
      }
      mem_unread_leave(store, *m);
      ++fell[record.conversation];
      continue;
    }
    if (!m) {
      OVLA_DEBUG("ovla_core::store::mem", "read elsewhere: a message ovla doesn't have");
      continue;
    }
    MemReadPosition position{ref.sent_at, service_id_display(ref.sender)};
    auto [place, inserted] = positions.try_emplace(m->record.conversation, position);
    if (!inserted && position > place->second) place->second = std::move(position);
  }

  for (const auto& [conversation, position] : positions) {
    // A message placed at or after the sync (one dated before what it names, that came later)
    // stays unread when a catch-up applies the sync again.
    const std::uint64_t read = mem_unread_read(store, conversation, at, position, arrival);
    if (read > 0) fell[conversation] = read;
  }
  std::vector<UnreadDecrease> result;
  for (const auto& [conversation, read] : fell) {
    if (read > UINT32_MAX) return std::unexpected(StoreError::corrupt("unread_count"));
    result.push_back(UnreadDecrease{conversation, static_cast<std::uint32_t>(read)});
  }
  std::ranges::sort(result);
  return result;
}

bool mem_unread_leave(MemStore& store, StoredMessage& message) {
  if (!message.unread) return false;
  message.unread = false;
  auto& count = store.conversations.at(conversation_id_display(message.record.conversation)).unread_count;
  if (count > 0) --count;
  return true;
}

StoreResult<std::vector<MessageRef>> mem_unread_in(const MemStore& store, const ConversationId& conversation) {
  std::vector<std::pair<MemReadPosition, MessageRef>> unread;
  for (const auto& [id, m] : store.messages) {
    if (m.unread && m.record.conversation == conversation)
      unread.emplace_back(MemReadPosition{m.record.sent_at, m.sender_text}, message_ref(m.record));
  }
  std::ranges::sort(unread, {}, [](const auto& one) { return one.first; });
  std::vector<MessageRef> refs;
  for (auto& [position, ref] : unread) refs.push_back(std::move(ref));
  return refs;
}

StoreResult<std::vector<ExpiredMessage>> mem_unread_among(const MemStore& store,
                                                          const std::vector<MessageRef>& messages) {
  for (const MessageRef& ref : messages) {
    if (!fits_stored_integer(ref.sent_at)) return std::unexpected(StoreError::out_of_range("timestamp"));
  }
  std::vector<ExpiredMessage> unread;
  for (const MessageRef& ref : messages) {
    auto found = store.message_index.find(ref);
    if (found == store.message_index.end()) continue;
    const StoredMessage& message = store.messages.at(found->second);
    if (message.unread) unread.push_back(ExpiredMessage{message.record.conversation, ref, {}, true});
  }
  return unread;
}

}  // namespace ovla::core
