/*
 * Drives the simulated messenger traffic of a demo session. mock_sim_step maps an activity kind to
 * one step, which picks its subject with the state's random generator and puts events on the
 * schedule, mostly returning false when it has nothing to act on. Scripted scenes go line by line
 * through mock_scene_line_play, while replies outside the script go through mock_canned_reply or
 * send_own_message. Messages take their stamp from mock_unique_timestamp, which links the session
 * clock used by `now` to absolute time through epoch_ms. The steps share the recent messages, the
 * active scenes and a few bounded histories in DemoState, and the free-form message steps keep out
 * of conversations where a scene is running.
 */
#include "core/demo/sim.hpp"

#include <algorithm>
#include <set>

#include "core/demo/attachments.hpp"
#include "platform/log/log.hpp"

namespace ovla::core::demo {

namespace {

// Why the demo's made-up message couldn't be read, in the words the footer shows after the sender.
constexpr std::string_view undecryptable_text = "it couldn't be decrypted";

constexpr std::string_view log_target = "ovla_core::mock::sim";

// The pace, in milliseconds, that typing and follow-up delays are scaled from: 4000 when unset,
// and at least 1 so that a setting of 0 still gives usable ranges.
std::uint64_t activity(const DemoState& state) { return std::max<std::uint64_t>(1, state.activity_ms.value_or(4000)); }

bool is_ready(const ActiveScene& scene, std::uint64_t now) { return scene.not_before <= now; }

// Null when the scene id is unknown or the script is used up, so callers must test the pointer
// before reading the line.
const ScriptLine* next_line_of(const ActiveScene& active) {
  const Scene* s = scene(active.scene);
  if (!s || active.next_line >= s->lines.size()) return nullptr;
  return &s->lines[active.next_line];
}

// Erasing shifts the scenes behind it down by one, so `index` and any reference into active_scenes
// must not be used after this call.
void end_scene_if_done(DemoState& state, std::size_t index) {
  const Scene* s = scene(state.active_scenes[index].scene);
  if (!s || state.active_scenes[index].next_line >= s->lines.size())
    state.active_scenes.erase(state.active_scenes.begin() + static_cast<std::ptrdiff_t>(index));
}

// Picks at random among the scenes whose waiting time is over. With none ready it takes the one
// due soonest, the lowest index winning a tie, and mock_scene_line_play then moves the time
// forward to that scene's not_before.
bool advance_scene(DemoState& state, std::uint64_t now) {
  if (state.active_scenes.empty()) return false;
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < state.active_scenes.size(); ++i)
    if (is_ready(state.active_scenes[i], now)) ready.push_back(i);
  std::size_t pick = 0;
  if (!ready.empty()) {
    pick = ready[state.rng.index(ready.size())];
  } else {
    for (std::size_t i = 1; i < state.active_scenes.size(); ++i)
      if (state.active_scenes[i].not_before < state.active_scenes[pick].not_before) pick = i;
  }
  return mock_scene_line_play(state, now, pick);
}

// Kind 0. The result is that of the line played.
bool step_advance(DemoState& state, std::uint64_t now) {
  const std::size_t active = state.active_scenes.size();
  bool start = false;
  // With no scene active a new one is tried at once. With one active, a new one is tried if that
  // scene is still waiting, otherwise only when the draw says so. With two or more, the running
  // scenes just advance, so this step doesn't go beyond two at a time.
  if (active == 0) {
    start = true;
  } else if (active == 1) {
    start = is_ready(state.active_scenes[0], now) ? state.rng.chance(35) : true;
  }
  if (start) {
    // The size before the push is the index the new scene gets, which lets its first line be
    // played straight away.
    const std::size_t before = state.active_scenes.size();
    auto next = mock_next_scene(state);
    if (next) {
      OVLA_DEBUG(log_target, "mock scene starts", {"scene", scene(*next)->title});
      state.active_scenes.push_back({{}, *next, 0, 0});
      return mock_scene_line_play(state, now, before);
    }
  }
  return advance_scene(state, now);
}

// The first ready active scene whose next line fits `wanted`.
std::optional<std::size_t> priority_scene(const DemoState& state, std::uint64_t now,
                                          bool (*wanted)(const ScriptLine&)) {
  // Takes the first match in list order instead of drawing one, so this search leaves the random
  // sequence untouched.
  for (std::size_t i = 0; i < state.active_scenes.size(); ++i) {
    const auto& a = state.active_scenes[i];
    if (!is_ready(a, now)) continue;
    if (const ScriptLine* line = next_line_of(a); line && wanted(*line)) return i;
  }
  return std::nullopt;
}

// The author is removed so that nobody answers or reacts to their own message. The result can be
// empty, which callers check before drawing an index.
std::vector<ServiceId> repliers_for(const DemoState& state, const RecentMessage& message) {
  auto members = conversation_members(state, message.conversation);
  std::erase(members, message.key.sender);
  return members;
}

// A scripted line that carries a quote goes first. Without one, a random message from a
// conversation with no running scene is quoted by a random other member.
bool step_quote_reply(DemoState& state, std::uint64_t now) {
  if (auto i = priority_scene(state, now, [](const ScriptLine& l) { return l.quote.has_value(); }))
    return mock_scene_line_play(state, now, *i);
  const auto quiet = mock_quiet_messages(state);
  if (quiet.empty()) return false;
  // Taken as a copy, so the conversation and key stay valid whatever the reply does to
  // recent_messages.
  const RecentMessage message = state.recent_messages[quiet[state.rng.index(quiet.size())]];
  const auto repliers = repliers_for(state, message);
  if (repliers.empty()) return false;
  const ServiceId replier = repliers[state.rng.index(repliers.size())];
  mock_canned_reply(state, now, message.conversation, replier,
                    QuotedMessage{message.key, quoted_text(state, message.body, message.mentions)});
  return true;
}

// The message is drawn first and the reactor second, so the step gives up with false if nobody in
// that one conversation can react, even when another message would have worked.
bool step_react(DemoState& state, std::uint64_t now) {
  if (state.recent_messages.empty()) return false;
  const RecentMessage message = state.recent_messages[state.rng.index(state.recent_messages.size())];
  std::vector<std::pair<ServiceId, std::uint8_t>> candidates;
  for (const auto& member : repliers_for(state, message)) {
    // Members outside the cast have no code and some cast members may have no emoji. Dropping both
    // here guarantees a non-empty palette for the draw below.
    auto code = cast_code_of(state, member);
    if (code && !reaction_palette(*code).empty()) candidates.emplace_back(member, *code);
  }
  if (candidates.empty()) return false;
  const auto [reactor, code] = candidates[state.rng.index(candidates.size())];
  const auto palette = reaction_palette(code);
  const std::string emoji(palette[state.rng.index(palette.size())]);
  schedule_event(state, now, {BackendEvent::Reaction{message.conversation, reactor, message.key, emoji}});
  return true;
}

// The sent event goes out at the adjusted time `t`, not at `now`, and the receipts are timed from
// the same `t`. Either output pointer may be null when the caller has no follow-ups to attach.
void send_own_message(DemoState& state, std::uint64_t now, const ConversationId& conversation, LineContent content,
                      std::uint64_t* time_out, MessageKey* key_out) {
  const auto [ts, t] = mock_unique_timestamp(state, state.account, now);
  const MessageKey key{ts, state.account};
  schedule_event(state, t,
                 demo_message_event(conversation, state.account, ts, std::move(content), MessageStatus::Sent));
  mock_schedule_receipts(state, t, conversation, key);
  if (time_out) *time_out = t;
  if (key_out) *key_out = key;
}

// Prefers a ready scripted line spoken by the account, code 0. Otherwise it looks for a
// conversation whose last listed message came from someone else, so the account doesn't answer
// itself.
bool step_own_reply(DemoState& state, std::uint64_t now) {
  if (auto i = priority_scene(state, now, [](const ScriptLine& l) { return l.sender == 0; }))
    return mock_scene_line_play(state, now, *i);
  // Starts with the conversations that have a running scene, so a canned line can't land in the
  // middle of a script.
  auto excluded = mock_busy_conversations(state);
  for (auto it = state.recent_messages.rbegin(); it != state.recent_messages.rend(); ++it) {
    if (std::find(excluded.begin(), excluded.end(), it->conversation) != excluded.end()) continue;
    // Walking from the back, the first message met in a conversation decides. If it is the
    // account's own, the conversation is shut out, so that an older message from another sender
    // further along can't trigger a reply.
    if (it->key.sender == state.account) {
      excluded.push_back(it->conversation);
      continue;
    }
    const ConversationId conversation = it->conversation;
    const auto lines = own_reply_lines();
    LineContent content;
    content.body.text = std::string(lines[state.rng.index(lines.size())]);
    send_own_message(state, now, conversation, std::move(content), nullptr, nullptr);
    return true;
  }
  return false;
}

// Drawing a message instead of a conversation makes conversations with more incoming messages
// likelier. The event then names the last listed incoming message there, not the one drawn.
bool step_read_elsewhere(DemoState& state, std::uint64_t now) {
  std::vector<std::size_t> others;
  for (std::size_t i = 0; i < state.recent_messages.size(); ++i)
    if (state.recent_messages[i].key.sender != state.account) others.push_back(i);
  if (others.empty()) return false;
  const ConversationId conversation = state.recent_messages[others[state.rng.index(others.size())]].conversation;
  for (auto it = state.recent_messages.rbegin(); it != state.recent_messages.rend(); ++it) {
    if (it->conversation == conversation && it->key.sender != state.account) {
      schedule_event(state, now, {BackendEvent::ReadElsewhere{{it->key}}});
      return true;
    }
  }
  return false;
}

bool step_edit(DemoState& state, std::uint64_t now) {
  const auto candidates = mock_edit_candidates(state);
  if (candidates.empty()) return false;
  const RecentMessage& message = state.recent_messages[candidates[state.rng.index(candidates.size())]];
  // The dereference and the draw rely on mock_edit_candidates, which lets through only senders
  // with a cast code and a non-empty palette. The new text is the old body, a space and one emoji
  // from that palette.
  const auto palette = reaction_palette(*cast_code_of(state, message.key.sender));
  std::string text = message.body + " " + std::string(palette[state.rng.index(palette.size())]);
  BackendEvent::Edit edit{message.conversation, message.key, sat_add(state.epoch_ms, now), std::move(text),
                          message.mentions};
  schedule_event(state, now, {std::move(edit)});
  return true;
}

// Deletes only messages by cast member 1 whose key is still in canned_ring, which
// mock_canned_reply fills. Scripted lines are not in that ring, so a scene's own messages are left
// for its script to delete.
bool step_retract(DemoState& state, std::uint64_t now) {
  const auto contact = cast_service_id(state, 1);
  if (!contact) return false;
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < state.recent_messages.size(); ++i) {
    const auto& m = state.recent_messages[i];
    if (m.key.sender == *contact &&
        std::find(state.canned_ring.begin(), state.canned_ring.end(), m.key) != state.canned_ring.end())
      candidates.push_back(i);
  }
  if (candidates.empty()) return false;
  const RecentMessage& message = state.recent_messages[candidates[state.rng.index(candidates.size())]];
  schedule_event(state, now, {BackendEvent::RemoteDelete{message.conversation, message.key}});
  return true;
}

bool step_rename(DemoState& state, std::uint64_t now) {
  const auto contact = cast_service_id(state, 5);
  if (!contact) return false;
  // Cycles through 0 to 5, so after 5 comes 0 again.
  state.rename_counter = (state.rename_counter + 1) % 6;
  auto record = std::find_if(state.contacts.begin(), state.contacts.end(),
                             [&](const ContactRecord& c) { return c.service_id == *contact; });
  if (record == state.contacts.end()) return false;
  // The stored record is changed before the event is built from it, so state and event agree. When
  // there is no name for this counter value the current one stays, and the event is still sent.
  if (auto name = renamed_profile_name(state.rename_counter)) record->profile_name = std::string(*name);
  schedule_event(state, now, {BackendEvent::Contact{*record}});
  return true;
}

bool step_outage(DemoState& state, std::uint64_t now) {
  // Drawn before the check below, so a suppressed outage uses up the same random draw as a real
  // one.
  const std::uint64_t length = state.rng.range(2000, 10000);
  // An earlier outage is still running. The step counts as done, which keeps two sets of
  // connection changes from overlapping.
  if (now < state.no_outage_before) return true;
  // With now 10000 and length 3000, the connection drops at 10000, is connecting at 13000 and is
  // back at 13400, which is also the earliest time for the next outage.
  state.no_outage_before = sat_add(sat_add(now, length), 400);
  schedule_entry(state, QueueEntry::Kind::Connection, DemoConnection::Disconnected, now);
  schedule_entry(state, QueueEntry::Kind::Connection, DemoConnection::Connecting, sat_add(now, length));
  schedule_entry(state, QueueEntry::Kind::Connection, DemoConnection::Connected, sat_add(sat_add(now, length), 400));
  return true;
}

// Reports an error attributed to a random member of a random conversation. No message is created,
// so nothing enters the stamp history.
bool step_decryption_failure(DemoState& state, std::uint64_t now) {
  if (state.conversations.empty()) return false;
  const ConversationId conversation = state.conversations[state.rng.index(state.conversations.size())];
  const auto members = conversation_members(state, conversation);
  if (members.empty()) return false;
  const ServiceId member = members[state.rng.index(members.size())];
  BackendFailure failure{BackendFailure::Protocol{std::string(undecryptable_text)}};
  schedule_event(state, now, {BackendEvent::Error{std::move(failure), member}});
  return true;
}

}  // namespace

// Incoming messages pass no status and the account's own pass Sent. The content is taken by value
// and its parts are moved into the record, so callers must read what they still need from it
// beforehand.
BackendEvent demo_message_event(const ConversationId& conversation, const ServiceId& sender, std::uint64_t sent_at,
                                LineContent content, std::optional<MessageStatus> status) {
  MessageRecord m;
  m.conversation = conversation;
  m.sender = sender;
  m.sent_at = sent_at;
  m.body = std::move(content.body.text);
  m.mentions = std::move(content.body.mentions);
  m.quote = std::move(content.quote);
  if (content.attachment) m.attachments.push_back(std::move(*content.attachment));
  m.status = status;
  return {BackendEvent::Message{std::move(m)}};
}

// False generally means there was nothing suitable to act on. For scenes it can also mean that a
// line was skipped or a scene closed, so the state may have changed even then.
bool mock_sim_step(DemoState& state, ActivityKind kind, std::uint64_t now) {
  switch (kind) {
    case ActivityKind::AdvanceScene: return step_advance(state, now);
    case ActivityKind::QuoteReply: return step_quote_reply(state, now);
    case ActivityKind::React: return step_react(state, now);
    case ActivityKind::OwnReply: return step_own_reply(state, now);
    case ActivityKind::ReadElsewhere: return step_read_elsewhere(state, now);
    case ActivityKind::Edit: return step_edit(state, now);
    case ActivityKind::Retract: return step_retract(state, now);
    case ActivityKind::Rename: return step_rename(state, now);
    case ActivityKind::Outage: return step_outage(state, now);
    case ActivityKind::DecryptionFailure: return step_decryption_failure(state, now);
  }
  return false;
}

// Shuffles the whole deck, then moves recently played scenes behind the others. The partition is
// stable, so both groups keep their shuffled order, and a scene just seen comes up again only
// after the fresh ones.
void mock_deck_reshuffle(DemoState& state) {
  auto& deck = state.scene_deck;
  for (std::size_t i = 1; i < deck.size(); ++i) std::swap(deck[i], deck[state.rng.range(0, i)]);
  std::stable_partition(deck.begin(), deck.end(), [&](std::uint8_t s) {
    return std::find(state.recent_scenes.begin(), state.recent_scenes.end(), s) == state.recent_scenes.end();
  });
  state.deck_position = 0;
}

// Cards before deck_position have been dealt. A scene whose target is already in use is passed
// over but not lost: with cards a, b, c, d, position 2 and c's target busy, d is swapped forward
// to give a, b, d, c, and c is next in line at position 3. If no remaining card fits, the position
// stays put and no reshuffle happens.
std::optional<std::uint8_t> mock_next_scene(DemoState& state) {
  if (state.deck_position >= state.scene_deck.size()) mock_deck_reshuffle(state);
  std::vector<SceneTarget> busy;
  for (const auto& a : state.active_scenes)
    if (const Scene* s = scene(a.scene)) busy.push_back(s->target);
  for (std::size_t i = state.deck_position; i < state.scene_deck.size(); ++i) {
    const Scene* s = scene(state.scene_deck[i]);
    if (!s || std::find(busy.begin(), busy.end(), s->target) != busy.end()) continue;
    std::swap(state.scene_deck[i], state.scene_deck[state.deck_position]);
    const std::uint8_t chosen = state.scene_deck[state.deck_position++];
    // Dropping the oldest entry first keeps this history within its cap, and lets that scene count
    // as fresh at the next reshuffle.
    if (state.recent_scenes.size() >= recent_scenes_cap) state.recent_scenes.pop_front();
    state.recent_scenes.push_back(chosen);
    return chosen;
  }
  return std::nullopt;
}

std::optional<ConversationId> scene_conversation(const DemoState& state, SceneTarget target) {
  if (target.kind == SceneTarget::Kind::Group) {
    for (const auto& [index, id] : state.cast_groups)
      if (index == target.number) return ConversationId::group(id);
    return std::nullopt;
  }
  // Code 0 is the account itself, so it can't be the other side of a direct conversation.
  if (target.number == 0) return std::nullopt;
  if (auto id = cast_service_id(state, target.number)) return ConversationId::direct(*id);
  return std::nullopt;
}

// Scripts name people by code: 0 is the account, anything else is looked up in the cast and may be
// missing.
std::optional<ServiceId> member_for_code(const DemoState& state, std::uint8_t code) {
  if (code == 0) return state.account;
  return cast_service_id(state, code);
}

// Plays one line of the scene at `index` and returns true only if a message was scheduled. Each
// step past a line adds exactly one entry to `played`, so entry n belongs to script line n and
// quotes can refer to lines by number. The scene may be erased before returning, so the caller's
// index is no longer reliable.
bool mock_scene_line_play(DemoState& state, std::uint64_t now, std::size_t index) {
  if (index >= state.active_scenes.size()) return false;
  const Scene* s = scene(state.active_scenes[index].scene);
  if (!s) return false;
  // A scene chosen before it is due plays at its own earliest time, which keeps its lines in
  // order.
  now = std::max(now, state.active_scenes[index].not_before);
  if (state.active_scenes[index].next_line >= s->lines.size()) {
    state.active_scenes[index].played.push_back({});
    state.active_scenes.erase(state.active_scenes.begin() + static_cast<std::ptrdiff_t>(index));
    return false;
  }
  const ScriptLine& line = s->lines[state.active_scenes[index].next_line];
  const auto conversation = scene_conversation(state, s->target);
  const auto sender = member_for_code(state, line.sender);
  if (!conversation || !sender) {
    // The conversation or speaker doesn't exist in this session. The empty entry holds the line's
    // place, so later quote numbers still match, and a quote of this line is simply left out.
    state.active_scenes[index].played.push_back({});
    ++state.active_scenes[index].next_line;
    end_scene_if_done(state, index);
    return false;
  }
  LineContent content = mock_line_content(state, line, state.active_scenes[index].played);
  // Must be worked out before the content is moved into the message below.
  std::optional<std::string> quotable = quotable_body(state, content.body);
  MessageKey key;
  std::uint64_t t = 0;
  if (line.sender != 0) {
    std::tie(key, t) = mock_incoming_message(state, now, *conversation, *sender, std::move(content));
  } else {
    send_own_message(state, now, *conversation, std::move(content), &t, &key);
  }
  // Delays count from `t`, when the message appears, not from `now`, so a reaction, edit or
  // deletion can't come before its message.
  for (auto& [delay, event] : mock_line_followups(state, line, *conversation, key, key.sent_at))
    schedule_event(state, sat_add(t, delay), std::move(event));
  auto& active = state.active_scenes[index];
  active.played.push_back({key, std::move(quotable)});
  ++active.next_line;
  // The next line may start one millisecond after this one appears at the earliest.
  active.not_before = sat_add(t, 1);
  end_scene_if_done(state, index);
  return true;
}

LineContent mock_line_content(const DemoState& state, const ScriptLine& line, const std::vector<PlayedLine>& played) {
  LineContent content;
  content.body = mock_message_body(state, line.text, line.mention);
  // The quote is dropped when it points at a line not yet played or one that was skipped, and the
  // message goes out without it.
  if (line.quote && *line.quote < played.size() && played[*line.quote].key) {
    const auto& quoted = played[*line.quote];
    content.quote = QuoteRecord{quoted.key->sent_at, quoted.key->sender, quoted.text};
  }
  // Any number at or above attachment_count means no attachment.
  if (line.attachment < attachment_count) content.attachment = mock_attachment_record(line.attachment);
  return content;
}

// Returns delays paired with events and leaves the scheduling to the caller. `timestamp` is the
// message's absolute send time, needed for the edit time, whereas the delays are relative.
std::vector<std::pair<std::uint64_t, BackendEvent>> mock_line_followups(DemoState& state, const ScriptLine& line,
                                                                        const ConversationId& conversation,
                                                                        const MessageKey& key,
                                                                        std::uint64_t timestamp) {
  // At the default pace of 4000 the delay is drawn between 1000 and 8000. A slower pace doesn't
  // stretch it further, and the floor of 1 keeps each follow-up later than its message.
  const std::uint64_t l = std::min<std::uint64_t>(activity(state), 4000);
  auto delay = [&] { return std::max<std::uint64_t>(1, state.rng.range(l / 4, 2 * l)); };
  std::vector<std::pair<std::uint64_t, BackendEvent>> out;
  for (const auto& reaction : line.reactions) {
    if (reaction.code > cast_size) continue;
    auto member = member_for_code(state, reaction.code);
    if (!member) continue;
    const std::uint64_t d = delay();
    out.emplace_back(d, BackendEvent{BackendEvent::Reaction{conversation, *member, key, std::string(reaction.emoji)}});
  }
  if (line.follow_up.kind == LineFollowUp::Kind::Edit) {
    const std::uint64_t d = delay();
    MessageBody body = mock_message_body(state, line.follow_up.new_text, line.mention);
    // The edit time is the send time plus the same delay used for scheduling, so the stamp matches
    // the moment the edit shows up.
    out.emplace_back(d, BackendEvent{BackendEvent::Edit{conversation, key, sat_add(timestamp, d),
                                                        body.text.value_or(std::string()), std::move(body.mentions)}});
  } else if (line.follow_up.kind == LineFollowUp::Kind::Delete) {
    const std::uint64_t d = delay();
    out.emplace_back(d, BackendEvent{BackendEvent::RemoteDelete{conversation, key}});
  }
  return out;
}

// Shows typing at `now`, then delivers the message and ends the typing at `t`. Returns the key,
// for quotes and follow-ups, together with `t`, from which the caller must time anything that
// comes after.
std::pair<MessageKey, std::uint64_t> mock_incoming_message(DemoState& state, std::uint64_t now,
                                                           const ConversationId& conversation, const ServiceId& sender,
                                                           LineContent content) {
  // At the default pace, twice 4000 is capped to 5000 and the typing time is drawn between 1000
  // and 5000. At a pace of 1000 it lies between 400 and 2000.
  const std::uint64_t c = std::min<std::uint64_t>(5000, 2 * activity(state));
  const std::uint64_t d = state.rng.range(c / 5, c);
  const auto [ts, t] = mock_unique_timestamp(state, sender, sat_add(now, d));
  schedule_event(state, now, {BackendEvent::Typing{conversation, sender, TypingAction::Started}});
  schedule_event(state, t, demo_message_event(conversation, sender, ts, std::move(content), std::nullopt));
  schedule_event(state, t, {BackendEvent::Typing{conversation, sender, TypingAction::Stopped}});
  return {{ts, sender}, t};
}

// Strangers draw from a shared set of lines and cast members from their own. A cast member without
// lines falls back to a single thumbs-up, so there is something to draw from.
void mock_canned_reply(DemoState& state, std::uint64_t now, const ConversationId& conversation,
                       const ServiceId& replier, std::optional<QuotedMessage> quoted) {
  std::span<const std::string_view> texts = stranger_reply_lines();
  static constexpr std::string_view thumbs[] = {"👍"};
  if (auto code = cast_code_of(state, replier)) {
    texts = reply_lines(*code);
    if (texts.empty()) texts = thumbs;
  }
  const std::string_view text = texts[state.rng.index(texts.size())];
  std::uint8_t mention = no_mention;
  // In groups the reply sometimes mentions code 0, the account. The group test comes first, so
  // direct replies make no draw here.
  if (conversation.is_group() && state.rng.chance(25)) mention = 0;
  LineContent content;
  content.body = mock_message_body(state, text, mention);
  if (quoted) content.quote = QuoteRecord{quoted->key.sent_at, quoted->key.sender, quoted->text};
  const auto [key, t] = mock_incoming_message(state, now, conversation, replier, std::move(content));
  // Once its key has dropped out of this ring, step_retract can no longer pick the message.
  if (state.canned_ring.size() >= canned_ring_cap) state.canned_ring.pop_front();
  state.canned_ring.push_back(key);
}

// Returns the absolute stamp and the matching session time. With epoch 1000000 and time 50, a
// sender who already used 1000050 gets 1000051 and 51. Callers should schedule at the returned
// time, as it may be later than the one asked for.
std::pair<std::uint64_t, std::uint64_t> mock_unique_timestamp(DemoState& state, const ServiceId& sender,
                                                              std::uint64_t time) {
  std::uint64_t ts = sat_add(state.epoch_ms, time);
  // Stamp and sender together form a message key, so two senders may share a stamp but one sender
  // may not reuse it.
  auto used = [&](std::uint64_t candidate) {
    return std::find(state.used_stamps.begin(), state.used_stamps.end(), std::pair{candidate, sender}) !=
           state.used_stamps.end();
  };
  while (used(ts)) ts = sat_add(ts, 1);
  // Only the latest stamps are remembered, so uniqueness is checked against those, not against the
  // whole session.
  if (state.used_stamps.size() >= used_stamps_cap) state.used_stamps.pop_front();
  state.used_stamps.emplace_back(ts, sender);
  return {ts, ts >= state.epoch_ms ? ts - state.epoch_ms : 0};
}

// A member who can't be resolved is treated as no mention. Empty text without a mention leaves
// body.text unset instead of storing an empty string, and quotable_body depends on that
// difference.
MessageBody mock_message_body(const DemoState& state, std::string_view text, std::uint8_t mention) {
  MessageBody body;
  std::optional<ServiceId> member;
  if (mention != no_mention) member = member_for_code(state, mention);
  if (!member) {
    if (!text.empty()) body.text = std::string(text);
    return body;
  }
  std::string out = "\xEF\xBF\xBC";
  if (!text.empty()) out += " " + std::string(text);
  body.text = std::move(out);
  // The mention covers the three placeholder bytes at the start, so 0 and 3 must change if
  // anything is put before them or the placeholder changes. With text "hi" the body is the
  // placeholder, a space and "hi".
  body.mentions.push_back({0, 3, *member});
  return body;
}

std::optional<std::string> quotable_body(const DemoState& state, const MessageBody& body) {
  if (!body.text) return std::nullopt;
  return quoted_text(state, *body.text, body.mentions);
}

// The same conversation can appear more than once, which does no harm as callers only search the
// list.
std::vector<ConversationId> mock_busy_conversations(const DemoState& state) {
  std::vector<ConversationId> busy;
  for (const auto& a : state.active_scenes) {
    const Scene* s = scene(a.scene);
    if (!s) continue;
    if (auto c = scene_conversation(state, s->target)) busy.push_back(*c);
  }
  return busy;
}

// Returns positions in recent_messages, not copies, so they hold only until that list changes.
std::vector<std::size_t> mock_quiet_messages(const DemoState& state) {
  const auto busy = mock_busy_conversations(state);
  std::vector<std::size_t> quiet;
  for (std::size_t i = 0; i < state.recent_messages.size(); ++i)
    if (std::find(busy.begin(), busy.end(), state.recent_messages[i].conversation) == busy.end()) quiet.push_back(i);
  return quiet;
}

std::vector<std::size_t> mock_edit_candidates(const DemoState& state) {
  const auto busy = mock_busy_conversations(state);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < state.recent_messages.size(); ++i) {
    const auto& m = state.recent_messages[i];
    // Messages already marked as edited are passed over, so step_edit doesn't keep adding emoji to
    // the same one.
    if (m.key.sender == state.account || m.edited) continue;
    if (std::find(busy.begin(), busy.end(), m.conversation) != busy.end()) continue;
    auto code = cast_code_of(state, m.key.sender);
    if (!code || reaction_palette(*code).empty()) continue;
    out.push_back(i);
  }
  return out;
}

}  // namespace ovla::core::demo
