// The update step as a whole: the start-up queue, outcomes of effects, the tick, quitting, keys
// reaching their actions, the Esc ladder, navigation and the overlays.

#include "app/update/tests/harness.hpp"

#include <functional>

#include "app/state/conversation_open.hpp"
#include "app/state/lookups.hpp"
#include "app/update/key_dispatch.hpp"
#include "app/update/overlays.hpp"
#include "core/model/backend_failure.hpp"

namespace ovla::app::testing {
namespace {

using core::BackendEvent;

const Key ctrl_c = Key::character(U'c', modifier::ctrl);
const Key ctrl_q = Key::character(U'q', modifier::ctrl);

std::vector<std::string> act(Harness& h, Action action) {
  Effects out;
  key_action_dispatch(h.state, action, h.now, out);
  return effects_print(out);
}

TEST(UpdateStep, BackendEventsWaitForTheSnapshotAndReplayOnceWithoutNotifying) {
  Harness h;
  EXPECT_TRUE(h.backend({BackendEvent::Message{h.message(h.A, h.alice, 5000)}}).empty());
  EXPECT_TRUE(h.state.conversations.empty());
  ASSERT_EQ(h.state.queued_events.size(), 1u);

  EXPECT_EQ(h.run(event::StoreLoaded{{h.row(h.A, 3000), h.row(h.B, 2000)}, {}, std::nullopt}),
            h.lines({"StoreBackendEvent event=Message {A} 5000/{alice}"}));
  EXPECT_FALSE(h.state.snapshot_pending);
  EXPECT_TRUE(h.state.queued_events.empty());
  EXPECT_EQ(h.state.conversations.front().unread_count, 1u);
  EXPECT_EQ(h.state.conversations.front().last_activity, 5000u);
  EXPECT_EQ(h.state.focus, Pane::ConversationList);

  EXPECT_EQ(h.backend({BackendEvent::Message{h.message(h.B, h.bob, 6000)}}),
            h.lines({"StoreBackendEvent event=Message {B} 6000/{bob}", "Bell",
                     R"(Notify title="ovla" body="New message from Bob")"}));
  EXPECT_EQ(h.state.conversations.front().id, h.B);
}

// A start whose catch-up the history store couldn't take shows the list as the store had it; once
// the catch-up is written, the list read again adds what it changed to what the run changed
// meanwhile: a conversation only the catch-up had, the counts it raised (bob's message of the run
// still counted), the count of a conversation the run read left at what the reading made it.
TEST(UpdateStep, TheListReadAgainAfterAHeldCatchUpShowsWhatItHeld) {
  Harness h;
  h.state.held_catch_up.emplace();
  ConversationRow alices = h.row(h.A, 3000), bobs = h.row(h.B, 2000);
  alices.unread_count = 1;
  bobs.unread_count = 1;
  h.load({alices, bobs});
  h.backend({BackendEvent::Message{h.message(h.B, h.bob, 6000)}});
  ASSERT_EQ(conversation_by_id(h.state.conversations, h.B)->unread_count, 2u);
  (void)conversation_open(h.state, h.A, h.now);

  ConversationRow alices_stored = h.row(h.A, 4000), bobs_stored = h.row(h.B, 5000), groups = h.row(h.G, 4500);
  alices_stored.unread_count = 2;
  bobs_stored.unread_count = 3;
  groups.unread_count = 1;
  h.run(event::ConversationsReloaded{{alices_stored, bobs_stored, groups}});
  std::vector<std::pair<ConversationId, std::uint32_t>> shown;
  for (const ConversationRow& row : h.state.conversations) shown.emplace_back(row.id, row.unread_count);
  EXPECT_EQ(shown, (std::vector<std::pair<ConversationId, std::uint32_t>>{{h.B, 4}, {h.G, 1}, {h.A, 0}}));
  EXPECT_EQ(conversation_by_id(h.state.conversations, h.A)->last_activity, 4000u);
  EXPECT_FALSE(h.state.held_catch_up);

  // Read again later (nothing was held): nothing changes.
  h.run(event::ConversationsReloaded{{alices_stored}});
  EXPECT_EQ(h.state.conversations.size(), 3u);
}

// The start's expiry pass waits behind the held catch-up and is written before the list is read
// again: an unread message it removed (deleted on the phone for the account alone) lowered the
// row's count when the pass answered, and the list read again has it lowered too; it counts once.
TEST(UpdateStep, AnUnreadMessageTheHeldStartsPassRemovedLowersTheCountOnce) {
  Harness h;
  h.state.held_catch_up.emplace();
  ConversationRow alices = h.row(h.A, 3000);
  alices.unread_count = 2;
  h.load({alices, h.row(h.B, 2000)});
  h.state.expiry.running = true;
  core::ExpiredMessage removed{h.A, {100, h.alice}, {}};
  removed.unread = true;
  h.run(event::MessagesExpired{{removed}, std::nullopt, std::nullopt});
  ASSERT_EQ(conversation_by_id(h.state.conversations, h.A)->unread_count, 1u);

  ConversationRow alices_stored = h.row(h.A, 3000);
  alices_stored.unread_count = 1;  // the pass's write lowered it
  h.run(event::ConversationsReloaded{{alices_stored, h.row(h.B, 2000)}});
  EXPECT_EQ(conversation_by_id(h.state.conversations, h.A)->unread_count, 1u) << "the other message is still unread";
}

// After a held start, an unread message of alice's (one of two) leaves before the list is read
// again: deleted for everyone by the held catch-up, or deleted here for the account alone while the
// history is full, the list read again before or after its pass is written. Each way the count
// loses it once.
TEST(UpdateStep, AnUnreadMessageThatLeavesWhileTheHeldStartWaitsCountsOnce) {
  const struct {
    const char* name;
    bool told_before;       // its removal counted before it was written (UnreadLeaving)
    bool for_everyone;      // else its pass removes it
    bool read_again_first;  // the list read again before its removal is written
  } cases[] = {
      {"deleted for everyone by the catch-up", false, true, false},
      {"deleted here, its pass written before the list is read again", true, false, false},
      {"deleted here, the list read again before its pass is written", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.state.held_catch_up.emplace();
    ConversationRow alices = h.row(h.A, 3000);
    alices.unread_count = 2;
    h.load({alices, h.row(h.B, 2000)});
    const core::ExpiredMessage removed{h.A, {100, h.alice}, {}, true};
    const auto count = [&] { return conversation_by_id(h.state.conversations, h.A)->unread_count; };
    if (c.told_before) h.run(event::UnreadLeaving{{removed}});
    const auto written = [&] {
      if (c.for_everyone) {
        h.run(event::ReadMarked{{}, std::nullopt, {}, {removed}});
      } else {
        h.state.expiry.running = true;
        h.run(event::MessagesExpired{{removed}, std::nullopt, std::nullopt});
      }
    };
    ConversationRow alices_stored = h.row(h.A, 3000);
    alices_stored.unread_count = c.read_again_first ? 2 : 1;
    if (!c.read_again_first) written();
    h.run(event::ConversationsReloaded{{alices_stored, h.row(h.B, 2000)}});
    if (c.read_again_first) written();
    EXPECT_EQ(count(), 1u) << "the other message is still unread";
  }
}

TEST(UpdateStep, SnapshotKeepsValidDistinctRecentReactionsAndTheLastOpenConversation) {
  Harness h;
  ConversationRow archived = h.row(h.B, 2000);
  archived.state.archived = true;
  h.run(event::StoreLoaded{{h.row(h.A, 3000), archived}, {"\U0001F44D\uFE0F", "\U0001F44D", "\U0001F622", "x"}, h.B});
  EXPECT_EQ(h.state.recent_reactions, (std::vector<std::string>{"\U0001F44D\uFE0F", "\U0001F622"}));
  EXPECT_EQ(h.state.list_selection, h.B);
  EXPECT_EQ(h.state.list_view, ListView::Archive);

  Harness seven;
  seven.run(event::StoreLoaded{
      {}, {"\U0001F600", "\U0001F601", "\U0001F602", "\U0001F603", "\U0001F604", "\U0001F605", "\U0001F606"}, h.G});
  EXPECT_EQ(seven.state.recent_reactions.size(), 6u);
  EXPECT_EQ(seven.state.recent_reactions.front(), "\U0001F600");
  EXPECT_EQ(seven.state.list_selection, std::nullopt);
}

TEST(UpdateStep, CtrlCTwiceQuitsAndAnyOtherActionInBetweenStartsOver) {
  Harness h;
  h.load();
  h.state.focus = Pane::Input;
  EXPECT_TRUE(h.key(ctrl_c).empty());
  EXPECT_EQ(h.footer(), "Press Ctrl+C again to quit (Ctrl+Q quits at once)");
  EXPECT_EQ(h.state.footer.style, 1);
  EXPECT_FALSE(h.state.footer.deadline);

  h.named(KeyKind::Left);  // an input edit: clears the pending quit and the notice
  EXPECT_FALSE(h.state.interrupt_pending);
  EXPECT_EQ(h.footer(), "");

  h.key(ctrl_c);
  EXPECT_FALSE(h.state.quit_requested);
  EXPECT_EQ(h.footer(), "Press Ctrl+C again to quit (Ctrl+Q quits at once)");
  EXPECT_TRUE(h.key(ctrl_c).empty());
  EXPECT_TRUE(h.state.quit_requested);

  // Esc only takes the prompt back: the open conversation, its reply and an overlay stay.
  Harness e;
  e.load();
  e.open_with(e.A, {e.message(e.A, e.alice, 2900)});
  e.state.focus = Pane::Input;
  e.state.open->reply_to = ReplyTo{"hello", MessageKey{2900, e.alice}};
  e.key(ctrl_c);
  EXPECT_TRUE(e.named(KeyKind::Esc).empty());
  EXPECT_FALSE(e.state.interrupt_pending);
  EXPECT_EQ(e.footer(), "");
  ASSERT_TRUE(e.state.open);
  EXPECT_TRUE(e.state.open->reply_to);
  e.named(KeyKind::Esc);  // the next Esc is the Esc ladder's again
  EXPECT_FALSE(e.state.open->reply_to);

  Harness q;
  q.load();
  EXPECT_TRUE(q.key(ctrl_q).empty());
  EXPECT_TRUE(q.state.quit_requested);
}

TEST(UpdateStep, QuittingSettlesTypingPlaybackAndTheDraftInThatOrder) {
  Harness h;
  h.load();
  h.open_with(h.A, {h.message(h.A, h.alice, 3000)});
  h.state.focus = Pane::Input;
  h.chr(U'x');
  h.state.now_playing = NowPlaying{std::nullopt, h.now.steady, {}, h.A};
  EXPECT_EQ(
      h.run(event::Quit{}),
      h.lines(
          {"BackendRequest SendTyping conversation={A} stopped=true", "StopPlayback",
           R"(SaveConversationState conversation={A} state={hidden=false archived=false pinned=none muted_until=none draft="x" allowed=false mentions_only=false remote_transcription=false})"}));
  EXPECT_TRUE(h.state.quit_requested);

  Harness idle;
  idle.load();
  EXPECT_TRUE(idle.run(event::Quit{}).empty());
  EXPECT_TRUE(idle.state.quit_requested);
}

// Every default binding, pressed in a pane where it is the binding found, does what its action
// does when dispatched directly.
TEST(UpdateStep, EveryDefaultKeyBindingReachesItsActionThroughDispatch) {
  Harness base;
  base.load();
  core::MessageRecord own = base.message(base.A, base.me, 2500, "see https://example.org");
  base.open_with(base.A, {base.message(base.A, base.alice, 2000), own});
  base.state.open->selection = Selection{MessageKey{2500, base.me}, false};
  std::size_t tested = 0;
  for (const KeyBinding& binding : base.state.bindings) {
    const Pane pane = binding.context == BindingContext::Global          ? Pane::Messages
                      : binding.context == BindingContext::Input         ? Pane::Input
                      : binding.context == BindingContext::Conversations ? Pane::ConversationList
                                                                         : Pane::Messages;
    const KeyEvent event{binding.key};
    if (keymap_lookup(base.state.bindings, event, pane) != binding.action) continue;  // shadowed here
    Harness pressed = base;
    Harness dispatched = base;
    pressed.state.focus = pane;
    dispatched.state.focus = pane;
    const auto by_key = pressed.run(event::Terminal{event});
    auto by_action = act(dispatched, binding.action);
    const std::string key_text = key_display(binding.key);
    EXPECT_EQ(by_key, by_action) << key_text;
    EXPECT_EQ(pressed.state.footer, dispatched.state.footer) << key_text;
    EXPECT_EQ(pressed.state.focus, dispatched.state.focus) << key_text;
    EXPECT_EQ(pressed.state.overlay, dispatched.state.overlay) << key_text;
    EXPECT_EQ(pressed.state.palette.has_value(), dispatched.state.palette.has_value()) << key_text;
    EXPECT_EQ(pressed.state.open, dispatched.state.open) << key_text;
    EXPECT_EQ(pressed.state.quit_requested, dispatched.state.quit_requested) << key_text;
    EXPECT_EQ(pressed.state.interrupt_pending, dispatched.state.interrupt_pending) << key_text;
    EXPECT_EQ(pressed.state.show_list, dispatched.state.show_list) << key_text;
    EXPECT_EQ(pressed.state.show_info, dispatched.state.show_info) << key_text;
    EXPECT_EQ(pressed.state.list_view, dispatched.state.list_view) << key_text;
    EXPECT_EQ(pressed.state.redraw_requested, dispatched.state.redraw_requested) << key_text;
    ++tested;
  }
  EXPECT_GT(tested, 80u);
}

TEST(UpdateStep, OutcomesOfEffectsBecomeFooterNotices) {
  const core::BackendFailure timeout{core::BackendFailure::Network{"timed out"}};
  struct Case {
    AppEvent event;
    std::string text;
    std::uint8_t style;
  };
  const std::vector<Case> cases = {
      {event::OpenResult{AppError("no viewer")}, "Couldn't open: no viewer", 2},
      {event::SettingSaveResult{AppError("disk full")}, "Couldn't save the setting: disk full", 2},
      {event::StorageFailed{AppError("database is locked")}, "Storage problem: database is locked", 2},
      {event::SaveResult{"/home/u/Downloads/a.png"}, "Saved to /home/u/Downloads/a.png", 0},
      {event::SaveResult{std::unexpected(AppError("no room"))}, "Couldn't save attachment: no room", 2},
      {event::AttachReady{std::unexpected(AppError("gone"))}, "Couldn't attach file: gone", 2},
      {event::PlaybackEnded{{}, AppError("no player")}, "Couldn't play voice note: no player", 1},
      {event::Notice{"heads up"}, "heads up", 1},
      {event::EditResult{std::nullopt}, "", 0},
      {event::OpenResult{std::nullopt}, "", 0},
  };
  for (const Case& c : cases) {
    Harness h;
    h.load();
    EXPECT_TRUE(h.run(c.event).empty()) << c.text;
    EXPECT_EQ(h.footer(), c.text);
    if (!c.text.empty()) {
      EXPECT_EQ(h.state.footer.style, c.style) << c.text;
    }
    EXPECT_EQ(h.state.footer.deadline.has_value(), c.style == 0 && !c.text.empty()) << c.text;
  }
}

TEST(UpdateStep, SendResultMarksTheLocalCopySentOrFailed) {
  Harness h;
  h.load();
  core::MessageRecord sending = h.message(h.A, h.me, 5000);
  sending.status = core::MessageStatus::Sending;
  h.open_with(h.A, {sending});
  EXPECT_EQ(h.run(event::SendResult{5000, std::nullopt}), h.lines({"StoreBackendEvent event=Receipt 5000/{me} sent"}));
  EXPECT_EQ(h.state.open->messages.back().status, core::MessageStatus::Sent);
  EXPECT_EQ(h.footer(), "");

  const core::BackendFailure blocked{core::BackendFailure::NotAllowed{}};
  h.state.open->messages.back().status = core::MessageStatus::Sending;
  EXPECT_EQ(h.run(event::SendResult{5000, blocked}), h.lines({"StoreBackendEvent event=Receipt 5000/{me} failed"}));
  EXPECT_EQ(h.footer(), "Message not sent: " + blocked.text());
  EXPECT_EQ(h.state.open->messages.back().status, core::MessageStatus::Failed);
}

// A failure notice goes once its cause is over, so that it never stands beside what contradicts it
// and hides the key hints: a network failure's at the next connection, a send failure's once that
// message is sent. Other notices stay until replaced or cleared.
TEST(UpdateStep, FailureNoticesGoOnceTheirCauseIsOver) {
  const core::BackendFailure offline{core::BackendFailure::Network{"offline"}};
  const core::BackendFailure refused{core::BackendFailure::NotAllowed{}};
  const core::BackendEvent connected{core::BackendEvent::Connection{core::ConnectionState::Connected}};
  const core::BackendEvent connecting{core::BackendEvent::Connection{core::ConnectionState::Connecting}};
  const auto sent = [](std::uint64_t at, const ServiceId& me) {
    return core::BackendEvent{
        core::BackendEvent::Receipt{std::nullopt, {at, me}, std::nullopt, core::MessageStatus::Delivered}};
  };
  const auto change_taken = [](const Harness& h, bool deletion) {
    return core::BackendEvent{core::BackendEvent::ChangeState{h.A, {5000, h.me}, deletion, std::nullopt}};
  };
  struct Case {
    std::string name;
    std::function<AppEvent(const Harness&)> failure;
    std::function<core::BackendEvent(const Harness&)> settles;
    std::function<core::BackendEvent(const Harness&)> leaves;
  };
  const std::vector<Case> cases{
      {"send offline",
       [&](const Harness&) {
         return event::SendResult{5000, offline};
       },
       [&](const Harness&) { return connected; }, [&](const Harness&) { return connecting; }},
      {"send refused",
       [&](const Harness&) {
         return event::SendResult{5000, refused};
       },
       [&](const Harness& h) { return sent(5000, h.me); }, [&](const Harness&) { return connected; }},
      {"send refused, another message sent",
       [&](const Harness&) {
         return event::SendResult{5000, refused};
       },
       [&](const Harness& h) { return sent(5000, h.me); }, [&](const Harness& h) { return sent(4000, h.me); }},
      // A change the backend couldn't take stays shown until it goes out, connected or not.
      {"edit not kept",
       [&](const Harness& h) {
         return event::EditResult{offline, h.A, {5000, h.me}};
       },
       [&](const Harness& h) { return change_taken(h, false); }, [&](const Harness&) { return connected; }},
      {"delete not kept",
       [&](const Harness& h) {
         return event::DeleteResult{offline, h.A, {5000, h.me}};
       },
       [&](const Harness& h) { return change_taken(h, true); }, [&](const Harness& h) { return sent(4000, h.me); }},
      {"reaction offline",
       [&](const Harness& h) {
         return event::ReactionResult{h.A, {4000, h.me}, std::nullopt, offline};
       },
       [&](const Harness&) { return connected; }, [&](const Harness&) { return connecting; }},
      {"signal offline",
       [&](const Harness&) { return event::Backend{core::BackendEvent{core::BackendEvent::Error{offline}}}; },
       [&](const Harness&) { return connected; }, [&](const Harness&) { return connecting; }},
      {"download offline",
       [&](const Harness& h) {
         return event::DownloadResult{std::unexpected(offline), {{4000, h.me}, 0}, h.A};
       },
       [&](const Harness&) { return connected; }, [&](const Harness&) { return connecting; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.load();
    core::MessageRecord earlier = h.message(h.A, h.me, 4000);
    core::MessageRecord failing = h.message(h.A, h.me, 5000);
    failing.status = core::MessageStatus::Sending;
    h.open_with(h.A, {earlier, failing});
    h.run(c.failure(h));
    const std::string shown = h.footer();
    ASSERT_FALSE(shown.empty());
    h.backend(c.leaves(h));
    EXPECT_EQ(h.footer(), shown);
    h.backend(c.settles(h));
    EXPECT_EQ(h.footer(), "");
  }

  // A failure the network didn't cause stays when it connects.
  Harness h;
  h.load();
  h.run(event::EditResult{refused, h.A, {5000, h.me}});
  h.backend(connected);
  EXPECT_EQ(h.footer(), "Couldn't edit message: " + refused.text());
}

// A message that couldn't be read names its sender as the program names them, in the cause's own
// words. Nothing can be done about it, so its notice goes as soon as the user acts: at any key
// (which still does what it does), or after half a minute without one. A key that sets a notice
// of its own keeps that one.
TEST(UpdateStep, AnUnreadableMessageNamesItsSenderUntilTheUserActs) {
  const std::string said = "Signal: couldn't read a message from Bobby: it couldn't be decrypted";
  struct Case {
    std::string name;
    std::function<void(Harness&)> act;
    std::string footer_after;
  };
  const std::vector<Case> cases{
      {"no key yet", [](Harness& h) { h.advance(29s), h.run(event::Tick{}); }, said},
      {"half a minute", [](Harness& h) { h.advance(30s), h.run(event::Tick{}); }, ""},
      {"j in the messages", [](Harness& h) { h.chr(U'j'); }, ""},
      {"ctrl+l", [](Harness& h) { h.key(Key::character(U'l', modifier::ctrl)); }, ""},
      {"a typed letter", [](Harness& h) { h.state.focus = Pane::Input, h.chr(U'x'); }, ""},
      {"esc", [](Harness& h) { h.named(KeyKind::Esc); }, ""},
      {"a key with its own notice", [](Harness& h) { h.chr(U'x'); }, "No voice note in this message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.load();
    h.open_with(h.A, {h.message(h.A, h.alice, 3000)});
    h.state.focus = Pane::Messages;
    h.state.open->selection = Selection{{3000, h.alice}, true};
    h.state.nicknames[h.bob] = "Bobby";
    const core::BackendFailure failed{core::BackendFailure::Protocol{"it couldn't be decrypted"}};
    h.backend(core::BackendEvent{core::BackendEvent::Error{failed, h.bob}});
    EXPECT_EQ(h.footer(), said);
    EXPECT_EQ(h.footer().find(core::service_id_display(h.bob)), std::string::npos);
    c.act(h);
    EXPECT_EQ(h.footer(), c.footer_after);
    EXPECT_TRUE(h.state.open) << "the key did what it does, not only clear the notice";
  }

  // An error notice goes at the next key too: it said what it says, and would hide every pane's
  // hints through the keys that follow.
  Harness h;
  h.load();
  h.run(event::StorageFailed{AppError("locked")});
  EXPECT_EQ(h.footer(), "Storage problem: locked");
  h.chr(U'j');
  EXPECT_EQ(h.footer(), "");
}

// A notice standing when an overlay or the palette opens goes behind it: their hints show, and the
// notice is back once they close. One raised while they are open shows over their hints.
TEST(UpdateStep, ANoticeStandingBeforeAnOverlayGoesBehindIt) {
  Harness h;
  h.load();
  h.open_with(h.A, {h.message(h.A, h.alice, 3000)});
  h.run(event::OpenResult{AppError("xdg-open isn't installed")});
  EXPECT_FALSE(h.state.footer.behind_layer);
  h.key(Key::function(1));
  ASSERT_TRUE(h.state.palette);
  EXPECT_TRUE(h.state.footer.behind_layer);
  h.named(KeyKind::Down);
  EXPECT_TRUE(h.state.footer.behind_layer) << "still behind as the palette is used";
  h.named(KeyKind::Esc);
  ASSERT_FALSE(h.state.palette);
  EXPECT_FALSE(h.state.footer.behind_layer);
  EXPECT_EQ(h.footer(), "Couldn't open: xdg-open isn't installed");

  h.state.focus = Pane::Messages;
  h.state.open->selection = Selection{{3000, h.alice}, true};
  h.named(KeyKind::Enter);
  ASSERT_TRUE(h.state.overlay);
  EXPECT_TRUE(h.state.footer.behind_layer);
  h.run(event::OpenResult{AppError("no viewer")});
  EXPECT_EQ(h.footer(), "Couldn't open: no viewer");
  EXPECT_FALSE(h.state.footer.behind_layer) << "raised while the menu is open";
}

TEST(UpdateStep, ReactionFailureRestoresTheReactionShownBefore) {
  Harness h;
  h.load();
  core::MessageRecord m = h.message(h.A, h.alice, 3000);
  m.reactions = {{"\U0001F44D", h.me}};
  h.open_with(h.A, {m});
  const core::BackendFailure timeout{core::BackendFailure::Network{"timed out"}};
  const auto effects = h.run(event::ReactionResult{h.A, {3000, h.alice}, std::string("\U0001F602"), timeout});
  ASSERT_EQ(effects.size(), 1u);
  EXPECT_TRUE(effects[0].starts_with("StoreBackendEvent event=Reaction"));
  EXPECT_EQ(h.state.open->messages.back().reactions, (std::vector<core::ReactionRecord>{{"\U0001F602", h.me}}));
  EXPECT_TRUE(h.footer().starts_with("Reaction not sent: "));
}

TEST(UpdateStep, TickExpiresConfirmationsButKeepsStandingNotices) {
  Harness h;
  h.load();
  h.run(event::SaveResult{"/d/a.png"});
  h.advance(2999ms);
  h.run(event::Tick{});
  EXPECT_EQ(h.footer(), "Saved to /d/a.png");
  h.advance(1ms);
  h.run(event::Tick{});
  EXPECT_EQ(h.footer(), "");

  h.run(event::StorageFailed{AppError("locked")});
  h.advance(60s);
  h.run(event::Tick{});
  EXPECT_EQ(h.footer(), "Storage problem: locked");
}

TEST(UpdateStep, TypingIndicatorIsRepeatedEveryTenSecondsAndStoppedThreeSecondsAfterTheLastKey) {
  Harness h;
  h.load();
  h.open_with(h.A, {});
  h.state.focus = Pane::Input;
  std::vector<std::pair<int, std::string>> sent;
  for (int t = 0; t <= 12; t += 2) {
    for (const std::string& line : h.chr(U'x')) sent.emplace_back(t, line);
    h.advance(2s);
  }
  const std::string started = h.expand("BackendRequest SendTyping conversation={A} stopped=false");
  EXPECT_EQ(sent, (std::vector<std::pair<int, std::string>>{{0, started}, {10, started}}));
  // Now 14 s: the last key was at 12 s; the draft was changed at 12 s too.
  h.now.steady -= 1s;  // 13 s
  EXPECT_EQ(
      h.run(event::Tick{}),
      h.lines(
          {R"(SaveConversationState conversation={A} state={hidden=false archived=false pinned=none muted_until=none draft="xxxxxxx" allowed=false mentions_only=false remote_transcription=false})"}));
  h.now.steady += 2s;  // 15 s
  EXPECT_EQ(h.run(event::Tick{}), h.lines({"BackendRequest SendTyping conversation={A} stopped=true"}));
  EXPECT_TRUE(h.run(event::Tick{}).empty());

  // A pause of 3 s or more sends "stopped", and the next key "started" again.
  h.advance(5s);
  EXPECT_EQ(h.chr(U'y'), h.lines({"BackendRequest SendTyping conversation={A} stopped=false"}));
}

TEST(UpdateStep, DrawnAsksForTheOlderPageOnceWhileTheOldestMessageShows) {
  Harness h;
  h.load();
  std::vector<core::MessageRecord> page;
  for (std::uint64_t i = 1000; i < 1200; ++i) page.push_back(h.message(h.A, h.alice, i));
  h.open_with(h.A, std::move(page));
  EXPECT_TRUE(h.state.open->has_older);
  event::Drawn drawn;
  drawn.layout.scroll_anchor = MessageKey{1050, h.alice};
  drawn.layout.oldest_visible = true;
  EXPECT_EQ(h.run(drawn), h.lines({"LoadOlderMessages conversation={A} before=1000/{alice}"}));
  EXPECT_TRUE(h.run(drawn).empty());

  // An older page of 199 whose newest message is the oldest loaded one: merged without repeats,
  // and no further page is asked for.
  std::vector<core::MessageRecord> older;
  for (std::uint64_t i = 801; i < 1000; ++i) older.push_back(h.message(h.A, h.bob, i));
  older.back() = h.message(h.A, h.alice, 1000);
  h.run(event::OlderMessagesLoaded{h.A, older});
  EXPECT_EQ(h.state.open->messages.size(), 398u);
  EXPECT_EQ(h.state.open->messages.front().sent_at, 801u);
  EXPECT_FALSE(h.state.open->has_older);
}

TEST(UpdateStep, EscLadderCancelsTheEditThenDropsTheImageThenCloses) {
  Harness h;
  ConversationRow a = h.row(h.A, 3000);
  a.state.draft = "saved draft";
  h.load({a, h.row(h.B, 2000)});
  h.open_with(h.A, {h.message(h.A, h.me, 2900)});
  h.state.focus = Pane::Input;
  h.state.open->compose_mode.editing = 2900;
  h.state.open->input = InputLine{"edited text", 11};
  h.state.open->staged_attachment =
      StagedAttachment{"/tmp/a.png", "image/png", std::nullopt, std::nullopt, std::nullopt, std::nullopt};

  EXPECT_TRUE(h.named(KeyKind::Esc).empty());
  EXPECT_FALSE(h.state.open->compose_mode.is_editing());
  EXPECT_EQ(h.state.open->input.text, "saved draft");
  EXPECT_TRUE(h.state.open->staged_attachment);

  EXPECT_TRUE(h.named(KeyKind::Esc).empty());
  EXPECT_FALSE(h.state.open->staged_attachment);

  EXPECT_TRUE(h.named(KeyKind::Esc).empty());
  EXPECT_FALSE(h.state.open);
  EXPECT_EQ(h.state.list_selection, h.A);
  EXPECT_EQ(h.state.focus, Pane::ConversationList);

  EXPECT_EQ(h.named(KeyKind::Esc), h.lines({"EscIdle"}));
}

TEST(Navigation, FocusCyclesOverTheDrawnPanes) {
  Harness h;
  h.load();
  h.open_with(h.A, {h.message(h.A, h.alice, 3000)});
  h.state.focus = Pane::Input;
  act(h, Action::of(ActionKind::FocusNext));
  EXPECT_EQ(h.state.focus, Pane::Messages);
  EXPECT_EQ(h.state.open->selection, (Selection{{3000, h.alice}, true}));
  act(h, Action::of(ActionKind::FocusNext));
  EXPECT_EQ(h.state.focus, Pane::Input);

  h.state.layout_memory.list = Rect{0, 0, 20, 10};
  h.state.focus = Pane::ConversationList;
  act(h, Action::of(ActionKind::FocusPrevious));
  EXPECT_EQ(h.state.focus, Pane::Input);
}

TEST(Navigation, ConversationSteppingSaturatesAtTheEnds) {
  Harness h;
  h.load();  // listed: A, B, G
  EXPECT_TRUE(act(h, Action::of(ActionKind::ConversationNext)).empty());
  EXPECT_EQ(h.state.list_selection, h.B);  // the first counts as the current one
  act(h, Action::of(ActionKind::ConversationLast));
  EXPECT_EQ(h.state.list_selection, h.G);
  act(h, Action::of(ActionKind::ConversationNext));
  EXPECT_EQ(h.state.list_selection, h.G);
  act(h, Action::of(ActionKind::ConversationFirst));
  EXPECT_EQ(h.state.list_selection, h.A);

  h.open_with(h.G, {});
  h.state.focus = Pane::Input;
  EXPECT_TRUE(act(h, Action::of(ActionKind::ConversationNext)).empty());
  const auto effects = act(h, Action::of(ActionKind::ConversationFirst));
  ASSERT_GE(effects.size(), 2u);
  EXPECT_EQ(effects[0], h.expand("LoadMessages conversation={A}"));
  EXPECT_EQ(h.state.open->id, h.A);
}

// Without the list on the screen (a narrow terminal, or the list hidden) and nothing open, the
// keys that step through conversations open one, as they do from an open one: a cursor moving in
// an unseen list would make them do nothing the user can see.
TEST(Navigation, SteppingWithTheListOffTheScreenOpensAConversation) {
  for (const auto& [width, shown] : {std::pair<std::uint16_t, bool>{60, true}, {120, false}}) {
    SCOPED_TRACE(width);
    Harness h;
    h.load();  // listed: A, B, G
    h.state.show_list = shown;
    h.state.layout_memory.screen_width = width;
    h.state.focus = Pane::Messages;
    const auto effects = act(h, Action::of(ActionKind::ConversationNext));
    ASSERT_FALSE(effects.empty());
    EXPECT_EQ(effects[0], h.expand("LoadMessages conversation={A}"));
    ASSERT_TRUE(h.state.open);
    EXPECT_EQ(h.state.open->id, h.A);
    EXPECT_EQ(h.state.focus, Pane::Input);
  }
  // With the list drawn, the step moves its cursor, as before.
  Harness h;
  h.load();
  h.state.layout_memory.screen_width = 120;
  EXPECT_TRUE(act(h, Action::of(ActionKind::ConversationNext)).empty());
  EXPECT_FALSE(h.state.open);
  EXPECT_EQ(h.state.focus, Pane::ConversationList);
}

// With a conversation open, moving through the list moves its cursor only: a conversation opens
// (and its unread messages are read) once chosen with Enter, never by being passed over. The list's
// keys act on the cursor's row, also in the archive.
TEST(Navigation, TheListCursorPassesConversationsWithoutOpeningThem) {
  Harness h;
  ConversationRow b = h.row(h.B, 2000);
  b.unread_count = 1;
  ConversationRow g = h.row(h.G, 1000);
  g.state.archived = true;
  h.load({h.row(h.A, 3000), b, g});
  h.open_with(h.A, {});
  h.state.focus = Pane::ConversationList;

  for (char32_t key : {U'j', U'k', U'j'}) EXPECT_TRUE(h.chr(key).empty());
  EXPECT_EQ(h.state.open->id, h.A);
  EXPECT_EQ(h.state.list_selection, h.B);
  EXPECT_EQ(h.state.conversations[1].unread_count, 1u);  // passed over, still unread
  EXPECT_EQ(focused_conversation(h.state), h.B);

  const auto chosen = h.named(KeyKind::Enter);
  ASSERT_FALSE(chosen.empty());
  EXPECT_EQ(chosen[0], h.expand("LoadMessages conversation={B}"));
  EXPECT_EQ(h.state.open->id, h.B);
  EXPECT_EQ(h.state.focus, Pane::Input);

  // Leaving the list brings its cursor back to the open conversation.
  h.state.focus = Pane::ConversationList;
  h.chr(U'k');
  EXPECT_EQ(h.state.list_selection, h.A);
  h.named(KeyKind::Tab);
  EXPECT_EQ(h.state.list_selection, h.B);

  // In the archive, the first `a` unarchives the row the cursor is on: the archived Team.
  h.state.focus = Pane::ConversationList;
  h.chr(U'A');
  ASSERT_EQ(h.state.list_view, ListView::Archive);
  const auto unarchived = h.chr(U'a');
  ASSERT_FALSE(unarchived.empty());
  EXPECT_TRUE(
      unarchived[0].starts_with(h.expand("SaveConversationState conversation={G} state={hidden=false "
                                         "archived=false")))
      << unarchived[0];

  // Away from the list, stepping still switches the open conversation.
  h.chr(U'A');
  h.state.focus = Pane::Input;
  const auto switched = h.key(Key::character(U'k', modifier::alt));
  ASSERT_FALSE(switched.empty());
  EXPECT_EQ(h.state.open->id, h.A);
}

// However a conversation is opened by a key, what is typed next goes to its input: never to the
// list, whose keys would archive, mute or pin the row its cursor was left on. The cursor moves to
// the open conversation.
TEST(Navigation, OpeningAConversationByAKeyPutsTheFocusWhereTheUserTypes) {
  struct Case {
    const char* name;
    Pane focus;             // before the key
    bool team_open;         // else Alice's is open
    std::vector<Key> keys;  // the keys that open it
    const ConversationId Harness::*opened;
  };
  const Key alt_1 = Key::character(U'1', modifier::alt);
  const Case cases[] = {
      {"a pinned slot from the list", Pane::ConversationList, false, {alt_1}, &Harness::G},
      {"a pinned slot already open, from the list", Pane::ConversationList, true, {alt_1}, &Harness::G},
      {"a pinned slot from the messages", Pane::Messages, false, {alt_1}, &Harness::G},
      {"the next conversation from the messages",
       Pane::Messages,
       false,
       {Key::character(U'j', modifier::alt)},
       &Harness::B},
      {"Enter on a row of the list",
       Pane::ConversationList,
       false,
       {Key::character(U'j'), Key::named(KeyKind::Enter)},
       &Harness::B},
  };
  for (const Case& c : cases) {
    Harness h;
    ConversationRow team = h.row(h.G, 1000);
    team.state.pinned = 0;
    h.load({h.row(h.A, 3000), h.row(h.B, 2000), team});
    h.state.layout_memory.list = Rect{0, 0, 30, 10};
    h.open_with(c.team_open ? h.G : h.A, {});
    h.state.focus = c.focus;
    h.state.list_selection = h.B;
    for (const Key& key : c.keys) h.key(key);
    const ConversationId opened = h.*c.opened;
    ASSERT_TRUE(h.state.open) << c.name;
    EXPECT_EQ(h.state.open->id, opened) << c.name;
    EXPECT_EQ(h.state.focus, Pane::Input) << c.name;
    EXPECT_EQ(h.state.list_selection, opened) << c.name;

    // The list's keys for archive, hide, mute, pin and the like, here only letters typed.
    for (const std::string& effect : h.typed("ahmpl"))
      EXPECT_FALSE(effect.starts_with("SaveConversationState")) << c.name << ": " << effect;
    EXPECT_EQ(h.state.open->input.text, "ahmpl") << c.name;
    EXPECT_FALSE(h.state.overlay) << c.name;
  }

  // A conversation opened because the list changed under it is not chosen: archiving the open one
  // from the list opens the next, and the user stays in the list.
  Harness h;
  h.load();
  h.state.layout_memory.list = Rect{0, 0, 30, 10};
  h.open_with(h.A, {});
  h.state.focus = Pane::ConversationList;
  h.state.list_selection = h.A;
  h.chr(U'a');
  ASSERT_TRUE(h.state.open);
  EXPECT_EQ(h.state.open->id, h.B);
  EXPECT_EQ(h.state.focus, Pane::ConversationList);
}

// Alt+I where the screen has no room for the info panel says what it needs instead of nothing.
TEST(Navigation, TheInfoPanelKeySaysWhyThePanelDoesntShow) {
  struct Case {
    std::uint16_t screen;  // 0: no frame drawn yet
    bool list;
    std::string footer;
  };
  const Case cases[] = {
      {0, true, ""},
      {150, true, ""},
      {110, true, ""},
      {100, false, ""},
      {80, false, ""},
      {100, true, "Info panel needs 110 columns with the list; alt+s hides the list"},
      {79, false, "Info panel needs 80 columns (this window has 79)"},
      {75, true, "Info panel needs 80 columns (this window has 75)"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.load();
    h.open_with(h.A, {});
    h.state.focus = Pane::Input;
    h.state.show_list = c.list;
    h.state.layout_memory.screen_width = c.screen;
    h.key(Key::character(U'i', modifier::alt));
    EXPECT_TRUE(h.state.show_info) << c.screen;
    EXPECT_EQ(h.footer(), c.footer) << c.screen << (c.list ? " with the list" : "");
    h.state.footer = {};
    h.key(Key::character(U'i', modifier::alt));  // hiding it says nothing
    EXPECT_FALSE(h.state.show_info);
    EXPECT_EQ(h.footer(), "") << c.screen;
  }
}

// Timer notices are no one's messages: the selection passes over them, and no message key acts
// on one or sends anything about it.
TEST(Navigation, SelectionPassesOverNoticesAndNoMessageKeyActsOnOne) {
  Harness h;
  h.load();
  const auto notice = [&](std::uint64_t at, const ServiceId& who) {
    core::MessageRecord m = h.message(h.A, who, at, std::nullopt);
    m.timer_change = 3600;
    return m;
  };
  h.open_with(h.A, {notice(1000, h.me), h.message(h.A, h.alice, 2000), notice(3000, h.alice),
                    h.message(h.A, h.me, 4000), notice(5000, h.me)});
  h.state.focus = Pane::Input;
  const auto selected = [&] { return h.state.open->selection ? h.state.open->selection->message.sent_at : 0; };

  h.named(KeyKind::Up);  // from the empty input: the newest message, not the notice below it
  EXPECT_EQ(selected(), 4000u);
  h.chr(U'k');
  EXPECT_EQ(selected(), 2000u);
  h.chr(U'k');  // the oldest message stays selected: the notice above it is passed over
  EXPECT_EQ(selected(), 2000u);
  h.chr(U'G');
  EXPECT_EQ(selected(), 4000u);
  h.chr(U'g');
  EXPECT_EQ(selected(), 2000u);
  h.chr(U'j');
  EXPECT_EQ(selected(), 4000u);
  h.chr(U'j');  // past the newest: it stays selected, and the focus stays
  EXPECT_EQ(selected(), 4000u);
  EXPECT_EQ(h.state.focus, Pane::Messages);

  // Even a notice selected by other means (a scroll anchor on it) takes no message key.
  for (const ServiceId& who : {h.me, h.alice}) {
    SCOPED_TRACE(core::service_id_display(who));
    h.state.focus = Pane::Messages;
    h.state.open->selection = Selection{{who == h.me ? 5000u : 3000u, who}, true};
    for (char32_t key : {U'e', U'r', U'+', U'y', U'f', U'D', U'i', U'o', U'x', U't', U'd', U'v', U's'}) {
      EXPECT_TRUE(h.chr(key).empty()) << char(key);
      EXPECT_FALSE(h.state.overlay) << char(key);
      EXPECT_FALSE(h.state.palette) << char(key);
      EXPECT_FALSE(h.state.open->reply_to) << char(key);
      EXPECT_FALSE(h.state.open->compose_mode.is_editing()) << char(key);
    }
    EXPECT_TRUE(h.named(KeyKind::Enter).empty());
    EXPECT_FALSE(h.state.overlay);
  }

  // With only notices loaded, nothing is selected.
  h.open_with(h.B, {notice(1000, h.bob)});
  h.state.focus = Pane::Input;
  h.named(KeyKind::Up);
  EXPECT_FALSE(h.state.open->selection);
}

TEST(Navigation, PagingUsesTheLastFrameHeight) {
  struct Case {
    std::optional<Rect> pane;
    std::int64_t lines;
  };
  for (const Case& c : {Case{std::nullopt, 8}, Case{Rect{0, 0, 40, 3}, 1}, Case{Rect{0, 0, 40, 30}, 28}}) {
    Harness h;
    h.load();
    h.open_with(h.A, {h.message(h.A, h.alice, 3000)});
    h.state.layout_memory.messages = c.pane;
    act(h, Action::of(ActionKind::ScrollPageUp));
    EXPECT_EQ(h.state.open->scroll_anchor, (MessageKey{3000, h.alice}));
    EXPECT_EQ(h.state.open->scroll_offset, c.lines);
    act(h, Action::of(ActionKind::ScrollPageDown));
    act(h, Action::of(ActionKind::ScrollPageDown));
    EXPECT_EQ(h.state.open->scroll_offset, -c.lines);
  }
  Harness h;
  h.load();
  h.open_with(h.A, {h.message(h.A, h.alice, 3000)});
  h.state.open->scroll_anchor = MessageKey{3000, h.alice};
  h.state.open->scroll_offset = std::numeric_limits<std::int64_t>::max() - 2;
  act(h, Action::of(ActionKind::ScrollPageUp));
  EXPECT_EQ(h.state.open->scroll_offset, std::numeric_limits<std::int64_t>::max());
}

TEST(Overlays, MessageMenuOpensMovesAndCloses) {
  Harness h;
  h.load();
  h.open_with(h.A, {h.message(h.A, h.me, 3000, "see https://a.example and https://b.example")});
  h.state.open->selection = Selection{{3000, h.me}, false};
  act(h, Action::of(ActionKind::MessageMenu));
  ASSERT_TRUE(h.state.overlay);
  const auto& menu = std::get<Overlay::MessageMenu>(h.state.overlay->kind);
  using MA = MessageAction;
  EXPECT_EQ(menu.actions, (std::vector<MessageAction>{{MA::Reply{}},
                                                      {MA::React{}},
                                                      {MA::CopyText{}},
                                                      {MA::Forward{}},
                                                      {MA::OpenLink{"https://a.example"}},
                                                      {MA::OpenLink{"https://b.example"}},
                                                      {MA::Info{}},
                                                      {MA::Edit{}},
                                                      {MA::Delete{}}}));
  h.chr(U'k');  // previous, wrapping to the last entry
  EXPECT_EQ(std::get<Overlay::MessageMenu>(h.state.overlay->kind).highlighted, 8u);
  h.named(KeyKind::Down);
  EXPECT_EQ(std::get<Overlay::MessageMenu>(h.state.overlay->kind).highlighted, 0u);
  h.named(KeyKind::Backspace);
  EXPECT_TRUE(h.state.overlay);
  h.chr(U'q');
  EXPECT_FALSE(h.state.overlay);

  // One that never went out offers what makes sense for it alone: nobody else has it to reply to,
  // react to, edit or delete.
  h.state.open->messages.back().status = core::MessageStatus::Failed;
  act(h, Action::of(ActionKind::MessageMenu));
  ASSERT_TRUE(h.state.overlay);
  EXPECT_EQ(std::get<Overlay::MessageMenu>(h.state.overlay->kind).actions,
            (std::vector<MessageAction>{{MA::Retry{}},
                                        {MA::CopyText{}},
                                        {MA::Forward{}},
                                        {MA::OpenLink{"https://a.example"}},
                                        {MA::OpenLink{"https://b.example"}},
                                        {MA::Info{}},
                                        {MA::DeleteHere{}}}));
  // Deleting it here takes it off this device alone: the store makes it due at once, and the
  // expiry pass removes it.
  const std::vector<std::string> deleted = h.chr(U'D');
  EXPECT_EQ(deleted, h.lines({"StoreBackendEvent event=LocalDelete [3000/{me}]"}));
  EXPECT_FALSE(h.state.overlay);
  EXPECT_EQ(h.footer(), "Deleted here");
  EXPECT_TRUE(h.state.open->messages.empty());  // it leaves the screen at once

  // A deleted message opens no menu, failed or not (sending it again would send nothing), and
  // Enter says why.
  // (Another message: the one deleted here stays out of the pages read until the store removed it.)
  h.open_with(h.A, {h.message(h.A, h.me, 4000, "see https://a.example")});
  ASSERT_EQ(h.state.open->messages.size(), 1u);
  h.state.open->selection = Selection{{4000, h.me}, false};
  h.state.open->messages.back().deleted = true;
  for (const core::MessageStatus status : {core::MessageStatus::Sent, core::MessageStatus::Failed}) {
    h.state.open->messages.back().status = status;
    h.state.footer = {};
    act(h, Action::of(ActionKind::MessageMenu));
    EXPECT_FALSE(h.state.overlay);
    EXPECT_EQ(h.footer(), "This message was deleted: there is nothing to do with it");
  }
  // But one whose deletion the service refused offers to make it again, and nothing else.
  h.state.open->messages.back().status = core::MessageStatus::Sent;
  h.state.open->messages.back().change_sending = core::ChangeSending::Failed;
  act(h, Action::of(ActionKind::MessageMenu));
  ASSERT_TRUE(h.state.overlay);
  EXPECT_EQ(std::get<Overlay::MessageMenu>(h.state.overlay->kind).actions, (std::vector<MessageAction>{{MA::Retry{}}}));
}

TEST(Overlays, DeleteConfirmationDeletesOnlyOnYesAndLeavesEditing) {
  Harness h;
  h.load();
  h.open_with(h.A, {h.message(h.A, h.me, 3000)});
  h.state.open->selection = Selection{{3000, h.me}, false};
  h.state.open->compose_mode.editing = 3000;
  h.state.open->input = InputLine{"changed", 7};
  EXPECT_TRUE(act(h, Action::of(ActionKind::MessageDelete)).empty());
  EXPECT_TRUE(h.named(KeyKind::Down).empty());
  EXPECT_TRUE(h.chr(U'x').empty());
  ASSERT_TRUE(h.state.overlay);
  EXPECT_EQ(h.chr(U'y'), h.lines({"StoreBackendEvent event=RemoteDelete {A} 3000/{me}", "ListFilesToRemove",
                                  "StoreBackendEvent event=ChangeState {A} 3000/{me} deletion sending",
                                  "BackendRequest DeleteMessage conversation={A} target=3000/{me}"}));
  EXPECT_FALSE(h.state.overlay);
  EXPECT_TRUE(h.state.open->messages.back().deleted);
  EXPECT_FALSE(h.state.open->compose_mode.is_editing());
  EXPECT_EQ(h.state.open->input.text, "");

  Harness incoming;
  incoming.load();
  incoming.open_with(incoming.A, {incoming.message(incoming.A, incoming.alice, 3000)});
  incoming.state.open->selection = Selection{{3000, incoming.alice}, false};
  act(incoming, Action::of(ActionKind::MessageDelete));
  EXPECT_EQ(incoming.footer(), "Only your own messages can be deleted for everyone");
  EXPECT_FALSE(incoming.state.overlay);
}

TEST(Overlays, ReactionPickerKeysAndToggling) {
  Harness h;
  h.load();
  h.open_with(h.A, {h.message(h.A, h.alice, 3000)});
  h.state.open->selection = Selection{{3000, h.alice}, false};
  act(h, Action::of(ActionKind::MessageReact));
  ASSERT_TRUE(h.state.overlay);
  h.chr(U'h');  // previous in the picker
  EXPECT_EQ(std::get<Overlay::ReactionPicker>(h.state.overlay->kind).highlighted, 5u);
  h.chr(U'j');  // a letter: search mode with it
  EXPECT_EQ(std::get<Overlay::ReactionPicker>(h.state.overlay->kind).search, "j");
  h.chr(U'q');  // typed while searching
  h.chr(U':');  // ignored
  EXPECT_EQ(std::get<Overlay::ReactionPicker>(h.state.overlay->kind).search, "jq");
  h.named(KeyKind::Esc);
  EXPECT_FALSE(h.state.overlay);

  act(h, Action::of(ActionKind::MessageReact));
  h.chr(U'2');  // the second choice: 👍
  EXPECT_EQ(h.state.open->messages.back().reactions, (std::vector<core::ReactionRecord>{{"\U0001F44D", h.me}}));
  EXPECT_EQ(h.state.recent_reactions, (std::vector<std::string>{"\U0001F44D"}));

  // Reacting with the same emoji again removes it; the recent list stays as it is.
  act(h, Action::of(ActionKind::MessageReact));
  const auto effects = h.named(KeyKind::Enter);
  ASSERT_EQ(effects.size(), 2u);
  EXPECT_TRUE(effects[0].starts_with("StoreBackendEvent event=Reaction"));
  EXPECT_TRUE(effects[1].starts_with("BackendRequest SendReaction")) << effects[1];
  EXPECT_NE(effects[1].find("remove=true"), std::string::npos);
  EXPECT_TRUE(h.state.open->messages.back().reactions.empty());
  EXPECT_EQ(h.state.recent_reactions, (std::vector<std::string>{"\U0001F44D"}));
}

// A paste while the reaction search is open is searched for: it neither closes the picker nor
// lands in the message being written. Elsewhere in the picker it goes to the input as usual.
TEST(Overlays, APasteIntoTheReactionSearchIsSearchedFor) {
  Harness h;
  h.load();
  h.open_with(h.A, {h.message(h.A, h.alice, 3000)});
  h.state.open->input = InputLine{"draft", 5};
  h.state.open->selection = Selection{{3000, h.alice}, false};
  act(h, Action::of(ActionKind::MessageReact));
  h.chr(U'/');
  EXPECT_TRUE(h.run(event::Terminal{terminal::Paste{"thumbs\n:up"}}).empty());
  ASSERT_TRUE(h.state.overlay);
  EXPECT_EQ(std::get<Overlay::ReactionPicker>(h.state.overlay->kind).search, "thumbsup");
  EXPECT_EQ(h.state.open->input.text, "draft");

  h.named(KeyKind::Esc);
  act(h, Action::of(ActionKind::MessageReact));
  h.run(event::Terminal{terminal::Paste{" more"}});
  EXPECT_FALSE(h.state.overlay);
  EXPECT_EQ(h.state.open->input.text, "draft more");
}

TEST(Overlays, ConversationMenuAndMutePickerRunTheirChoices) {
  Harness h;
  h.load();
  h.open_with(h.A, {h.message(h.A, h.alice, 3000)});
  act(h, Action::conversation_op(ConversationOp::Menu));
  ASSERT_TRUE(h.state.overlay);
  using CC = ConversationCommand::Kind;
  const auto& menu = std::get<Overlay::ConversationMenu>(h.state.overlay->kind);
  EXPECT_EQ(menu.commands, (std::vector<ConversationCommand>{{CC::Pin, false},
                                                             {CC::Mute, false},
                                                             {CC::MentionsOnly, false},
                                                             {CC::Hide, false},
                                                             {CC::Archive, false},
                                                             {CC::AllowlistAdd, false},
                                                             {CC::AllowlistMode, true},
                                                             {CC::SetNickname, false}}));
  h.named(KeyKind::Down);
  EXPECT_TRUE(h.named(KeyKind::Enter).empty());  // mute: the picker opens
  ASSERT_TRUE(h.state.overlay);
  ASSERT_TRUE(std::holds_alternative<Overlay::MutePicker>(h.state.overlay->kind));
  const auto muted = h.chr(U'2');  // 8 hours
  ASSERT_EQ(muted.size(), 1u);
  EXPECT_TRUE(muted[0].starts_with(h.expand("SaveConversationState conversation={A}"))) << muted[0];
  EXPECT_EQ(h.state.conversations.front().state.muted_until, h.now.unix_ms + 8 * 3600 * 1000);
  EXPECT_FALSE(h.state.overlay);

  act(h, Action::conversation_op(ConversationOp::Menu));
  EXPECT_EQ(std::get<Overlay::ConversationMenu>(h.state.overlay->kind).commands[1].kind, CC::Unmute);
  h.chr(U'p');
  EXPECT_EQ(h.state.conversations.front().state.pinned, 0u);
  EXPECT_FALSE(h.state.overlay);

  // The note-to-self conversation has no nickname entry.
  h.state.conversations.push_back(h.row(ConversationId::direct(h.me), 100));
  EXPECT_EQ(conversation_menu_commands(h.state, ConversationId::direct(h.me), h.now).back().kind, CC::AllowlistMode);
}

TEST(Overlays, MessageMenuConfirmRunsTheHighlightedEntry) {
  Harness h;
  h.load();
  h.open_with(h.A, {h.message(h.A, h.alice, 3000, "question?")});
  h.state.open->selection = Selection{{3000, h.alice}, false};
  h.state.focus = Pane::Messages;
  h.named(KeyKind::Enter);  // message.menu
  ASSERT_TRUE(h.state.overlay);
  h.named(KeyKind::Enter);  // Reply
  EXPECT_FALSE(h.state.overlay);
  ASSERT_TRUE(h.state.open->reply_to);
  EXPECT_EQ(h.state.open->reply_to->message, (MessageKey{3000, h.alice}));
  h.named(KeyKind::Enter);
  h.chr(U'z');  // no hotkey: closes
  EXPECT_FALSE(h.state.overlay);
}

TEST(Overlays, ClicksCloseOverlaysButTheMiddleButtonDoesNot) {
  Harness h;
  h.load();
  h.state.overlay = Overlay{Overlay::About{}};
  h.run(event::Terminal{MouseEvent{MouseKind::Down, MouseButton::Middle, 1, 1, 0}});
  EXPECT_TRUE(h.state.overlay);
  h.run(event::Terminal{MouseEvent{MouseKind::Down, MouseButton::Left, 1, 1, 0}});
  EXPECT_FALSE(h.state.overlay);
}

TEST(TerminalInput, PastedPathsBecomeAttachmentsOnlyWithAConversationOpen) {
  Harness h;
  h.load();
  h.state.overlay = Overlay{Overlay::About{}};
  const Pane focused = h.state.focus;
  EXPECT_TRUE(h.run(event::Terminal{terminal::Paste{"/tmp/photo.png"}}).empty());
  EXPECT_FALSE(h.state.overlay);
  EXPECT_EQ(h.state.focus, focused) << "no input line is drawn to take the focus";
  EXPECT_EQ(h.footer(), "Nothing was pasted: open a conversation first");
  h.open_with(h.A, {});
  EXPECT_EQ(h.run(event::Terminal{terminal::Paste{"/tmp/photo.png"}}),
            h.lines({R"(ResolvePastedPath text="/tmp/photo.png" path="/tmp/photo.png")"}));
  EXPECT_EQ(h.state.open->input.text, "");
  EXPECT_EQ(h.run(event::Terminal{terminal::Paste{"plain\twords"}}),
            h.lines({"BackendRequest SendTyping conversation={A} stopped=false"}));
  EXPECT_EQ(h.state.open->input.text, "plain\twords");
}

// A paste the input or the palette's query can't hold whole changes nothing there (a part of it
// would be text the user never wrote), sends no typing notice and says why; so does one that came
// in parts, part by part.
TEST(TerminalInput, APasteTooLongForTheInputChangesNothingAndSaysSo) {
  const std::string too_long(input_line_max_bytes + 1, 'x');
  Harness h;
  h.load();
  h.open_with(h.A, {});
  h.state.focus = Pane::Input;
  h.typed("hi");
  const InputLine typed = h.state.open->input;
  EXPECT_TRUE(h.run(event::Terminal{terminal::Paste{too_long + "\nend"}}).empty());
  EXPECT_EQ(h.state.open->input, typed);
  EXPECT_EQ(h.footer(), "Nothing was pasted: the input holds at most 64 KiB");
  // A pasted text that named no file comes back to be put in: the same.
  h.state.footer = FooterNotice{};
  EXPECT_TRUE(h.run(event::PastedPathResolved{too_long}).empty());
  EXPECT_EQ(h.state.open->input, typed);
  EXPECT_EQ(h.footer(), "Nothing was pasted: the input holds at most 64 KiB");

  // A paste that came in parts (each as long as the input holds, or longer): every part refused,
  // the short last one too; the next paste goes in.
  h.state.footer = FooterNotice{};
  for (const bool more : {true, true, false}) {
    EXPECT_TRUE(h.run(event::Terminal{terminal::Paste{"part", more}}).empty());
    EXPECT_EQ(h.state.open->input, typed);
  }
  EXPECT_EQ(h.footer(), "Nothing was pasted: the input holds at most 64 KiB");
  h.run(event::Terminal{terminal::Paste{"!"}});
  EXPECT_EQ(h.state.open->input.text, "hi!");

  h.state.footer = FooterNotice{};
  h.run(event::Terminal{KeyEvent{Key::character(U'p', modifier::ctrl)}});
  ASSERT_TRUE(h.state.palette);
  h.run(event::Terminal{terminal::Paste{too_long}});
  EXPECT_EQ(h.state.palette->query, InputLine{});
  EXPECT_EQ(h.footer(), "Nothing was pasted: the input holds at most 64 KiB");
}

TEST(TerminalInput, MentionCompletionChoosesAndRecordsThePerson) {
  Harness h;
  h.load();
  h.open_with(h.G, {});
  h.state.focus = Pane::Input;
  h.typed("hi @");
  h.named(KeyKind::Up);  // two candidates: Alice, Bob; Up wraps to Bob
  EXPECT_EQ(h.state.open->mention_choice, 1u);
  h.named(KeyKind::Tab);
  EXPECT_EQ(h.state.open->input.text, "hi @Bob ");
  EXPECT_EQ(h.state.open->input_mentions, (std::vector<InputMention>{{h.bob, "Bob"}}));
  h.typed("@");
  h.named(KeyKind::Esc);  // dismissed for this token
  EXPECT_EQ(h.state.open->mention_anchor, 8u);
  EXPECT_TRUE(h.state.open);
}

TEST(TerminalInput, EmojiShortcodeClosedByAColonBecomesTheEmoji) {
  Harness h;
  h.load();
  h.open_with(h.A, {});
  h.state.focus = Pane::Input;
  h.typed("ok :thumbsup:");
  EXPECT_EQ(h.state.open->input.text, "ok \U0001F44D");
  h.typed(" :zzqq:");
  EXPECT_EQ(h.state.open->input.text, "ok \U0001F44D :zzqq:");
}

}  // namespace
}  // namespace ovla::app::testing
