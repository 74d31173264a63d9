#include "backend/convert/kept.hpp"

#include <algorithm>
#include <type_traits>

#include "backend/convert/peer_times.hpp"
#include "platform/text/properties.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::backend {
namespace {

namespace pb = brenik::proto;
using core::BackendEvent;

bool kept_kind(const BackendEvent& event) {
  return std::holds_alternative<BackendEvent::Message>(event.kind) ||
         std::holds_alternative<BackendEvent::Receipt>(event.kind) ||
         std::holds_alternative<BackendEvent::Reaction>(event.kind) ||
         std::holds_alternative<BackendEvent::Edit>(event.kind) ||
         std::holds_alternative<BackendEvent::RemoteDelete>(event.kind) ||
         std::holds_alternative<BackendEvent::ReadElsewhere>(event.kind);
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
                                                     const core::ServiceId& own) {
  return content_to_events(content.body, content_meta(content.metadata), own);
}

std::vector<BackendEvent> kept_content_to_events(const quarnet::ReceivedContent& content, const core::ServiceId& own) {
  const ContentMeta meta = content_meta(content.metadata);
  std::vector<BackendEvent> events;
  if (meta.sender == own) {
    const core::ConversationId destination =
        core::ConversationId::direct(core_service_id(content.metadata.destination));
    if (const auto* data = std::get_if<pb::DataMessage>(&content.body)) {
      MessageOrigin origin{.sender = own, .conversation = destination, .status = core::MessageStatus::Sent};
      events = data_message_to_event(*data, origin, millis_since_epoch(meta.timestamp));
    } else if (const auto* sync = std::get_if<pb::SyncMessage>(&content.body)) {
      events = sync_sent_to_event(*sync, own);
    } else if (const auto* edit = std::get_if<pb::EditMessage>(&content.body)) {
      if (auto event = edit_message_to_event(*edit, own, destination)) events.push_back(std::move(*event));
    }
    refuse_out_of_range_times(events);
  } else {
    events = content_to_events(content.body, meta, own);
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
  }
  if (profile) record.profile_name = profile_display_name(*profile);
  return record;
}

std::vector<core::ServiceId> contact_id_list(std::vector<core::ServiceId> ids, const core::ServiceId& own) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::erase(ids, own);
  return ids;
}

}  // namespace ovla::backend
