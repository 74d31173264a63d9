#pragma once
// The Signal backend's reads of the client store that need no network. Each runs on the loop
// thread's runtime; the group map is touched only between suspension points.

#include <array>
#include <map>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backend/convert/outgoing.hpp"
#include "client-store/client_store.hpp"
#include "client-store/contents.hpp"
#include "client-store/outbox.hpp"
#include "client-store/ids.hpp"
#include "core/model/backend.hpp"
#include "core/model/backend_event.hpp"
#include "core/model/ids.hpp"
#include "core/model/records.hpp"
#include "platform/signal/zkgroup/auth_credential.hpp"

namespace ovla::backend {

// The group server's public parameters, which judge the signed group changes that groups'
// messages carry (where a caller has none, no change counts: a group's timer then shows no
// notice of who set it).
using GroupServerKey = platform::signal::zkgroup::ServerPublicParams;

// Stores a profile key learnt for an ACI unless it is the account's own or already stored. A
// failed write is logged at DEBUG ("saving a profile key failed").
boost::asio::awaitable<void> profile_key_save(quarnet::ClientStore store, core::ServiceId own, quarnet::Uuid uuid,
                                              std::array<std::uint8_t, 32> key);

// A person as the app shows them, from the stored contact and the profile stored under the
// person's current key. Never fails: what cannot be read is left out.
boost::asio::awaitable<core::ContactRecord> profile_lookup_local(quarnet::ClientStore store, core::ServiceId id);

// Every group the client store keeps: records each group's master key and revision in `groups`
// and brings the members' stored profile keys up to date. A row that does not convert is skipped.
// Storage when the groups cannot be read.
boost::asio::awaitable<core::BackendResult<std::vector<core::GroupRecord>>> backend_load_groups(
    quarnet::ClientStore store, GroupMap& groups, core::ServiceId own);

// The people the account knows (stored contacts and the members of stored groups), sorted, each
// once, without the account, with their stored names; `ids` is the same list for the background
// profile fetch.
struct KnownPeople {
  std::vector<core::ContactRecord> records;
  std::vector<core::ServiceId> ids;
};
boost::asio::awaitable<core::BackendResult<KnownPeople>> backend_known_people(quarnet::ClientStore store,
                                                                              GroupMap& groups, core::ServiceId own);

// What the client store kept for these conversations, as events, oldest first per conversation
// and the conversations in the order given, then the messages read on the account's other devices
// (which may name any conversation's), then those it deleted there for itself alone while the
// client store keeps their record (one LocalDelete). A group's update whose signed change set the
// group's timer gives the notice of it, as when it arrived (see received_content_outcome), and so
// does each one-to-one timer a message set in passing (client-store/timers_set.hpp), after the
// conversation's contents, and then where each of the account's own edits and deletions the outbox
// records stands (outbox_change_state). A group
// not in `groups` gives nothing; a stored content that does not decode is skipped. A read sync
// this device (`own_device`) kept for a reading made here reads exactly what it names
// (ReadElsewhere::named_alone). Storage when a thread cannot be read.
// Where a change the outbox records stands, in `conversation`: going out while it waits, stopped
// (with why) once failed, and taken.
core::BackendEvent outbox_change_state(const quarnet::OutboxEntry& change, const core::ConversationId& conversation,
                                       const core::ServiceId& own);

boost::asio::awaitable<core::BackendResult<std::vector<core::BackendEvent>>> backend_read_kept_messages(
    quarnet::ClientStore store, const GroupMap& groups, std::vector<core::ConversationId> conversations,
    core::ServiceId own, std::uint8_t own_device, const GroupServerKey* group_server);

// Brings the group map up to date with a group named by a received message: nothing when the map
// already holds the group at this revision or a later one, or when the client store does not know
// the group (or cannot be read); otherwise the members' profile keys are saved, the map holds the
// larger of the stored and the named revision, and the group's record is returned.
boost::asio::awaitable<std::optional<core::GroupRecord>> group_refresh(quarnet::ClientStore store, GroupMap& groups,
                                                                       core::ServiceId own,
                                                                       std::array<std::uint8_t, 32> master_key,
                                                                       std::uint32_t revision);

// What the run has told the app of people: the senders seen, and the one-to-one timers reported.
struct ReportedPeople {
  std::set<core::ServiceId> seen_senders;
  std::map<core::ServiceId, std::uint32_t> timers;
};

// What one received content gives the app, in order: GroupUpdated when it names a group at a newer
// revision, the notice of the group's timer when it is a group's update whose change, signed by the
// group server (`group_server`), set the timer and was made by the update's sender (a member, or the
// account from another device), ContactUpdated with the stored names of a sender seen for the first
// time in the run (never the account itself), ContactUpdated again when the one-to-one
// conversation's stored timer isn't the one reported (a data message or transcript may have changed
// it), then the content's own events, without the notice of a timer update the stored timer
// refused, then the notice of the one-to-one timer the content set in passing, when its save
// recorded one (the same notice the catch-up makes). `new_sender` names that first-seen sender,
// whose profile the caller refreshes.
struct ReceivedOutcome {
  std::vector<core::BackendEvent> events;
  std::optional<core::ServiceId> new_sender;
};
boost::asio::awaitable<ReceivedOutcome> received_content_outcome(quarnet::ClientStore store, GroupMap& groups,
                                                                 ReportedPeople& reported, core::ServiceId own,
                                                                 const GroupServerKey* group_server,
                                                                 const quarnet::ReceivedContent& content);

}  // namespace ovla::backend
