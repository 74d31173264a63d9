#pragma once
// What the client store keeps, as the app sees it: stored contents converted like live ones (the
// start-up catch-up), and the record of a person built from the stored contact and profile.

#include <optional>
#include <string>
#include <vector>

#include "backend/convert/content.hpp"
#include "client-store/contents.hpp"
#include "client-store/groups.hpp"
#include "client-store/ids.hpp"
#include "core/model/backend_event.hpp"
#include "core/model/records.hpp"

namespace ovla::backend {

// The model's service id of the Signal layers' one (platform::signal::ServiceId), and back.
core::ServiceId core_service_id(const quarnet::ServiceId& id);
quarnet::ServiceId client_service_id(const core::ServiceId& id);

// The sender and time the conversion reads of a content's metadata.
ContentMeta content_meta(const quarnet::Metadata& metadata);

// The events of a live content that the client layer has handled and saved; a quote's mentions
// written with the names in `known`.
std::vector<core::BackendEvent> received_content_to_events(const quarnet::ReceivedContent& content,
                                                           const core::ServiceId& own, const KnownNames& known = {});

// The events of a stored content kept in `conversation`'s thread, for the start-up catch-up: the
// account's own data and edit messages come back as sent by the account in the direct
// conversation with their destination (or in their group), its sync messages as live ones, other
// senders' contents as live ones. What a deletion for everyone left of its message (a null
// message under the message's sender and time) comes back as that deletion. Only messages,
// receipts, reactions, edits, deletions and read markers are kept. A quote's mentions are written
// with the names in `known`.
std::vector<core::BackendEvent> kept_content_to_events(const quarnet::ReceivedContent& content,
                                                       const core::ServiceId& own,
                                                       const core::ConversationId& conversation,
                                                       const KnownNames& known = {});

// The name a profile shows: the given name, and a space and the family name when there is one.
// Nothing for a profile without a name.
std::optional<std::string> profile_display_name(const quarnet::Profile& profile);

// A person as the app shows them, from the stored contact and the profile stored under the
// person's current profile key (either may be missing). A contact name made only of white space
// counts as none; texts are otherwise taken as stored. The one-to-one conversation's timer is the
// stored contact's (unknown without one).
core::ContactRecord contact_info(const core::ServiceId& id, const quarnet::ContactRecord* contact,
                                 const quarnet::Profile* profile);

// A group as the app shows it: its title, members and timer (0 when the group state has none).
core::GroupRecord group_info(const core::GroupId& id, const quarnet::GroupRecord& group);

// The people to list: sorted (ACIs before PNIs, then by UUID bytes), each once, without the
// account itself.
std::vector<core::ServiceId> contact_id_list(std::vector<core::ServiceId> ids, const core::ServiceId& own);

}  // namespace ovla::backend
