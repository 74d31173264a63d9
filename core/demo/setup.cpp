// The initial state of a demo run: identities, groups, deck, queue, start-up history, first tick.

#include <algorithm>
#include <cstdio>

#include "core/demo/backend.hpp"
#include "core/demo/data.hpp"
#include "core/demo/sim.hpp"
#include "platform/base/uuid.hpp"

namespace ovla::core::demo {

namespace {

// Two draws fill the 16 bytes, lowest byte first: 0x0102030405060708 puts 0x08 in uuid[0] and 0x01
// in uuid[7]. Shifting instead of copying memory gives the same ids on every byte order.
ServiceId draw_service_id(Wyrand& rng) {
  Uuid uuid{};
  for (int half = 0; half < 2; ++half) {
    const std::uint64_t value = rng.next();
    for (int i = 0; i < 8; ++i) uuid[half * 8 + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  return ServiceId::aci(platform::base::uuid_v4_from_random(uuid));
}

// Takes four draws for 32 bytes, laid out as in draw_service_id.
GroupId draw_group_id(Wyrand& rng) {
  GroupId id{};
  for (int part = 0; part < 4; ++part) {
    const std::uint64_t value = rng.next();
    for (int i = 0; i < 8; ++i) id[part * 8 + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  return id;
}

// Counter 101 gives "+15555550101". The 47 contacts use 101 to 147, and the account's own number
// ends in 0100, so none coincide.
std::string phone(unsigned counter) {
  char text[16];
  std::snprintf(text, sizeof text, "+1555555%04u", counter);
  return text;
}

// Keeps a missing name missing instead of turning it into an empty one.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Identities and names of the account and the 47 contacts, then the groups.
void build_demo_cast(DemoState& state) {
  // A generator of its own with a fixed seed: the same people and groups get the same ids in every
  // run, whatever seed the user picks. The order of draws is account, cast, named contacts,
  // business contacts, groups; an insertion shifts every id after it.
  Wyrand rng{cast_seed};
  state.account = draw_service_id(rng);
  state.account_phone = "+15555550100";
  unsigned counter = 101;
  for (const auto& member : cast_table()) {
    const ServiceId id = draw_service_id(rng);
    state.contacts.push_back({id, owned(member.contact_name), owned(member.profile_name), phone(counter++)});
    state.cast_contacts.emplace_back(member.code, id);
  }
  for (auto name : named_contacts())
    state.contacts.push_back({draw_service_id(rng), std::string(name), std::nullopt, phone(counter++)});
  for (auto name : business_contacts())
    state.contacts.push_back({draw_service_id(rng), std::string(name), std::nullopt, phone(counter++)});

  // Has to follow the contacts, because a row without member codes takes the whole contact list as
  // it stands here.
  for (const auto& row : group_table()) {
    GroupRecord group;
    group.title = std::string(row.title);
    if (row.member_codes) {
      for (auto code : *row.member_codes)
        if (auto id = cast_service_id(state, code)) group.members.push_back(*id);
    } else {
      for (const auto& contact : state.contacts) group.members.push_back(contact.service_id);
    }
    // The member codes aren't expected to list the account; it is added to each group here, as the
    // last member.
    group.members.push_back(state.account);
    group.id = draw_group_id(rng);
    state.cast_groups.emplace_back(row.index, group.id);
    state.groups.push_back(std::move(group));
  }

  // Direct chats come first, in cast order, then the groups that have a conversation.
  for (const auto& member : cast_table())
    if (member.direct_chat) state.conversations.push_back(ConversationId::direct(*cast_service_id(state, member.code)));
  set_conversation_timer(state, ConversationId::direct(*cast_service_id(state, disappearing_cast_code)),
                         disappearing_timer_seconds);
  for (const auto& row : group_table())
    if (row.conversation)
      state.conversations.push_back(*scene_conversation(state, {SceneTarget::Kind::Group, row.index}));
}

// A scene and how many of its lines the history plays; fewer than the scene has means that the
// budget cut it short.
struct Picked {
  std::uint8_t scene;
  std::size_t lines;
};

// The conversation with a timer, for a newcomer to see messages disappear: its person's notice of
// the timer (with the start-up history only, so that a later run in the same directory shows it
// once), then a few lines a second apart, each carrying the timer (track_delivered_event), which
// starts once they are read. Their times start at `first`; they are delivered from `due` on, a
// second apart when `spread`. A timer the user turned off gives neither.
void schedule_disappearing_lines(DemoState& state, std::uint64_t first, std::uint64_t due, bool with_notice,
                                 bool spread) {
  const auto sender = cast_service_id(state, disappearing_cast_code);
  if (!sender) return;
  const ConversationId conversation = ConversationId::direct(*sender);
  const std::uint32_t timer = conversation_timer(state, conversation);
  if (timer == 0) return;
  std::uint64_t offset = 0;
  // A message is known by its time and sender, so no pair may occur twice: if 5000 is taken for
  // this sender, the line gets 5001. The list of used pairs is bounded, with the oldest dropped
  // first.
  auto stamp = [&] {
    std::uint64_t ts = sat_add(first, offset);
    while (std::find(state.used_stamps.begin(), state.used_stamps.end(), std::pair{ts, *sender}) !=
           state.used_stamps.end())
      ts = sat_add(ts, 1);
    if (state.used_stamps.size() >= used_stamps_cap) state.used_stamps.pop_front();
    state.used_stamps.emplace_back(ts, *sender);
    return ts;
  };
  if (with_notice) {
    MessageRecord notice;
    notice.conversation = conversation;
    notice.sender = *sender;
    notice.sent_at = stamp();
    notice.timer_change = timer;
    schedule_event(state, due, {BackendEvent::Message{std::move(notice)}});
  }
  for (std::string& line : disappearing_lines(timer)) {
    // The first line is thus one second after `first`, which leaves `first` itself to the notice.
    offset += 1000;
    if (spread) due += 1000;
    LineContent content;
    content.body.text = std::move(line);
    schedule_event(state, due, demo_message_event(conversation, *sender, stamp(), std::move(content), std::nullopt));
  }
}

// The start-up history: scenes already played, queued for delivery at 400 ms.
void prefill_history(DemoState& state, std::uint64_t now) {
  // Counted in lines, not scenes, and shared by the start-up conversations and the older scenes.
  // The start-up ones choose first, so the others can't use it up.
  std::size_t budget = history_budget;
  struct StartRow {
    SceneTarget target;
    std::uint64_t unread;
  };
  const StartRow start_rows[] = {{{SceneTarget::Kind::Group, 0}, 3}, {{SceneTarget::Kind::Direct, 3}, 2}};

  std::vector<Picked> startup;
  for (const auto& row : start_rows) {
    if (budget == 0) break;
    const auto conversation = scene_conversation(state, row.target);
    if (!conversation) continue;
    if (state.deck_position >= state.scene_deck.size()) mock_deck_reshuffle(state);
    const auto busy = mock_busy_conversations(state);
    for (std::size_t i = state.deck_position; i < state.scene_deck.size(); ++i) {
      const Scene* s = scene(state.scene_deck[i]);
      if (!s || s->lines.empty()) continue;
      if (scene_conversation(state, s->target) != conversation) continue;
      // A scene that ends with the account's own line would leave nothing unread at its end.
      if (s->lines.back().sender == 0) continue;
      if (std::find(busy.begin(), busy.end(), *conversation) != busy.end()) continue;
      // Moves the choice to the front of the undealt part, then steps past it. With position 4 and
      // a match at 9, the two change places, the position becomes 5 and the scene from 4 is still
      // dealt later, so no scene is lost or doubled.
      std::swap(state.scene_deck[i], state.scene_deck[state.deck_position]);
      const std::uint8_t chosen = state.scene_deck[state.deck_position++];
      if (state.recent_scenes.size() >= recent_scenes_cap) state.recent_scenes.pop_front();
      state.recent_scenes.push_back(chosen);
      const std::size_t n = std::min(budget, s->lines.size());
      budget -= n;
      startup.push_back({chosen, n});
      break;
    }
  }
  std::vector<Picked> order;
  while (budget > 0) {
    auto next = mock_next_scene(state);
    if (!next) break;
    const std::size_t n = std::min(budget, scene(*next)->lines.size());
    budget -= n;
    order.push_back({*next, n});
  }
  // Later in `order` means newer. Reversed, the first start-up row, group 0, ends up as the newest
  // scene of all.
  order.insert(order.end(), startup.rbegin(), startup.rend());

  // At least 1, so that the division below is defined when no scene was picked.
  const std::uint64_t c = std::max<std::uint64_t>(1, order.size());
  const std::uint64_t spacing = c > 252000000 ? 0 : 252000000 / c;
  // Half the spacing keeps the scene starts in order despite the jitter. For 20 scenes the spacing
  // is 12,600,000 ms and the jitter at most 6,300,000; the last scene begins between 7,200,000 and
  // 13,500,000 ms before `now`.
  const std::uint64_t jitter_bound = spacing / 2;
  std::vector<std::pair<std::uint64_t, BackendEvent>> events;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Scene& s = *scene(order[i].scene);
    const std::uint64_t jitter = state.rng.range(0, jitter_bound);
    const std::uint64_t back = jitter + (c - 1 - i) * spacing + 7200000;
    // A clock too close to zero gives 0 instead of wrapping around.
    std::uint64_t time = now > back ? now - back : 0;
    const auto conversation = scene_conversation(state, s.target);
    std::vector<PlayedLine> played;
    for (std::size_t j = 0; j < order[i].lines; ++j) {
      // Drawn before the sender is looked up, so a line that is skipped uses up its draw all the
      // same.
      if (j > 0) time = sat_add(time, 15000 + state.rng.range(0, 225000));
      const ScriptLine& line = s.lines[j];
      const auto sender = member_for_code(state, line.sender);
      if (!conversation || !sender) {
        // The empty entry keeps `played` aligned with the script, where a quote names an earlier
        // line by its index.
        played.push_back({});
        continue;
      }
      std::uint64_t ts = time;
      auto used = [&](std::uint64_t t) {
        return std::find(state.used_stamps.begin(), state.used_stamps.end(), std::pair{t, *sender}) !=
               state.used_stamps.end();
      };
      while (used(ts)) ts = sat_add(ts, 1);
      if (state.used_stamps.size() >= used_stamps_cap) state.used_stamps.pop_front();
      state.used_stamps.emplace_back(ts, *sender);
      const MessageKey key{ts, *sender};
      LineContent content = mock_line_content(state, line, played);
      // Has to be read before `content` is moved into the event.
      std::optional<std::string> quotable = quotable_body(state, content.body);
      const std::optional<MessageStatus> status = line.sender == 0 ? std::optional(MessageStatus::Read) : std::nullopt;
      events.emplace_back(ts, demo_message_event(*conversation, *sender, ts, std::move(content), status));
      for (auto& [delay, event] : mock_line_followups(state, line, *conversation, key, ts))
        events.emplace_back(sat_add(ts, delay), std::move(event));
      played.push_back({key, std::move(quotable)});
    }
    // The scene goes on after the start from the first line not yet played; `played` goes along so
    // that later lines can still quote the earlier ones.
    if (order[i].lines < s.lines.size())
      state.active_scenes.push_back({std::move(played), order[i].scene, order[i].lines, 0});
  }
  // Scenes can overlap and follow-ups lie after their line, so the events were built out of order.
  // Stability keeps events with equal times in the order they were built.
  std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  // Read markers: the two start-up conversations keep a few unread messages, the rest are read.
  const auto group0 = scene_conversation(state, {SceneTarget::Kind::Group, 0});
  const auto direct3 = scene_conversation(state, {SceneTarget::Kind::Direct, 3});
  // One per conversation: `seen` counts incoming messages from the newest back, `limit` is how
  // many of them stay unread.
  struct Tally {
    ConversationId conversation;
    std::uint64_t limit;
    std::uint64_t seen = 0;
    bool done = false;
  };
  std::vector<Tally> tallies;
  std::vector<MessageRef> markers;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const auto* message = std::get_if<BackendEvent::Message>(&it->second.kind);
    if (!message) continue;
    const auto& m = message->message;
    auto tally =
        std::find_if(tallies.begin(), tallies.end(), [&](const Tally& t) { return t.conversation == m.conversation; });
    if (tally == tallies.end()) {
      std::uint64_t limit = 0;
      if (group0 && m.conversation == *group0) limit = 3;
      if (direct3 && m.conversation == *direct3) limit = 2;
      tallies.push_back({m.conversation, limit});
      tally = std::prev(tallies.end());
    }
    if (tally->done) continue;
    // Whatever came before an own message counts as read. Newest first with incoming, own,
    // incoming and a limit of 3: the own message lowers the limit to 1, so the older incoming one
    // gets the marker and one stays unread.
    if (m.is_outgoing()) {
      tally->limit = std::min(tally->limit, tally->seen);
      continue;
    }
    // The marker goes on the newest message that counts as read. With limit 0 that is the newest
    // incoming one; a conversation with too few incoming messages gets no marker.
    if (tally->seen == tally->limit) {
      markers.push_back({m.sent_at, m.sender});
      tally->done = true;
    }
    ++tally->seen;
  }
  // The timed conversation's lines come with the history, just after its person's newest message
  // of it: unread, past the read marker, yet older than the start-up conversations' newest, so
  // that the list starts as the seed gives it.
  std::uint64_t timed_newest = now > 259'200'000 ? now - 259'200'000 : 0;
  if (const auto person = cast_service_id(state, disappearing_cast_code)) {
    const ConversationId timed = ConversationId::direct(*person);
    for (const auto& [time, event] : events)
      if (const auto* m = std::get_if<BackendEvent::Message>(&event.kind); m && m->message.conversation == timed)
        timed_newest = std::max(timed_newest, m->message.sent_at);
  }
  // Moves the events out, so the marker pass and the search for the timed conversation's newest
  // message have to come before it. All are due at 400, the moment the connection is made.
  for (auto& [time, event] : events) schedule_event(state, 400, std::move(event));
  schedule_disappearing_lines(state, sat_add(timed_newest, 1000), 400, true, false);
  if (!markers.empty()) schedule_event(state, 400, {BackendEvent::ReadElsewhere{std::move(markers)}});
}

}  // namespace

DemoState demo_state_build(const DemoSettings& settings, std::uint64_t epoch_ms) {
  DemoState state;
  state.activity_ms = std::max<std::uint64_t>(1, settings.activity_ms);
  state.outages_on = !settings.no_faults;
  state.decrypt_failures_on = !settings.no_faults;
  state.capabilities = BackendCapabilities::all();
  state.connection = DemoConnection::Disconnected;
  state.no_outage_before = 400;
  build_demo_cast(state);
  // Applied after the cast is built, so that a timer from the settings replaces the default one
  // set there.
  for (const auto& [conversation, seconds] : settings.timers) set_conversation_timer(state, conversation, seconds);

  state.epoch_ms = epoch_ms;
  // From here on the user's seed decides. Deck, history and first tick draw from this generator in
  // turn, so a changed order gives another run for the same seed.
  state.rng = Wyrand{settings.seed};
  state.scene_deck.resize(scene_count);
  for (std::size_t i = 0; i < scene_count; ++i) state.scene_deck[i] = static_cast<std::uint8_t>(i);
  mock_deck_reshuffle(state);

  schedule_entry(state, QueueEntry::Kind::Connection, DemoConnection::Connecting, 0);
  schedule_entry(state, QueueEntry::Kind::Connection, DemoConnection::Connected, 400);
  if (settings.history) {
    prefill_history(state, epoch_ms);
  } else {
    // Without history the lines arrive live: the first is due at 3400 and stamped epoch_ms + 3400,
    // so its time matches its delivery.
    schedule_disappearing_lines(state, sat_add(epoch_ms, 2400), 2400, false, true);
  }

  const std::uint64_t a = *state.activity_ms;
  // Between half and one and a half times the activity interval: 4000 gives 2000 to 6000, so the
  // tick falls at 2400 to 6400, after the connection. With an interval of 1 the draw can be 0,
  // which the next line raises to 1.
  const std::uint64_t d = state.rng.range(a / 2, sat_add(a, a / 2));
  schedule_entry(state, QueueEntry::Kind::Tick, {}, 400 + std::max<std::uint64_t>(d, 1));
  return state;
}

}  // namespace ovla::core::demo
