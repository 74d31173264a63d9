#pragma once
// Saving contents: every content the receive loop decrypts and every content this device sends
// passes through `manager_save_message`, which keeps what belongs in the history, applies the side
// effects some contents bring (a sender's profile key, a contact's disappearing-message timer, a
// deletion for everyone, deletions made on another device of the account) and stores the rest
// under its thread.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client-store/contents.hpp"
#include "client-store/thread_message_rows.hpp"
#include "client/error.hpp"
#include "platform/runtime/task_group.hpp"

namespace quarnet {

// Fetches a sender's profile with its profile key and decrypts its name (none: the profile has no
// name). The manager wires in the identified websocket and the profile cipher.
using ProfileNameFetch =
    std::function<boost::asio::awaitable<std::expected<std::optional<Profile::Name>, ClientManagerError>>(
        const Uuid& uuid, const std::array<std::uint8_t, 32>& profile_key)>;

struct SaveContext {
  ClientStore store;
  // Used by the first-sight task that a profile key starts; a context without one starts none.
  ProfileNameFetch fetch_profile_name;
  // Where the work started beside the save and the receive loop belongs (the manager's own set).
  platform::runtime::TaskGroup tasks{};
  // Where a content whose save is nothing but its row is held instead of written, for the caller
  // to write together with others (the receive loop, with the marks of the envelopes they came
  // in). None: written at once.
  std::vector<ThreadMessageRow>* held_rows = nullptr;
};

// Stores `content` under its thread (the caller's `thread` when given; the content's own thread
// is derived first in every case and an unusable one fails with InvalidThread before any write).
// Errors: InvalidThread, Store.
boost::asio::awaitable<std::expected<void, ClientManagerError>> manager_save_message(
    const SaveContext& context, ReceivedContent content, std::optional<Thread> thread = std::nullopt);

// Sets a contact's timer when `version` is newer than the stored one (no stored contact: nothing),
// or a group's timer (cleared by 0; groups have no version). True when the stored timer stands for
// the update afterwards (timer_update_stands). `in_passing` names the plain message that carries
// the update, if it is one (timer_setter_of): when it changes the contact's timer, the change is
// recorded with the contact (client-store/timers_set.hpp) for its notice.
boost::asio::awaitable<StoreResult<bool>> store_update_expire_timer(
    ClientStore store, const Thread& thread, std::uint32_t timer, std::uint32_t version,
    std::optional<MessageKey> in_passing = std::nullopt);

// The message a content is, by its sender and own time (its data message's, or its transcript's,
// else its envelope's), when it is a plain one-to-one message that may carry a newer timer: neither
// a timer update nor a group's message.
std::optional<MessageKey> timer_setter_of(const ReceivedContent& content);

// A content that sets a one-to-one conversation's timer: a data message with the timer-update flag
// from the peer, or the transcript of one the account sent from another device (outside groups,
// whose timer is their group state's). A missing timer is 0 (off), a missing version 1.
struct TimerUpdate {
  ServiceId peer;
  std::uint32_t timer = 0;
  std::uint32_t version = 1;
};
std::optional<TimerUpdate> timer_update_of(const ReceivedContent& content);

// The data message a content carries itself or as the transcript of the account's own, if any.
const brenik::proto::DataMessage* carried_data_message(const ReceivedContent& content);

// Whether the timer `stored` (none: no stored contact) is the one an update of `timer` at
// `version` sets: a newer version, or the same version and timer (the update itself, or a copy of
// it). An older version, or another timer at the same version, changed nothing.
bool timer_update_stands(const ContactRecord* stored, std::uint32_t timer, std::uint32_t version);
// The same against the contact the store holds now.
boost::asio::awaitable<StoreResult<bool>> timer_update_stands(ClientStore store, const TimerUpdate& update);

// The first-sight task: records the sender of a message that carried `profile_key` as a contact
// with its profile's name, unless it is already stored with that key. Started by the save in the
// context's tasks; its failures end in one ERROR line.
boost::asio::awaitable<void> contact_on_first_sight(ClientStore store, ProfileNameFetch fetch_profile_name,
                                                    ServiceId sender, std::array<std::uint8_t, 32> profile_key,
                                                    std::uint32_t expire_timer, std::uint32_t expire_timer_version);

}  // namespace quarnet
