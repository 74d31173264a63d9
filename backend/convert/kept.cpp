#include "backend/convert/kept.hpp"

#include <algorithm>
#include <variant>

#include "backend/convert/peer_times.hpp"
#include "client-store/groups.hpp"
#include "platform/base/overloaded.hpp"
#include "platform/text/properties.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::backend {
namespace {

namespace pb = brenik::proto;
using core::BackendEvent;

// Whether the start-up catch-up keeps an event of this kind: what the history store records of a
// content. One answer per kind and no default: a new kind does not compile until someone decides.
bool kept_kind(const BackendEvent& event) {
  return std::visit(platform::base::overloaded{
                        [](const BackendEvent::Message&) { return true; },
                        [](const BackendEvent::Receipt&) { return true; },
                        [](const BackendEvent::Reaction&) { return true; },
                        [](const BackendEvent::Edit&) { return true; },
                        [](const BackendEvent::RemoteDelete&) { return true; },
                        [](const BackendEvent::LocalDelete&) { return true; },
                        [](const BackendEvent::ReadElsewhere&) { return true; },
                        [](const BackendEvent::ChangeState&) { return true; },
                        // A typing indicator is over long before a restart; the rest are not
                        // contents.
                        [](const BackendEvent::Typing&) { return false; },
                        [](const BackendEvent::Connection&) { return false; },
                        [](const BackendEvent::Contact&) { return false; },
                        [](const BackendEvent::Group&) { return false; },
                        [](const BackendEvent::Error&) { return false; },
                        [](const BackendEvent::ReactionRefused&) { return false; },
                    },
                    event.kind);
}

// A null message in the store is what a deletion for everyone left of the message it deleted (its
// sender and time, in its thread): the deletion again. A null message a peer sent is kept under
// its own time, where no message of the peer's can be, so its "deletion" finds nothing.
BackendEvent kept_deletion(const ContentMeta& meta, const core::ConversationId& conversation) {
  return BackendEvent{BackendEvent::RemoteDelete{
      .conversation = conversation,
      .target = core::MessageRef{.sent_at = millis_since_epoch(meta.timestamp), .sender = meta.sender}}};
}

// The account's own stored content: data and edit messages come back as sent by the account in
// the direct conversation with their destination (or in their group), sync messages as live ones.
// One handler per payload kind and no default: a new kind does not compile until someone decides
// what it shows.
std::vector<BackendEvent> own_kept_to_events(const quarnet::ReceivedContent& content, const ContentMeta& meta,
                                             const core::ServiceId& own, const core::ConversationId& conversation,
                                             const KnownNames& known) {
  using Events = std::vector<BackendEvent>;
  const core::ConversationId destination = core::ConversationId::direct(core_service_id(content.metadata.destination));
  Events events = std::visit(
      platform::base::overloaded{
          [&](const pb::DataMessage& data) -> Events {
            MessageOrigin origin{.sender = own, .conversation = destination, .status = core::MessageStatus::Sent};
            Events sent = data_message_to_event(data, origin, millis_since_epoch(meta.timestamp), {own, known});
            start_timers_at(sent, std::nullopt);
            return sent;
          },
          [&](const pb::SyncMessage& sync) -> Events {
            return sync_sent_to_event(sync, own, millis_since_epoch(meta.timestamp), known);
          },
          [&](const pb::EditMessage& edit) -> Events {
            Events edits;
            if (auto event = edit_message_to_event(edit, own, destination)) edits.push_back(std::move(*event));
            return edits;
          },
          [&](const pb::NullMessage&) -> Events { return {kept_deletion(meta, conversation)}; },
          // The account's own receipts and typing, and call, decryption-error and story
          // messages show nothing.
          [](const pb::ReceiptMessage&) -> Events { return {}; },
          [](const pb::TypingMessage&) -> Events { return {}; },
          [](const pb::CallMessage&) -> Events { return {}; },
          [](const pb::DecryptionErrorMessage&) -> Events { return {}; },
          [](const pb::StoryMessage&) -> Events { return {}; },
      },
      content.body);
  refuse_out_of_range_times(events);
  return events;
}

bool has_visible_character(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    auto decoded = platform::text::decode_at(text, at);
    if (!decoded.valid || !platform::text::is_white_space(decoded.code_point)) return true;
    at += decoded.length;
  }
  return false;
}

}  // namespace

core::ServiceId core_service_id(const quarnet::ServiceId& id) {
  return id.kind == quarnet::ServiceIdKind::Pni ? core::ServiceId::pni(id.uuid) : core::ServiceId::aci(id.uuid);
}

quarnet::ServiceId client_service_id(const core::ServiceId& id) {
  return id.kind == core::ServiceIdKind::Pni ? quarnet::ServiceId::pni(id.uuid) : quarnet::ServiceId::aci(id.uuid);
}

ContentMeta content_meta(const quarnet::Metadata& metadata) {
  return ContentMeta{.sender = core_service_id(metadata.sender), .timestamp = metadata.timestamp};
}

std::vector<BackendEvent> received_content_to_events(const quarnet::ReceivedContent& content,
                                                     const core::ServiceId& own, const KnownNames& known) {
  return content_to_events(content.body, content_meta(content.metadata), own, known);
}

std::vector<BackendEvent> kept_content_to_events(const quarnet::ReceivedContent& content, const core::ServiceId& own,
                                                 const core::ConversationId& conversation, const KnownNames& known) {
  const ContentMeta meta = content_meta(content.metadata);
  std::vector<BackendEvent> events;
  if (meta.sender == own) {
    events = own_kept_to_events(content, meta, own, conversation, known);
  } else if (std::holds_alternative<pb::NullMessage>(content.body)) {
    events.push_back(kept_deletion(meta, conversation));
    refuse_out_of_range_times(events);
  } else {
    events = content_to_events(content.body, meta, own, known);
  }
  std::erase_if(events, [](const BackendEvent& event) { return !kept_kind(event); });
  return events;
}

std::optional<std::string> profile_display_name(const quarnet::Profile& profile) {
  if (!profile.name) return std::nullopt;
  std::string name = profile.name->given_name;
  if (profile.name->family_name && !profile.name->family_name->empty()) name += " " + *profile.name->family_name;
  return name;
}

core::ContactRecord contact_info(const core::ServiceId& id, const quarnet::ContactRecord* contact,
                                 const quarnet::Profile* profile) {
  core::ContactRecord record;
  record.service_id = id;
  if (contact) {
    if (has_visible_character(contact->name)) record.contact_name = contact->name;
    record.phone = contact->phone_number;
    record.expire_timer = contact->expire_timer;
  }
  if (profile) record.profile_name = profile_display_name(*profile);
  return record;
}

core::GroupRecord group_info(const core::GroupId& id, const quarnet::GroupRecord& group) {
  core::GroupRecord record{.id = id, .title = group.title, .members = {}};
  record.members.reserve(group.members.size());
  for (const quarnet::GroupMember& member : group.members) record.members.push_back(core::ServiceId::aci(member.aci));
  record.expire_timer = group.disappearing_messages_timer ? group.disappearing_messages_timer->duration : 0;
  return record;
}

std::vector<core::ServiceId> contact_id_list(std::vector<core::ServiceId> ids, const core::ServiceId& own) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::erase(ids, own);
  return ids;
}

}  // namespace ovla::backend
