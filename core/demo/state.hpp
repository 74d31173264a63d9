#pragma once
// The demo backend's shared record: the simulated account, its contacts and groups, the event
// queue with its simulated clock, the rings the scene player reads, and the one random generator.
//
// Everything here lives on the loop thread. The operations, the backend task and the scene player
// touch the record only between awaits and never keep a reference to it across one, which is the
// whole of the locking discipline a single-threaded runtime needs.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/demo/rng.hpp"
#include "core/model/backend_event.hpp"
#include "core/model/backend_failure.hpp"
#include "core/model/ids.hpp"
#include "core/model/records.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/notify.hpp"

namespace ovla::core::demo {

// The demo's connection: Disconnected is reported to the app as ConnectionState::Offline.
enum class DemoConnection : std::uint8_t { Connecting = 0, Connected = 1, Disconnected = 2 };

ConnectionState connection_state(DemoConnection connection);

// A message everywhere in the demo: its sent time and its author.
using MessageKey = MessageRef;

struct QueueEntry {
  enum class Kind : std::uint8_t { Tick = 0, Deliver = 1, Connection = 2 };
  Kind kind = Kind::Tick;
  DemoConnection argument = DemoConnection::Connecting;  // Connection entries only
  std::unique_ptr<BackendEvent> event;                   // Deliver entries only
  std::uint64_t due = 0;
  std::uint64_t seq = 0;
};

// A binary min-heap on (due time, sequence number).
class EventQueue {
 public:
  void push(QueueEntry entry);
  // The smallest entry; the queue must not be empty.
  QueueEntry pop();
  const QueueEntry* front() const { return heap_.empty() ? nullptr : &heap_.front(); }
  bool empty() const { return heap_.empty(); }
  std::size_t size() const { return heap_.size(); }

 private:
  std::vector<QueueEntry> heap_;
};

struct RecentMessage {
  std::string body;
  std::vector<MentionRecord> mentions;
  MessageKey key;
  ConversationId conversation;
  bool edited = false;
};

// One handled line of an active scene: skipped, or the message it produced (text absent when the
// message had none).
struct PlayedLine {
  std::optional<MessageKey> key;  // none: skipped
  std::optional<std::string> text;
};

struct ActiveScene {
  std::vector<PlayedLine> played;
  std::uint8_t scene = 0;
  std::size_t next_line = 0;
  std::uint64_t not_before = 0;
};

inline constexpr std::size_t recent_messages_cap = 64;
inline constexpr std::size_t used_stamps_cap = 256;
inline constexpr std::size_t recent_scenes_cap = 8;
inline constexpr std::size_t canned_ring_cap = 64;

struct DemoState {
  std::optional<std::uint64_t> activity_ms;
  std::vector<ContactRecord> contacts;
  std::vector<GroupRecord> groups;
  std::vector<ConversationId> conversations;
  std::vector<std::pair<std::uint8_t, ServiceId>> cast_contacts;
  std::vector<std::pair<std::uint8_t, GroupId>> cast_groups;
  std::string account_phone;
  ServiceId account;
  EventQueue event_queue;
  std::vector<BackendEvent> held_events;
  // When the latest of the account's edits and deletions is reported taken: each after the one
  // made before it.
  std::uint64_t changes_due = 0;
  std::deque<RecentMessage> recent_messages;
  std::deque<std::pair<std::uint64_t, ServiceId>> used_stamps;
  std::vector<std::uint8_t> scene_deck;
  std::deque<std::uint8_t> recent_scenes;
  std::vector<ActiveScene> active_scenes;
  std::deque<MessageKey> canned_ring;
  Wyrand rng;
  std::uint64_t epoch_ms = 0;
  std::uint64_t next_seq = 0;
  std::uint64_t no_outage_before = 400;
  std::size_t deck_position = 0;
  std::uint64_t rename_counter = 0;
  // The conversations with a disappearing-messages timer, and its seconds.
  std::vector<std::pair<ConversationId, std::uint32_t>> timers;
  bool outages_on = true;
  bool decrypt_failures_on = true;
  DemoConnection connection = DemoConnection::Disconnected;
  BackendCapabilities capabilities = BackendCapabilities::all();
};

// The state, the task's wake-up and the simulated clock's origin, shared by every handle of the
// backend, its running operations and its task.
struct DemoShared {
  DemoShared(DemoState state, platform::runtime::Clock& clock, platform::runtime::Executor executor);

  DemoState state;
  platform::runtime::Notify wake;
  std::shared_ptr<platform::runtime::Clock> owned_clock;  // when the backend brought its own
  platform::runtime::Clock* clock;
  platform::runtime::SteadyTime start;

  // Whole milliseconds since `start`, 0 before it.
  std::uint64_t sim_clock() const;
};

// a + b, saturating at 2^64 - 1.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b);

// Queues a deliver entry; does not wake the task.
void schedule_event(DemoState& state, std::uint64_t due, BackendEvent event);
// Queues a tick or connection entry.
void schedule_entry(DemoState& state, QueueEntry::Kind kind, DemoConnection argument, std::uint64_t due);
void remember_message(DemoState& state, const ConversationId& conversation, const MessageKey& key, std::string body,
                      std::vector<MentionRecord> mentions);
// The people of a conversation other than the account.
std::vector<ServiceId> conversation_members(const DemoState& state, const ConversationId& conversation);
// Delivery and read receipts of one of the account's messages; returns the read time.
std::uint64_t mock_schedule_receipts(DemoState& state, std::uint64_t now, const ConversationId& conversation,
                                     const MessageKey& key);
// Keeps the recent messages in step with an event released to the app and appends it to `out`. A
// message of a conversation with a timer carries it (the account's own started at its sending).
void track_delivered_event(DemoState& state, BackendEvent event, std::vector<BackendEvent>& out);

// The service id of a cast code's contact (first entry with the code).
std::optional<ServiceId> cast_service_id(const DemoState& state, std::uint8_t code);
// The cast code of a service id, if it belongs to a coded contact.
std::optional<std::uint8_t> cast_code_of(const DemoState& state, const ServiceId& id);
const GroupRecord* find_group(const DemoState& state, const GroupId& id);
// A message's text as a quote shows it: its mentions written as "@" and the contact's name ("You"
// for the account), since a quote keeps no mentions of its own.
std::string quoted_text(const DemoState& state, std::string_view body, std::span<const MentionRecord> mentions);
// The conversation's timer in seconds (0: none).
std::uint32_t conversation_timer(const DemoState& state, const ConversationId& conversation);
// Sets the conversation's timer, also in its contact's or group's record (0 turns it off).
void set_conversation_timer(DemoState& state, const ConversationId& conversation, std::uint32_t seconds);
// Forgets the messages that disappeared: nothing of the demo quotes, edits or reacts to them again.
void forget_demo_messages(DemoState& state, const std::vector<MessageRef>& messages);

}  // namespace ovla::core::demo
