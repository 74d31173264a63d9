/*
 * Carries out the changes to the demo's shared record: events go onto the queue by due time, and
 * recent messages, timers and scene lines are kept in step with what the app is told. Both
 * scheduling functions number their entries from the same counter, so equal due times come off in
 * the order they were queued. An event released to the app passes through track_delivered_event,
 * which fills in timers and updates the recent messages first. Due times are simulated
 * milliseconds; epoch_ms is added only for the time a receipt carries.
 */
#include "core/demo/state.hpp"

#include <algorithm>
#include <limits>

#include "core/model/mention_names.hpp"

namespace ovla::core::demo {

namespace {

// The standard heap functions keep the greatest element in front, so the order is reversed here to
// bring the earliest out first. Of two entries due at 1200 with seq 5 and 6, 5 comes first.
bool later(const QueueEntry& a, const QueueEntry& b) { return a.due != b.due ? a.due > b.due : a.seq > b.seq; }

}  // namespace

ConnectionState connection_state(DemoConnection connection) {
  switch (connection) {
    case DemoConnection::Connecting: return ConnectionState::Connecting;
    case DemoConnection::Connected: return ConnectionState::Connected;
    case DemoConnection::Disconnected: break;
  }
  return ConnectionState::Offline;
}

void EventQueue::push(QueueEntry entry) {
  heap_.push_back(std::move(entry));
  std::push_heap(heap_.begin(), heap_.end(), later);
}

QueueEntry EventQueue::pop() {
  // pop_heap swaps the earliest entry to the back of the vector, where it can be moved out and
  // dropped without disturbing the heap.
  std::pop_heap(heap_.begin(), heap_.end(), later);
  QueueEntry entry = std::move(heap_.back());
  heap_.pop_back();
  return entry;
}

DemoShared::DemoShared(DemoState state, platform::runtime::Clock& clock, platform::runtime::Executor executor)
    : state(std::move(state)), wake(std::move(executor)), clock(&clock), start(clock.steady_now()) {}

std::uint64_t DemoShared::sim_clock() const {
  const auto now = clock->steady_now();
  // A negative difference would turn into a huge number in the unsigned result.
  if (now < start) return 0;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  return static_cast<std::uint64_t>(elapsed);
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  // Compares before adding, since the sum itself could wrap round; max - b cannot.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void schedule_event(DemoState& state, std::uint64_t due, BackendEvent event) {
  QueueEntry entry;
  entry.kind = QueueEntry::Kind::Deliver;
  entry.event = std::make_unique<BackendEvent>(std::move(event));
  entry.due = due;
  entry.seq = state.next_seq++;
  state.event_queue.push(std::move(entry));
}

void schedule_entry(DemoState& state, QueueEntry::Kind kind, DemoConnection argument, std::uint64_t due) {
  QueueEntry entry;
  entry.kind = kind;
  entry.argument = argument;
  entry.due = due;
  entry.seq = state.next_seq++;
  state.event_queue.push(std::move(entry));
}

void remember_message(DemoState& state, const ConversationId& conversation, const MessageKey& key, std::string body,
                      std::vector<MentionRecord> mentions) {
  // Makes room before adding, so the oldest entry goes and the list stays within its cap.
  if (state.recent_messages.size() >= recent_messages_cap) state.recent_messages.pop_front();
  state.recent_messages.push_back({std::move(body), std::move(mentions), key, conversation, false});
}

std::vector<ServiceId> conversation_members(const DemoState& state, const ConversationId& conversation) {
  std::vector<ServiceId> members;
  if (const ServiceId* peer = conversation.direct_peer()) {
    // A chat of the account with itself has no other people, so the list comes back empty.
    if (*peer != state.account) members.push_back(*peer);
    return members;
  }
  if (const GroupRecord* group = find_group(state, *conversation.group_id())) {
    for (const auto& member : group->members)
      if (member != state.account) members.push_back(member);
  }
  return members;
}

std::uint64_t mock_schedule_receipts(DemoState& state, std::uint64_t now, const ConversationId& conversation,
                                     const MessageKey& key) {
  // Both delays are drawn from the shared generator in this order; changing it changes what a seed
  // replays. With now 1000 and draws of 500 and 4000, delivery falls at 1500 and reading at 5500.
  const std::uint64_t delivery = state.rng.range(300, 2000);
  const std::uint64_t read = state.rng.range(1000, 20000);
  const auto members = conversation_members(state, conversation);
  std::optional<ServiceId> member;
  // In a group only the first other member reports; without other members the receipts name
  // nobody.
  if (!members.empty()) member = members.front();
  const std::uint64_t delivered_at = sat_add(now, delivery);
  const std::uint64_t read_at = sat_add(delivered_at, read);
  schedule_event(state, delivered_at,
                 {BackendEvent::Receipt{sat_add(state.epoch_ms, delivered_at), key, member, MessageStatus::Delivered}});
  schedule_event(state, read_at,
                 {BackendEvent::Receipt{sat_add(state.epoch_ms, read_at), key, member, MessageStatus::Read}});
  return read_at;
}

void track_delivered_event(DemoState& state, BackendEvent event, std::vector<BackendEvent>& out) {
  if (auto* message = std::get_if<BackendEvent::Message>(&event.kind)) {
    auto& m = message->message;
    // A notice of a timer change does not itself disappear, so it gets no timer. A timer the
    // message already has is kept.
    if (const std::uint32_t timer = conversation_timer(state, m.conversation); timer != 0 && !m.timer_change) {
      if (!m.expire_timer) m.expire_timer = timer;
      if (m.sender == state.account && !m.expire_started_at) m.expire_started_at = m.sent_at;
    }
    if (m.body) remember_message(state, m.conversation, {m.sent_at, m.sender}, *m.body, m.mentions);
  } else if (auto* edit = std::get_if<BackendEvent::Edit>(&event.kind)) {
    // An edit of a message that has left the recent ones changes nothing here, but still goes to
    // the app.
    auto it = std::find_if(state.recent_messages.begin(), state.recent_messages.end(),
                           [&](const RecentMessage& r) { return r.key == edit->target; });
    if (it != state.recent_messages.end()) {
      it->body = edit->body;
      it->mentions = edit->mentions;
      it->edited = true;
    }
  } else if (auto* removed = std::get_if<BackendEvent::RemoteDelete>(&event.kind)) {
    std::erase_if(state.recent_messages, [&](const RecentMessage& r) { return r.key == removed->target; });
  }
  // Moved out last, because the branches above work through pointers into the event.
  out.push_back(std::move(event));
}

std::optional<ServiceId> cast_service_id(const DemoState& state, std::uint8_t code) {
  for (const auto& [c, id] : state.cast_contacts)
    if (c == code) return id;
  return std::nullopt;
}

std::optional<std::uint8_t> cast_code_of(const DemoState& state, const ServiceId& id) {
  for (const auto& [c, sid] : state.cast_contacts)
    if (sid == id) return c;
  return std::nullopt;
}

std::string quoted_text(const DemoState& state, std::string_view body, std::span<const MentionRecord> mentions) {
  MentionNames names{.own = state.account, .known = {}};
  for (const ContactRecord& contact : state.contacts) {
    if (auto name = contact_known_name(contact)) names.known.emplace(contact.service_id, std::move(*name));
  }
  return text_with_mention_names(body, mentions, names);
}

const GroupRecord* find_group(const DemoState& state, const GroupId& id) {
  // The pointer leads into state.groups and holds only until that vector changes.
  for (const auto& group : state.groups)
    if (group.id == id) return &group;
  return nullptr;
}

std::uint32_t conversation_timer(const DemoState& state, const ConversationId& conversation) {
  for (const auto& [timed, seconds] : state.timers)
    if (timed == conversation) return seconds;
  return 0;
}

void set_conversation_timer(DemoState& state, const ConversationId& conversation, std::uint32_t seconds) {
  // Removing the old entry first keeps one entry at most per conversation; 0 is stored as no
  // entry, which conversation_timer reads back as 0.
  std::erase_if(state.timers, [&](const auto& timer) { return timer.first == conversation; });
  if (seconds != 0) state.timers.emplace_back(conversation, seconds);
  if (const ServiceId* peer = conversation.direct_peer()) {
    for (auto& contact : state.contacts)
      if (contact.service_id == *peer) contact.expire_timer = seconds;
  } else if (const GroupId* id = conversation.group_id()) {
    for (auto& group : state.groups)
      if (group.id == *id) group.expire_timer = seconds;
  }
}

void forget_demo_messages(DemoState& state, const std::vector<MessageRef>& messages) {
  auto forgotten = [&](const MessageKey& key) {
    return std::find(messages.begin(), messages.end(), key) != messages.end();
  };
  std::erase_if(state.recent_messages, [&](const RecentMessage& r) { return forgotten(r.key); });
  std::erase_if(state.canned_ring, forgotten);
  // A forgotten line is emptied, not erased, so the lines after it keep their positions; it then
  // counts as skipped.
  for (auto& scene : state.active_scenes)
    for (auto& line : scene.played)
      if (line.key && forgotten(*line.key)) line = PlayedLine{};
}

}  // namespace ovla::core::demo
