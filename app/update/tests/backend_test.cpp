// Backend events, store results, downloads and transcriptions, notifications and the order of
// the conversation list.

#include "app/update/tests/harness.hpp"

#include <set>

#include "app/state/lookups.hpp"
#include "app/update/downloads.hpp"
#include "app/update/list_order.hpp"
#include "app/update/notifications.hpp"
#include "app/update/palette.hpp"
#include "core/model/backend_failure.hpp"

namespace ovla::app::testing {
namespace {

using core::BackendEvent;

// A seen open conversation with Alice holding one incoming and one own message.
Harness open_alice() {
  Harness h;
  h.load();
  h.open_with(h.A, {h.message(h.A, h.alice, 2000), h.message(h.A, h.me, 2500)});
  h.state.focus = Pane::Input;
  return h;
}

// Table-driven: a row's event goes to a fresh harness with Alice's conversation open, the effects
// are compared whole and in order, then the row's own check looks at the state.
TEST(BackendEvents, EachKindChangesTheStateAndHandsTheStoreWhatItKeeps) {
  const core::BackendFailure unlinked{core::BackendFailure::Unlinked{}};
  // The effect lines hold placeholders such as {A} and {alice}, filled in by Harness::expand.
  // `check` is a plain function pointer, so its lambdas cannot capture and read what they need
  // from the harness passed in.
  struct Case {
    std::string name;
    BackendEvent event;
    std::vector<std::string_view> effects;
    void (*check)(const Harness&);
  };
  // Supplies ids and records for the table alone. The rows run on other harnesses, so this relies
  // on the ids being the same in each Harness.
  const Harness ids;
  const std::vector<Case> cases = {
      {"connection",
       {BackendEvent::Connection{core::ConnectionState::Connected}},
       {},
       [](const Harness& h) { EXPECT_EQ(h.state.connection, core::ConnectionState::Connected); }},
      {"message seen",
       {BackendEvent::Message{ids.message(ids.A, ids.alice, 4000)}},
       {"StoreBackendEvent event=Message {A} 4000/{alice}",
        "MarkConversationRead conversation={A} at=1700000000000 kept=false",
        "BackendRequest SendReadReceipts messages=[4000/{alice}]"},
       [](const Harness& h) {
         // The conversation is open and seen, so the message is marked read at the current time
         // and its receipt goes out at once; it leaves no unread count and no unseen mark.
         EXPECT_EQ(h.state.open->messages.back().sent_at, 4000u);
         EXPECT_EQ(h.state.conversations.front().unread_count, 0u);
         EXPECT_FALSE(h.state.open->first_unseen);
       }},
      {"message elsewhere",
       {BackendEvent::Message{ids.message(ids.B, ids.bob, 4000)}},
       {"StoreBackendEvent event=Message {B} 4000/{bob}", "Bell", R"(Notify title="ovla" body="New message from Bob")"},
       [](const Harness& h) {
         // The newer activity lifts Bob's conversation to the front, where it counts one unread
         // message. Alice's open page keeps its two messages.
         EXPECT_EQ(h.state.conversations.front().id, h.B);
         EXPECT_EQ(h.state.conversations.front().unread_count, 1u);
         EXPECT_EQ(h.state.open->messages.size(), 2u);
       }},
      {"receipt",
       {BackendEvent::Receipt{4100, {2500, ids.me}, ids.alice, core::MessageStatus::Read}},
       {"StoreBackendEvent event=Receipt 2500/{me} read"},
       [](const Harness& h) { EXPECT_EQ(h.state.open->messages.back().status, core::MessageStatus::Read); }},
      {"reaction",
       {BackendEvent::Reaction{ids.A, ids.alice, {2500, ids.me}, "\U0001F44D"}},
       {"StoreBackendEvent event=Reaction {A} 2500/{me} by={alice} emoji=\"\U0001F44D\""},
       [](const Harness& h) {
         // The next row sends the same message key under Bob's conversation. The store still gets
         // that event, but the open page stays as it is, so the conversation must match as well as
         // the key.
         EXPECT_EQ(h.state.open->messages.back().reactions,
                   (std::vector<core::ReactionRecord>{{"\U0001F44D", h.alice}}));
       }},
      {"reaction of another conversation",
       {BackendEvent::Reaction{ids.B, ids.alice, {2500, ids.me}, "\U0001F44D"}},
       {"StoreBackendEvent event=Reaction {B} 2500/{me} by={alice} emoji=\"\U0001F44D\""},
       [](const Harness& h) { EXPECT_TRUE(h.state.open->messages.back().reactions.empty()); }},
      {"edit",
       {BackendEvent::Edit{ids.A, {2000, ids.alice}, 2100, "fixed", {}}},
       {R"(StoreBackendEvent event=Edit {A} 2000/{alice} body="fixed")"},
       [](const Harness& h) { EXPECT_EQ(h.state.open->messages.front().body, "fixed"); }},
      {"delete",
       {BackendEvent::RemoteDelete{ids.A, {2000, ids.alice}}},
       {"FindUnreadLeaving messages=[2000/{alice}]", "StoreBackendEvent event=RemoteDelete {A} 2000/{alice}",
        "ListFilesToRemove"},
       [](const Harness& h) {
         // The record stays in its place, marked deleted and without a body. The expected list
         // also fixes that the question about unread messages goes out before the deletion is
         // stored.
         EXPECT_TRUE(h.state.open->messages.front().deleted);
         EXPECT_FALSE(h.state.open->messages.front().body);
       }},
      {"the account's own change still going out: its message shows it so",
       {BackendEvent::ChangeState{ids.A, {2500, ids.me}, false, core::ChangeSending::Sending}},
       {"StoreBackendEvent event=ChangeState {A} 2500/{me} edit sending"},
       [](const Harness& h) {
         // The state is kept twice: on the message for display, and as one entry in
         // changes_going_out.
         EXPECT_EQ(h.state.open->messages.back().change_sending, core::ChangeSending::Sending);
         EXPECT_EQ(h.state.changes_going_out.size(), 1u);
       }},
      {"the account's reaction refused for good: taken back as a reaction, and the footer says so",
       {BackendEvent::ReactionRefused{ids.A, {2000, ids.alice}, "\U0001F44D", true, "refused"}},
       {"StoreBackendEvent event=Reaction {A} 2000/{alice} by={me} emoji=\"\U0001F44D\""},
       [](const Harness& h) {
         // The `true` in the event marks the refused change as a removal. Undoing it puts the
         // thumbs-up back on the message and hands the store a Reaction event by the account
         // itself.
         EXPECT_EQ(h.state.open->messages.front().reactions, (std::vector<core::ReactionRecord>{{"\U0001F44D", h.me}}))
             << "the removal nobody got is undone";
         EXPECT_EQ(h.footer(), "Reaction not sent: refused");
       }},
      {"deleted for the account alone: left to the expiry pass the store makes due",
       {BackendEvent::LocalDelete{{{2000, ids.alice}}}},
       {"FindUnreadLeaving messages=[2000/{alice}]", "StoreBackendEvent event=LocalDelete [2000/{alice}]"},
       [](const Harness& h) { EXPECT_EQ(h.state.open->messages.front().body, "hello"); }},
      {"typing",
       {BackendEvent::Typing{ids.B, ids.bob, core::TypingAction::Started}},
       {},
       [](const Harness& h) { EXPECT_EQ(h.state.typing.at(h.B).size(), 1u); }},
      {"read elsewhere",
       {BackendEvent::ReadElsewhere{{{2000, ids.alice}}, 1699999990000}},
       {"MarkMessagesRead messages=[2000/{alice}] at=1699999990000 kept=true sync=1"},
       [](const Harness&) {}},
      {"read elsewhere, no time",
       {BackendEvent::ReadElsewhere{{{2000, ids.alice}}, std::nullopt}},
       {"MarkMessagesRead messages=[2000/{alice}] at=1700000000000 kept=false sync=1"},
       [](const Harness&) {}},
      {"timer notice elsewhere",
       {BackendEvent::Message{[&] {
         // A lambda called on the spot, because the record needs a field set after it is built.
         // The timer of 604800 seconds is one week.
         core::MessageRecord notice = ids.message(ids.B, ids.bob, 4000, std::nullopt);
         notice.timer_change = 604800;
         return notice;
       }()}},
       {"StoreBackendEvent event=Message {B} 4000/{bob}"},
       [](const Harness& h) {
         // The notice counts as activity, so Bob moves to the front, but not as something unread;
         // no Bell or Notify line is expected either.
         EXPECT_EQ(h.state.conversations.front().id, h.B);
         EXPECT_EQ(h.state.conversations.front().unread_count, 0u);
       }},
      {"contact",
       {BackendEvent::Contact{{person_id(0xcc), "  Carol  ", std::nullopt, "+4915", 604800}}},
       {"StoreBackendEvent event=Contact cc000000-0000-0000-0000-000000000001"},
       [](const Harness& h) {
         const ConversationRow* row = nullptr;
         for (const auto& r : h.state.conversations) {
           if (r.id == ConversationId::direct(person_id(0xcc))) row = &r;
         }
         ASSERT_TRUE(row);
         // The name arrives with spaces on both sides and is stored trimmed.
         EXPECT_EQ(row->name, "Carol");
         EXPECT_EQ(row->phone, "+4915");
         EXPECT_EQ(row->expire_timer, 604800u);
         EXPECT_EQ(h.state.conversations.back().id, row->id);  // no activity: last
       }},
      {"group",
       {BackendEvent::Group{{ids.group_id, "Renamed", {ids.alice}, 30}}},
       {"StoreBackendEvent event=Group {G}"},
       [](const Harness& h) {
         // A title is held twice, in the groups map and on the list row, and both must follow the
         // event. The row takes the group's timer too.
         EXPECT_EQ(h.state.groups.at(h.group_id).title, "Renamed");
         EXPECT_EQ(h.state.conversations.back().name, "Renamed");
         EXPECT_EQ(h.state.conversations.back().expire_timer, 30u);
       }},
      {"error",
       {BackendEvent::Error{unlinked}},
       {},
       [](const Harness& h) {
         // The failure reaches the user through the footer alone; no effect is expected, so the
         // store is not told.
         EXPECT_EQ(h.footer(), "Signal: " + core::BackendFailure{core::BackendFailure::Unlinked{}}.text());
         EXPECT_EQ(h.state.footer.style, 1);
       }},
  };
  std::set<std::size_t> kinds;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kinds.insert(c.event.kind.index());
    // A new harness for each row keeps one event's changes out of the next row's result.
    Harness h = open_alice();
    std::vector<std::string> expected;
    for (std::string_view line : c.effects) expected.push_back(h.expand(line));
    EXPECT_EQ(h.backend(c.event), expected);
    c.check(h);
  }
  // A new kind needs its row here too.
  EXPECT_EQ(kinds.size(), std::variant_size_v<decltype(BackendEvent::kind)>);
}

// Alice deletes a message for everyone: the open conversation's replies quoting it keep its author
// and time, not its text, whether the message is on the page or beyond it (an older page), and
// whether the page has come or the deletion waits for it.
TEST(BackendEvents, ADeletionForEveryoneTakesItsTextOutOfTheRepliesQuotingIt) {
  // quoted_loaded puts the quoted message on the page. page_pending delivers the deletion before
  // the page, which then still arrives with the old text in the quote.
  const struct {
    const char* name;
    bool quoted_loaded;
    bool page_pending;
  } cases[] = {{"quoted on the page", true, false},
               {"quoted beyond the page", false, false},
               {"quoted beyond the page, deleted while it loads", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.load();
    core::MessageRecord reply = h.message(h.A, h.me, 2500);
    // The quote carries its own copy of the text, so clearing the deleted message does not clear
    // the reply.
    reply.quote = core::QuoteRecord{2000, h.alice, std::string("hello")};
    std::vector<core::MessageRecord> page{reply};
    // Inserted in front because a page runs from oldest to newest, and the reply must stay last
    // for the check below.
    if (c.quoted_loaded) page.insert(page.begin(), h.message(h.A, h.alice, 2000));
    (void)conversation_open(h.state, h.A, h.now);
    if (!c.page_pending) h.run(event::MessagesLoaded{h.A, page});
    h.backend({BackendEvent::RemoteDelete{h.A, {2000, h.alice}}});
    // The deletion was held back while the page was pending; it has to be applied to what arrives
    // here, quote included.
    if (c.page_pending) h.run(event::MessagesLoaded{h.A, page});
    const auto& quote = h.state.open->messages.back().quote;
    ASSERT_TRUE(quote);
    // The whole record is compared: time and author stay, the text is gone.
    EXPECT_EQ(*quote, (core::QuoteRecord{2000, h.alice, std::nullopt}));
  }
}

// A reply being written to a message its author deletes for everyone, or an edit of the account's own
// message deleted on the phone, ends: nothing sent afterwards quotes the deleted text or revives it.
// The overlay about it closes, and it leaves the search results shown.
TEST(BackendEvents, ADeletionForEveryoneEndsWhatNamesIt) {
  const struct {
    const char* name;
    bool own;  // the account's own message, being edited; else alice's, being replied to
  } cases[] = {{"reply", false}, {"edit", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h = open_alice();
    OpenConversation& open = *h.state.open;
    // The keys match the two messages open_alice puts on the page: 2000 from Alice, 2500 from the
    // account.
    const MessageKey target = c.own ? MessageKey{2500, h.me} : MessageKey{2000, h.alice};
    if (c.own) {
      // An edit is held as the sent time alone, as it concerns the account's own message; a reply
      // needs the full key with the sender.
      open.compose_mode.editing = 2500;
    } else {
      open.reply_to = ReplyTo{"hello", target};
    }
    open.input.text = "typed";
    // The overlay and the search hit name the same message as the reply or edit, so one deletion
    // has to reach all three places.
    h.state.overlay = Overlay{Overlay::MessageInfo{target, {}}};
    // The palette has to exist before search hits can be put into it on the next line.
    palette_open_at(h.state, PaletteSection::of(PaletteSection::Kind::Search), h.now);
    h.state.palette->search_hits = {SearchHit{h.message(h.A, target.sender, target.sent_at), std::nullopt, h.A}};
    h.backend({BackendEvent::RemoteDelete{h.A, target}});
    EXPECT_FALSE(open.reply_to);
    EXPECT_FALSE(open.compose_mode.editing);
    EXPECT_FALSE(h.state.overlay);
    EXPECT_TRUE(h.state.palette->search_hits.empty());
  }
}

// The notice of a timer Alice's message changed in passing has the message's time and sender: it
// sits right after the message, comes once, and what names the message reaches the message alone.
TEST(BackendEvents, ANoticeInPassingSitsAfterItsMessageAndIsNotIt) {
  Harness h = open_alice();
  // Sender and time are those of the message already on the page, so the key alone cannot tell the
  // two apart; in_passing does.
  core::MessageRecord notice = h.message(h.A, h.alice, 2000, std::nullopt);
  notice.timer_change = 30;
  notice.in_passing = true;
  EXPECT_EQ(h.backend({BackendEvent::Message{notice}}),
            h.lines({"StoreBackendEvent event=Message {A} 2000/{alice}/in passing"}));
  // The second delivery must add nothing: two messages and one notice make the three counted
  // below.
  h.backend({BackendEvent::Message{notice}});
  h.backend({BackendEvent::Edit{h.A, {2000, h.alice}, 2100, "fixed", {}}});
  h.backend({BackendEvent::Reaction{h.A, h.me, {2000, h.alice}, "+"}});
  const auto& messages = h.state.open->messages;
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].body, "fixed");
  EXPECT_EQ(messages[0].reactions.size(), 1u);
  // The edit and the reaction carry a key that fits the notice as well. Equality with the original
  // record shows that neither touched it.
  EXPECT_EQ(messages[1], notice);
  EXPECT_EQ(messages[2].sender, h.me);
}

TEST(BackendEvents, HiddenConversationComesBackWithItsNextMessage) {
  Harness h;
  ConversationRow b = h.row(h.B, 2000);
  b.state.hidden = true;
  h.load({h.row(h.A, 3000), b});
  // Clearing the hidden flag has to be saved as well as shown, hence the extra effect between
  // storing the message and notifying.
  EXPECT_EQ(h.backend({BackendEvent::Message{h.message(h.B, h.bob, 4000)}}),
            h.lines({"StoreBackendEvent event=Message {B} 4000/{bob}",
                     "SaveConversationState conversation={B} state={hidden=false archived=false pinned=none "
                     "muted_until=none draft=none allowed=false mentions_only=false remote_transcription=false}",
                     "Bell", R"(Notify title="ovla" body="New message from Bob")"}));
  // A message that arrives already deleted is stored and does nothing else: the conversation stays
  // hidden and nobody is notified.
  core::MessageRecord deleted = h.message(h.A, h.alice, 5000);
  deleted.deleted = true;
  // Looked up by id rather than by position, since Bob's message has reordered the list.
  conversation_by_id(h.state.conversations, h.A)->state.hidden = true;
  EXPECT_EQ(h.backend({BackendEvent::Message{deleted}}).size(), 1u);
  EXPECT_TRUE(conversation_by_id(h.state.conversations, h.A)->state.hidden);
}

TEST(BackendEvents, EventsWaitWhileTheFirstPageLoadsAndApplyInOrderAfterIt) {
  Harness h;
  h.load();
  (void)conversation_open(h.state, h.A, h.now);
  h.backend({BackendEvent::Message{h.message(h.A, h.alice, 2100)}});
  h.backend({BackendEvent::Reaction{h.A, h.alice, {2000, h.me}, "\U0001F602"}});
  h.backend({BackendEvent::Message{h.message(h.B, h.bob, 2200)}});
  // The two events for Alice's conversation wait for its page. Bob's is applied straight away, as
  // nothing is loading there.
  EXPECT_EQ(h.state.open->deferred_events.size(), 2u);
  // The page brings message 2000, which the waiting reaction refers to. Applied on arrival, the
  // reaction would have found no message to land on.
  h.run(event::MessagesLoaded{h.A, {h.message(h.A, h.me, 2000)}});
  ASSERT_EQ(h.state.open->messages.size(), 2u);
  EXPECT_EQ(h.state.open->messages[0].reactions.size(), 1u);
  EXPECT_EQ(h.state.open->messages[1].sent_at, 2100u);
  EXPECT_TRUE(h.state.open->deferred_events.empty());
}

// An entry lasts 15 seconds from the latest start, and a repeated start replaces it instead of
// adding a second.
TEST(BackendEvents, TypingEntriesReplaceAndExpire) {
  Harness h;
  h.load();
  const BackendEvent started{BackendEvent::Typing{h.B, h.bob, core::TypingAction::Started}};
  h.backend(started);
  h.advance(5s);
  h.backend(started);
  EXPECT_EQ(h.state.typing.at(h.B).size(), 1u);
  // The second start came at 5 s. At 19 s the entry is 14 s old and stays; one second later it
  // reaches 15 s and the tick removes it.
  h.advance(14s);
  h.run(event::Tick{});
  EXPECT_EQ(h.state.typing.count(h.B), 1u);
  h.advance(1s);
  h.run(event::Tick{});
  EXPECT_EQ(h.state.typing.count(h.B), 0u);
  h.backend(started);
  h.backend({BackendEvent::Typing{h.B, h.bob, core::TypingAction::Stopped}});
  // The conversation's key itself is gone from the map, not just its last entry.
  EXPECT_EQ(h.state.typing.count(h.B), 0u);
}

TEST(StoreResults, PagesForAnotherConversationAreDroppedAndUnreadMessagesMarked) {
  Harness h;
  ConversationRow a = h.row(h.A, 3000);
  a.unread_count = 3;
  h.load({a, h.row(h.B, 2000)});
  (void)conversation_open(h.state, h.A, h.now);
  EXPECT_TRUE(h.run(event::MessagesLoaded{h.B, {h.message(h.B, h.bob, 1)}}).empty());
  // Bob's page was ignored, so Alice's conversation must still be waiting for its own.
  EXPECT_TRUE(h.state.open->first_page_pending);

  h.state.terminal_focused = false;  // not seen: receipts stay owed
  std::vector<core::MessageRecord> page;
  // Messages 4 and 8 are the account's own, the others come from Alice.
  for (std::uint64_t i = 1; i <= 10; ++i) page.push_back(h.message(h.A, i % 4 == 0 ? h.me : h.alice, i));
  page[8].deleted = true;  // 9
  EXPECT_TRUE(h.run(event::MessagesLoaded{h.A, page}).empty());
  // Three unread are counted back from the newest incoming message: 10, then 7 and 6, passing over
  // 9 (deleted) and 8 (own). The oldest of them, 6, becomes the first unseen.
  EXPECT_EQ(h.state.open->first_unseen, (MessageKey{6, h.alice}));
  EXPECT_EQ(h.state.open->pending_receipts, (std::vector<MessageKey>{{6, h.alice}, {7, h.alice}, {10, h.alice}}));
  EXPECT_FALSE(h.state.open->has_older);

  // Regaining focus makes the page seen: the conversation is marked read at the current time, and
  // the three owed receipts go out in one request.
  EXPECT_EQ(h.run(event::Terminal{terminal::FocusGained{}}),
            h.lines({"CheckTerminal", "MarkConversationRead conversation={A} at=1700000000000 kept=false",
                     "BackendRequest SendReadReceipts messages=[6/{alice}, 7/{alice}, 10/{alice}]"}));
}

TEST(StoreResults, PageAroundAMessageOfAnotherConversationOpensItAndKeepsWhatOpeningSettles) {
  Harness h;
  h.load();
  h.open_with(h.A, {});
  h.state.focus = Pane::Input;
  // Typing leaves two things to settle on leaving the conversation: the typing notice, which must
  // be stopped, and the draft, which must be saved.
  h.typed("unsent");
  h.state.palette = PaletteState{};
  EXPECT_EQ(
      h.run(event::MessagesAroundLoaded{h.B, {50, h.bob}, {h.message(h.B, h.bob, 50)}}),
      h.lines(
          {"BackendRequest SendTyping conversation={A} stopped=true",
           R"(SaveConversationState conversation={A} state={hidden=false archived=false pinned=none muted_until=none draft="unsent" allowed=false mentions_only=false remote_transcription=false})",
           "SaveLastOpenConversation conversation={B}"}));
  EXPECT_EQ(h.state.open->id, h.B);
  // The message the page was loaded around is selected, so the focus moves to the messages and the
  // palette closes over it.
  EXPECT_EQ(h.state.open->selection, (Selection{{50, h.bob}, true}));
  EXPECT_EQ(h.state.focus, Pane::Messages);
  EXPECT_FALSE(h.state.palette);
  // A single message arrived, yet older ones are assumed: a page around a message need not start
  // at the beginning. The short first page in the test above left has_older false.
  EXPECT_TRUE(h.state.open->has_older);
}

TEST(StoreResults, ReadMarksSaturateAndDetailsReachOnlyTheOverlayOfTheirMessage) {
  Harness h;
  ConversationRow a = h.row(h.A, 3000);
  a.unread_count = 2;
  h.load({a});
  // Five are taken from a count of two. The count is unsigned, so it must stop at 0 instead of
  // wrapping round to a huge number.
  EXPECT_TRUE(h.run(event::ReadMarked{{{h.A, 5}}, std::nullopt, {}}).empty());
  EXPECT_EQ(h.state.conversations.front().unread_count, 0u);
  // Marked from a kept read sync: the backend forgets it, once marked.
  EXPECT_EQ(h.run(event::ReadMarked{{}, std::nullopt, {1699999990000}}),
            h.lines({"BackendRequest ForgetReadSyncs sent_at=[1699999990000]"}));

  h.open_with(h.A, {h.message(h.A, h.me, 2500)});
  h.state.overlay = Overlay{Overlay::MessageInfo{{2500, h.me}, {}}};
  const std::vector<core::ReceiptRecord> receipts = {{h.alice, core::MessageStatus::Delivered, 2600}};
  // The details are for message 2400 while the overlay shows 2500, so its receipts must stay
  // empty.
  h.run(event::MessageDetailLoaded{h.A, {2400, h.me}, receipts});
  EXPECT_TRUE(std::get<Overlay::MessageInfo>(h.state.overlay->kind).receipts.empty());
  h.run(event::MessageDetailLoaded{h.A, {2500, h.me}, receipts});
  EXPECT_EQ(std::get<Overlay::MessageInfo>(h.state.overlay->kind).receipts, receipts);
  // A later read receipt updates the entry; a delivered one after it changes nothing.
  h.backend({BackendEvent::Receipt{2700, {2500, h.me}, h.alice, core::MessageStatus::Read}});
  // A status moves forward only: after Read at 2700, a Delivered at 2800 changes neither the
  // status nor the time.
  h.backend({BackendEvent::Receipt{2800, {2500, h.me}, h.alice, core::MessageStatus::Delivered}});
  EXPECT_EQ(std::get<Overlay::MessageInfo>(h.state.overlay->kind).receipts,
            (std::vector<core::ReceiptRecord>{{h.alice, core::MessageStatus::Read, 2700}}));
}

// A read sync reads the open conversation up to the newest message it names there, loaded or not:
// open at an old message (a search hit), the store says where the newer ones it names are, and the
// timers of what is loaded start then; a message it can place itself needs no asking.
TEST(BackendEvents, AReadSyncStartsTheTimersOfAnOldPageUpToWhatItNamesBeyondIt) {
  Harness h;
  h.load({h.row(h.A, 3000), h.row(h.B, 2000)});
  // The message has a timer of 60 seconds that has not started; what the test follows is when
  // expire_started_at gets set.
  const auto timed = [&](std::uint64_t at) {
    core::MessageRecord m = h.message(h.A, h.alice, at);
    m.expire_timer = 60;
    return m;
  };
  // Opens the conversation at an old place: the page holds 100 and 200, and whatever is newer is
  // not loaded.
  h.run(event::MessagesAroundLoaded{h.A, {100, h.alice}, {timed(100), timed(200)}});
  ASSERT_TRUE(h.state.open && h.state.open->id == h.A);
  const auto started = [&] {
    std::vector<std::optional<std::uint64_t>> at;
    for (const core::MessageRecord& m : h.state.open->messages) at.push_back(m.expire_started_at);
    return at;
  };
  using Started = std::vector<std::optional<std::uint64_t>>;

  // One that came in this run, in another conversation: placed without asking, and not here.
  h.backend(BackendEvent{BackendEvent::Message{h.message(h.B, h.bob, 8000)}});
  // One effect, the marking itself. The message is known to be Bob's, so the store is not asked
  // where it belongs.
  EXPECT_EQ(h.backend(BackendEvent{BackendEvent::ReadElsewhere{{{8000, h.bob}}, 1699999990000}}).size(), 1u);
  EXPECT_EQ(started(), (Started{std::nullopt, std::nullopt}));

  const auto effects = h.backend(BackendEvent{BackendEvent::ReadElsewhere{{{9000, h.alice}}, 1699999991000}});
  // Message 9000 is neither on the page nor seen in this run, so a question to the store follows
  // the marking. Until the answer comes, no timer starts.
  ASSERT_EQ(effects.size(), 2u);
  EXPECT_EQ(effects[1], h.lines({"FindReadReach conversation={A} messages=[9000/{alice}] at=1699999991000"})[0]);
  EXPECT_EQ(started(), (Started{std::nullopt, std::nullopt}));
  h.run(event::ReadReached{h.B, {{9000, h.alice}}, 1699999991000});
  h.run(event::ReadReached{h.A, {}, 1699999991000});
  EXPECT_EQ(started(), (Started{std::nullopt, std::nullopt})) << "another conversation's, or none placed here";
  h.run(event::ReadReached{h.A, {{9000, h.alice}}, 1699999991000});
  // The store placed 9000 in this conversation, and 100 and 200 are older, so both count as read.
  // Their timers start at the sync's time, not at the time of the answer.
  EXPECT_EQ(started(), (Started{1699999991000, 1699999991000}));
}

// A read sync's lowering the store writes late (held while the disk was full) lowers only what the
// list still counts: a reading here since took what it read off the count already.
TEST(StoreResults, AReadSyncWrittenLateLowersOnlyWhatTheListStillCounts) {
  const struct {
    const char* name;
    bool read_here_after_the_sync;
    std::uint32_t expected;
  } cases[] = {
      {"read here after the sync came, then a message", true, 1},
      {"read here before the sync came", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.load_unread(3);
    // Found by id on each call, because opening conversations and new messages may reorder the
    // list.
    const auto count = [&] { return conversation_by_id(h.state.conversations, h.A)->unread_count; };
    // Opening Alice's conversation reads it and takes its count to 0. Going on to Bob's makes
    // later messages from Alice count as unread again.
    const auto read_here = [&] {
      h.open_with(h.A, {h.message(h.A, h.alice, 3000)});
      h.open_with(h.B, {});
    };
    // In this case the count is 0 before the three new messages, so all three are still counted
    // when the sync arrives, and the late lowering by 3 gives 0.
    if (!c.read_here_after_the_sync) {
      read_here();
      for (std::uint64_t at : {4000, 4001, 4002})
        h.backend(BackendEvent{BackendEvent::Message{h.message(h.A, h.alice, at)}});
      ASSERT_EQ(count(), 3u);
    }
    const auto effects = h.backend(BackendEvent{BackendEvent::ReadElsewhere{{{4002, h.alice}}, 1699999990000}});
    ASSERT_EQ(effects.size(), 1u);
    // The marking carries the number 1, and the result further down hands it back. That ties a
    // late answer to the moment the sync came.
    EXPECT_NE(effects[0].find("sync=1"), std::string::npos) << effects[0];
    // The sync came with three counted, then the reading here cleared them and message 5000 made
    // the count 1. Lowering by 3 now would hide that message, so the count has to stay 1.
    if (c.read_here_after_the_sync) {
      read_here();
      h.backend(BackendEvent{BackendEvent::Message{h.message(h.A, h.alice, 5000)}});
      ASSERT_EQ(count(), 1u);
    }
    h.run(event::ReadMarked{{{h.A, 3}}, std::nullopt, {1699999990000}, {}, 1});
    EXPECT_EQ(count(), c.expected);
  }
}

// Builds an attachment that is known to the backend but not on disk. The default size of 1000
// bytes is below the limit for automatic downloads.
core::AttachmentRecord remote_attachment(std::string type, std::optional<std::uint64_t> size = 1000) {
  core::AttachmentRecord a;
  // Has to come before the type is moved away on the next line, since the id is made from it.
  a.backend_id = "cdn-" + type;
  a.content_type = std::move(type);
  a.size = size;
  return a;
}

TEST(Downloads, AtMostThreeRunAndAResultHandsOutTheNext) {
  Harness h;
  h.load();
  core::MessageRecord m = h.message(h.A, h.alice, 2000);
  for (int i = 0; i < 4; ++i) m.attachments.push_back(remote_attachment("image/png"));
  (void)conversation_open(h.state, h.A, h.now);
  // Called directly instead of through the harness's run, because the effect objects are needed
  // below: the listing's fetch goes back in as the next event.
  const Effects released = app_update(h.state, event::MessagesLoaded{h.A, {m}}, h.now);
  const auto effects = effects_print(released);
  // Four images are wanted and three slots exist, so #0 to #2 start and #3 waits in the queue.
  ASSERT_EQ(effects.size(), 3u);
  // Each file is listed in the history store first; the fetch, to the same path, once it is.
  EXPECT_TRUE(effects[0].starts_with(h.expand("ListDownload key=2000/{alice}#0"))) << effects[0];
  const auto& listing = std::get<effect::ListDownload>(released[0]);
  EXPECT_TRUE(listing.fetch.path.starts_with("attachments/2000-")) << listing.fetch.path;
  EXPECT_EQ(h.state.download_queue.size(), 1u);
  const auto fetching = h.run(event::DownloadListed{listing.fetch});
  ASSERT_EQ(fetching.size(), 1u);
  // The fetch line matches the listing line apart from its prefix, so key and path are carried
  // over unchanged.
  EXPECT_EQ(fetching[0], "BackendRequest FetchAttachment " + effects[0].substr(std::string("ListDownload ").size()));

  // Attachment 1 finishes before 0: a result is matched by its key, not by the order of the
  // starts.
  core::AttachmentRecord done = m.attachments[1];
  done.status = core::AttachmentStatus::downloaded("/data/attachments/x.png");
  const auto after = h.run(event::DownloadResult{done, {{2000, h.alice}, 1}, h.A});
  // A finished file is saved, the files to remove are listed, and the freed slot goes to the
  // waiting #3.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_TRUE(after[0].starts_with("SaveAttachment")) << after[0];
  EXPECT_EQ(after[1], "ListFilesToRemove");  // where the file lands if its message left meanwhile
  EXPECT_TRUE(after[2].starts_with(h.expand("ListDownload key=2000/{alice}#3"))) << after[2];
  EXPECT_TRUE(
      std::holds_alternative<core::AttachmentStatus::Downloaded>(h.state.open->messages[0].attachments[1].status.kind));

  const core::BackendFailure gone{core::BackendFailure::NotFound{}};
  const auto failed = h.run(event::DownloadResult{std::unexpected(gone), {{2000, h.alice}, 0}, h.A});
  // A failure frees a slot too, but the queue is empty by now, so nothing follows; the failure
  // shows in the footer and on the attachment.
  EXPECT_TRUE(failed.empty());
  EXPECT_EQ(h.footer(), "Attachment download failed: " + gone.text());
  EXPECT_TRUE(
      std::holds_alternative<core::AttachmentStatus::Failed>(h.state.open->messages[0].attachments[0].status.kind));
}

TEST(Downloads, AutomaticDownloadsFollowTheSettingAndTheSizeLimit) {
  Harness h;
  h.load();
  core::MessageRecord m = h.message(h.A, h.alice, 2000);
  // By index: 0 an image of 30 MB, 1 an image without a size, 2 a small PDF, 3 a small voice note,
  // 4 a voice note without a size.
  m.attachments = {remote_attachment("image/jpeg", 30'000'000), remote_attachment("image/jpeg", std::nullopt),
                   remote_attachment("application/pdf")};
  core::AttachmentRecord voice = remote_attachment("audio/aac");
  voice.voice_note = true;
  m.attachments.push_back(voice);
  core::AttachmentRecord unsized_voice = remote_attachment("audio/aac", std::nullopt);
  unsized_voice.voice_note = true;
  m.attachments.push_back(unsized_voice);
  // Over the limit, or without a declared size (which could be anything): asked for, not automatic.
  const auto effects = h.open_with(h.A, {m});
  // Only #3 starts. The PDF is small enough, but its kind is not among those the default setting
  // fetches.
  ASSERT_EQ(effects.size(), 1u);
  EXPECT_TRUE(effects[0].starts_with(h.expand("ListDownload key=2000/{alice}#3")));
}

TEST(Downloads, TranscriptArrivingAfterTheConversationWasLeftIsStillStored) {
  Harness h;
  h.load();
  h.state.settings.voice.mode = TranscriptionMode::Local;
  core::MessageRecord m = h.message(h.A, h.alice, 2000);
  core::AttachmentRecord voice = remote_attachment("audio/aac");
  voice.voice_note = true;
  // The note is already on disk, so `t` can start the transcription without a download in between.
  voice.status = core::AttachmentStatus::downloaded("/data/attachments/v.aac");
  m.attachments = {voice};
  h.open_with(h.A, {m});
  // `t` acts on the selected message of the message pane, so both the selection and the focus have
  // to be set.
  h.state.open->selection = Selection{{2000, h.alice}, false};
  h.state.focus = Pane::Messages;
  Effects out;
  out = app_update(h.state, event::Terminal{KeyEvent{Key::character(U't')}}, h.now);
  ASSERT_EQ(
      effects_print(out),
      h.lines(
          {R"(BackendRequest Transcribe path="/data/attachments/v.aac" mode="local" duration=none key=2000/{alice}#0 conversation={A})"}));
  EXPECT_EQ(h.footer(), "Transcribing voice note…");
  // The first run has not answered yet; a second press just says so in the footer.
  h.chr(U't');
  EXPECT_EQ(h.footer(), "Voice note is already transcribing…");

  (void)conversation_open(h.state, h.B, h.now);
  // Bob's conversation is open by now, so Alice's message is no longer on the page. The result
  // names its conversation and attachment, and the save goes to the store regardless.
  const auto stored = h.run(event::TranscriptionResult{Transcript{"hello there"}, {{2000, h.alice}, 0}, h.A});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].starts_with(h.expand("SaveAttachment key=2000/{alice}#0"))) << stored[0];
  EXPECT_TRUE(h.state.transcriptions_running.empty());
  // Both records of the run must be cleared when the result comes, even though its conversation is
  // not open.
  EXPECT_TRUE(h.state.transcription_sources.empty());
}

// Transcription follows its setting: off, `t` runs nothing and downloads nothing, says why, and the
// menu offers no transcription; local, it runs.
TEST(Downloads, TranscriptionFollowsItsSetting) {
  struct Case {
    TranscriptionMode mode;
    bool downloaded;
    std::string effect;  // the first effect of `t`, none when empty
    std::string footer;
    bool menu_offers;
  };
  const std::string off = std::string(transcription_off_text);
  for (const Case& c : std::vector<Case>{
           {TranscriptionMode::Off, true, "", off, false},
           {TranscriptionMode::Off, false, "", off, false},
           {TranscriptionMode::Local, true, "BackendRequest Transcribe", "Transcribing voice note…", true},
           {TranscriptionMode::Local, false, "ListDownload", "Downloading voice note to transcribe…", false},
       }) {
    SCOPED_TRACE(std::string(enum_name(c.mode)) + (c.downloaded ? ", downloaded" : ", not downloaded"));
    Harness h;
    h.load();
    h.state.settings.voice.mode = c.mode;
    // Otherwise opening the conversation could fetch the voice note by itself, and a download
    // could not be put down to `t`.
    h.state.settings.auto_download = AutoDownload::Off;
    core::MessageRecord m = h.message(h.A, h.alice, 2000);
    core::AttachmentRecord voice = remote_attachment("audio/aac");
    voice.voice_note = true;
    if (c.downloaded) voice.status = core::AttachmentStatus::downloaded("/data/attachments/v.aac");
    m.attachments = {voice};
    h.open_with(h.A, {m});
    h.state.open->selection = Selection{{2000, h.alice}, false};
    h.state.focus = Pane::Messages;
    h.named(KeyKind::Enter);
    ASSERT_TRUE(h.state.overlay);
    const auto& actions = std::get<Overlay::MessageMenu>(h.state.overlay->kind).actions;
    const bool offers = std::any_of(actions.begin(), actions.end(), [](const MessageAction& a) {
      return std::holds_alternative<MessageAction::Transcribe>(a.kind);
    });
    // With the local mode and no file on disk the menu offers nothing, while `t` still works by
    // downloading first. That is why this flag is separate from the expected effect.
    EXPECT_EQ(offers, c.menu_offers);
    // The menu is left first, so that `t` reaches the message pane and not the menu.
    h.chr(U'q');
    const std::vector<std::string> effects = h.chr(U't');
    EXPECT_EQ(effects.empty(), c.effect.empty());
    if (!effects.empty()) {
      EXPECT_TRUE(effects[0].starts_with(c.effect)) << effects[0];
    }
    EXPECT_EQ(h.footer(), c.footer);
  }
}

// A sticker is named as one wherever an attachment is named, not by its type.
TEST(Downloads, AStickerIsNamedAsOne) {
  Harness h;
  h.load();
  core::MessageRecord m = h.message(h.A, h.alice, 2000, std::nullopt);
  m.attachments = {remote_attachment("image/webp", 2782)};
  // With automatic downloads off, the `d` key below is what starts the download and sets the
  // footer.
  h.state.settings.auto_download = AutoDownload::Off;
  h.open_with(h.A, {m});
  h.state.open->selection = Selection{{2000, h.alice}, false};
  h.state.focus = Pane::Messages;
  h.chr(U'd');
  EXPECT_EQ(h.footer(), "Downloading sticker…");
  // A file name wins over the sticker label, even with the same type.
  core::AttachmentRecord named = remote_attachment("image/webp");
  named.file_name = "photo.webp";
  EXPECT_EQ(attachment_label(named), "photo.webp");
}

// ---- Notifications ------------------------------------------------------------------------------

struct Notifier {
  Harness h;
  Notifier() { h.load(); }
  std::vector<std::string> from(const ConversationId& conversation, const ServiceId& sender, std::string body) {
    // Static, so the numbers go on rising across notifiers and no two messages from here share a
    // sent time.
    static std::uint64_t sent_at = 10'000;
    return h.backend({BackendEvent::Message{h.message(conversation, sender, ++sent_at, std::move(body))}});
  }
  // Only the Bell and Notify lines.
  std::vector<std::string> notified(const ConversationId& conversation, const ServiceId& sender, std::string body) {
    std::vector<std::string> out;
    for (auto& line : from(conversation, sender, std::move(body))) {
      // Drops the one expected line instead of picking out Bell and Notify, so an effect nobody
      // expected still fails the comparison.
      if (!line.starts_with("StoreBackendEvent")) out.push_back(std::move(line));
    }
    return out;
  }
};

// The two effects counted are the bell and the desktop notification; one limit holds back both.
TEST(Notifications, AtMostOneEveryTwoSeconds) {
  Notifier n;
  EXPECT_EQ(n.notified(n.h.A, n.h.alice, "one").size(), 2u);
  n.h.advance(1500ms);
  EXPECT_TRUE(n.notified(n.h.A, n.h.alice, "two").empty());
  // Exactly 2000 ms after "one", so the limit ends at two seconds sharp. The silenced "two" did
  // not restart the wait, or "three" would be 500 ms after it.
  n.h.advance(500ms);
  EXPECT_EQ(n.notified(n.h.A, n.h.alice, "three").size(), 2u);
}

TEST(Notifications, SettingsAndConversationStatesThatSilence) {
  const std::vector<std::string> both = {"Bell", R"(Notify title="ovla" body="New message from Alice")"};
  // `setup` changes a loaded harness before the message arrives; the first conversation in the
  // list is Alice's, the one that sends it.
  struct Case {
    std::string name;
    void (*setup)(Harness&);
    std::vector<std::string> expected;
  };
  // The two switches are not alike: with the bell off the desktop notification goes as well, while
  // with the desktop off the bell stays. The mute rows stand one millisecond on either side of the
  // current time.
  const std::vector<Case> cases = {
      {"defaults", [](Harness&) {}, both},
      {"bell off", [](Harness& h) { h.state.settings.bell = false; }, {}},
      {"desktop off", [](Harness& h) { h.state.settings.desktop = DesktopNotifications::Off; }, {"Bell"}},
      {"muted until later",
       [](Harness& h) { h.state.conversations.front().state.muted_until = h.now.unix_ms + 1; },
       {}},
      {"muted until earlier", [](Harness& h) { h.state.conversations.front().state.muted_until = h.now.unix_ms - 1; },
       both},
      {"archived", [](Harness& h) { h.state.conversations.front().state.archived = true; }, {}},
      {"allowlist, not allowed", [](Harness& h) { h.state.allowlist_mode = true; }, {}},
      {"allowlist, pinned",
       [](Harness& h) {
         // In allowlist mode a pinned conversation counts as allowed without being marked so. Slot
         // 0 is a real slot; unpinned means no value.
         h.state.allowlist_mode = true;
         h.state.conversations.front().state.pinned = 0;
       },
       both},
      {"mentions only, no mention",
       [](Harness& h) { h.state.conversations.front().state.notify = NotifyMode::Mentions; },
       {}},
      {"privacy none",
       [](Harness& h) { h.state.settings.privacy = NotificationPrivacy::None; },
       {"Bell", R"(Notify title="ovla" body="New message")"}},
      {"privacy preview",
       [](Harness& h) { h.state.settings.privacy = NotificationPrivacy::Preview; },
       {"Bell", R"(Notify title="Alice" body="hi")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh notifier for each row, or the two-second limit would silence the rows that expect a
    // notification.
    Notifier n;
    c.setup(n.h);
    EXPECT_EQ(n.notified(n.h.A, n.h.alice, "hi"), c.expected);
  }
}

TEST(Notifications, MentionsOnlyNotifiesWhenTheAccountIsMentioned) {
  Notifier n;
  n.h.state.conversations.back().state.notify = NotifyMode::Mentions;  // the group
  // A mention is a U+FFFC in the body plus a range. That character takes three bytes in UTF-8,
  // hence start 0 and length 3.
  core::MessageRecord m = n.h.message(n.h.G, n.h.alice, 9000, "\uFFFC look");
  m.mentions = {{0, 3, n.h.bob}};
  // Bob is mentioned, not the account, so storing the message is the one effect.
  EXPECT_EQ(n.h.backend({BackendEvent::Message{m}}).size(), 1u);
  // A new sent time makes this another message and not a second delivery of the first.
  m.sent_at = 9001;
  m.mentions = {{0, 3, n.h.me}};
  EXPECT_EQ(n.h.backend({BackendEvent::Message{m}}),
            n.h.lines({"StoreBackendEvent event=Message {G} 9001/{alice}", "Bell",
                       R"(Notify title="ovla" body="New message from Alice in Team")"}));
}

// Relies on Notify being the last effect; std::get throws if something else stands there. The
// reference points into the list passed in and must not outlive it.
const effect::Notify& notify_of(const Effects& effects) { return std::get<effect::Notify>(effects.back()); }

TEST(Notifications, PreviewBodiesAreSanitisedAndCutAtTwoHundredCharacters) {
  Harness h;
  h.load();
  h.state.settings.privacy = NotificationPrivacy::Preview;
  // Returns a copy, because the effects it is read from are gone when the call ends. An empty
  // conversation id stands for Alice's.
  auto notify = [&](std::string body, const ConversationId& c = ConversationId{}) {
    // More than the two seconds between notifications, so each call gets one.
    h.advance(3s);
    const ConversationId conversation = c == ConversationId{} ? h.A : c;
    static std::uint64_t sent_at = 20'000;
    return notify_of(app_update(
        h.state, event::Backend{{BackendEvent::Message{h.message(conversation, h.alice, ++sent_at, std::move(body))}}},
        h.now));
  };
  // The 200 characters are counted without the ellipsis; the next line, with exactly 200, is left
  // uncut.
  EXPECT_EQ(notify(std::string(250, 'x')).body, std::string(200, 'x') + "…");
  EXPECT_EQ(notify(std::string(200, 'y')).body, std::string(200, 'y'));
  // 199 letters and then "e" with a combining accent: the grapheme is not split.
  EXPECT_EQ(notify(std::string(199, 'z') + "e\u0301" + "tail").body, std::string(199, 'z') + "…");
  // The tab becomes a space and the escape byte U+FFFD, so the rest of the colour sequence is
  // plain text. U+202E, which reverses the text direction, is replaced in the same way on the next
  // line.
  EXPECT_EQ(notify("tab\there\x1b[31m").body, "tab here\uFFFD[31m");
  EXPECT_EQ(notify("\u202Eevil").body, "\uFFFDevil");
  const effect::Notify group = notify("hello", h.G);
  EXPECT_EQ(group.title, "Team");
  // The title is taken by the group's name, so the sender goes into the body.
  EXPECT_EQ(group.body, "Alice: hello");
}

// ---- List order ---------------------------------------------------------------------------------

TEST(ListOrder, SectionsOrderAndListingOverAFixedSetOfConversations) {
  Harness h;
  const ConversationId a = ConversationId::direct(person_id(0x0a));
  const ConversationId b = ConversationId::direct(person_id(0x0b));
  const ConversationId c = ConversationId::direct(person_id(0x0c));
  const ConversationId d = ConversationId::direct(person_id(0x0d));
  const ConversationId e = ConversationId::direct(person_id(0x0e));
  const ConversationId f = ConversationId::direct(person_id(0x0f));
  const ConversationId g = ConversationId::group(h.group_id);
  auto row = [](const ConversationId& id, std::optional<std::uint64_t> activity) {
    ConversationRow r;
    r.id = id;
    r.last_activity = activity;
    return r;
  };
  ConversationRow ra = row(a, std::nullopt);
  // a has slot 1 and b slot 0, so b comes first although its id is the larger one.
  ra.state.pinned = 1;
  ConversationRow rb = row(b, std::nullopt);
  rb.state.pinned = 0;
  ConversationRow rc = row(c, 200);
  ConversationRow rd = row(d, 300);
  rd.state.allowed = true;
  ConversationRow re = row(e, std::nullopt);
  re.state.allowed = true;
  ConversationRow rf = row(f, 300);
  rf.state.archived = true;
  rf.state.hidden = true;
  ConversationRow rg = row(g, 300);  // same activity as d: "direct:" before "group:"
  rg.state.hidden = true;
  // Handed over out of order, so the order checked below comes from the sorting and not from the
  // input.
  h.run(event::StoreLoaded{{re, rg, rc, rf, rd, ra, rb}, {}, std::nullopt});

  std::vector<ConversationId> order;
  for (const ConversationRow& r : h.state.conversations) order.push_back(r.id);
  // The pinned b and a come first by slot. d, f and g tie at 300 and go by their ids, then c with
  // 200, and e without activity is last. Being archived or hidden plays no part in this order.
  EXPECT_EQ(order, (std::vector<ConversationId>{b, a, d, f, g, c, e}));

  struct Case {
    bool allowlist;
    ListView view;
    std::vector<ConversationId> listed;
  };
  // Without the allowlist, archived or hidden rows go to the archive, and e, with no activity, is
  // in neither view. With it, the chats hold pinned and allowed rows, now including e, and c moves
  // to the archive for being neither.
  const std::vector<Case> cases = {
      {false, ListView::Chats, {b, a, d, c}},
      {false, ListView::Archive, {f, g}},
      {true, ListView::Chats, {b, a, d, e}},
      {true, ListView::Archive, {f, g, c}},
  };
  for (const Case& k : cases) {
    h.state.allowlist_mode = k.allowlist;
    h.state.list_view = k.view;
    EXPECT_EQ(listed_conversation_ids(h.state), k.listed) << k.allowlist << int(k.view);
  }
  h.state.allowlist_mode = false;
  h.state.list_view = ListView::Chats;
  EXPECT_EQ(pinned_conversation_ids(h.state), (std::vector<ConversationId>{b, a}));
  (void)conversation_open(h.state, e, h.now);
  // Opening e is enough to list it, at its usual place at the end, although it still has no
  // activity.
  EXPECT_EQ(listed_conversation_ids(h.state), (std::vector<ConversationId>{b, a, d, c, e}));
}

TEST(ListOrder, PinnedSlotsAndTheViewSwitch) {
  Harness h;
  ConversationRow a = h.row(h.A, 3000);
  a.state.pinned = 0;
  ConversationRow b = h.row(h.B, 2000);
  b.state.pinned = 1;
  h.load({a, b, h.row(h.G, 1000)});
  h.state.list_view = ListView::Archive;
  // Two conversations are pinned, in slots 0 and 1, so Alt+3 finds nothing. The footer says so,
  // and the archive stays in view.
  EXPECT_TRUE(h.key(Key::character(U'3', modifier::alt)).empty());
  EXPECT_EQ(h.footer(), "Nothing pinned at Alt+3");
  EXPECT_EQ(h.state.list_view, ListView::Archive);
  // Alt+2 means slot 1, Bob's. Opening it also switches back to the chats, the view where a pinned
  // conversation is listed.
  const auto effects = h.key(Key::character(U'2', modifier::alt));
  ASSERT_FALSE(effects.empty());
  EXPECT_EQ(effects[0], h.expand("LoadMessages conversation={B}"));
  EXPECT_EQ(h.state.list_view, ListView::Chats);

  h.state.list_scroll = 7;
  h.state.focus = Pane::ConversationList;
  EXPECT_TRUE(h.chr(U'A').empty());
  EXPECT_EQ(h.state.list_view, ListView::Archive);
  // The offset of 7 belonged to the other view's rows, so the switch starts again at the top. The
  // open conversation is untouched.
  EXPECT_EQ(h.state.list_scroll, 0u);
  EXPECT_EQ(h.state.open->id, h.B);
}

TEST(ListOrder, ClosingSettlesTheConversationAndFollowingHandsThePlaceOn) {
  Harness h;
  h.load();
  h.open_with(h.B, {});
  // Taken before the change, since afterwards the list no longer tells where B stood.
  const std::vector<ConversationId> before = listed_conversation_ids(h.state);
  h.state.conversations[1].state.archived = true;  // B
  Effects out;
  open_conversation_follow(h.state, h.B, before, h.now, out);
  ASSERT_FALSE(out.empty());
  // B was second between A and G. With B archived, the second place belongs to G, so G opens.
  EXPECT_EQ(h.state.open->id, h.G);  // what now stands at B's place

  h.state.conversations.clear();
  h.state.conversations.push_back(h.row(h.G, 1000));
  // The one row left is archived, so the chats view is empty and there is no neighbour to open.
  h.state.conversations.back().state.archived = true;
  Effects closed;
  open_conversation_follow(h.state, h.G, {h.G}, h.now, closed);
  // With nothing to take its place the conversation closes. The selection stays on G and the focus
  // goes to the list, so it does not rest on a pane with no conversation.
  EXPECT_FALSE(h.state.open);
  EXPECT_EQ(h.state.list_selection, h.G);
  EXPECT_EQ(h.state.focus, Pane::ConversationList);
}

}  // namespace
}  // namespace ovla::app::testing
