#include <algorithm>
#include <tuple>

#include "core/memstore/mem_store.hpp"
#include "core/store/text_forms.hpp"

namespace ovla::core {
namespace {

StoreError timestamp_out_of_range() { return StoreError::out_of_range("timestamp"); }

// The page order key: sent time, then the sender's text byte by byte.
using PageKey = std::pair<std::uint64_t, std::string_view>;
PageKey page_key(const StoredMessage& m) { return {m.record.sent_at, m.sender_text}; }

// The messages of a conversation that pass `keep`.
template <class Keep>
std::vector<const StoredMessage*> messages_of(const MemStore& store, const ConversationId& conversation, Keep keep) {
  std::vector<const StoredMessage*> out;
  for (const auto& [id, m] : store.messages) {
    if (m.record.conversation == conversation && keep(m)) out.push_back(&m);
  }
  return out;
}

// The first `limit` of `candidates` in the order `before`, as records.
template <class Before>
std::vector<MessageRecord> first_records(std::vector<const StoredMessage*> candidates, std::uint32_t limit,
                                         Before before) {
  std::size_t keep = std::min<std::size_t>(limit, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep), candidates.end(),
                    before);
  std::vector<MessageRecord> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.push_back(candidates[i]->to_record());
  return out;
}

bool newest_first(const StoredMessage* a, const StoredMessage* b) { return page_key(*a) > page_key(*b); }
bool oldest_first(const StoredMessage* a, const StoredMessage* b) { return page_key(*a) < page_key(*b); }

}  // namespace

StoreResult<void> mem_upsert_contacts(MemStore& store, const std::vector<ContactRecord>& contacts) {
  for (const auto& contact : contacts) {
    RecipientEntry& entry = store.recipients[contact.service_id];
    entry.contact_name = contact.contact_name;
    entry.profile_name = contact.profile_name;
    entry.phone = contact.phone;
    std::string id = mem_ensure_conversation(store, ConversationId::direct(contact.service_id));
    if (contact.expire_timer) store.conversations[id].expire_timer = *contact.expire_timer;
  }
  return {};
}

StoreResult<void> mem_upsert_groups(MemStore& store, const std::vector<GroupRecord>& groups) {
  for (const auto& group : groups) {
    std::string id = mem_ensure_conversation(store, ConversationId::group(group.id));
    store.conversations[id].title = group.title;
    store.conversations[id].members = group.members;
    if (group.expire_timer) store.conversations[id].expire_timer = *group.expire_timer;
  }
  return {};
}

StoreResult<std::vector<ConversationRow>> mem_load_conversations(const MemStore& store) {
  std::vector<std::pair<std::string_view, ConversationRow>> rows;
  rows.reserve(store.conversations.size());
  for (const auto& [key, entry] : store.conversations) {
    auto id = conversation_id_parse(key);
    if (!id) return std::unexpected(StoreError::corrupt("conversation id"));
    ConversationRow row;
    row.id = *id;
    if (id->is_group()) {
      row.name = entry.title;
    } else if (auto peer = store.recipients.find(*id->direct_peer()); peer != store.recipients.end()) {
      row.name = direct_display_name(peer->second.contact_name, peer->second.profile_name);
      row.phone = peer->second.phone;
    }
    row.last_activity = entry.last_activity;
    row.unread_count = entry.unread_count;
    row.expire_timer = entry.expire_timer;
    row.state = entry.state.value_or(ConversationState{});
    rows.emplace_back(key, std::move(row));
  }
  // Pinned first by position; then newest activity first, none last; then the id text.
  auto order_key = [](const std::pair<std::string_view, ConversationRow>& r) {
    const auto& row = r.second;
    return std::make_tuple(!row.state.pinned.has_value(), row.state.pinned.value_or(0), !row.last_activity.has_value(),
                           ~row.last_activity.value_or(0), r.first);
  };
  std::ranges::sort(rows, [&](const auto& a, const auto& b) { return order_key(a) < order_key(b); });
  std::vector<ConversationRow> out;
  out.reserve(rows.size());
  for (auto& [key, row] : rows) out.push_back(std::move(row));
  return out;
}

StoreResult<std::vector<MessageRecord>> mem_messages_before(const MemStore& store, const ConversationId& conversation,
                                                            std::uint32_t limit,
                                                            const std::optional<MessageRef>& cursor) {
  if (cursor && !fits_stored_integer(cursor->sent_at)) return std::unexpected(timestamp_out_of_range());
  std::string cursor_sender = cursor ? message_sender_text(*cursor) : std::string();
  auto candidates = messages_of(store, conversation, [&](const StoredMessage& m) {
    return !cursor || page_key(m) < PageKey{cursor->sent_at, cursor_sender};
  });
  auto page = first_records(std::move(candidates), limit, newest_first);
  std::ranges::reverse(page);
  return page;
}

StoreResult<std::vector<MessageRecord>> mem_messages_around(const MemStore& store, const ConversationId& conversation,
                                                            std::uint32_t limit, std::uint64_t anchor) {
  if (!fits_stored_integer(anchor)) return std::unexpected(timestamp_out_of_range());
  auto older = first_records(
      messages_of(store, conversation, [&](const StoredMessage& m) { return m.record.sent_at <= anchor; }), limit,
      newest_first);
  auto newer =
      first_records(messages_of(store, conversation, [&](const StoredMessage& m) { return m.record.sent_at > anchor; }),
                    limit, oldest_first);
  std::ranges::reverse(older);
  for (auto& m : newer) older.push_back(std::move(m));
  return older;
}

StoreResult<std::vector<SearchHit>> mem_search_messages(const MemStore& store,
                                                        const std::optional<ConversationId>& conversation,
                                                        const std::string& query, std::uint32_t limit) {
  auto words = query_words(query);
  if (limit == 0 || words.empty()) return std::vector<SearchHit>{};
  std::vector<const StoredMessage*> candidates;
  for (const auto& [id, m] : store.messages) {
    if (m.record.deleted) continue;
    if (conversation && m.record.conversation != *conversation) continue;
    if (search_holds_words(m.record, words)) candidates.push_back(&m);
  }
  // Newest first; equal times by sender text ascending.
  auto hits_order = [](const StoredMessage* a, const StoredMessage* b) {
    if (a->record.sent_at != b->record.sent_at) return a->record.sent_at > b->record.sent_at;
    return a->sender_text < b->sender_text;
  };
  auto records = first_records(std::move(candidates), limit, hits_order);
  std::vector<SearchHit> hits;
  hits.reserve(records.size());
  for (auto& record : records) {
    auto transcript = search_hit_transcript(record, words);
    ConversationId in = record.conversation;
    hits.push_back(SearchHit{std::move(record), std::move(transcript), std::move(in)});
  }
  return hits;
}

StoreResult<std::vector<ReceiptRecord>> mem_load_receipts(const MemStore& store, const MessageRef& message) {
  if (!fits_stored_integer(message.sent_at)) return std::unexpected(timestamp_out_of_range());
  auto found = store.receipts.find(message);
  if (found == store.receipts.end()) return std::vector<ReceiptRecord>{};
  std::vector<std::pair<std::string_view, ReceiptRecord>> sorted;
  for (const auto& [recipient, receipt] : found->second) sorted.emplace_back(recipient, receipt);
  std::ranges::stable_sort(sorted, [](const auto& a, const auto& b) {
    return std::tie(a.second.updated_at, a.first) < std::tie(b.second.updated_at, b.first);
  });
  std::vector<ReceiptRecord> out;
  for (auto& [recipient, receipt] : sorted) out.push_back(receipt);
  return out;
}

StoreResult<void> mem_set_conversation_state(MemStore& store, const ConversationId& conversation,
                                             const ConversationState& state) {
  if (state.muted_until && !fits_stored_integer(*state.muted_until)) return std::unexpected(timestamp_out_of_range());
  std::string id = mem_ensure_conversation(store, conversation);
  store.conversations[id].state = state;
  return {};
}

StoreResult<void> mem_mark_read(MemStore& store, const ConversationId& conversation, std::uint64_t at) {
  if (!expiry_start_fits(at)) return std::unexpected(timestamp_out_of_range());
  mem_unread_read(store, conversation, at, std::nullopt);
  return {};
}

StoreResult<std::uint64_t> mem_fail_unsent(MemStore& store) {
  std::uint64_t changed = 0;
  for (auto& [id, m] : store.messages) {
    if (m.record.status == MessageStatus::Sending) {
      m.record.status = m.record.deleted ? MessageStatus::Sent : MessageStatus::Failed;
      ++changed;
    }
    if (m.record.change_sending == ChangeSending::Sending) m.record.change_sending = ChangeSending::Failed;
  }
  return changed;
}

StoreResult<void> mem_claim_profile(MemStore& store, StoreProfile profile) {
  DatabaseClass found;
  if (auto mark = store.app_state.find(std::string(profile_mark_key)); mark != store.app_state.end()) {
    found.kind = DatabaseClass::Marked{mark->second};
  } else {
    bool empty =
        store.recipients.empty() && store.app_state.empty() && store.conversations.empty() && store.messages.empty();
    found.kind = DatabaseClass::Unmarked{empty};
  }
  auto admitted = database_profile_kind(found, profile);
  if (!admitted) return std::unexpected(StoreError::profile(admitted.error()));
  if (admitted->needs_mark) store.app_state[std::string(profile_mark_key)] = std::string(store_profile_mark(profile));
  return {};
}

StoreResult<std::optional<std::string>> mem_get_app_state(const MemStore& store, const std::string& key) {
  auto found = store.app_state.find(key);
  if (found == store.app_state.end()) return std::optional<std::string>{};
  return std::optional<std::string>{found->second};
}

StoreResult<void> mem_set_app_state(MemStore& store, const std::string& key, const std::string& value) {
  store.app_state[key] = value;
  return {};
}

StoreResult<void> mem_delete_app_state(MemStore& store, const std::string& key) {
  store.app_state.erase(key);
  return {};
}

StoreResult<std::map<ServiceId, std::string>> mem_load_nicknames(const MemStore& store) {
  std::map<ServiceId, std::string> out;
  for (const auto& [person, entry] : store.recipients) {
    if (entry.nickname) out[person] = *entry.nickname;
  }
  return out;
}

StoreResult<void> mem_set_nickname(MemStore& store, const ServiceId& person,
                                   const std::optional<std::string>& nickname) {
  mem_ensure_recipient(store, person);
  store.recipients[person].nickname = nickname;
  return {};
}

}  // namespace ovla::core
