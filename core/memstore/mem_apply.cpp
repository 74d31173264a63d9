/*
 * Writes backend events and attachment updates into the maps of a MemStore. mem_store_apply
 * chooses a handler by event kind, and the handlers for single messages look them up through
 * message_index, which leads to an id and then to the row in messages. A receipt, reaction, edit
 * or deletion for a message that isn't stored succeeds and changes nothing. The handlers also keep
 * the derived state in step: the expiry entries, unread counts, receipts and the two sets of file
 * paths that decide which downloads may be removed.
 */
#include <algorithm>
#include <chrono>

#include "core/memstore/mem_store.hpp"
#include "core/store/text_forms.hpp"
#include "platform/base/overloaded.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::core {
namespace {

constexpr std::string_view log_target = "ovla_core::store::mem";

StoreError timestamp_out_of_range() { return StoreError::out_of_range("timestamp"); }

// Milliseconds since the epoch by the local clock; 0 for a clock set before 1970.
std::uint64_t local_clock_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

// The message `ref` when it belongs to `conversation`: a report names its own conversation.
StoredMessage* find_message_in(MemStore& store, const MessageRef& ref, const ConversationId& conversation) {
  StoredMessage* m = mem_message_find(store, ref);
  return m && m->record.conversation == conversation ? m : nullptr;
}

// A row names the file: it leaves the list of files to remove, and the run's writes.
void file_named(MemStore& store, const AttachmentStatus& status) {
  if (const auto* file = std::get_if<AttachmentStatus::Downloaded>(&status.kind)) {
    // A StoreRequest::FileToWrite puts the path into both sets; once a row names the file, neither
    // may hold it, or the file would be offered for removal while in use.
    store.files_to_remove.erase(file->path);
    store.files_writing.erase(file->path);
  }
}

// A status other than Downloaded carries no path and passes; a downloaded one needs a path that is
// not empty and is valid UTF-8.
bool path_storable(const AttachmentStatus& status) {
  const auto* downloaded = std::get_if<AttachmentStatus::Downloaded>(&status.kind);
  return !downloaded || (!downloaded->path.empty() && platform::text::utf8_valid(downloaded->path));
}

// Called before the first change to the maps, so a message or edit with a mention out of range
// leaves them as they were.
StoreResult<void> check_mentions(const std::vector<MentionRecord>& mentions) {
  for (const auto& mention : mentions) {
    if (!fits_stored_integer(mention.start) || !fits_stored_integer(mention.length)) {
      return std::unexpected(StoreError::out_of_range("mention"));
    }
  }
  return {};
}

// One reaction per sender: a new emoji replaces the old in place, a removal leaves the list.
void apply_reaction(std::vector<ReactionRecord>& reactions, const ServiceId& sender,
                    const std::optional<std::string>& emoji) {
  auto existing = std::ranges::find(reactions, sender, &ReactionRecord::sender);
  // No emoji means a removal, and removing a reaction that isn't there changes nothing.
  if (!emoji) {
    if (existing != reactions.end()) reactions.erase(existing);
  } else if (existing != reactions.end()) {
    existing->emoji = *emoji;
  } else {
    reactions.push_back(ReactionRecord{*emoji, sender});
  }
}

// Mentions are keyed by their start, and try_emplace keeps the first of two with the same one:
// starts 5, 0, 5 leave two mentions, the earlier 5 among them.
void set_mentions(StoredMessage& m, const std::vector<MentionRecord>& mentions) {
  m.mentions.clear();
  for (const auto& mention : mentions) m.mentions.try_emplace(mention.start, mention);
}

// Ends in one of three ways. A message marked as expired leaves just its sender and conversation
// behind, one already stored takes over the arrival and missing attachment details, and a new one
// gets a row, index and expiry entries and a place in its conversation's counts. The range checks
// come first, so they hold for all three.
StoreResult<void> apply_message(MemStore& store, MessageRecord record, std::optional<std::uint64_t> arrival) {
  if (!fits_stored_integer(record.sent_at)) return std::unexpected(timestamp_out_of_range());
  if (arrival && !fits_stored_integer(*arrival)) return std::unexpected(StoreError::out_of_range("arrival"));
  if (record.quote && !fits_stored_integer(record.quote->sent_at)) return std::unexpected(timestamp_out_of_range());
  if (record.edited_at && !fits_stored_integer(*record.edited_at)) return std::unexpected(timestamp_out_of_range());
  // A notice has no timer of its own.
  if (record.timer_change) {
    record.expire_timer.reset();
    record.expire_started_at.reset();
  } else if (record.expire_started_at && !expiry_start_fits(*record.expire_started_at)) {
    return std::unexpected(timestamp_out_of_range());
  }

  // Taken before `record` is moved into its row, because the index entry further down still needs
  // it.
  const MessageRef ref = message_ref(record);
  // An expired message stays gone, however often the backend hands it over again.
  if (store.expired.contains(MemReadPosition{ref.sent_at, message_sender_text(ref)})) {
    mem_ensure_recipient(store, record.sender);
    mem_ensure_conversation(store, record.conversation);
    return {};
  }
  // A reply to a message that expired keeps no copy of its text.
  if (record.quote &&
      store.expired.contains(MemReadPosition{record.quote->sent_at, service_id_display(record.quote->author)})) {
    record.quote->preview.reset();
  }
  // Handed over again: the stored body, status, reactions and mentions stay, since overwriting
  // them would undo later edits and deletions. Returning from here also keeps the message from
  // being counted as unread a second time.
  if (StoredMessage* stored = mem_message_find(store, ref)) {
    mem_ensure_recipient(store, record.sender);
    mem_ensure_conversation(store, record.conversation);
    if (arrival) stored->arrival = arrival;
    auto& have = stored->record.attachments;
    // Attachments are paired by position. A message deleted for everyone has none left, so there
    // are no pairs and its attachments don't come back.
    std::size_t pairs = std::min(have.size(), record.attachments.size());
    for (std::size_t i = 0; i < pairs; ++i) {
      const AttachmentRecord& in = record.attachments[i];
      if (in.backend_id.empty()) continue;
      AttachmentRecord& a = have[i];
      a.backend_id = in.backend_id;
      // Fills gaps alone: a width already known stays, and a set voice_note is not cleared.
      // mem_attachment_update works the other way round and lets the incoming value win.
      if (!a.width) a.width = in.width;
      if (!a.height) a.height = in.height;
      if (!a.duration_secs) a.duration_secs = in.duration_secs;
      if (!a.waveform) a.waveform = in.waveform;
      a.voice_note = a.voice_note || in.voice_note;
    }
    return {};
  }

  // Checks the whole list before file_named touches the first file. Otherwise a message refused
  // for its second attachment would already have taken the first one's file off the removal list,
  // with no row naming it.
  for (const auto& a : record.attachments) {
    if (a.size && !fits_stored_integer(*a.size)) return std::unexpected(StoreError::out_of_range("attachment size"));
    if (!path_storable(a.status)) return std::unexpected(StoreError::out_of_range("attachment path"));
  }
  if (auto r = check_mentions(record.mentions); !r) return r;
  for (const auto& a : record.attachments) file_named(store, a.status);

  mem_ensure_recipient(store, record.sender);
  std::string conversation = mem_ensure_conversation(store, record.conversation);

  StoredMessage m;
  m.sender_text = message_sender_text(message_ref(record));
  m.arrival = arrival;
  set_mentions(m, record.mentions);
  // Replays the reactions through apply_reaction, so a list with two from one sender keeps one:
  // from A, B, A the result is A with the last emoji, then B.
  std::vector<ReactionRecord> given = std::move(record.reactions);
  // The mentions live in the row's own map from here on, and to_record appends them to this list;
  // left filled, it would return them twice.
  record.mentions.clear();
  record.reactions.clear();
  for (const auto& reaction : given) apply_reaction(record.reactions, reaction.sender, reaction.emoji);
  m.record = std::move(record);

  // A received message arrives unread; a notice, or one deleted for everyone, never counts.
  m.unread = !m.record.status && !m.record.deleted && !m.record.timer_change;
  // Copied out because `m` is moved into the map before the conversation entry is updated.
  // mem_expiry_index reads the record ahead of that move for the same reason.
  const bool unread = m.unread;
  const std::uint64_t sent_at = m.record.sent_at;
  std::uint64_t id = store.next_message_id++;
  mem_expiry_index(store, id, m.record);
  store.messages.emplace(id, std::move(m));
  store.message_index.emplace(ref, id);

  ConversationEntry& entry = store.conversations[conversation];
  // Moves forward only: an older message that arrives late doesn't pull the conversation back in
  // time. The unread count stops at its maximum rather than wrapping to 0.
  if (!entry.last_activity || *entry.last_activity < sent_at) entry.last_activity = sent_at;
  if (unread && entry.unread_count < UINT32_MAX) ++entry.unread_count;
  return {};
}

// Sent, Delivered and Read go forward only: a stored Read stays when Delivered is reported late,
// and a failure reported after Sent is ignored. Any other stored status gives way to the report.
// The comparison needs those three enumerators declared in rising order.
MessageStatus merge_status(MessageStatus stored, MessageStatus reported) {
  auto progressed = [](MessageStatus s) {
    return s == MessageStatus::Sent || s == MessageStatus::Delivered || s == MessageStatus::Read;
  };
  if (!progressed(stored)) return reported;
  if (!progressed(reported)) return stored;
  return std::max(stored, reported);
}

// The direct conversation's other person, or a member of the group.
bool went_to(const MemStore& store, const ConversationId& conversation, const ServiceId& person) {
  if (const auto* peer = conversation.direct_peer()) return *peer == person;
  // A group without an entry has no known members, so a receipt naming a person is refused for it.
  auto entry = store.conversations.find(conversation_id_display(conversation));
  return entry != store.conversations.end() &&
         std::ranges::find(entry->second.members, person) != entry->second.members.end();
}

// Works on two levels: the message's overall status, which any accepted receipt may advance, and a
// record per recipient, which needs a person, a time and a status of Delivered or Read.
StoreResult<void> apply_receipt(MemStore& store, const BackendEvent::Receipt& receipt) {
  if (!fits_stored_integer(receipt.message.sent_at)) return std::unexpected(timestamp_out_of_range());
  StoredMessage* m = mem_message_find(store, receipt.message);
  // A message without a status was received, not sent, so a delivery report can't apply to it.
  if (!m || !m->record.status) {
    OVLA_DEBUG(log_target, "delivery update for an unknown message");
    return {};
  }
  if (receipt.recipient && !went_to(store, m->record.conversation, *receipt.recipient)) {
    OVLA_DEBUG(log_target, "refused a receipt from someone the message didn't go to");
    return {};
  }
  m->record.status = merge_status(*m->record.status, receipt.status);
  // The first report that the message went out starts its timer. Later ones find expire_started_at
  // set and don't postpone the expiry.
  if (receipt.at && status_went_out(receipt.status) && expiry_start_fits(*receipt.at) &&
      m->record.expire_timer.value_or(0) > 0 && !m->record.expire_started_at && !m->record.timer_change) {
    m->record.expire_started_at = *receipt.at;
    // The lookup can't miss, since `m` was found through the same index entry.
    mem_expiry_index(store, store.message_index.at(receipt.message), m->record);
  }

  bool acknowledged = receipt.status == MessageStatus::Delivered || receipt.status == MessageStatus::Read;
  if (!receipt.recipient || !receipt.at || !acknowledged) return {};
  if (!fits_stored_integer(*receipt.at)) return std::unexpected(timestamp_out_of_range());
  auto& by_recipient = store.receipts[receipt.message];
  auto [at, inserted] = by_recipient.try_emplace(service_id_display(*receipt.recipient),
                                                 ReceiptRecord{*receipt.recipient, receipt.status, *receipt.at});
  if (inserted) return {};
  ReceiptRecord& r = at->second;
  // Read doesn't fall back to Delivered: after Read at 200, Delivered at 300 changes nothing,
  // while Read at 300 moves the time. A record at Delivered takes over whichever of the two comes
  // next.
  if (r.status == MessageStatus::Read) {
    if (receipt.status == MessageStatus::Read) r.updated_at = *receipt.at;
  } else {
    r.status = receipt.status;
    r.updated_at = *receipt.at;
  }
  return {};
}

StoreResult<void> apply_reaction_event(MemStore& store, const BackendEvent::Reaction& reaction) {
  if (!fits_stored_integer(reaction.target.sent_at)) return std::unexpected(timestamp_out_of_range());
  StoredMessage* m = find_message_in(store, reaction.target, reaction.conversation);
  if (!m) {
    OVLA_DEBUG(log_target, "reaction to an unknown message");
    return {};
  }
  if (m->record.deleted) return {};  // a message deleted for everyone takes no reaction
  apply_reaction(m->record.reactions, reaction.sender, reaction.emoji);
  return {};
}

StoreResult<void> apply_edit(MemStore& store, const BackendEvent::Edit& edit) {
  if (!fits_stored_integer(edit.edited_at) || !fits_stored_integer(edit.target.sent_at)) {
    return std::unexpected(timestamp_out_of_range());
  }
  StoredMessage* m = find_message_in(store, edit.target, edit.conversation);
  if (!m) return {};
  // Edits may arrive out of order, so the one with the latest time wins: with 200 stored, edits
  // from 150 or 200 are dropped.
  if (m->record.deleted || (m->record.edited_at && *m->record.edited_at >= edit.edited_at)) return {};
  if (auto r = check_mentions(edit.mentions); !r) return r;
  m->record.body = edit.body;
  m->record.edited_at = edit.edited_at;
  // Replaced together with the body, because the old starts and lengths refer to the old text.
  set_mentions(*m, edit.mentions);
  return {};
}

// True when the message was one of its conversation's unread ones.
StoreResult<bool> apply_remote_delete(MemStore& store, const BackendEvent::RemoteDelete& deletion) {
  if (!fits_stored_integer(deletion.target.sent_at)) return std::unexpected(timestamp_out_of_range());
  StoredMessage* m = find_message_in(store, deletion.target, deletion.conversation);
  if (!m) return false;
  // Has to run before the attachments are cleared below, as the file paths are read from them.
  mem_files_list(store, m->record);
  const bool unread = mem_unread_leave(store, *m);
  // No reading marks a tombstone read: a timer still waiting for one starts now.
  if (m->record.expire_timer.value_or(0) > 0 && !m->record.expire_started_at) {
    m->record.expire_started_at = local_clock_ms();
    mem_expiry_index(store, store.message_index.at(deletion.target), m->record);
  }
  // The row and its index entry stay as a tombstone. If the backend hands the message over again,
  // apply_message finds it stored and doesn't bring the text back.
  m->record.deleted = true;
  m->record.body.reset();
  if (m->record.quote) m->record.quote->preview.reset();
  m->record.reactions.clear();
  m->record.attachments.clear();
  m->mentions.clear();
  store.receipts.erase(deletion.target);
  // Replies hold their own copy of the text as a preview, which has to go too.
  mem_quotes_unpreview(store, deletion.target);
  return unread;
}

StoreResult<void> apply_change_state(MemStore& store, const BackendEvent::ChangeState& change) {
  if (!fits_stored_integer(change.target.sent_at)) return std::unexpected(timestamp_out_of_range());
  StoredMessage* m = find_message_in(store, change.target, change.conversation);
  // Concerns sent messages, the ones with a status; for others the event is dropped.
  if (m && m->record.status) m->record.change_sending = change.state;
  return {};
}

// A message deleted for the account alone goes as one that disappeared: due at once.
StoreResult<void> apply_local_delete(MemStore& store, const BackendEvent::LocalDelete& deletion) {
  // Checks the whole list before queuing anything, so a refused deletion leaves no message half
  // way out.
  for (const MessageRef& message : deletion.messages) {
    if (!fits_stored_integer(message.sent_at)) return std::unexpected(timestamp_out_of_range());
  }
  for (const MessageRef& message : deletion.messages) {
    if (auto found = store.message_index.find(message); found != store.message_index.end()) {
      // A due time of 0 sorts first and is reached by any clock, so the next mem_expire_due takes
      // the message. An entry for its own timer may remain and is skipped once the row is gone.
      store.expiring.emplace(0, found->second);
    }
  }
  return {};
}

}  // namespace

// Returns a pointer into the store, null when either lookup misses. The store keeps ownership, so
// it must not be used after the row is erased.
StoredMessage* mem_message_find(MemStore& store, const MessageRef& ref) {
  auto indexed = store.message_index.find(ref);
  if (indexed == store.message_index.end()) return nullptr;
  auto found = store.messages.find(indexed->second);
  return found == store.messages.end() ? nullptr : &found->second;
}

// Works on a copy whose mention list starts empty, as apply_message left it, and fills it from the
// map.
MessageRecord StoredMessage::to_record() const {
  MessageRecord out = record;
  out.mentions.reserve(mentions.size());
  for (const auto& [start, mention] : mentions) out.mentions.push_back(mention);
  return out;
}

// Starts from the kind, so the same UUID bytes under two kinds give different hashes. Overflow
// wraps, which is fine for an unsigned type.
std::size_t ServiceIdHash::operator()(const ServiceId& id) const {
  std::size_t h = static_cast<std::size_t>(id.kind);
  for (auto byte : id.uuid) h = h * 131 + byte;
  return h;
}

std::size_t MessageRefHash::operator()(const MessageRef& ref) const {
  // Hashing an integer often returns it unchanged; the multiplication spreads neighbouring
  // timestamps over the high bits as well.
  return ServiceIdHash{}(ref.sender) ^ (std::hash<std::uint64_t>{}(ref.sent_at) * 0x9E3779B97F4A7C15ull) ^
         static_cast<std::size_t>(ref.in_passing);
}

void mem_ensure_recipient(MemStore& store, const ServiceId& person) { store.recipients.try_emplace(person); }

// Returns the text form that keys store.conversations. An existing entry keeps its contents, and a
// direct conversation also gets its peer as a recipient.
std::string mem_ensure_conversation(MemStore& store, const ConversationId& conversation) {
  if (const auto* peer = conversation.direct_peer()) mem_ensure_recipient(store, *peer);
  std::string id = conversation_id_display(conversation);
  store.conversations.try_emplace(id);
  return id;
}

// Takes the event by value so that a message can be moved into its row. The result names a
// conversation just when a deletion for everyone removed an unread message, so the caller knows
// whose count fell.
StoreResult<EventWritten> mem_store_apply(MemStore& store, BackendEvent event) {
  // One handler per event kind: a kind without one does not compile. Only a deletion for
  // everyone says more than that it was written.
  if (auto* deletion = std::get_if<BackendEvent::RemoteDelete>(&event.kind)) {
    auto unread = apply_remote_delete(store, *deletion);
    if (!unread) return std::unexpected(unread.error());
    return EventWritten{*unread ? std::optional(deletion->conversation) : std::nullopt};
  }
  auto written = std::visit(
      platform::base::overloaded{
          [&](BackendEvent::Message& e) -> StoreResult<void> {
            return apply_message(store, std::move(e.message), e.arrival);
          },
          [&](BackendEvent::Receipt& e) -> StoreResult<void> { return apply_receipt(store, e); },
          [&](BackendEvent::Reaction& e) -> StoreResult<void> { return apply_reaction_event(store, e); },
          [&](BackendEvent::Edit& e) -> StoreResult<void> { return apply_edit(store, e); },
          [](BackendEvent::RemoteDelete&) -> StoreResult<void> { return {}; },  // above
          [&](BackendEvent::LocalDelete& e) -> StoreResult<void> { return apply_local_delete(store, e); },
          [&](BackendEvent::ChangeState& e) -> StoreResult<void> { return apply_change_state(store, e); },
          [&](BackendEvent::ReadElsewhere& e) -> StoreResult<void> {
            // A report without a time uses the local clock. The list of lowered counts is dropped
            // here, and just a failure is passed on.
            auto recounted =
                mem_read_elsewhere(store, e.messages, e.at.value_or(local_clock_ms()), e.arrival, e.named_alone);
            if (!recounted) return std::unexpected(recounted.error());
            return {};
          },
          [&](BackendEvent::Contact& e) -> StoreResult<void> { return mem_upsert_contacts(store, {e.contact}); },
          [&](BackendEvent::Group& e) -> StoreResult<void> { return mem_upsert_groups(store, {e.group}); },
          // Connection, Typing and Error are not kept; a refused reaction is kept as the Reaction
          // event that takes it back.
          [](BackendEvent::Connection&) -> StoreResult<void> { return {}; },
          [](BackendEvent::Typing&) -> StoreResult<void> { return {}; },
          [](BackendEvent::Error&) -> StoreResult<void> { return {}; },
          [](BackendEvent::ReactionRefused&) -> StoreResult<void> { return {}; }},
      event.kind);
  if (!written) return std::unexpected(written.error());
  return EventWritten{};
}

// Details that come with the update replace the stored ones and absent ones leave them alone, but
// the status is replaced in any case.
StoreResult<void> mem_attachment_update(MemStore& store, const MessageRef& message, std::uint64_t index,
                                        const AttachmentRecord& attachment) {
  if (!fits_stored_integer(message.sent_at)) return std::unexpected(timestamp_out_of_range());
  StoredMessage* m = mem_message_find(store, message);
  const auto* file = std::get_if<AttachmentStatus::Downloaded>(&attachment.status.kind);
  if (!m || index >= m->record.attachments.size()) {
    OVLA_DEBUG(log_target, "attachment update for an unknown message or index");
    // The message may have expired or been deleted during the download. No row will name the file
    // now, so it is listed for removal and no longer held back as being written.
    if (file) {
      store.files_to_remove.insert(file->path);
      store.files_writing.erase(file->path);
    }
    return {};
  }
  if (attachment.size && !fits_stored_integer(*attachment.size)) {
    return std::unexpected(StoreError::out_of_range("attachment size"));
  }
  if (!path_storable(attachment.status)) return std::unexpected(StoreError::out_of_range("attachment path"));
  // Comes after the checks: a refused update must leave the file on the removal list.
  file_named(store, attachment.status);

  AttachmentRecord& a = m->record.attachments[index];
  if (attachment.size) a.size = attachment.size;
  if (attachment.width) a.width = attachment.width;
  if (attachment.height) a.height = attachment.height;
  if (attachment.duration_secs) a.duration_secs = attachment.duration_secs;
  if (attachment.waveform) a.waveform = attachment.waveform;
  if (attachment.transcript) a.transcript = attachment.transcript;
  if (attachment.transcript_source) a.transcript_source = attachment.transcript_source;
  a.status = attachment.status;
  a.voice_note = a.voice_note || attachment.voice_note;
  return {};
}

}  // namespace ovla::core
