#include "backend/store/reads.hpp"

#include <algorithm>

#include "backend/convert/content.hpp"
#include "backend/convert/data_message.hpp"
#include "backend/convert/errors.hpp"
#include "backend/convert/kept.hpp"
#include "client-store/contents.hpp"
#include "client-store/gone_messages.hpp"
#include "client-store/groups.hpp"
#include "client-store/timers_set.hpp"
#include "client/save.hpp"
#include "client/thread.hpp"
#include "platform/log/log.hpp"
#include "service/groups/group_change.hpp"

namespace ovla::backend {
namespace {

constexpr std::string_view kTarget = "ovla_quarnet::backend";

core::BackendFailure storage(const quarnet::ClientStoreError& error) { return core_error_from_store(error); }

// The notice of the timer that a group's update set (below, beside the other readings of what a
// content carries).
std::optional<core::BackendEvent> group_timer_notice(const quarnet::ReceivedContent& content,
                                                     const GroupServerKey* group_server, const core::ServiceId& own);

// The notice of a one-to-one timer that a message set in passing, in `conversation`: its sender's,
// keyed by the message and told apart from it (MessageRecord::in_passing).
core::BackendEvent timer_set_in_passing_notice(const core::ConversationId& conversation,
                                               const quarnet::TimerSetInPassing& set, const core::ServiceId& own) {
  const core::ServiceId setter = core_service_id(set.message.first);
  const MessageOrigin origin{.sender = setter,
                             .conversation = conversation,
                             .status = setter == own ? std::optional(core::MessageStatus::Sent) : std::nullopt};
  core::MessageRecord notice =
      timer_notice(conversation, origin, static_cast<std::uint64_t>(set.message.second), set.timer);
  notice.in_passing = true;
  return core::BackendEvent{core::BackendEvent::Message{std::move(notice)}};
}

}  // namespace

boost::asio::awaitable<void> profile_key_save(quarnet::ClientStore store, core::ServiceId own, quarnet::Uuid uuid,
                                              std::array<std::uint8_t, 32> key) {
  if (uuid == own.uuid) co_return;
  quarnet::ContentStore contents{store};
  auto stored = co_await contents.profile_key(quarnet::ServiceId::aci(uuid));
  if (stored && *stored && **stored == key) co_return;
  auto written = co_await contents.upsert_profile_key(uuid, key);
  if (!written) OVLA_DEBUG(kTarget, "saving a profile key failed", {"error", written.error().text()});
}

boost::asio::awaitable<core::ContactRecord> profile_lookup_local(quarnet::ClientStore store, core::ServiceId id) {
  quarnet::ContentStore contents{store};
  const quarnet::ServiceId client_id = client_service_id(id);
  std::optional<quarnet::ContactRecord> contact;
  if (auto read = co_await contents.contact_by_id(client_id); read && *read) contact = std::move(**read);
  std::optional<quarnet::Profile> profile;
  if (auto key = co_await contents.profile_key(client_id); key && *key) {
    if (auto read = co_await contents.profile(id.uuid, **key); read && *read) profile = std::move(**read);
  }
  co_return contact_info(id, contact ? &*contact : nullptr, profile ? &*profile : nullptr);
}

namespace {

// The names the backend knows the people mentioned in a content's quote by (the account is
// named by the conversion itself).
boost::asio::awaitable<KnownNames> quote_names(quarnet::ClientStore store, const quarnet::ReceivedContent& content,
                                               const core::ServiceId& own) {
  KnownNames names;
  for (const core::ServiceId& person : quote_mentioned_people(content.body)) {
    if (person == own) continue;
    if (auto name = core::contact_known_name(co_await profile_lookup_local(store, person))) {
      names.emplace(person, std::move(*name));
    }
  }
  co_return names;
}

// Tells a message or a read sync where the client store placed the content it came from, so that
// the history applies a kept read sync only to the messages that had arrived before it.
void arrival_tell(core::BackendEvent& event, const quarnet::ReceivedContent& content) {
  if (!content.arrival || *content.arrival < 0) return;
  const auto arrival = static_cast<std::uint64_t>(*content.arrival);
  if (auto* message = std::get_if<core::BackendEvent::Message>(&event.kind)) message->arrival = arrival;
  if (auto* read = std::get_if<core::BackendEvent::ReadElsewhere>(&event.kind)) read->arrival = arrival;
}

// A read sync this device saved was a reading made here, kept until the history took it
// (manager_keep_reading): it names every message the user read, and reads those alone. The service
// never brings a device its own syncs, so no other read sync comes from it.
void kept_here_tell(core::BackendEvent& event, const quarnet::ReceivedContent& content, const core::ServiceId& own,
                    std::uint8_t own_device) {
  auto* read = std::get_if<core::BackendEvent::ReadElsewhere>(&event.kind);
  if (read && core_service_id(content.metadata.sender) == own && content.metadata.sender_device == own_device)
    read->named_alone = true;
}

}  // namespace

boost::asio::awaitable<core::BackendResult<std::vector<core::GroupRecord>>> backend_load_groups(
    quarnet::ClientStore store, GroupMap& groups, core::ServiceId own) {
  quarnet::GroupStore group_store{store};
  auto read = co_await group_store.groups();
  if (!read) co_return std::unexpected(storage(read.error()));
  std::vector<core::GroupRecord> records;
  while (auto item = read->next()) {
    if (!*item) continue;  // a row that does not convert
    auto& [master_key, group] = **item;
    const core::GroupId id = group_id_from_master_key(master_key);
    core::GroupRecord record = group_info(id, group);
    groups[id] = GroupKeys{master_key, group.revision};
    for (const quarnet::GroupMember& member : group.members)
      co_await profile_key_save(store, own, member.aci, member.profile_key);
    records.push_back(std::move(record));
  }
  co_return records;
}

boost::asio::awaitable<core::BackendResult<KnownPeople>> backend_known_people(quarnet::ClientStore store,
                                                                              GroupMap& groups, core::ServiceId own) {
  quarnet::ContentStore contents{store};
  auto read = co_await contents.contacts();
  if (!read) co_return std::unexpected(storage(read.error()));
  std::vector<core::ServiceId> ids;
  while (auto item = read->next()) {
    if (*item) ids.push_back(core::ServiceId::aci((*item)->uuid));
  }
  auto group_records = co_await backend_load_groups(store, groups, own);
  if (!group_records) co_return std::unexpected(std::move(group_records.error()));
  for (const core::GroupRecord& group : *group_records)
    ids.insert(ids.end(), group.members.begin(), group.members.end());

  KnownPeople people;
  people.ids = contact_id_list(std::move(ids), own);
  people.records.reserve(people.ids.size());
  for (const core::ServiceId& id : people.ids) people.records.push_back(co_await profile_lookup_local(store, id));
  co_return people;
}

core::BackendEvent outbox_change_state(const quarnet::OutboxEntry& change, const core::ConversationId& conversation,
                                       const core::ServiceId& own) {
  std::optional<core::ChangeSending> state;
  if (change.state == quarnet::OutboxState::Waiting) state = core::ChangeSending::Sending;
  if (change.state == quarnet::OutboxState::Failed) state = core::ChangeSending::Failed;
  return core::BackendEvent{
      core::BackendEvent::ChangeState{conversation, core::MessageRef{static_cast<std::uint64_t>(change.target_ts), own},
                                      change.deletion, state, change.failure}};
}

boost::asio::awaitable<core::BackendResult<std::vector<core::BackendEvent>>> backend_read_kept_messages(
    quarnet::ClientStore store, const GroupMap& groups, std::vector<core::ConversationId> conversations,
    core::ServiceId own, std::uint8_t own_device, const GroupServerKey* group_server) {
  std::vector<core::BackendEvent> events;
  std::vector<core::BackendEvent> read_markers;
  std::vector<core::MessageRef> deleted_here;
  quarnet::ContentStore contents{store};
  quarnet::GoneMessages gone{store};
  for (const core::ConversationId& conversation : conversations) {
    std::optional<quarnet::Thread> thread;
    core::ConversationId kept_in = conversation;  // the conversation of the thread read
    if (const core::ServiceId* peer = conversation.direct_peer()) {
      thread = quarnet::Thread::contact(quarnet::ServiceId::aci(peer->uuid));
      kept_in = core::ConversationId::direct(core::ServiceId::aci(peer->uuid));
    } else if (const core::GroupId* id = conversation.group_id()) {
      auto found = groups.find(*id);
      if (found == groups.end()) continue;
      thread = quarnet::Thread::group(found->second.master_key);
    }
    auto read = co_await contents.thread_messages(*thread, std::nullopt, std::nullopt);
    if (!read) co_return std::unexpected(storage(read.error()));
    std::vector<quarnet::ReceivedContent> kept;
    while (auto item = read->next()) {
      if (*item) kept.push_back(std::move(**item));
    }
    std::reverse(kept.begin(), kept.end());  // oldest first
    // What the account deleted for itself on another device: the history may not have heard of it.
    auto reading_gone = gone.deleted_here(*thread);
    auto deleted = co_await std::move(reading_gone);
    if (!deleted) co_return std::unexpected(storage(deleted.error()));
    for (const auto& [sender, ts] : *deleted) {
      deleted_here.push_back(
          core::MessageRef{.sent_at = static_cast<std::uint64_t>(ts), .sender = core_service_id(sender)});
    }
    for (const quarnet::ReceivedContent& content : kept) {
      const KnownNames names = co_await quote_names(store, content, own);
      for (core::BackendEvent& event : kept_content_to_events(content, own, kept_in, names)) {
        arrival_tell(event, content);
        kept_here_tell(event, content, own, own_device);
        auto& into = std::holds_alternative<core::BackendEvent::ReadElsewhere>(event.kind) ? read_markers : events;
        into.push_back(std::move(event));
      }
      if (auto notice = group_timer_notice(content, group_server, own)) events.push_back(std::move(*notice));
    }
    // The timers messages of a one-to-one conversation set in passing, kept even where their
    // messages no longer are.
    if (thread->contact_id()) {
      quarnet::TimersSetInPassing timers{store};
      auto reading_timers = timers.of_thread(*thread);
      auto set = co_await std::move(reading_timers);
      if (!set) co_return std::unexpected(storage(set.error()));
      for (const quarnet::TimerSetInPassing& one : *set)
        events.push_back(timer_set_in_passing_notice(kept_in, one, own));
    }
    // Where the account's own edits and deletions stand (going out, stopped, or taken), after
    // what they changed. Its reactions show as their contents tell (one stopped for good left the
    // thread with its stop).
    quarnet::Outbox outbox{store};
    auto reading_outbox = outbox.of_thread(*thread);
    auto changes = co_await std::move(reading_outbox);
    if (!changes) co_return std::unexpected(storage(changes.error()));
    for (const quarnet::OutboxEntry& change : *changes) {
      if (!change.reaction_author) events.push_back(outbox_change_state(change, kept_in, own));
    }
  }
  // A read marker names messages of any conversation: it comes after all of them, and so does a
  // deletion.
  std::move(read_markers.begin(), read_markers.end(), std::back_inserter(events));
  if (!deleted_here.empty())
    events.push_back(core::BackendEvent{core::BackendEvent::LocalDelete{std::move(deleted_here)}});
  co_return events;
}

boost::asio::awaitable<std::optional<core::GroupRecord>> group_refresh(quarnet::ClientStore store, GroupMap& groups,
                                                                       core::ServiceId own,
                                                                       std::array<std::uint8_t, 32> master_key,
                                                                       std::uint32_t revision) {
  const core::GroupId id = group_id_from_master_key(master_key);
  if (auto known = groups.find(id); known != groups.end() && known->second.revision >= revision) co_return std::nullopt;
  quarnet::GroupStore group_store{store};  // named: a temporary inside co_await is destroyed twice by g++ 12
  auto stored = co_await group_store.group(master_key);
  if (!stored || !*stored) co_return std::nullopt;
  const quarnet::GroupRecord& group = **stored;
  core::GroupRecord record = group_info(id, group);
  for (const quarnet::GroupMember& member : group.members)
    co_await profile_key_save(store, own, member.aci, member.profile_key);
  groups[id] = GroupKeys{master_key, std::max(group.revision, revision)};
  co_return record;
}

namespace {

// The person of a one-to-one conversation whose timer a content may have changed (any data
// message may carry a newer timer), or nothing.
std::optional<core::ServiceId> timer_peer(const quarnet::ReceivedContent& content) {
  if (!quarnet::carried_data_message(content)) return std::nullopt;
  auto thread = quarnet::thread_of_content(content);
  if (!thread || !thread->contact_id()) return std::nullopt;
  return core_service_id(*thread->contact_id());
}

// Whether a timer update the content carries changed nothing (the stored timer doesn't stand for it).
boost::asio::awaitable<bool> timer_update_refused(quarnet::ClientStore store, const quarnet::ReceivedContent& content) {
  auto update = quarnet::timer_update_of(content);
  if (!update) co_return false;
  auto checking = quarnet::timer_update_stands(std::move(store), *update);
  auto stands = co_await std::move(checking);
  if (!stands) {
    OVLA_DEBUG(kTarget, "reading a contact's timer failed", {"error", stands.error().text()});
    co_return false;
  }
  co_return !*stands;
}

// The notice of the one-to-one timer the content set in passing, when the save recorded one.
boost::asio::awaitable<std::optional<core::BackendEvent>> timer_set_in_passing_of(
    quarnet::ClientStore store, const quarnet::ReceivedContent& content, const core::ConversationId& conversation,
    const core::ServiceId& own) {
  auto message = quarnet::timer_setter_of(content);
  if (!message) co_return std::nullopt;
  quarnet::TimersSetInPassing timers{std::move(store)};
  auto reading = timers.set_by(*message);
  auto set = co_await std::move(reading);
  if (!set) {
    // Made again from the record by the next start's catch-up.
    OVLA_DEBUG(kTarget, "reading a timer set in passing failed", {"error", set.error().text()});
    co_return std::nullopt;
  }
  if (!*set) co_return std::nullopt;
  co_return timer_set_in_passing_notice(conversation, quarnet::TimerSetInPassing{*message, **set}, own);
}

// The notice of the timer that a group's update set, from the signed change it carries: only a
// change the group server signed counts, and only as its sender's own (the member who made it,
// or the account, from this device or another). Anyone may write a change into a message, and
// one made by another would name that member's time, where a message of theirs may be.
std::optional<core::BackendEvent> group_timer_notice(const quarnet::ReceivedContent& content,
                                                     const GroupServerKey* group_server, const core::ServiceId& own) {
  const brenik::proto::DataMessage* message = quarnet::carried_data_message(content);
  if (!group_server || !message || !message->group_v2) return std::nullopt;
  const brenik::proto::GroupContextV2& group = *message->group_v2;
  if (!group.master_key || group.master_key->size() != 32 || !group.group_change) return std::nullopt;
  std::array<std::uint8_t, 32> master_key{};
  std::copy(group.master_key->begin(), group.master_key->end(), master_key.begin());
  const auto params = brenik::GroupSecretParams::derive_from_master_key(master_key);
  auto change = brenik::signed_timer_change(params, *group_server, *group.group_change);
  const core::ServiceId sender = core_service_id(content.metadata.sender);
  if (!change || sender != core::ServiceId::aci(change->source)) return std::nullopt;
  const auto conversation = core::ConversationId::group(group_id_from_master_key(master_key));
  MessageOrigin origin{.sender = sender,
                       .conversation = conversation,
                       .status = sender == own ? std::optional(core::MessageStatus::Sent) : std::nullopt};
  const std::uint64_t sent_at = message->timestamp.value_or(millis_since_epoch(content.metadata.timestamp));
  return core::BackendEvent{core::BackendEvent::Message{timer_notice(conversation, origin, sent_at, change->seconds)}};
}

}  // namespace

boost::asio::awaitable<ReceivedOutcome> received_content_outcome(quarnet::ClientStore store, GroupMap& groups,
                                                                 ReportedPeople& reported, core::ServiceId own,
                                                                 const GroupServerKey* group_server,
                                                                 const quarnet::ReceivedContent& content) {
  ReceivedOutcome outcome;
  const core::ServiceId sender = core_service_id(content.metadata.sender);
  if (auto named = group_named_by(content.body)) {
    if (auto group = co_await group_refresh(store, groups, own, named->master_key, named->revision))
      outcome.events.push_back(core::BackendEvent{core::BackendEvent::Group{std::move(*group)}});
  }
  if (auto notice = group_timer_notice(content, group_server, own)) outcome.events.push_back(std::move(*notice));
  if (sender != own && reported.seen_senders.insert(sender).second) {
    core::ContactRecord contact = co_await profile_lookup_local(store, sender);
    if (contact.expire_timer) reported.timers[sender] = *contact.expire_timer;
    outcome.events.push_back(core::BackendEvent{core::BackendEvent::Contact{std::move(contact)}});
    outcome.new_sender = sender;
  }
  // The one-to-one conversation's timer, as the save left it, when it isn't what was told.
  std::optional<core::BackendEvent> set_in_passing;
  if (auto peer = timer_peer(content)) {
    quarnet::ContentStore contents{store};
    auto stored = co_await contents.contact_by_id(client_service_id(*peer));
    auto told = reported.timers.find(*peer);
    if (stored && *stored && (told == reported.timers.end() || told->second != (*stored)->expire_timer)) {
      reported.timers[*peer] = (*stored)->expire_timer;
      core::ContactRecord contact = co_await profile_lookup_local(store, *peer);
      outcome.events.push_back(core::BackendEvent{core::BackendEvent::Contact{std::move(contact)}});
    }
    set_in_passing = co_await timer_set_in_passing_of(store, content, core::ConversationId::direct(*peer), own);
  }
  auto converted = received_content_to_events(content, own, co_await quote_names(store, content, own));
  if (co_await timer_update_refused(store, content)) {
    std::erase_if(converted, [](const core::BackendEvent& event) {
      const auto* message = std::get_if<core::BackendEvent::Message>(&event.kind);
      return message && message->message.timer_change;
    });
  }
  std::move(converted.begin(), converted.end(), std::back_inserter(outcome.events));
  if (set_in_passing) outcome.events.push_back(std::move(*set_in_passing));
  co_return outcome;
}

}  // namespace ovla::backend
