// Disappearing messages in the update step: the expiry pass the app asks for when the next expiry
// is due, what it does with the messages a pass removed, the timer outgoing messages carry, and
// choosing a conversation's timer.

#include "app/update/tests/harness.hpp"

#include "app/update/backend_events.hpp"
#include "app/update/downloads.hpp"
#include "app/update/expiry.hpp"
#include "app/update/forwarding.hpp"
#include "app/update/palette.hpp"

#include <algorithm>
#include <functional>
#include <tuple>

namespace ovla::app::testing {
namespace {

constexpr std::uint64_t t0 = 1'700'000'000'000;  // the harness's wall clock

core::ExpiredMessage expired(const ConversationId& conversation, MessageKey key, std::vector<std::string> files = {}) {
  return core::ExpiredMessage{conversation, key, std::move(files)};
}

TEST(Expiry, APassStartsWhenTheNextExpiryIsDueAndOnlyOneRunsAtATime) {
  Harness h;
  h.load();
  EXPECT_FALSE(expiry_due_at(h.state, h.now));
  h.run(event::NextExpiry{t0 + 2500});
  EXPECT_EQ(expiry_due_at(h.state, h.now), h.now.steady + 2500ms);
  EXPECT_TRUE(h.run(event::Tick{}).empty());

  h.advance(2500ms);
  EXPECT_EQ(h.run(event::Tick{}), h.lines({"ExpireMessages now=1700000002500"}));
  EXPECT_FALSE(expiry_due_at(h.state, h.now));  // running: the loop doesn't wake for it
  EXPECT_TRUE(h.run(event::Tick{}).empty());

  // A reading that started a sooner timer while it ran changes nothing until it ends.
  h.run(event::ReadMarked{{}, t0 + 2000, {}});
  EXPECT_TRUE(h.run(event::Tick{}).empty());
  h.run(event::MessagesExpired{{}, t0 + 60'000, std::nullopt});
  EXPECT_EQ(expiry_due_at(h.state, h.now), h.now.steady + 57'500ms);
  h.run(event::MessagesExpired{{}, std::nullopt, std::nullopt});
  EXPECT_FALSE(expiry_due_at(h.state, h.now));
}

TEST(Expiry, ExpiredMessagesLeaveTheScreenAndWhatNamesThemThenTheBackendAndTheFiles) {
  Harness h;
  h.load();
  std::vector<core::MessageRecord> page{h.message(h.A, h.alice, 100, "gone soon"), h.message(h.A, h.me, 200, "mine"),
                                        h.message(h.A, h.alice, 300, "stays")};
  page[2].quote = core::QuoteRecord{100, h.alice, "gone soon"};
  h.open_with(h.A, page);
  h.state.open->selection = Selection{{200, h.me}, false};
  h.state.open->reply_to = ReplyTo{"gone soon", {100, h.alice}};
  h.state.overlay = Overlay{Overlay::MessageInfo{{200, h.me}, {}}};
  palette_open_at(h.state, PaletteSection::of(PaletteSection::Kind::Search), h.now);
  h.state.palette->search_hits = {SearchHit{page[0], std::nullopt, h.A}, SearchHit{page[2], std::nullopt, h.A}};
  h.state.expiry.running = true;

  const auto effects = h.run(
      event::MessagesExpired{{expired(h.A, {100, h.alice}, {"/data/attachments/100-0.jpg"}), expired(h.A, {200, h.me})},
                             t0 + 9000,
                             std::nullopt});
  EXPECT_EQ(effects, h.lines({"BackendRequest ForgetMessages messages=[100/{alice}, 200/{me}]",
                              R"(RemoveExpiredFiles paths=["/data/attachments/100-0.jpg"] folder="attachments")"}));
  const OpenConversation& open = *h.state.open;
  ASSERT_EQ(open.messages.size(), 1u);
  EXPECT_EQ(open.messages[0].sent_at, 300u);
  ASSERT_TRUE(open.messages[0].quote);
  EXPECT_FALSE(open.messages[0].quote->preview);  // drawn as a quote whose message is missing
  EXPECT_FALSE(open.selection);
  EXPECT_FALSE(open.reply_to);
  EXPECT_FALSE(h.state.overlay);
  ASSERT_EQ(h.state.palette->search_hits.size(), 1u);
  EXPECT_EQ(h.state.palette->search_hits[0].message.sent_at, 300u);
  EXPECT_FALSE(h.state.expiry.running);
  EXPECT_EQ(h.state.expiry.next, t0 + 9000);

  // Forgotten by the backend: the marks go; a failure keeps them for the next start.
  EXPECT_EQ(h.run(event::MessagesForgotten{{{100, h.alice}}, std::nullopt}),
            h.lines({"DropExpiredMarks messages=[100/{alice}]"}));
  EXPECT_TRUE(h.run(event::MessagesForgotten{{{100, h.alice}},
                                             core::BackendFailure{core::BackendFailure::Network{"timed out"}}})
                  .empty());
}

// What a pass would remove while the store can't take it (the pass failed, or waits behind writes
// the store has yet to take) leaves the screen all the same, and the pages and searches read before
// a written pass removes it come without it; the pass that removes it changes nothing more on
// screen, and lowers the unread counts it was in.
TEST(Expiry, WhatAPassTheStoreCantTakeWouldRemoveLeavesTheScreenAtItsTime) {
  const struct {
    const char* name;
    std::function<AppEvent(std::vector<core::ExpiredMessage>)> told;
  } ways[] = {
      {"the pass failed",
       [](std::vector<core::ExpiredMessage> due) {
         event::MessagesExpired failed{{}, std::nullopt, AppError("database or disk is full")};
         failed.due = std::move(due);
         return AppEvent(std::move(failed));
       }},
      {"the pass waits",
       [](std::vector<core::ExpiredMessage> due) { return AppEvent(event::MessagesDue{std::move(due)}); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    Harness h;
    h.load();
    const std::vector<core::MessageRecord> page{h.message(h.A, h.alice, 100, "due"),
                                                h.message(h.A, h.alice, 200, "stays")};
    h.open_with(h.A, page);
    h.state.open->reply_to = ReplyTo{"due", {100, h.alice}};
    palette_open_at(h.state, PaletteSection::of(PaletteSection::Kind::Search), h.now);
    const std::vector<SearchHit> hits{{page[0], std::nullopt, h.A}, {page[1], std::nullopt, h.A}};
    h.state.palette->search_hits = hits;
    h.state.expiry.running = true;

    EXPECT_TRUE(h.run(way.told({expired(h.A, {100, h.alice})})).empty());  // nothing for the backend yet
    ASSERT_EQ(h.state.open->messages.size(), 1u);
    EXPECT_EQ(h.state.open->messages[0].sent_at, 200u);
    EXPECT_FALSE(h.state.open->reply_to);
    ASSERT_EQ(h.state.palette->search_hits.size(), 1u);

    // Read again from the store, which still holds it.
    h.run(event::SearchResults{std::nullopt, "", hits});
    EXPECT_EQ(h.state.palette->search_hits.size(), 1u);
    h.state.palette.reset();
    h.open_with(h.B, {});
    h.open_with(h.A, page);
    ASSERT_EQ(h.state.open->messages.size(), 1u);
    EXPECT_EQ(h.state.open->messages[0].sent_at, 200u);

    // Written at last.
    h.state.expiry.running = true;
    EXPECT_EQ(h.run(event::MessagesExpired{{expired(h.A, {100, h.alice})}, std::nullopt, std::nullopt}),
              h.lines({"BackendRequest ForgetMessages messages=[100/{alice}]"}));
    EXPECT_TRUE(h.state.expiry.left.empty());
  }
}

// A message on the screen leaves at its time, whatever the store has taken: its timer started by
// a reading made here or on the phone that the store holds, or running while a pass waits behind
// held writes or between two tries of a failed one. Pages and searches read from the store before
// it removes the message show it no more.
TEST(Expiry, AMessageOnTheScreenLeavesAtItsTimeWhateverTheStoreHasTaken) {
  const struct {
    const char* name;
    bool read_here;
    bool read_on_phone;
    std::optional<std::uint64_t> started;
    bool pass_failed;
  } cases[] = {
      {"read here", true, false, std::nullopt, false},
      {"read on the phone", false, true, std::nullopt, false},
      {"running while a pass waits", false, false, t0 - 1'000, false},
      {"running between two tries", false, false, t0 - 1'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.state.terminal_focused = c.read_here;
    ConversationRow alices = h.row(h.A, 3000);
    alices.unread_count = 2;
    h.load({alices, h.row(h.B, 2000)});
    core::MessageRecord timed = h.message(h.A, h.alice, 100, "timed");
    timed.expire_timer = 5;
    timed.expire_started_at = c.started;
    const std::vector<core::MessageRecord> stored{timed, h.message(h.A, h.alice, 200, "stays")};
    h.open_with(h.A, stored);
    if (c.read_on_phone) h.backend(core::BackendEvent{core::BackendEvent::ReadElsewhere{{{200, h.alice}}, t0}});
    h.state.expiry.running = true;
    if (c.pass_failed) {
      h.state.expiry.retry_wait = 30s;
      h.run(event::MessagesExpired{{}, std::nullopt, AppError("database or disk is full")});
    }
    const std::uint64_t due = c.started.value_or(t0) + 5'000;
    EXPECT_EQ(shown_expiry_due_at(h.state, h.now), h.now.steady + std::chrono::milliseconds(due - h.now.wall_ms()));

    h.advance(std::chrono::milliseconds(due - h.now.wall_ms() - 1));
    h.run(event::Tick{});
    EXPECT_EQ(h.state.open->messages.size(), 2u);
    h.advance(1ms);
    h.run(event::Tick{});
    ASSERT_EQ(h.state.open->messages.size(), 1u);
    EXPECT_EQ(h.state.open->messages[0].sent_at, 200u);

    // Read again from the store, which has neither started its timer nor removed it.
    h.open_with(h.B, {});
    h.open_with(h.A, stored);
    ASSERT_EQ(h.state.open->messages.size(), 1u);
    palette_open_at(h.state, PaletteSection::of(PaletteSection::Kind::Search), h.now);
    h.run(event::SearchResults{std::nullopt, "", {{stored[0], std::nullopt, h.A}, {stored[1], std::nullopt, h.A}}});
    ASSERT_EQ(h.state.palette->search_hits.size(), 1u);
    EXPECT_EQ(h.state.palette->search_hits[0].message.sent_at, 200u);
  }
}

// The phone deletes messages for the account alone: they leave the open conversation, the search
// and what names them at once, and pages read before the pass removes them come without them.
// The pass lowers the unread count of the conversation whose unread message it removed.
TEST(Expiry, MessagesDeletedForTheAccountAloneLeaveTheScreenAtOnce) {
  Harness h;
  ConversationRow bobs = h.row(h.B, 2000);
  bobs.unread_count = 2;
  h.load({h.row(h.A, 3000), bobs});
  std::vector<core::MessageRecord> page{h.message(h.A, h.alice, 100, "regretted"),
                                        h.message(h.A, h.alice, 200, "kept")};
  page[1].quote = core::QuoteRecord{100, h.alice, "regretted"};
  h.open_with(h.A, page);
  h.state.overlay = Overlay{Overlay::MessageInfo{{100, h.alice}, {}}};
  palette_open_at(h.state, PaletteSection::of(PaletteSection::Kind::Search), h.now);
  h.state.palette->search_hits = {{page[0], std::nullopt, h.A}};

  const auto effects = h.backend(core::BackendEvent{core::BackendEvent::LocalDelete{{{100, h.alice}, {50, h.bob}}}});
  EXPECT_EQ(effects, h.lines({"FindUnreadLeaving messages=[100/{alice}, 50/{bob}]",
                              "StoreBackendEvent event=LocalDelete [100/{alice}, 50/{bob}]"}));
  ASSERT_EQ(h.state.open->messages.size(), 1u);
  EXPECT_EQ(h.state.open->messages[0].sent_at, 200u);
  EXPECT_FALSE(h.state.open->messages[0].quote->preview);
  EXPECT_FALSE(h.state.overlay);
  EXPECT_TRUE(h.state.palette->search_hits.empty());
  h.run(event::SearchResults{std::nullopt, "", {{page[0], std::nullopt, h.A}}});
  EXPECT_TRUE(h.state.palette->search_hits.empty());

  h.state.expiry.running = true;
  core::ExpiredMessage unread = expired(h.B, {50, h.bob});
  unread.unread = true;
  h.run(event::MessagesExpired{{expired(h.A, {100, h.alice}), unread}, std::nullopt, std::nullopt});
  EXPECT_EQ(conversation_by_id(h.state.conversations, h.B)->unread_count, 1u);
  EXPECT_EQ(conversation_by_id(h.state.conversations, h.A)->unread_count, 0u);
}

// An unread message of alice's leaves, the store not having taken its removal yet (ovla.db full):
// the list's count loses it at once, as the history counted it before the writes that remove it
// (or, for one that came in this run, as the list counted it), and not again when the removal is
// written at last (alice's other unread message still counts). One the history doesn't hold, nor
// the list counted as it came, lowers nothing until its removal is written.
TEST(Expiry, AnUnreadMessageThatLeavesLowersTheCountAtOnceAndOnce) {
  enum class Way { ForTheAccountAlone, ForEveryone, DueWhileThePassWaits, DueThePassFailed };
  const struct {
    const char* name;
    Way way;
    bool found;      // the history as it is counts it
    bool came_here;  // it came in this run, the list counting it
  } cases[] = {
      {"deleted for the account alone", Way::ForTheAccountAlone, true, false},
      {"deleted for everyone", Way::ForEveryone, true, false},
      {"due while the pass waits", Way::DueWhileThePassWaits, true, false},
      {"due, the pass failed", Way::DueThePassFailed, true, false},
      {"deleted, the history not holding it", Way::ForTheAccountAlone, false, false},
      {"deleted for the account alone, come in this run and held", Way::ForTheAccountAlone, false, true},
      {"deleted for everyone, come in this run", Way::ForEveryone, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.load_unread(2);
    const MessageKey key{4000, h.alice};
    if (c.came_here) h.backend(core::BackendEvent{core::BackendEvent::Message{h.message(h.A, h.alice, 4000)}});
    core::ExpiredMessage leaving{h.A, key, {}, c.found};
    const auto count = [&] { return conversation_by_id(h.state.conversations, h.A)->unread_count; };
    const std::uint32_t before = count();

    if (c.way == Way::ForTheAccountAlone || c.way == Way::ForEveryone) {
      const auto effects = c.way == Way::ForEveryone
                               ? h.backend(core::BackendEvent{core::BackendEvent::RemoteDelete{h.A, key}})
                               : h.backend(core::BackendEvent{core::BackendEvent::LocalDelete{{key}}});
      ASSERT_FALSE(effects.empty());
      if (c.came_here) {
        EXPECT_EQ(count(), before - 1) << "the list counted it itself";
        EXPECT_EQ(effects[0].rfind("StoreBackendEvent", 0), 0u) << effects[0];
      } else {
        ASSERT_GE(effects.size(), 2u);
        EXPECT_EQ(effects[0], h.lines({"FindUnreadLeaving messages=[4000/{alice}]"})[0])
            << "asked before the write is queued";
        EXPECT_EQ(effects[1].rfind("StoreBackendEvent", 0), 0u) << effects[1];
        EXPECT_EQ(count(), before);
      }
      if (c.found) h.run(event::UnreadLeaving{{leaving}});
    } else if (c.way == Way::DueThePassFailed) {
      h.state.expiry.running = true;
      event::MessagesExpired failed{{}, std::nullopt, AppError("database or disk is full")};
      failed.due = {leaving};
      h.run(failed);
    } else {
      h.run(event::MessagesDue{{leaving}});
      h.run(event::MessagesDue{{leaving}});  // told again at the next try
    }
    EXPECT_EQ(count(), c.found || c.came_here ? before - 1 : before);

    // Written at last: the store's count lost it with its removal.
    leaving.unread = true;
    if (c.way == Way::ForEveryone) {
      h.run(event::ReadMarked{{}, std::nullopt, {}, {leaving}});
    } else {
      h.state.expiry.running = true;
      h.run(event::MessagesExpired{{leaving}, std::nullopt, std::nullopt});
    }
    EXPECT_EQ(count(), before - 1);
    EXPECT_TRUE(h.state.unread_left.empty());
  }

  // A message the history counts as read lowers no count, nor one that came in this run and was
  // read since.
  Harness h;
  ConversationRow alices = h.row(h.A, 3000);
  alices.unread_count = 1;
  h.load({alices});
  h.run(event::MessagesDue{{core::ExpiredMessage{h.A, {50, h.alice}, {}, false}}});
  EXPECT_EQ(conversation_by_id(h.state.conversations, h.A)->unread_count, 1u);
  h.backend(core::BackendEvent{core::BackendEvent::Message{h.message(h.A, h.alice, 4000)}});
  h.backend(core::BackendEvent{core::BackendEvent::ReadElsewhere{{{4000, h.alice}}, t0}});
  EXPECT_EQ(h.backend(core::BackendEvent{core::BackendEvent::LocalDelete{{{4000, h.alice}}}})[0],
            h.lines({"FindUnreadLeaving messages=[4000/{alice}]"})[0])
      << "the history says how far the phone read";
  EXPECT_EQ(conversation_by_id(h.state.conversations, h.A)->unread_count, 2u);

  // In a conversation read here, the history as it is may not have taken the reading: what it
  // counts as unread there leaves once its removal is written; what came since leaves at once.
  Harness r;
  r.load({r.row(r.A, 3000), r.row(r.B, 2000)});
  r.open_with(r.A, {r.message(r.A, r.alice, 100)});
  r.open_with(r.B, {});
  r.backend(core::BackendEvent{core::BackendEvent::Message{r.message(r.A, r.alice, 4000)}});
  const auto alices_count = [&] { return conversation_by_id(r.state.conversations, r.A)->unread_count; };
  ASSERT_EQ(alices_count(), 1u);
  r.run(event::UnreadLeaving{{core::ExpiredMessage{r.A, {100, r.alice}, {}, true}}});
  EXPECT_EQ(alices_count(), 1u) << "read here: the history hadn't taken it";
  r.backend(core::BackendEvent{core::BackendEvent::LocalDelete{{{4000, r.alice}}}});
  EXPECT_EQ(alices_count(), 0u);
}

// A start whose pass ovla.db couldn't write (full) has it applied before the list is read: what
// it would remove, one of alice's two unread messages, has no count to leave yet, and the list
// then read counts it as the history does. Written at last in the run, the pass lowers the count.
TEST(Expiry, AnUnreadMessageDueBeforeTheListIsReadLeavesItsCountOnceThePassIsWritten) {
  Harness h;
  const core::ExpiredMessage due{h.A, {100, h.alice}, {}, true};
  event::MessagesExpired failed{{}, std::nullopt, AppError("database or disk is full")};
  failed.due = {due};
  h.run(failed);
  ConversationRow alices = h.row(h.A, 3000);
  alices.unread_count = 2;
  h.load({alices, h.row(h.B, 2000)});
  const auto count = [&] { return conversation_by_id(h.state.conversations, h.A)->unread_count; };
  ASSERT_EQ(count(), 2u) << "as the history counts them";

  h.run(event::MessagesDue{{due}});  // the run's try, held again
  EXPECT_EQ(count(), 1u);
  h.state.expiry.running = true;
  h.run(event::MessagesExpired{{due}, std::nullopt, std::nullopt});
  EXPECT_EQ(count(), 1u) << "the other message is still unread";
  EXPECT_TRUE(h.state.unread_left.empty());

  // Written before the run tried it again: the same.
  Harness w;
  w.run(failed);
  w.load({alices, w.row(w.B, 2000)});
  w.state.expiry.running = true;
  w.run(event::MessagesExpired{{due}, std::nullopt, std::nullopt});
  EXPECT_EQ(conversation_by_id(w.state.conversations, w.A)->unread_count, 1u);
  EXPECT_TRUE(w.state.unread_left.empty());
}

// alice's deletion for everyone sent in her conversation with the account, naming her unread
// message in the group: the history removes it only from the conversation the deletion names, so
// it removes nothing, and the group's count keeps it, whether it came in this run or the history
// holds it (asked of the history with the conversation it has to be in).
TEST(Expiry, ADeletionForEveryoneNamingAMessageOfAnotherConversationLowersNoCount) {
  for (const bool came_here : {true, false}) {
    SCOPED_TRACE(came_here ? "came in this run" : "held by the history");
    Harness h;
    ConversationRow group = h.row(h.G, 3000);
    group.unread_count = came_here ? 0 : 1;
    h.load({h.row(h.A, 2000), group});
    const MessageKey key{4000, h.alice};
    if (came_here) h.backend(core::BackendEvent{core::BackendEvent::Message{h.message(h.G, h.alice, 4000)}});
    ASSERT_EQ(conversation_by_id(h.state.conversations, h.G)->unread_count, 1u);

    const Effects effects =
        app_update(h.state, event::Backend{core::BackendEvent{core::BackendEvent::RemoteDelete{h.A, key}}}, h.now);
    EXPECT_EQ(conversation_by_id(h.state.conversations, h.G)->unread_count, 1u);
    for (const Effect& effect : effects) {
      if (const auto* asked = std::get_if<effect::FindUnreadLeaving>(&effect)) {
        EXPECT_EQ(asked->conversation, std::optional(h.A)) << "asked about the conversation the deletion names";
      }
    }
    EXPECT_TRUE(h.state.unread_left.empty());
  }
}

// A read sync takes off the noted arrivals only what it reaches: in each conversation where it names
// one, up to it; in every conversation, up to a named message the app can't place.
TEST(Expiry, AReadSyncForgetsOnlyTheArrivalsItReaches) {
  const struct {
    const char* name;
    MessageKey named;
    std::vector<MessageKey> asked;  // deleted after the sync, each asked of the history
  } cases[] = {
      {"named where it came", {4000, person_id(0xaa)}, {{4000, person_id(0xaa)}}},
      {"named, the app can't place it", {4500, person_id(0xaa)}, {{4000, person_id(0xaa)}, {4001, person_id(0xbb)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.load({h.row(h.A, 3000), h.row(h.B, 2000)});
    for (const auto& [conversation, sender, at] :
         {std::tuple{h.A, h.alice, 4000}, {h.B, h.bob, 4001}, {h.A, h.alice, 6000}})
      h.backend(core::BackendEvent{core::BackendEvent::Message{h.message(conversation, sender, at)}});
    h.backend(core::BackendEvent{core::BackendEvent::ReadElsewhere{{c.named}, t0}});
    for (const auto& [conversation, key] :
         {std::pair{h.A, MessageKey{4000, h.alice}}, {h.B, {4001, h.bob}}, {h.A, {6000, h.alice}}}) {
      const std::uint32_t before = conversation_by_id(h.state.conversations, conversation)->unread_count;
      const auto effects = h.backend(core::BackendEvent{core::BackendEvent::LocalDelete{{key}}});
      const bool asked = std::find(c.asked.begin(), c.asked.end(), key) != c.asked.end();
      ASSERT_FALSE(effects.empty());
      EXPECT_EQ(effects[0].starts_with("FindUnreadLeaving "), asked) << key.sent_at;
      EXPECT_EQ(conversation_by_id(h.state.conversations, conversation)->unread_count, asked ? before : before - 1)
          << key.sent_at;
    }
  }
}

// The arrivals noted are bounded; past the bound the oldest goes, and leaves its count once, when
// the history says so.
TEST(Expiry, TheArrivalsNotedAreBoundedAndTheOldestLeavesItsCountOnce) {
  Harness h;
  h.load({h.row(h.A, 3000), h.row(h.B, 2000)});
  const std::uint64_t first = 10'000;
  for (std::uint64_t i = 0; i <= unread_arrived_most; ++i)
    h.backend(core::BackendEvent{core::BackendEvent::Message{h.message(h.B, h.bob, first + i)}});
  EXPECT_EQ(h.state.unread_arrived.size(), unread_arrived_most);
  const auto count = [&] { return conversation_by_id(h.state.conversations, h.B)->unread_count; };
  ASSERT_EQ(count(), unread_arrived_most + 1);

  const MessageKey oldest{first, h.bob}, newest{first + unread_arrived_most, h.bob};
  EXPECT_TRUE(
      h.backend(core::BackendEvent{core::BackendEvent::LocalDelete{{newest}}})[0].starts_with("StoreBackendEvent"));
  EXPECT_EQ(count(), unread_arrived_most);
  EXPECT_EQ(h.backend(core::BackendEvent{core::BackendEvent::LocalDelete{{oldest}}})[0],
            h.lines({"FindUnreadLeaving messages=[10000/{bob}]"})[0]);
  EXPECT_EQ(count(), unread_arrived_most) << "the history held it yet";
  h.state.expiry.running = true;
  h.run(
      event::MessagesExpired{{core::ExpiredMessage{h.B, oldest, {}, true}, core::ExpiredMessage{h.B, newest, {}, true}},
                             std::nullopt,
                             std::nullopt});
  EXPECT_EQ(count(), unread_arrived_most - 1);
}

// The list forgets an unread message whose count it lowered at once when its deletion is written
// in the message's conversation, whether or not it still counted then (read meanwhile), so that
// nothing it notes grows over a run; one written in another conversation removed nothing there, and
// the message may still leave later, lowering no count twice.
TEST(Expiry, TheListForgetsWhatLeftItsCountOnceItsDeletionIsWrittenCountingOrNot) {
  Harness h;
  h.load_unread(2);
  const MessageKey key{4000, h.alice};
  h.backend(core::BackendEvent{core::BackendEvent::RemoteDelete{h.A, key}});
  h.run(event::UnreadLeaving{{core::ExpiredMessage{h.A, key, {}, true}}});
  const auto count = [&] { return conversation_by_id(h.state.conversations, h.A)->unread_count; };
  ASSERT_EQ(count(), 1u);
  ASSERT_TRUE(h.state.unread_left.contains(key));
  h.run(event::ReadMarked{{}, std::nullopt, {}, {core::ExpiredMessage{h.B, key, {}, false}}});
  EXPECT_TRUE(h.state.unread_left.contains(key)) << "written elsewhere: it removed nothing";
  h.run(event::ReadMarked{{}, std::nullopt, {}, {core::ExpiredMessage{h.A, key, {}, false}}});
  EXPECT_TRUE(h.state.unread_left.empty());
  EXPECT_EQ(count(), 1u);
}

// Writes told though the next expiry couldn't be read after them: the counts lower by what they
// took, the footer says storage has a problem, and a pass is tried after the wait, which learns the
// next expiry (what the writes started may be due by then).
TEST(Expiry, WritesWhoseNextExpiryCouldntBeReadLowerTheCountsAndAPassFollows) {
  Harness h;
  h.load_unread(2);
  h.run(event::NextExpiry{t0 + 60'000});
  event::ReadMarked marked{{}, std::nullopt, {}, {core::ExpiredMessage{h.A, {4000, h.alice}, {}, true}}};
  marked.next_failed = AppError("the store is closed");
  h.run(marked);
  EXPECT_EQ(conversation_by_id(h.state.conversations, h.A)->unread_count, 1u);
  EXPECT_EQ(h.footer(), "Storage problem: the store is closed");
  EXPECT_EQ(expiry_due_at(h.state, h.now), h.now.steady + 1s);
  h.advance(1s);
  EXPECT_EQ(h.run(event::Tick{}), h.lines({"ExpireMessages now=1700000001000"}));
}

TEST(Expiry, AFailedPassIsTriedAgainAfterAWaitThatDoubles) {
  Harness h;
  h.load();
  h.run(event::NextExpiry{t0});
  ASSERT_EQ(h.run(event::Tick{}).size(), 1u);
  h.run(event::MessagesExpired{{}, std::nullopt, AppError("database or disk is full")});
  EXPECT_EQ(h.footer(), "Storage problem: database or disk is full");
  EXPECT_EQ(h.state.expiry.next, t0);  // still due
  EXPECT_EQ(expiry_due_at(h.state, h.now), h.now.steady + 1s);
  EXPECT_TRUE(h.run(event::Tick{}).empty());

  h.advance(1s);
  ASSERT_EQ(h.run(event::Tick{}).size(), 1u);
  h.run(event::MessagesExpired{{}, std::nullopt, AppError("database or disk is full")});
  EXPECT_EQ(expiry_due_at(h.state, h.now), h.now.steady + 2s);

  // What a failing pass removed before it failed still leaves the screen and the backend.
  h.advance(2s);
  ASSERT_EQ(h.run(event::Tick{}).size(), 1u);
  EXPECT_EQ(h.run(event::MessagesExpired{{expired(h.A, {5, h.alice})}, std::nullopt, AppError("disk I/O error")}),
            h.lines({"BackendRequest ForgetMessages messages=[5/{alice}]"}));
  EXPECT_EQ(expiry_due_at(h.state, h.now), h.now.steady + 4s);

  // Room again: the waits start over.
  h.advance(4s);
  ASSERT_EQ(h.run(event::Tick{}).size(), 1u);
  h.run(event::MessagesExpired{{}, t0 + 60'000, std::nullopt});
  EXPECT_FALSE(h.state.expiry.retry_at);
  EXPECT_EQ(h.state.expiry.retry_wait, 1s);
}

// A start's pass that the store failed learned no next expiry: it is tried again all the same,
// after the same doubling waits, until one goes through.
TEST(Expiry, AFailedPassWithoutAKnownTimeIsTriedAgain) {
  Harness h;
  h.load();
  h.state.expiry.running = true;  // the start's pass, on its way
  h.run(event::MessagesExpired{{}, std::nullopt, AppError("database or disk is full")});
  EXPECT_EQ(expiry_due_at(h.state, h.now), h.now.steady + 1s);
  h.advance(1s);
  EXPECT_EQ(h.run(event::Tick{}), h.lines({"ExpireMessages now=1700000001000"}));
  h.run(event::MessagesExpired{{}, std::nullopt, AppError("database or disk is full")});
  EXPECT_EQ(expiry_due_at(h.state, h.now), h.now.steady + 2s);
  h.advance(2s);
  ASSERT_EQ(h.run(event::Tick{}).size(), 1u);
  EXPECT_EQ(h.run(event::MessagesExpired{{expired(h.A, {5, h.alice})}, std::nullopt, std::nullopt}),
            h.lines({"BackendRequest ForgetMessages messages=[5/{alice}]"}));
  EXPECT_FALSE(expiry_due_at(h.state, h.now));  // nothing left to expire
  EXPECT_EQ(h.state.expiry.retry_wait, 1s);
}

// Whatever time the store names (a peer's or one of the account's devices'), the pass is placed on
// the steady clock without overflow; one further than a run lasts is not due in this run, and no
// tick starts a pass for it.
TEST(Expiry, AnyExpiryTimeIsPlacedOnTheSteadyClockOrIsNotDueInThisRun) {
  constexpr std::uint64_t horizon = std::uint64_t{1} << 40;  // ms, about 35 years
  struct Case {
    std::uint64_t next;
    std::optional<std::chrono::milliseconds> due_in;
  };
  const Case cases[] = {
      {t0 + 86'400'000, 86'400'000ms},           {t0 + horizon, std::chrono::milliseconds(horizon)},
      {t0 + horizon + 1, std::nullopt},          {t0 + (std::uint64_t{1} << 50), std::nullopt},  // past the year 37000
      {9'223'372'036'854'775'807, std::nullopt},  // the largest the store holds
      {~std::uint64_t{0}, std::nullopt},
  };
  for (const Case& c : cases) {
    Harness h;
    h.load();
    h.run(event::NextExpiry{c.next});
    const std::optional<Instant> due = expiry_due_at(h.state, h.now);
    if (c.due_in) {
      EXPECT_EQ(due, h.now.steady + *c.due_in) << c.next;
    } else {
      EXPECT_FALSE(due) << c.next;
    }
    EXPECT_TRUE(h.run(event::Tick{}).empty()) << c.next;
  }
  // A steady clock that reads near its end places only what it can reach.
  Harness h;
  h.load();
  h.now.steady = Instant::max() - 1h;
  h.run(event::NextExpiry{t0 + 1000});
  EXPECT_EQ(expiry_due_at(h.state, h.now), h.now.steady + 1s);
  h.run(event::NextExpiry{t0 + 7'200'000});
  EXPECT_FALSE(expiry_due_at(h.state, h.now));
}

// The store answering a due time without removing anything must not make the loop spin.
TEST(Expiry, ADueTimeThatRemovesNothingWaitsBeforeTheNextTry) {
  Harness h;
  h.load();
  h.run(event::NextExpiry{t0 - 5});
  ASSERT_EQ(h.run(event::Tick{}).size(), 1u);
  h.run(event::MessagesExpired{{}, t0 - 5, std::nullopt});
  EXPECT_EQ(expiry_due_at(h.state, h.now), h.now.steady + 1s);
}

// A download of a message that expired or was deleted for everyone while it ran lands in the
// attachments folder: it is saved all the same, so that the history store, holding no row for it,
// lists it; then it goes. It is not saved to the downloads folder as asked before, and a download of
// the message's other attachment, queued behind it, never starts.
TEST(Expiry, ADownloadFinishingAfterItsMessageLeftIsListedThenRemoved) {
  const struct {
    const char* name;
    bool deleted;  // deleted for everyone, else expired
  } cases[] = {{"expired", false}, {"deleted for everyone", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.load();
    core::MessageRecord picture = h.message(h.A, h.alice, 100, std::nullopt);
    picture.attachments.resize(2);
    for (auto& attachment : picture.attachments) {
      attachment.backend_id = "cdn";
      attachment.content_type = "image/png";
    }
    h.open_with(h.A, {picture});
    const AttachmentKey key{{100, h.alice}, 0};
    h.state.downloads_running.insert(key);
    h.state.save_after_download.insert(key);
    h.state.download_queue.push_back(BackendRequest{
        request::FetchAttachment{{key.message, 1}, h.A, picture.attachments[1], "attachments/100-1.png"}});
    if (c.deleted) {
      h.backend({BackendEvent::RemoteDelete{h.A, key.message}});
    } else {
      h.run(event::MessagesExpired{{expired(h.A, key.message)}, std::nullopt, std::nullopt});
    }

    core::AttachmentRecord done = picture.attachments[0];
    done.status = core::AttachmentStatus::downloaded("attachments/100-0.png");
    const auto effects = h.run(event::DownloadResult{done, key, h.A});
    ASSERT_EQ(effects.size(), 2u);
    EXPECT_TRUE(effects[0].starts_with("SaveAttachment ")) << effects[0];
    EXPECT_EQ(effects[1], "ListFilesToRemove");
    EXPECT_TRUE(h.state.downloads_running.empty());
    EXPECT_TRUE(h.state.download_queue.empty());
    EXPECT_TRUE(h.state.expiry.orphaned_downloads.empty());
    if (c.deleted) {
      ASSERT_EQ(h.state.open->messages.size(), 1u);
      EXPECT_TRUE(h.state.open->messages[0].attachments.empty());
    } else {
      EXPECT_TRUE(h.state.open->messages.empty());
    }
  }
}

// A download whose file is still being listed as its message leaves (expired, or deleted for
// everyone) never fetches: nothing lands for a gone message, and its slot goes to the next download
// queued. One of a message of the same time and sender in another conversation, untouched by a
// deletion sent here, fetches.
TEST(Expiry, ADownloadBeingListedAsItsMessageLeavesNeverFetches) {
  enum class Leaves : std::uint8_t { Expired, Deleted, DeletedElsewhere };
  const struct {
    const char* name;
    Leaves leaves;
  } cases[] = {{"expired", Leaves::Expired},
               {"deleted for everyone", Leaves::Deleted},
               {"a deletion sent elsewhere", Leaves::DeletedElsewhere}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.load();
    core::MessageRecord picture = h.message(h.A, h.alice, 100, std::nullopt);
    picture.attachments.resize(1);
    picture.attachments[0].backend_id = "cdn";
    picture.attachments[0].content_type = "image/png";
    h.open_with(h.A, {picture});
    for (std::uint64_t at = 200; at < 203; ++at) h.state.downloads_running.insert({{at, h.alice}, 0});
    Effects out;
    attachment_download_request(h.state, {100, h.alice}, 0, true, h.now, out);
    ASSERT_TRUE(out.empty()) << "three run: it waits for a slot";
    h.state.downloads_running.erase({{200, h.alice}, 0});
    download_queue_release(h.state, out);
    ASSERT_EQ(out.size(), 1u);
    const request::FetchAttachment fetch = std::get<effect::ListDownload>(out[0]).fetch;
    h.state.download_queue.push_back(BackendRequest{
        request::FetchAttachment{{{300, h.alice}, 0}, h.A, picture.attachments[0], "attachments/300-0.png"}});
    switch (c.leaves) {
      case Leaves::Expired:
        h.run(event::MessagesExpired{{expired(h.A, fetch.key.message)}, std::nullopt, std::nullopt});
        break;
      case Leaves::Deleted: h.backend({BackendEvent::RemoteDelete{h.A, fetch.key.message}}); break;
      case Leaves::DeletedElsewhere: h.backend({BackendEvent::RemoteDelete{h.B, fetch.key.message}}); break;
    }
    const auto effects = h.run(event::DownloadListed{fetch});
    ASSERT_EQ(effects.size(), 1u);
    if (c.leaves == Leaves::DeletedElsewhere) {
      EXPECT_TRUE(effects[0].starts_with("BackendRequest FetchAttachment ")) << effects[0];
      EXPECT_TRUE(h.state.downloads_running.contains(fetch.key));
    } else {
      EXPECT_TRUE(effects[0].starts_with("ListDownload ")) << "the next download takes the slot: " << effects[0];
      EXPECT_TRUE(effects[0].find("300") != std::string::npos) << effects[0];
      EXPECT_FALSE(h.state.downloads_running.contains(fetch.key));
      EXPECT_FALSE(h.state.save_after_download.contains(fetch.key));
    }
    EXPECT_TRUE(h.state.expiry.orphaned_downloads.empty());
  }
}

// What names alice's group message ends as the message leaves, alike whether it expired or she
// deleted it for everyone in the group; a deletion she sent in her conversation with the account
// names no message there (the history removes a message only from the conversation its deletion
// names), so the message stays, and so does each place that names it.
TEST(Expiry, WhatNamesAMessageEndsAsItLeavesButNotForADeletionSentElsewhere) {
  using Lines = std::vector<std::string>;
  const auto has = [](const Lines& effects, std::string_view head) {
    return std::ranges::any_of(effects, [&](const std::string& e) { return e.starts_with(head); });
  };
  const struct {
    const char* place;
    std::function<void(Harness&, const core::MessageRecord&)> set;
    // Whether the place still names the message, given the effects of its leaving.
    std::function<bool(Harness&, const core::MessageRecord&, const Lines&)> kept;
  } places[] = {
      {"an overlay about it",
       [](Harness& h, const core::MessageRecord&) {
         h.state.overlay = Overlay{Overlay::MessageInfo{{100, h.alice}, {}}};
       },
       [](Harness& h, const core::MessageRecord&, const Lines&) { return h.state.overlay.has_value(); }},
      {"a search hit of it",
       [](Harness& h, const core::MessageRecord& note) {
         palette_open_at(h.state, PaletteSection::of(PaletteSection::Kind::Search), h.now);
         h.state.palette->search_hits = {SearchHit{note, std::nullopt, h.G}};
       },
       [](Harness& h, const core::MessageRecord&, const Lines&) { return h.state.palette->search_hits.size() == 1; }},
      {"its forwarding, a target being chosen",
       [](Harness& h, const core::MessageRecord&) {
         Effects out;
         forward_begin(h.state, {100, h.alice}, h.now, out);
         ASSERT_TRUE(h.state.palette);
       },
       [](Harness& h, const core::MessageRecord&, const Lines&) { return h.state.palette.has_value(); }},
      {"its link listed among the chat's links",
       [](Harness& h, const core::MessageRecord&) {
         palette_open_at(h.state, PaletteSection::of(PaletteSection::Kind::LinksAndFiles), h.now);
       },
       [](Harness& h, const core::MessageRecord&, const Lines&) {
         return std::ranges::any_of(h.state.palette->entries, [](const PaletteEntry& e) {
           return std::holds_alternative<PalettePayload::OpenLink>(e.payload.kind);
         });
       }},
      {"the reply being written to it",
       [](Harness& h, const core::MessageRecord&) {
         h.state.open->reply_to = ReplyTo{"note", {100, h.alice}};
       },
       [](Harness& h, const core::MessageRecord&, const Lines&) { return h.state.open->reply_to.has_value(); }},
      {"a download of it queued",
       [](Harness& h, const core::MessageRecord& note) {
         h.state.download_queue.push_back(BackendRequest{
             request::FetchAttachment{{{100, h.alice}, 0}, h.G, note.attachments[0], "attachments/100-0.m4a"}});
       },
       [](Harness& h, const core::MessageRecord&, const Lines&) { return !h.state.download_queue.empty(); }},
      // Ending, it is saved to the downloads folder as asked, unless its message left meanwhile.
      {"a download of it running",
       [](Harness& h, const core::MessageRecord&) {
         h.state.downloads_running.insert({{100, h.alice}, 0});
         h.state.save_after_download.insert({{100, h.alice}, 0});
       },
       [&](Harness& h, const core::MessageRecord& note, const Lines&) {
         core::AttachmentRecord done = note.attachments[0];
         done.status = core::AttachmentStatus::downloaded("attachments/100-0.m4a");
         return has(h.run(event::DownloadResult{done, {{100, h.alice}, 0}, h.G}), "SaveToDownloads ");
       }},
      {"its voice note playing",
       [](Harness& h, const core::MessageRecord&) {
         h.state.now_playing = NowPlaying{std::nullopt, h.now.steady, {{100, h.alice}, 0}, h.G};
       },
       [&](Harness& h, const core::MessageRecord&, const Lines& leaving) {
         return h.state.now_playing.has_value() || !has(leaving, "StopPlayback");
       }},
      // Its transcript is kept with the message, or its failure told, unless the message left
      // meanwhile: then it is stopped, and what it may still bring is dropped.
      {"a transcription of it running, that succeeds",
       [](Harness& h, const core::MessageRecord& note) {
         h.state.transcriptions_running.insert({{100, h.alice}, 0});
         h.state.transcription_sources[{{100, h.alice}, 0}] = {note.attachments[0], h.G};
       },
       [&](Harness& h, const core::MessageRecord&, const Lines& leaving) {
         const Lines ended = h.run(event::TranscriptionResult{Transcript{"hi"}, {{100, h.alice}, 0}, h.G});
         EXPECT_TRUE(h.state.transcriptions_running.empty());
         EXPECT_TRUE(h.state.transcription_sources.empty());
         return !has(leaving, "BackendRequest StopTranscription key=100/") || has(ended, "SaveAttachment ");
       }},
      {"a transcription of it running, that fails",
       [](Harness& h, const core::MessageRecord& note) {
         h.state.transcriptions_running.insert({{100, h.alice}, 0});
         h.state.transcription_sources[{{100, h.alice}, 0}] = {note.attachments[0], h.G};
       },
       [&](Harness& h, const core::MessageRecord&, const Lines& leaving) {
         h.run(event::TranscriptionResult{std::unexpected(AppError("no such file")), {{100, h.alice}, 0}, h.G});
         return !has(leaving, "BackendRequest StopTranscription key=100/") ||
                h.footer().find("transcription failed") != std::string::npos;
       }},
  };
  enum class Way { DeletedElsewhere, DeletedInTheGroup, Expired };
  const std::pair<Way, const char*> ways[] = {{Way::DeletedElsewhere, "deleted elsewhere"},
                                              {Way::DeletedInTheGroup, "deleted in the group"},
                                              {Way::Expired, "expired"}};
  for (const auto& place : places) {
    for (const auto& [way, name] : ways) {
      SCOPED_TRACE(std::string(place.place) + ", " + name);
      Harness h;
      h.load();
      core::MessageRecord note = h.message(h.G, h.alice, 100, "note https://example.org/n");
      note.attachments.resize(1);
      note.attachments[0].backend_id = "cdn";
      note.attachments[0].content_type = "audio/aac";
      note.attachments[0].voice_note = true;
      note.attachments[0].status = core::AttachmentStatus::downloaded("attachments/100-0.m4a");
      h.open_with(h.G, {note});
      place.set(h, note);

      const Lines leaving =
          way == Way::Expired
              ? h.run(event::MessagesExpired{{expired(h.G, {100, h.alice})}, std::nullopt, std::nullopt})
              : h.backend({BackendEvent::RemoteDelete{way == Way::DeletedElsewhere ? h.A : h.G, {100, h.alice}}});
      const bool stays = way == Way::DeletedElsewhere;
      ASSERT_EQ(h.state.open->messages.size(), way == Way::Expired ? 0u : 1u);
      if (way != Way::Expired) {
        EXPECT_EQ(h.state.open->messages[0].deleted, !stays);
      }
      EXPECT_EQ(place.kept(h, note, leaving), stays);
    }
  }
}

// The files the history store lists (of messages that expired or were deleted, and downloads no
// message names) are removed, then taken off the list; a deletion is followed by a reading of it.
TEST(Expiry, ListedFilesAreRemovedThenTakenOffTheList) {
  Harness h;
  h.load();
  EXPECT_TRUE(h.run(event::FilesToRemove{{}}).empty());
  EXPECT_EQ(
      h.run(event::FilesToRemove{{"attachments/1-0.png", "attachments/2-0.png"}}),
      h.lines({R"(RemoveExpiredFiles paths=["attachments/1-0.png", "attachments/2-0.png"] folder="attachments")"}));
  EXPECT_TRUE(h.run(event::FilesRemoved{{}}).empty());
  EXPECT_EQ(h.run(event::FilesRemoved{{"attachments/1-0.png"}}),
            h.lines({R"(ForgetRemovedFiles paths=["attachments/1-0.png"])"}));

  const auto deleted = h.run(event::Backend{core::BackendEvent{core::BackendEvent::RemoteDelete{h.A, {100, h.alice}}}});
  ASSERT_EQ(deleted.size(), 3u);
  EXPECT_TRUE(deleted[0].starts_with("FindUnreadLeaving ")) << deleted[0];
  EXPECT_TRUE(deleted[1].starts_with("StoreBackendEvent ")) << deleted[1];
  EXPECT_EQ(deleted[2], "ListFilesToRemove");
}

// Its timer starts when it went out (the report of its sending), not when it is written: a message
// waiting for its turn to be sent can't disappear first. A failed send starts nothing.
TEST(ExpireTimer, OutgoingMessagesCarryTheConversationsTimerStartedWhenTheyGoOut) {
  Harness h;
  ConversationRow a = h.row(h.A, 3000);
  a.expire_timer = 30;
  h.load({a, h.row(h.B, 2000)});
  h.open_with(h.A, {});
  h.state.focus = Pane::Input;
  h.typed("see you");
  const auto effects = h.named(KeyKind::Enter);
  ASSERT_FALSE(h.state.open->messages.empty());
  const core::MessageRecord& sent = h.state.open->messages.back();
  EXPECT_EQ(sent.expire_timer, 30u);
  EXPECT_FALSE(sent.expire_started_at);
  h.typed("and another");
  h.named(KeyKind::Enter);
  const std::uint64_t first = h.state.open->messages[0].sent_at;
  const std::uint64_t second = h.state.open->messages[1].sent_at;

  h.advance(25s);  // its turn came after 25 s
  EXPECT_EQ(h.run(event::SendResult{first, std::nullopt}),
            h.lines({"StoreBackendEvent event=Receipt 1700000000000/{me} sent"}));
  EXPECT_EQ(h.state.open->messages[0].expire_started_at, t0 + 25'000);
  EXPECT_EQ(core::message_expires_at(h.state.open->messages[0]), t0 + 55'000);
  h.run(event::SendResult{second, core::BackendFailure{core::BackendFailure::NotFound{}}});
  EXPECT_FALSE(h.state.open->messages[1].expire_started_at);

  // Without a timer nothing is set.
  h.open_with(h.B, {});
  h.state.focus = Pane::Input;
  h.typed("no timer");
  h.named(KeyKind::Enter);
  EXPECT_FALSE(h.state.open->messages.back().expire_timer);
  EXPECT_FALSE(h.state.open->messages.back().expire_started_at);
}

TEST(ExpireTimer, TheKeyOpensThePickerAtTheCurrentTimerAndAChoiceSendsTheRequest) {
  Harness h;
  ConversationRow a = h.row(h.A, 3000);
  a.expire_timer = 604800;
  h.load({a});
  h.open_with(h.A, {h.message(h.A, h.alice, 100)});
  h.state.focus = Pane::Messages;
  h.chr(U'T');
  ASSERT_TRUE(h.state.overlay);
  const auto* picker = std::get_if<Overlay::DisappearingPicker>(&h.state.overlay->kind);
  ASSERT_TRUE(picker);
  EXPECT_EQ(picker->conversation, h.A);
  EXPECT_EQ(picker->highlighted, 6u);  // 1 week

  // The same timer again sends nothing.
  EXPECT_TRUE(h.named(KeyKind::Enter).empty());
  EXPECT_EQ(h.footer(), "Disappearing messages are already set to 1 week");

  h.chr(U'T');
  h.named(KeyKind::Up);
  EXPECT_EQ(h.named(KeyKind::Enter), h.lines({"BackendRequest SetExpireTimer conversation={A} seconds=86400"}));
  h.chr(U'T');
  EXPECT_EQ(h.chr(U'3'), h.lines({"BackendRequest SetExpireTimer conversation={A} seconds=300"}));
  h.chr(U'T');
  EXPECT_EQ(h.chr(U'1'), h.lines({"BackendRequest SetExpireTimer conversation={A} seconds=0"}));
  EXPECT_FALSE(h.state.overlay);

  // From the list, for the conversation under the cursor.
  h.state.open.reset();
  h.state.focus = Pane::ConversationList;
  h.state.list_selection = h.A;
  h.chr(U'T');
  ASSERT_TRUE(h.state.overlay);
  EXPECT_TRUE(std::holds_alternative<Overlay::DisappearingPicker>(h.state.overlay->kind));
  EXPECT_TRUE(h.named(KeyKind::Esc).empty());
  EXPECT_FALSE(h.state.overlay);
}

TEST(ExpireTimer, TheOutcomeShowsTheTimerOrTheFailureInTheFooter) {
  Harness h;
  h.load();
  h.open_with(h.A, {h.message(h.A, h.alice, 100)});

  h.run(event::ExpireTimerSet{h.A, 300, core::BackendFailure{core::BackendFailure::Network{"timed out"}}});
  EXPECT_EQ(h.footer(), "Couldn't change disappearing messages: " +
                            core::BackendFailure{core::BackendFailure::Network{"timed out"}}.text());
  EXPECT_EQ(h.state.conversations.front().expire_timer, 0u);
  EXPECT_EQ(h.state.open->messages.size(), 1u);

  // The notice comes from the backend, as for a change made elsewhere.
  EXPECT_TRUE(h.run(event::ExpireTimerSet{h.A, 300, std::nullopt}).empty());
  EXPECT_EQ(h.footer(), "Disappearing messages set to 5 minutes");
  EXPECT_EQ(h.state.conversations.front().expire_timer, 300u);
  EXPECT_EQ(h.state.open->messages.size(), 1u);

  h.run(event::ExpireTimerSet{h.A, 0, std::nullopt});
  EXPECT_EQ(h.footer(), "Disappearing messages turned off");
  EXPECT_EQ(h.state.conversations.front().expire_timer, 0u);
}

}  // namespace
}  // namespace ovla::app::testing
