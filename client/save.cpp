#include "client/save.hpp"

#include <algorithm>
#include <span>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "client-store/gone_messages.hpp"
#include "client-store/groups.hpp"
#include "client/forget.hpp"
#include "client/log_target.hpp"
#include "client/thread.hpp"
#include "platform/base/peer_time.hpp"
#include "platform/log/log.hpp"
#include "platform/proto/message.hpp"
#include "service/proto/data_message_flags.hpp"

namespace quarnet {

namespace {

namespace proto = brenik::proto;
using boost::asio::awaitable;
using SaveResult = std::expected<void, ClientManagerError>;

constexpr std::string_view store_target = "quarnet::store";

// A time a peer names, as the store looks it up: only one its signed integers hold names a stored
// message.
StoreResult<std::int64_t> bindable(std::uint64_t ts) {
  if (!platform::base::peer_time_fits(ts)) {
    return std::unexpected(ClientStoreError::refused("timestamp " + std::to_string(ts) + " is out of range"));
  }
  return static_cast<std::int64_t>(ts);
}

awaitable<SaveResult> save_whole(const SaveContext& context, const Thread& thread, const ReceivedContent& content) {
  if (context.held_rows) {
    context.held_rows->push_back(thread_message_row(thread, content));
    co_return SaveResult{};
  }
  // (Named, not temporary: g++ 12 destroys temporaries of a co_await expression twice.)
  ContentStore contents{context.store};
  auto save = contents.save_thread_message(thread, content);
  auto saved = co_await std::move(save);
  if (!saved) co_return std::unexpected(ClientManagerError::store(saved.error()));
  co_return SaveResult{};
}

// Deletion for everyone of the message sent at `ts` in `thread`, by `sender`. The stored message
// keeps its metadata and loses its body; only its own author can delete it. Then it is forgotten as
// a message that disappeared is, that row kept: its edits and reactions go and the replies quoting
// it lose the quote's text, and a copy sent again, a late edit or a reaction naming it is settled
// at once rather than bringing its text back.
awaitable<SaveResult> delete_for_everyone(const SaveContext& context, const Thread& thread, const ServiceId& sender,
                                          std::uint64_t target_ts) {
  auto ts = bindable(target_ts);
  if (!ts) co_return std::unexpected(ClientManagerError::store(ts.error()));
  ContentStore contents{context.store};
  auto stored = co_await contents.thread_message(thread, *ts, sender);
  if (!stored) co_return std::unexpected(ClientManagerError::store(stored.error()));
  const std::string thread_field = thread_text(thread);
  if (!*stored) {
    auto anyone = co_await contents.thread_message(thread, *ts);
    if (anyone && *anyone) {
      OVLA_WARN(target, "ignoring a deletion for everyone from someone who did not send the message",
                {"thread", thread_field}, {"ts", *ts});
    } else {
      OVLA_WARN(target, "could not find message to delete in thread", {"thread", thread_field}, {"ts", *ts});
    }
    co_return SaveResult{};
  }
  auto tombstone = std::move(**stored);
  tombstone.body = proto::NullMessage{};
  auto saved = co_await contents.save_thread_message(thread, tombstone);
  if (!saved) co_return std::unexpected(ClientManagerError::store(saved.error()));
  OVLA_DEBUG(target, "message in thread deleted", {"thread", thread_field}, {"ts", *ts});
  auto forgetting =
      manager_forget_messages(context.store, {ForgottenMessage{sender, target_ts}}, Forgetting::KeepDeletions);
  co_return co_await std::move(forgetting);
}

// The author of an addressable message: a service id text, or 16 bytes (ACI) / 0x01 and 16 bytes (PNI).
std::optional<ServiceId> author_of(const proto::AddressableMessage& message) {
  if (!message.author) return std::nullopt;
  if (const auto* text = std::get_if<proto::AddressableMessage::AuthorServiceId>(&*message.author)) {
    return ServiceId::parse(text->value);
  }
  if (const auto* binary = std::get_if<proto::AddressableMessage::AuthorServiceIdBinary>(&*message.author)) {
    const auto& bytes = binary->value;
    Uuid uuid{};
    if (bytes.size() == 16) {
      std::copy(bytes.begin(), bytes.end(), uuid.begin());
      return ServiceId::aci(uuid);
    }
    if (bytes.size() == 17 && bytes[0] == 1) {
      std::copy(bytes.begin() + 1, bytes.end(), uuid.begin());
      return ServiceId::pni(uuid);
    }
  }
  return std::nullopt;
}

// The one-to-one thread a conversation identifier names (a group's id names no thread here: the
// store keys groups by their master key).
std::optional<Thread> direct_thread_of(const std::optional<proto::ConversationIdentifier>& conversation) {
  if (!conversation || !conversation->identifier) return std::nullopt;
  using Id = proto::ConversationIdentifier;
  if (const auto* text = std::get_if<Id::ThreadServiceId>(&*conversation->identifier)) {
    if (auto id = ServiceId::parse(text->value)) return Thread::contact(*id);
  }
  return std::nullopt;
}

// Deletions this account's other devices made: each message is recorded as gone, deleted here (the
// history hears of it), then forgotten as a message that disappeared is, with what names it; one
// not kept here is recorded all the same, as it may still arrive. Errors: Store, when the store
// fails (the content is dealt with again).
awaitable<SaveResult> delete_for_me(const SaveContext& context, const proto::SyncMessage_DeleteForMe& deletions) {
  ContentStore contents{context.store};
  std::vector<GoneMessage> gone;
  std::vector<ForgottenMessage> forgotten;
  for (const auto& entry : deletions.message_deletes) {
    for (const auto& message : entry.messages) {
      auto author = author_of(message);
      if (!author) {
        OVLA_WARN(target, "Could not parse author of delete-for-self message; ignoring.");
        continue;
      }
      if (!message.sent_timestamp) {
        OVLA_WARN(target, "Timestamp of delete-for-self message not given; ignoring.");
        continue;
      }
      auto ts = bindable(*message.sent_timestamp);
      if (!ts) continue;  // names no message: the history's side refuses it with a WARN line
      // The thread of what is kept of it or names it (the catch-up reads deletions by thread).
      auto finding = contents.contents_naming({MessageKey{*author, *ts}});
      auto found = co_await std::move(finding);
      if (!found) co_return std::unexpected(ClientManagerError::store(found.error()));
      std::optional<Thread> thread = direct_thread_of(entry.conversation);
      if (!found->empty()) thread = found->front().thread;
      gone.push_back(GoneMessage{MessageKey{*author, *ts}, thread, true});
      forgotten.push_back(ForgottenMessage{*author, *message.sent_timestamp});
    }
  }
  GoneMessages records{context.store};
  auto recording = records.record(gone);
  if (auto recorded = co_await std::move(recording); !recorded) {
    co_return std::unexpected(ClientManagerError::store(recorded.error()));
  }
  auto forgetting = manager_forget_messages(context.store, std::move(forgotten));
  co_return co_await std::move(forgetting);
}

// The side effects of a data message (profile key, timer, deletion for everyone), then the save of
// the whole content unless it was a deletion.
awaitable<SaveResult> handle_data_message(const SaveContext& context, const Thread& thread,
                                          const ReceivedContent& content, const proto::DataMessage& message) {
  const ServiceId& sender = content.metadata.sender;
  const std::uint32_t timer = message.expire_timer.value_or(0);
  const std::uint32_t version = message.expire_timer_version.value_or(1);
  if (message.profile_key && message.profile_key->size() == 32) {
    OVLA_DEBUG(target, "inserting profile key for", {"sender", sender.text()});
    if (context.fetch_profile_name) {
      std::array<std::uint8_t, 32> key{};
      std::copy(message.profile_key->begin(), message.profile_key->end(), key.begin());
      auto executor = co_await boost::asio::this_coro::executor;
      auto task = contact_on_first_sight(context.store, context.fetch_profile_name, sender, key, timer, version);
      if (!context.tasks.spawn(executor, std::move(task))) {
        OVLA_DEBUG(target, "the client is stopping; the newly seen contact is not looked up");
      }
    }
  }
  if (thread.contact_id()) {
    auto update = store_update_expire_timer(context.store, thread, timer, version, timer_setter_of(content));
    auto updated = co_await std::move(update);
    if (!updated) co_return std::unexpected(ClientManagerError::store(updated.error()));
    // A timer update the stored timer doesn't stand for changed nothing: nothing of it is kept.
    if (!*updated && proto::is_expiration_timer_update(message)) {
      OVLA_DEBUG(target, "dropping a timer update older than the stored timer", {"thread", thread_text(thread)},
                 {"version", version});
      co_return SaveResult{};
    }
  }
  if (message.delete_ && message.delete_->target_sent_timestamp) {
    co_return co_await delete_for_everyone(context, thread, sender, *message.delete_->target_sent_timestamp);
  }
  co_return co_await save_whole(context, thread, content);
}

bool complete_edit(const proto::EditMessage& edit) { return edit.target_sent_timestamp && edit.data_message; }

// The transcript of a message the account sent, when the content is one.
const proto::SyncMessage_Sent* sent_transcript(const ReceivedContent& content) {
  const auto* sync = std::get_if<proto::SyncMessage>(&content.body);
  if (!sync || !sync->content) return nullptr;
  const auto* sent = std::get_if<proto::SyncMessage::Sent>(&*sync->content);
  return sent ? &sent->value : nullptr;
}

}  // namespace

awaitable<SaveResult> manager_save_message(const SaveContext& context, ReceivedContent content,
                                           std::optional<Thread> thread) {
  auto derived = thread_of_content(content);
  if (!derived) co_return std::unexpected(ClientManagerError::invalid_thread(derived.error()));
  const Thread chosen = thread ? *thread : *derived;

  if (const auto* typing = std::get_if<proto::TypingMessage>(&content.body)) {
    OVLA_DEBUG(target, "skipping saving typing message", {"msg", platform::proto::debug_log_safe(*typing)});
    co_return SaveResult{};
  }
  if (const auto* error = std::get_if<proto::DecryptionErrorMessage>(&content.body)) {
    OVLA_WARN(target, "was asked to save a DecryptionErrorMessage; this should not happen",
              {"error", platform::proto::debug_log_safe(*error)});
    co_return SaveResult{};
  }
  if (const auto* story = std::get_if<proto::StoryMessage>(&content.body)) {
    OVLA_DEBUG(target, "skipping story message", {"msg", platform::proto::debug_log_safe(*story)});
    co_return SaveResult{};
  }
  if (const auto* edit = std::get_if<proto::EditMessage>(&content.body)) {
    if (!complete_edit(*edit)) {
      OVLA_DEBUG(target, "invalid edited", {"msg", platform::proto::debug_log_safe(*edit)});
      co_return SaveResult{};
    }
    co_return co_await save_whole(context, chosen, content);
  }
  if (const auto* data = std::get_if<proto::DataMessage>(&content.body)) {
    co_return co_await handle_data_message(context, chosen, content, *data);
  }
  if (const auto* sync = std::get_if<proto::SyncMessage>(&content.body)) {
    if (sync->content) {
      if (const auto* sent = std::get_if<proto::SyncMessage::Sent>(&*sync->content)) {
        if (sent->value.message) co_return co_await handle_data_message(context, chosen, content, *sent->value.message);
        if (sent->value.edit_message && complete_edit(*sent->value.edit_message)) {
          co_return co_await save_whole(context, chosen, content);
        }
      } else if (std::holds_alternative<proto::SyncMessage::CallEvent>(*sync->content)) {
        co_return co_await save_whole(context, chosen, content);
      } else if (const auto* deletions = std::get_if<proto::SyncMessage::DeleteForMe>(&*sync->content)) {
        co_return co_await delete_for_me(context, deletions->value);
      }
    }
    // What the account read elsewhere is kept like a receipt, so that the history can catch up on
    // it after a run that ended before the history took it.
    if (!sync->read.empty()) co_return co_await save_whole(context, chosen, content);
    OVLA_DEBUG(target, "skipping saving sync message without interesting fields",
               {"msg", platform::proto::debug_log_safe(*sync)});
    co_return SaveResult{};
  }
  // Null, call and receipt messages are kept as they came.
  co_return co_await save_whole(context, chosen, content);
}

awaitable<StoreResult<bool>> store_update_expire_timer(ClientStore store, const Thread& thread, std::uint32_t timer,
                                                       std::uint32_t version, std::optional<MessageKey> in_passing) {
  OVLA_TRACE(store_target, "updating expire timer", {"thread", thread_text(thread)}, {"timer", timer},
             {"version", version});
  if (const auto* id = thread.contact_id()) {
    ContentStore contents{store};
    auto contact = co_await contents.contact_by_id(*id);
    if (!contact) co_return std::unexpected(contact.error());
    const bool stands = timer_update_stands(*contact ? &**contact : nullptr, timer, version);
    if (!*contact || version <= (*contact)->expire_timer_version) co_return stands;
    // A message that changes the timer in passing leaves the record its notice is made from.
    std::optional<TimerSetInPassing> set;
    if (in_passing && timer != (*contact)->expire_timer) set = TimerSetInPassing{*in_passing, timer};
    (*contact)->expire_timer = timer;
    (*contact)->expire_timer_version = version;
    auto saved = co_await contents.save_contact(**contact, std::move(set));
    if (!saved) co_return std::unexpected(saved.error());
    co_return true;
  }
  GroupStore groups{store};
  auto group = co_await groups.group(*thread.group_key());
  if (!group) co_return std::unexpected(group.error());
  if (!*group) co_return true;
  if (timer == 0) {
    (*group)->disappearing_messages_timer.reset();
  } else {
    (*group)->disappearing_messages_timer = GroupTimer{timer};
  }
  auto saved = co_await groups.save_group(*thread.group_key(), **group);
  if (!saved) co_return std::unexpected(saved.error());
  co_return true;
}

const proto::DataMessage* carried_data_message(const ReceivedContent& content) {
  if (const auto* data = std::get_if<proto::DataMessage>(&content.body)) return data;
  if (const auto* sent = sent_transcript(content); sent && sent->message) return &*sent->message;
  return nullptr;
}

std::optional<TimerUpdate> timer_update_of(const ReceivedContent& content) {
  const proto::DataMessage* message = carried_data_message(content);
  if (!message || !proto::is_expiration_timer_update(*message)) return std::nullopt;
  auto thread = thread_of_content(content);
  if (!thread || !thread->contact_id()) return std::nullopt;
  return TimerUpdate{*thread->contact_id(), message->expire_timer.value_or(0),
                     message->expire_timer_version.value_or(1)};
}

std::optional<MessageKey> timer_setter_of(const ReceivedContent& content) {
  const proto::DataMessage* message = carried_data_message(content);
  if (!message || proto::is_expiration_timer_update(*message) || message->group_v2) return std::nullopt;
  std::optional<std::uint64_t> own = message->timestamp;
  if (const auto* sent = sent_transcript(content); sent && !own) own = sent->timestamp;
  const std::uint64_t at =
      own.value_or(static_cast<std::uint64_t>(std::max<std::int64_t>(timestamp_millis(content.metadata.timestamp), 0)));
  if (!platform::base::peer_time_fits(at)) return std::nullopt;
  return MessageKey{content.metadata.sender, static_cast<std::int64_t>(at)};
}

bool timer_update_stands(const ContactRecord* stored, std::uint32_t timer, std::uint32_t version) {
  if (!stored) return true;
  return version > stored->expire_timer_version ||
         (version == stored->expire_timer_version && timer == stored->expire_timer);
}

awaitable<StoreResult<bool>> timer_update_stands(ClientStore store, const TimerUpdate& update) {
  ContentStore contents{std::move(store)};
  auto contact = co_await contents.contact_by_id(update.peer);
  if (!contact) co_return std::unexpected(contact.error());
  co_return timer_update_stands(*contact ? &**contact : nullptr, update.timer, update.version);
}

awaitable<void> contact_on_first_sight(ClientStore store, ProfileNameFetch fetch_profile_name, ServiceId sender,
                                       std::array<std::uint8_t, 32> profile_key, std::uint32_t expire_timer,
                                       std::uint32_t expire_timer_version) {
  auto fail = [](const ClientManagerError& error) {
    OVLA_ERROR(target, "failed to upsert newly seen contact!", {"error", error.text()});
  };
  ContentStore contents{store};
  auto known = co_await contents.contact_by_id(sender);
  if (!known) co_return fail(ClientManagerError::store(known.error()));
  if (*known) {
    auto stored_key = co_await contents.profile_key(sender);
    if (!stored_key) co_return fail(ClientManagerError::store(stored_key.error()));
    if (*stored_key && **stored_key == profile_key) co_return;
  }
  if (sender.kind == ServiceIdKind::Pni) {
    OVLA_DEBUG(target, "not storing profile for PNI contact");
    co_return;
  }
  auto name = co_await fetch_profile_name(sender.uuid, profile_key);
  if (!name) co_return fail(name.error());

  // A known contact keeps what the profile doesn't say (phone number, position, avatar, safety
  // number state, and its name when the profile has none); a new one starts empty.
  ContactRecord contact = *known ? std::move(**known) : ContactRecord{};
  contact.uuid = sender.uuid;
  if (*name) {
    contact.name = (*name)->given_name;
    if ((*name)->family_name) contact.name += " " + *(*name)->family_name;
  }
  contact.profile_key.assign(profile_key.begin(), profile_key.end());
  contact.expire_timer = expire_timer;
  contact.expire_timer_version = expire_timer_version;

  OVLA_INFO(target, "saved contact on first sight", {"sender_uuid", uuid_text(sender.uuid)});
  auto saved = co_await contents.save_contact(contact);
  if (!saved) co_return fail(ClientManagerError::store(saved.error()));
  auto key_saved = co_await contents.upsert_profile_key(sender.uuid, profile_key);
  if (!key_saved) co_return fail(ClientManagerError::store(key_saved.error()));
}

}  // namespace quarnet
