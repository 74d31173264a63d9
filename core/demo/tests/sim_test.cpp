/*
 * Checks the demo simulation by running it from fixed seeds and reading back what it put in its
 * event queue. Tests of single steps start from quiet_state, call a step at a chosen time, then
 * use drain to turn the queue into a plain list whose order, due times and payloads are compared.
 * Tests of the start-up queue drain a freshly built state and let take_disappearing split off the
 * timed conversation's entries first. Draining empties the queue, so a second drain in one test
 * shows just what was queued since the first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/demo/backend.hpp"
#include "core/demo/sim.hpp"

namespace ovla::core::demo {
namespace {

// The start of simulated time, in milliseconds since 1970. Queue due times are offsets from it: a
// message entry due at 10'000 is stamped epoch + 10'000.
constexpr std::uint64_t epoch = 1'750'000'000'000;

// A built demo state with an empty queue and no scene under way.
DemoState quiet_state(std::uint64_t seed = 7) {
  DemoState state = demo_state_build({seed, 4000, false}, epoch);
  // demo_state_build has already queued connection changes, history and a first tick. Dropping
  // them means that a later drain returns just what the step under test added.
  state.event_queue = EventQueue();
  state.active_scenes.clear();
  state.recent_messages.clear();
  state.connection = DemoConnection::Connected;
  return state;
}

// A popped queue entry as a plain value. The event is a copy and is empty when the entry carries
// none, so it has to be tested before its kind is read.
struct Queued {
  std::uint64_t due;
  QueueEntry::Kind kind;
  std::optional<BackendEvent> event;
  DemoConnection argument;
};

// Pops until nothing is left, so the list is in delivery order and the state's queue ends up
// empty. The event is copied out because the popped entry lives for one pass of the loop only.
std::vector<Queued> drain(DemoState& state) {
  std::vector<Queued> out;
  while (!state.event_queue.empty()) {
    auto e = state.event_queue.pop();
    out.push_back({e.due, e.kind, e.event ? std::optional(*e.event) : std::nullopt, e.argument});
  }
  return out;
}

// The timed conversation's notice or one of its scripted lines (its person may have others).
bool is_disappearing_line(const MessageRecord& m) {
  // Whole bodies are compared with the lines scripted for this timer length, so other messages in
  // the same chat stay in the queue list.
  const auto lines = disappearing_lines(disappearing_timer_seconds);
  return m.timer_change || (m.body && std::find(lines.begin(), lines.end(), *m.body) != lines.end());
}

// Takes the disappearing conversation's scripted entries out of `queued` and returns their
// messages: with the start-up history its person's notice of the timer first, then the lines.
std::vector<MessageRecord> take_disappearing(const DemoState& state, std::vector<Queued>& queued) {
  const ConversationId conversation = ConversationId::direct(*cast_service_id(state, disappearing_cast_code));
  std::vector<MessageRecord> taken;
  // The predicate collects as well as selects: erase_if calls it once per entry, so each match is
  // copied to `taken` once before it is removed. What remains in `queued` keeps its order, which
  // the index checks in the callers rely on.
  std::erase_if(queued, [&](const Queued& q) {
    const auto* m = q.event ? std::get_if<BackendEvent::Message>(&q.event->kind) : nullptr;
    if (!m || m->message.conversation != conversation || !is_disappearing_line(m->message)) return false;
    taken.push_back(m->message);
    return true;
  });
  return taken;
}

TEST(DemoRng, WyrandAndItsRanges) {
  // The exact outputs are pinned because a seed stands for a repeatable run: a change in the
  // generator would change what every seed produces.
  Wyrand rng{0};
  EXPECT_EQ(rng.next(), 0x9a45cd888d59f0d6ULL);
  EXPECT_EQ(rng.next(), 0x01445b6a189663f5ULL);
  EXPECT_EQ(rng.next(), 0x1842218b97e7a496ULL);

  Wyrand r{42};
  bool low = false, high = false;
  // range includes both ends, so 50 to 250 has 201 values. In 20000 draws each is expected about
  // 100 times, and the fixed seed makes the outcome the same on every run.
  for (int i = 0; i < 20000; ++i) {
    const auto v = r.range(50, 250);
    ASSERT_GE(v, 50u);
    ASSERT_LE(v, 250u);
    low |= v == 50;
    high |= v == 250;
  }
  EXPECT_TRUE(low && high) << "both ends of a latency draw occur";
  // Unlike range, below leaves its bound out: below(86) gives 0 to 85.
  for (int i = 0; i < 1000; ++i) ASSERT_LT(r.below(86), 86u);
}

TEST(DemoState, IdentitiesDoNotDependOnTheSeed) {
  const DemoState a = demo_state_build({1, 4000, false}, epoch);
  // The settings and the epoch all differ from those of `a`, so whatever compares equal below
  // depends on none of them.
  const DemoState b = demo_state_build({99, 10, true}, epoch + 5);
  EXPECT_EQ(a.account, b.account);
  EXPECT_EQ(a.contacts, b.contacts);
  EXPECT_EQ(a.groups, b.groups);
  EXPECT_EQ(a.conversations, b.conversations);
  // The deck is the counterpart: it shows that the two states really were built differently.
  EXPECT_NE(a.scene_deck, b.scene_deck);
  EXPECT_EQ(a.account_phone, "+15555550100");
  ASSERT_EQ(a.contacts.size(), 47u);
  EXPECT_EQ(a.contacts.front().phone, "+15555550101");
  // Phone numbers run on from the account's 0100: the first of 47 contacts has 0101 and the last
  // 0100 + 47 = 0147.
  EXPECT_EQ(a.contacts.back().phone, "+15555550147");
  EXPECT_FALSE(a.contacts[6].contact_name);  // code 7: phone only
  EXPECT_FALSE(a.contacts[6].profile_name);
  std::vector<std::size_t> sizes;
  for (const auto& g : a.groups) {
    sizes.push_back(g.members.size());
    // The account is the last member of each group, and the sizes below include it.
    EXPECT_EQ(g.members.back(), a.account);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16, 5, 4, 7, 6, 48}));
  EXPECT_EQ(a.conversations.size(), 18u);
  // These are the marks of a random UUID: version 4 in the high half of byte 6, and the variant
  // bits 10 at the top of byte 8.
  EXPECT_EQ(a.account.uuid[6] >> 4, 4);
  EXPECT_EQ(a.account.uuid[8] >> 6, 2);
}

TEST(DemoState, StartQueueAndHistory) {
  DemoState state = demo_state_build({3, 4000, false}, epoch);
  auto queued = drain(state);
  // The conversation with a timer: its person's notice, then the lines, after the start.
  const auto disappearing = take_disappearing(state, queued);
  // The extra entry is the timer notice, which has no body and comes before the lines.
  ASSERT_EQ(disappearing.size(), 1 + disappearing_lines(disappearing_timer_seconds).size());
  EXPECT_EQ(disappearing[0].timer_change, disappearing_timer_seconds);
  EXPECT_FALSE(disappearing[0].body);
  // Index 0 is the notice, so entry i holds line i - 1. Strictly rising stamps keep the
  // conversation in script order.
  for (std::size_t i = 1; i < disappearing.size(); ++i) {
    EXPECT_EQ(disappearing[i].body, disappearing_lines(disappearing_timer_seconds)[i - 1]);
    EXPECT_GT(disappearing[i].sent_at, disappearing[i - 1].sent_at);
  }
  // Two connection changes, the read marker and the tick are there even before any history is
  // counted. The size check also protects the indexing from both ends below.
  ASSERT_GE(queued.size(), 4u);
  EXPECT_EQ(queued[0].kind, QueueEntry::Kind::Connection);
  EXPECT_EQ(queued[0].argument, DemoConnection::Connecting);
  EXPECT_EQ(queued[0].due, 0u);
  EXPECT_EQ(queued[1].argument, DemoConnection::Connected);
  EXPECT_EQ(queued[1].due, 400u);
  EXPECT_EQ(queued.back().kind, QueueEntry::Kind::Tick);
  // The first tick falls 2 to 6 seconds after the connection is up at 400.
  EXPECT_GE(queued.back().due, 400u + 2000);
  EXPECT_LE(queued.back().due, 400u + 6000);
  ASSERT_TRUE(queued[queued.size() - 2].event);
  EXPECT_TRUE(std::holds_alternative<BackendEvent::ReadElsewhere>(queued[queued.size() - 2].event->kind));

  // The history: 60 lines' worth of messages spread over about 70 hours before the start, in time
  // order, the newest in group 0; the read marker leaves at most 3 unread there and 2 with code 3.
  std::vector<MessageRecord> messages;
  // Skips the two connection entries in front and the read marker and tick at the back. Writing i
  // + 2 < size avoids subtracting from an unsigned size.
  for (std::size_t i = 2; i + 2 < queued.size(); ++i) {
    EXPECT_EQ(queued[i].due, 400u);
    if (auto* m = std::get_if<BackendEvent::Message>(&queued[i].event->kind)) messages.push_back(m->message);
  }
  ASSERT_FALSE(messages.empty());
  EXPECT_LE(messages.size(), 60u);
  for (std::size_t i = 1; i < messages.size(); ++i) EXPECT_LE(messages[i - 1].sent_at, messages[i].sent_at);
  EXPECT_EQ(messages.back().conversation, state.conversations[15]);  // group 0
  // The newest message is at most eight steps of four minutes past the point two hours before the
  // start: 7'200'000 - 1'920'000 leaves it at least 88 minutes old.
  EXPECT_LE(messages.back().sent_at, epoch - 7'200'000 + 240'000 * 8);
  // 252'000'000 ms is 70 hours, so with the two hours the oldest message is at most 72 hours old.
  EXPECT_GE(messages.front().sent_at, epoch - 7'200'000 - 252'000'000);
  const auto& markers = std::get<BackendEvent::ReadElsewhere>(queued[queued.size() - 2].event->kind).messages;
  // Counts a conversation's messages newer than its read marker. As `messages` is in time order,
  // `marked` ends as the newest marked stamp. Without a marker it stays 0 and every message
  // counts, except those carrying a status, which are left out either way.
  auto unread_after_marker = [&](const ConversationId& c) {
    std::uint64_t marked = 0;
    for (const auto& m : messages)
      if (m.conversation == c &&
          std::find(markers.begin(), markers.end(), MessageRef{m.sent_at, m.sender}) != markers.end())
        marked = m.sent_at;
    std::size_t unread = 0;
    for (const auto& m : messages) unread += m.conversation == c && !m.status && m.sent_at > marked;
    return unread;
  };
  EXPECT_LE(unread_after_marker(state.conversations[15]), 3u);
  EXPECT_LE(unread_after_marker(state.conversations[2]), 2u);  // code 3
  // Every other conversation starts fully read; one with no history passes with a count of 0.
  for (std::size_t i = 0; i < state.conversations.size(); ++i)
    if (i != 15 && i != 2) {
      EXPECT_EQ(unread_after_marker(state.conversations[i]), 0u) << i;
    }
}

TEST(DemoState, ADirectoryUsedBeforeGetsNoSecondHistory) {
  // Without the start-up history only the connection and the first tick are queued.
  DemoSettings settings{3, 4000, false};
  // Must be set before the build, which is where the start-up queue is filled.
  settings.history = false;
  DemoState state = demo_state_build(settings, epoch);
  auto queued = drain(state);
  // The timed conversation's lines come again, its notice not.
  const auto disappearing = take_disappearing(state, queued);
  ASSERT_EQ(disappearing.size(), disappearing_lines(disappearing_timer_seconds).size());
  EXPECT_FALSE(disappearing[0].timer_change);
  // With the history gone the read marker is gone too, leaving Connecting, Connected and the tick.
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[0].argument, DemoConnection::Connecting);
  EXPECT_EQ(queued[1].argument, DemoConnection::Connected);
  EXPECT_EQ(queued[2].kind, QueueEntry::Kind::Tick);
}

TEST(ScenePlayer, AdvanceStartsASceneWhenNoneIsActive) {
  DemoState state = quiet_state();
  // With no scene to advance, the step starts one and plays its first line at once, which is why
  // next_line is already 1 below.
  ASSERT_TRUE(mock_sim_step(state, ActivityKind::AdvanceScene, 10'000));
  ASSERT_EQ(state.active_scenes.size(), 1u);
  EXPECT_EQ(state.active_scenes[0].next_line, 1u);
  auto queued = drain(state);
  ASSERT_GE(queued.size(), 3u);
  // Typing at now, then the message and the end of typing 1 to 5 seconds later.
  EXPECT_EQ(queued[0].due, 10'000u);
  const auto& typing = std::get<BackendEvent::Typing>(queued[0].event->kind);
  EXPECT_EQ(typing.action, TypingAction::Started);
  // The delay is drawn from 1 to 5 seconds, so from 10'000 the message falls due between 11'000
  // and 15'000.
  EXPECT_GE(queued[1].due, 11'000u);
  EXPECT_LE(queued[1].due, 15'000u);
  const auto& message = std::get<BackendEvent::Message>(queued[1].event->kind).message;
  // The stamp is the moment of delivery, not the moment typing began.
  EXPECT_EQ(message.sent_at, epoch + queued[1].due);
  // One past the message's due time, so the scene's next line cannot come before or together with
  // this one.
  EXPECT_EQ(state.active_scenes[0].not_before, queued[1].due + 1);
}

TEST(ScenePlayer, TwoActiveScenesAreOnlyAdvancedTheEarliestFirst) {
  DemoState state = quiet_state();
  // Two scenes under way in different conversations, neither ready.
  state.active_scenes.push_back({{{}}, 6, 1, 90'000});
  state.active_scenes.push_back({{{}}, 14, 1, 50'000});
  // At 1'000 both scenes still have to wait. The second is chosen for its earlier time, 50'000
  // against 90'000, although it is later in the list.
  ASSERT_TRUE(mock_sim_step(state, ActivityKind::AdvanceScene, 1'000));
  EXPECT_EQ(state.active_scenes.size(), 2u) << "no third scene";
  EXPECT_EQ(state.active_scenes[1].next_line, 2u);
  EXPECT_EQ(state.active_scenes[0].next_line, 1u);
  auto queued = drain(state);
  ASSERT_FALSE(queued.empty());
  EXPECT_GE(queued.front().due, 50'000u) << "the line is played at the scene's time, not now";
}

TEST(ScenePlayer, BusyConversationsAreNotStartedAndTheDeckReshufflesRecentScenesLast) {
  DemoState state = quiet_state();
  // Every scene left in the deck plays with code 1 (scenes 0 and 1), which is busy.
  state.scene_deck = {0, 1, 2, 3};
  // Two of the four cards are already dealt, so only the entries at 2 and 3, overwritten below
  // with scenes 0 and 1, can be drawn.
  state.deck_position = 2;
  state.scene_deck[2] = 0;
  state.scene_deck[3] = 1;
  state.active_scenes.push_back({{}, 1, 0, 0});
  // Finding no free conversation gives an empty result and leaves the deck position alone, so the
  // busy scenes can still be drawn later.
  EXPECT_FALSE(mock_next_scene(state));
  EXPECT_EQ(state.deck_position, 2u);

  DemoState fresh = quiet_state();
  // A position at the end means that the deck is used up, so the next draw has to reshuffle it.
  fresh.deck_position = fresh.scene_deck.size();
  fresh.recent_scenes = {3, 5, 7, 9, 11, 13, 15, 17};
  auto next = mock_next_scene(fresh);
  ASSERT_TRUE(next);
  // The eight recent scenes must fill the last eight places in some order, hence the set, so they
  // come round again as late as possible.
  std::set<std::uint8_t> tail(fresh.scene_deck.end() - 8, fresh.scene_deck.end());
  EXPECT_EQ(tail, (std::set<std::uint8_t>{3, 5, 7, 9, 11, 13, 15, 17}));
  // The draw after the reshuffle took the first card. The drawn scene joins the recent list, which
  // stays at eight because an older one drops out.
  EXPECT_EQ(fresh.deck_position, 1u);
  EXPECT_EQ(fresh.recent_scenes.back(), *next);
  EXPECT_EQ(fresh.recent_scenes.size(), 8u);
}

TEST(ScenePlayer, LineContentQuotesOnlyPlayedLines) {
  DemoState state = quiet_state();
  ScriptLine line;
  line.text = "reply";
  line.sender = 1;
  // An index into the lines played so far, given to mock_line_content as its last argument.
  line.quote = 0;
  EXPECT_FALSE(mock_line_content(state, line, {PlayedLine{}}).quote) << "a skipped line is not quoted";
  const MessageKey voice{epoch + 5, state.account};
  // The quoted line has a key but no text, like a voice message: the quote points to it by time
  // and has no preview.
  auto content = mock_line_content(state, line, {PlayedLine{voice, std::nullopt}});
  ASSERT_TRUE(content.quote);
  EXPECT_EQ(content.quote->sent_at, voice.sent_at);
  EXPECT_FALSE(content.quote->preview);

  line.attachment = 10;
  // The line still asks to quote index 0 while no line has been played; the attachment comes
  // through regardless.
  content = mock_line_content(state, line, {});
  ASSERT_TRUE(content.attachment);
  EXPECT_EQ(content.attachment->backend_id, "mock:voice-birch");
  EXPECT_TRUE(content.attachment->voice_note);
  EXPECT_EQ(content.attachment->duration_secs, 3u);
}

TEST(ScenePlayer, MessageBodiesWithAMention) {
  DemoState state = quiet_state();
  auto body = mock_message_body(state, "can you?", 0);
  // The mention is held by U+FFFC, the object replacement character, which takes three bytes in
  // UTF-8. The record's 0 and 3 are therefore a byte offset and a byte length. A space separates
  // it from the text, but not when the text is empty.
  EXPECT_EQ(body.text, "\xEF\xBF\xBC can you?");
  ASSERT_EQ(body.mentions.size(), 1u);
  EXPECT_EQ(body.mentions[0], (MentionRecord{0, 3, state.account}));
  EXPECT_EQ(mock_message_body(state, "", 0).text, "\xEF\xBF\xBC");
  // With neither text nor mention the body is absent rather than an empty string.
  EXPECT_FALSE(mock_message_body(state, "", no_mention).text);
  EXPECT_TRUE(mock_message_body(state, "hi", 40).mentions.empty()) << "a code outside the cast";
}

// A quote keeps no mentions of its own: what a line leaves to quote says who it mentioned.
TEST(ScenePlayer, QuotableBodiesNameTheirMentions) {
  DemoState state = quiet_state();
  struct Case {
    const char* text;
    std::uint8_t mention;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"can you?", 0, "@You can you?"}, {"hi", 11, "@Nadia Petrova hi"}, {"", 0, "@You"},
      {"plain", no_mention, "plain"},   {"", no_mention, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The placeholder character is replaced by "@" and the name, with "You" for the account, so
    // the text can be read without the mention records.
    EXPECT_EQ(quotable_body(state, mock_message_body(state, c.text, c.mention)), c.expected);
  }
}

// The scripted reply quotes the line that mentioned the account with the mention in it.
TEST(ScenePlayer, AQuotedLineKeepsItsMention) {
  DemoState state = quiet_state();
  std::optional<std::uint8_t> dental_lead;
  // The scene is found by title, so the test does not depend on its place in the list.
  for (std::size_t i = 0; i < scene_count; ++i) {
    if (scene(i)->title == "the dental lead") dental_lead = static_cast<std::uint8_t>(i);
  }
  ASSERT_TRUE(dental_lead);
  state.active_scenes.push_back({{}, *dental_lead, 0, 0});
  const std::size_t lines = scene(*dental_lead)->lines.size();
  // Each call plays one line, so as many calls as the scene has lines take it to its end and queue
  // the reply looked for below.
  for (std::size_t i = 0; i < lines; ++i) ASSERT_TRUE(mock_scene_line_play(state, 1'000, 0));
  std::optional<QuoteRecord> quote;
  for (const Queued& q : drain(state)) {
    const auto* m = q.event ? std::get_if<BackendEvent::Message>(&q.event->kind) : nullptr;
    if (m && m->message.body == "Approved: 10%, not a cent more.") quote = m->message.quote;
  }
  ASSERT_TRUE(quote);
  EXPECT_EQ(quote->preview, "@You can you sign off on the discount?");
}

TEST(ScenePlayer, UniqueTimestampsPerSender) {
  DemoState state = quiet_state();
  const ServiceId other = state.contacts[0].service_id;
  // Asking twice for 100 gives the same sender 100 and then 101, as the stamp and its due offset
  // move on together. Stamps need to differ per sender only, because a message is identified by
  // stamp and sender, so the other contact still gets 100.
  auto [a, ta] = mock_unique_timestamp(state, state.account, 100);
  auto [b, tb] = mock_unique_timestamp(state, state.account, 100);
  auto [c, tc] = mock_unique_timestamp(state, other, 100);
  EXPECT_EQ(a, epoch + 100);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(tb, 101u);
  EXPECT_EQ(c, a);
}

TEST(ScenePlayer, NobodyAnswersOrReactsToThePeerInItsOwnDirectChat) {
  DemoState state = quiet_state();
  const ServiceId peer = *cast_service_id(state, 2);
  // The peer's own message is the only one there is, and in a direct chat the peer is the only one
  // who could respond, so both steps must fail without queueing anything.
  remember_message(state, ConversationId::direct(peer), {epoch, peer}, "hello", {});
  EXPECT_FALSE(mock_sim_step(state, ActivityKind::QuoteReply, 1000));
  EXPECT_FALSE(mock_sim_step(state, ActivityKind::React, 1000));
  EXPECT_TRUE(state.event_queue.empty());
}

TEST(ScenePlayer, RenamesCycleThroughSixProfileNames) {
  DemoState state = quiet_state();
  const ServiceId jules = *cast_service_id(state, 5);
  // Looks the contact up afresh on each call and returns a copy, so `initial` keeps the old name
  // while the renames change the state.
  auto profile = [&] {
    return std::find_if(state.contacts.begin(), state.contacts.end(),
                        [&](const ContactRecord& c) { return c.service_id == jules; })
        ->profile_name;
  };
  const auto initial = profile();
  std::set<std::string> seen;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(mock_sim_step(state, ActivityKind::Rename, 1000));
    seen.insert(*profile());
  }
  // The sixth rename comes back to the first name, so the six names seen include the initial one.
  EXPECT_EQ(profile(), initial);
  EXPECT_EQ(seen.size(), 6u);
  auto queued = drain(state);
  ASSERT_EQ(queued.size(), 6u);
  EXPECT_EQ(std::get<BackendEvent::Contact>(queued.back().event->kind).contact.profile_name, initial);
}

TEST(ScenePlayer, OutagesQueueThreeConnectionChangesAndNeverOverlap) {
  DemoState state = quiet_state();
  state.no_outage_before = 5'000;
  // The step reports true during the cooldown although it queues nothing, so its result alone does
  // not tell whether an outage began.
  EXPECT_TRUE(mock_sim_step(state, ActivityKind::Outage, 4'999));
  EXPECT_TRUE(state.event_queue.empty()) << "still cooling down";
  // The limit itself is allowed: 4'999 is too early and 5'000 is not.
  ASSERT_TRUE(mock_sim_step(state, ActivityKind::Outage, 5'000));
  auto queued = drain(state);
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[0].due, 5'000u);
  EXPECT_EQ(queued[0].argument, DemoConnection::Disconnected);
  EXPECT_EQ(queued[1].argument, DemoConnection::Connecting);
  EXPECT_EQ(queued[2].argument, DemoConnection::Connected);
  const std::uint64_t length = queued[1].due - 5'000;
  EXPECT_GE(length, 2'000u);
  EXPECT_LE(length, 10'000u);
  EXPECT_EQ(queued[2].due, queued[1].due + 400);
  // The next outage is held back until this one has reconnected, which is what keeps two from
  // overlapping.
  EXPECT_EQ(state.no_outage_before, queued[2].due);
}

TEST(ScenePlayer, DecryptionFailureNamesAMember) {
  DemoState state = quiet_state();
  ASSERT_TRUE(mock_sim_step(state, ActivityKind::DecryptionFailure, 700));
  auto queued = drain(state);
  ASSERT_EQ(queued.size(), 1u);
  const auto& error = std::get<BackendEvent::Error>(queued[0].event->kind);
  // The member is carried beside the text, for the app to name; the text holds no identifier.
  ASSERT_TRUE(error.from);
  bool member = false;
  // Tries every code up to 63, including those outside the cast. The check above that `from` is
  // set matters here, since an empty lookup would otherwise equal an empty `from`.
  for (std::uint8_t code = 0; code < 64; ++code) member = member || cast_service_id(state, code) == error.from;
  EXPECT_TRUE(member);
  EXPECT_EQ(error.error, (BackendFailure{BackendFailure::Protocol{"it couldn't be decrypted"}}));
}

TEST(ScenePlayer, EditsAndRetractionsTouchOnlyEligibleMessages) {
  DemoState state = quiet_state();
  const ServiceId walt = *cast_service_id(state, 12);  // never reacts nor edits
  const ServiceId dana = *cast_service_id(state, 1);
  remember_message(state, ConversationId::direct(walt), {epoch + 1, walt}, "hm", {});
  EXPECT_FALSE(mock_sim_step(state, ActivityKind::Edit, 100));
  // Being recent is not enough for a retraction: its target has to be in canned_ring, which is
  // filled by hand further down.
  EXPECT_FALSE(mock_sim_step(state, ActivityKind::Retract, 100)) << "no canned reply of code 1 yet";
  remember_message(state, ConversationId::direct(dana), {epoch + 2, dana}, "hey", {});
  ASSERT_TRUE(mock_sim_step(state, ActivityKind::Edit, 100));
  auto queued = drain(state);
  const auto& edit = std::get<BackendEvent::Edit>(queued.at(0).event->kind);
  EXPECT_EQ(edit.target, (MessageRef{epoch + 2, dana}));
  // The edit keeps the original "hey" and adds to it, rather than replacing the text.
  EXPECT_TRUE(edit.body.starts_with("hey "));
  EXPECT_EQ(edit.edited_at, epoch + 100);

  state.canned_ring.push_back({epoch + 2, dana});
  ASSERT_TRUE(mock_sim_step(state, ActivityKind::Retract, 200));
  queued = drain(state);
  EXPECT_EQ(std::get<BackendEvent::RemoteDelete>(queued.at(0).event->kind).target, (MessageRef{epoch + 2, dana}));
}

TEST(ScenePlayer, RecentMessagesFollowDeliveredEvents) {
  DemoState state = quiet_state();
  const ServiceId dana = *cast_service_id(state, 1);
  const auto conversation = ConversationId::direct(dana);
  std::vector<BackendEvent> out;
  // One message more than the 64 that are kept, so the first, stamped epoch + 0, drops out.
  for (std::uint64_t i = 0; i < 65; ++i) {
    MessageRecord m;
    m.conversation = conversation;
    m.sender = dana;
    m.sent_at = epoch + i;
    m.body = "m" + std::to_string(i);
    track_delivered_event(state, {BackendEvent::Message{m}}, out);
  }
  ASSERT_EQ(state.recent_messages.size(), 64u);
  EXPECT_EQ(state.recent_messages.front().key.sent_at, epoch + 1) << "the 65th drops the oldest";
  track_delivered_event(state, {BackendEvent::Edit{conversation, {epoch + 5, dana}, 1, "new", {}}}, out);
  // The list now starts at epoch + 1, so the message stamped epoch + 5 is at index 4.
  EXPECT_EQ(state.recent_messages[4].body, "new");
  EXPECT_TRUE(state.recent_messages[4].edited);
  track_delivered_event(state, {BackendEvent::RemoteDelete{conversation, {epoch + 5, dana}}}, out);
  EXPECT_EQ(state.recent_messages.size(), 63u);
  // Events are passed on as well as tracked: 65 messages, one edit and one deletion make 67.
  EXPECT_EQ(out.size(), 67u);
}

}  // namespace
}  // namespace ovla::core::demo
