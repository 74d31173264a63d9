// The account's own edits and deletions for everyone: shown going out until the backend reports the
// service took them, as a failed send once stopped for good, and made again by Retry.

#include "app/update/tests/harness.hpp"

#include "app/update/key_dispatch.hpp"
#include "app/update/message_actions.hpp"
#include "app/update/sending.hpp"
#include "app/state/lookups.hpp"

namespace ovla::app::testing {
namespace {

using core::BackendEvent;
using core::ChangeSending;
using MA = MessageAction;

struct OwnChanges : ::testing::Test {
  Harness h;
  void SetUp() override {
    h.load();
    h.open_with(h.A, {h.message(h.A, h.me, 3000, "old text"), h.message(h.A, h.alice, 3500)});
  }
  const core::MessageRecord& mine() const { return *loaded_message(h.state, {3000, h.me}); }
  std::vector<std::string> state_of(bool deletion, std::optional<ChangeSending> state,
                                    std::optional<std::string> failure = std::nullopt) {
    return h.backend(BackendEvent{BackendEvent::ChangeState{h.A, {3000, h.me}, deletion, state, std::move(failure)}});
  }
  std::vector<std::string> edit(std::string text) {
    h.state.focus = Pane::Input;
    h.state.open->compose_mode.editing = 3000;
    h.state.open->input = InputLine{text, text.size()};
    Effects out;
    key_action_dispatch(h.state, Action::of(ActionKind::InputSend), h.now, out);
    return effects_print(out);
  }
  std::vector<std::string> retry() {
    Effects out;
    message_action_run(h.state, {3000, h.me}, MessageAction{MA::Retry{}}, h.now, out);
    return effects_print(out);
  }
  std::vector<MessageAction> menu() {
    h.state.open->selection = Selection{{3000, h.me}, false};
    Effects out;
    key_action_dispatch(h.state, Action::of(ActionKind::MessageMenu), h.now, out);
    if (!h.state.overlay) return {};
    auto actions = std::get<Overlay::MessageMenu>(h.state.overlay->kind).actions;
    h.state.overlay.reset();
    return actions;
  }
};

// Each kind of change goes through the same course: going out (the ◌ of a message still sending),
// taken (its own status again), stopped for good (a failed send's mark, Retry offered, the notice
// standing until it goes out), made again by Retry.
TEST_F(OwnChanges, AChangeShowsGoingOutUntilTakenAndAsAFailedSendOnceStopped) {
  struct Case {
    bool deletion;
    std::string notice;
    std::string request;
  };
  const Case cases[] = {
      {false, "Couldn't edit message: the service refused it",
       R"(BackendRequest EditMessage conversation={A} sent_at=3000 own_id={me} body="new text" mentions=[] edited_at=)"},
      {true, "Couldn't delete message: the service refused it",
       "BackendRequest DeleteMessage conversation={A} target=3000/{me}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deletion ? "deletion" : "edit");
    SetUp();
    std::vector<std::string> made;
    if (c.deletion) {
      h.state.open->selection = Selection{{3000, h.me}, false};
      Effects out;
      key_action_dispatch(h.state, Action::of(ActionKind::MessageDelete), h.now, out);
      made = h.chr(U'y');
    } else {
      made = edit("new text");
    }
    const std::string sending = std::string("StoreBackendEvent event=ChangeState {A} 3000/{me} ") +
                                (c.deletion ? "deletion" : "edit") + " sending";
    EXPECT_NE(std::find(made.begin(), made.end(), h.expand(sending)), made.end());
    EXPECT_EQ(mine().change_sending, ChangeSending::Sending);
    EXPECT_EQ(status_shown(mine()), core::MessageStatus::Sending) << "nothing says it went out";

    // Taken: the message's own status again; a later failure of another change takes its place.
    EXPECT_EQ(state_of(c.deletion, std::nullopt).size(), 1u);
    EXPECT_EQ(mine().change_sending, std::nullopt);
    EXPECT_EQ(status_shown(mine()), core::MessageStatus::Sent);

    // Stopped for good: a failed send's mark, Retry, and the notice until it goes out.
    state_of(c.deletion, ChangeSending::Failed, "the service refused it");
    EXPECT_EQ(status_shown(mine()), core::MessageStatus::Failed);
    EXPECT_EQ(h.footer(), c.notice);
    h.backend(BackendEvent{BackendEvent::Connection{core::ConnectionState::Connected}});
    EXPECT_EQ(h.footer(), c.notice) << "a refusal stays when the service is reached again";
    h.backend(BackendEvent{BackendEvent::Receipt{4000, {3000, h.me}, h.alice, core::MessageStatus::Read}});
    EXPECT_EQ(h.footer(), c.notice) << "the message itself going out says nothing of its change";
    const auto actions = menu();
    ASSERT_FALSE(actions.empty());
    EXPECT_EQ(actions.front(), MessageAction{MA::Retry{}});

    const auto again = retry();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0], h.expand(sending));
    EXPECT_TRUE(again[1].starts_with(h.expand(c.request))) << again[1];
    EXPECT_EQ(mine().change_sending, ChangeSending::Sending);
    EXPECT_EQ(h.footer(), c.notice) << "the notice stays until the change goes out";
    state_of(c.deletion, std::nullopt);
    EXPECT_EQ(h.footer(), "");
  }
}

// The backend couldn't keep the change at all (its store failed): stopped here, as a refusal is.
TEST_F(OwnChanges, AChangeTheBackendCouldNotKeepIsStopped) {
  edit("new text");
  const core::BackendFailure full{core::BackendFailure::Storage{"database or disk is full"}};
  EXPECT_EQ(h.run(event::EditResult{full, h.A, {3000, h.me}}),
            h.lines({"StoreBackendEvent event=ChangeState {A} 3000/{me} edit failed"}));
  EXPECT_EQ(mine().change_sending, ChangeSending::Failed);
  EXPECT_EQ(h.footer(), "Couldn't edit message: " + full.text());
  EXPECT_TRUE(h.run(event::EditResult{std::nullopt, h.A, {3000, h.me}}).empty());
}

// A deletion that withdrew its message's send before its turn: nothing went out, and the message
// stays as not sent, its deletion done.
TEST_F(OwnChanges, ADeletionThatWithdrewItsSendSaysNothingWentOut) {
  h.state.open->messages.front().status = core::MessageStatus::Sending;
  state_of(true, ChangeSending::Sending);
  event::DeleteResult withdrawn{std::nullopt, h.A, {3000, h.me}, true};
  EXPECT_EQ(h.run(withdrawn), h.lines({"StoreBackendEvent event=ChangeState {A} 3000/{me} deletion taken",
                                       "StoreBackendEvent event=Receipt 3000/{me} failed"}));
  EXPECT_EQ(mine().change_sending, std::nullopt);
  EXPECT_EQ(mine().status, core::MessageStatus::Failed);
  EXPECT_EQ(h.footer(), "Deleted before it was sent: nothing went out");
}

// The runner dropped the edit queued behind a send that failed. Before it reached the backend, the
// first send, nothing of the message went out: sent again it carries the edit, which needs nothing
// more. Past the backend, or sent again by Retry, some recipients may hold the message: the edit
// stays not sent beside it.
TEST_F(OwnChanges, AnEditDroppedBehindAFailedSendIsDoneOnlyIfNothingOfTheMessageWentOut) {
  using Dropped = event::EditResult::Dropped;
  struct Case {
    Dropped dropped;
    std::optional<ChangeSending> change;
    std::string footer;
  };
  const Case cases[] = {
      {Dropped::Unsent, std::nullopt, ""},
      {Dropped::MessageFailed, ChangeSending::Failed,
       "Couldn't edit message: its message wasn't sent; Retry sends the message, then the edit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.dropped));
    SetUp();
    edit("new text");
    h.run(event::EditResult{std::nullopt, h.A, {3000, h.me}, c.dropped});
    EXPECT_EQ(mine().change_sending, c.change);
    EXPECT_EQ(mine().body, "new text");
    EXPECT_EQ(h.footer(), c.footer);
  }
}

// A picture sent in the conversation with Alice: its send, held while its copy is being listed.
request::SendMessage picture_sent_listing(Harness& h) {
  h.load();
  h.state.attachments_dir = "/data/attachments";
  h.open_with(h.A, {});
  h.state.focus = Pane::Input;
  h.state.open->staged_attachment = StagedAttachment{"/tmp/cat.png", "image/png", "cat.png", 1234, 10, 20};
  const Effects sending = app_update(h.state, event::Terminal{KeyEvent{Key::named(KeyKind::Enter)}}, h.now);
  return std::get<effect::ListSend>(sending.front()).send;
}

// A deletion for everyone of a message still sending takes its send back while it hasn't begun, and
// the confirmation and the footer say which course it takes: withdrawn here while the copy it sends
// is being listed (nothing is asked of the backend, and the listing's answer sends nothing),
// withdrawn by the runner while it waits for its turn (the deletion goes there), and followed by the
// deletion once the runner has begun it.
TEST(SendDeletion, ASendNotBegunIsWithdrawnAndOneUnderWayIsFollowed) {
  // ListingFails: the copies' listing fails after the send was withdrawn; nothing more is said of it.
  enum class Stage { Listing, ListingFails, Waiting, Started };
  for (const Stage stage : {Stage::Listing, Stage::ListingFails, Stage::Waiting, Stage::Started}) {
    SCOPED_TRACE(static_cast<int>(stage));
    Harness h;
    const request::SendMessage send = picture_sent_listing(h);
    const MessageKey key{send.sent_at, h.me};
    const bool listing = stage == Stage::Listing || stage == Stage::ListingFails;
    if (!listing) h.run(event::SendListed{send});
    if (stage == Stage::Started) h.run(event::SendStarted{send.sent_at});
    EXPECT_EQ(send_deletion(h.state, key), stage == Stage::Started ? SendDeletion::FollowsIt : SendDeletion::Withdraws);

    h.state.open->selection = Selection{key, false};
    Effects out;
    key_action_dispatch(h.state, Action::of(ActionKind::MessageDelete), h.now, out);
    const auto deleted = h.chr(U'y');
    const auto asked = std::count_if(deleted.begin(), deleted.end(), [](const std::string& line) {
      return line.starts_with("BackendRequest DeleteMessage");
    });
    EXPECT_TRUE(loaded_message(h.state, key)->deleted);
    // Its files listed to go: the copy is never made, or is removed with the message.
    EXPECT_NE(std::find(deleted.begin(), deleted.end(), "ListFilesToRemove"), deleted.end());
    if (listing) {
      EXPECT_EQ(asked, 0);
      EXPECT_EQ(h.footer(), "Deleted before it was sent: nothing went out");
      EXPECT_EQ(loaded_message(h.state, key)->status, core::MessageStatus::Failed);
      const core::BackendFailure full{core::BackendFailure::Storage{"database or disk is full"}};
      const auto answered =
          stage == Stage::Listing ? h.run(event::SendListed{send}) : h.run(event::SendResult{send.sent_at, full});
      EXPECT_TRUE(answered.empty()) << "nothing of it goes out";
      EXPECT_EQ(h.footer(), "Deleted before it was sent: nothing went out");
    } else {
      EXPECT_EQ(asked, 1);
      EXPECT_EQ(h.footer(), stage == Stage::Started ? "Sending now: deleted for everyone right after it goes out" : "");
      // Its outcome ends the send: a retry of it waits for its turn again. One under way that then
      // fails is no send to try again: its deletion stands.
      std::optional<core::BackendFailure> failure;
      if (stage == Stage::Started) failure = core::BackendFailure{core::BackendFailure::Network{"unreachable"}};
      h.run(event::SendResult{send.sent_at, failure});
      EXPECT_EQ(loaded_message(h.state, key)->status, core::MessageStatus::Sent);
      EXPECT_EQ(h.footer(), stage == Stage::Started ? "Sending now: deleted for everyone right after it goes out" : "");
    }
    EXPECT_TRUE(h.state.sends_listing.empty() && h.state.sends_started.empty() && h.state.sends_withdrawn.empty() &&
                h.state.sends_deleted.empty());
  }
}

// The command runner may begin a send before the app hears so: the deletion the app took for a
// withdrawal then follows the send. Should that send fail, its deletion still stands: the message is
// no send to try again, and nothing says it wasn't sent.
TEST(SendDeletion, ASendBegunBeforeTheAppHeardItAndThenFailingLeavesItsDeletionStanding) {
  Harness h;
  h.load();
  h.open_with(h.A, {});
  h.state.focus = Pane::Input;
  h.state.open->input = InputLine{"hasty words", 11};
  const Effects sending = app_update(h.state, event::Terminal{KeyEvent{Key::named(KeyKind::Enter)}}, h.now);
  std::optional<request::SendMessage> send;
  for (const Effect& effect : sending) {
    const auto* asked = std::get_if<BackendRequest>(&effect);
    if (const auto* message = asked ? std::get_if<request::SendMessage>(asked) : nullptr) send = *message;
  }
  ASSERT_TRUE(send);
  const MessageKey key{send->sent_at, h.me};
  ASSERT_EQ(send_deletion(h.state, key), SendDeletion::Withdraws) << "the app hasn't heard the send began";
  h.state.open->selection = Selection{key, false};
  Effects out;
  key_action_dispatch(h.state, Action::of(ActionKind::MessageDelete), h.now, out);
  h.chr(U'y');

  h.run(event::SendStarted{send->sent_at});
  h.run(event::DeleteResult{std::nullopt, h.A, key, false});  // kept: it follows the send
  h.run(event::SendResult{send->sent_at, core::BackendFailure{core::BackendFailure::Network{"unreachable"}}});
  EXPECT_TRUE(loaded_message(h.state, key)->deleted);
  EXPECT_EQ(loaded_message(h.state, key)->status, core::MessageStatus::Sent);
  EXPECT_FALSE(h.footer().starts_with("Message not sent")) << h.footer();
  EXPECT_TRUE(h.state.sends_started.empty() && h.state.sends_deleted.empty());
}

// An edit made while its send's copies are being listed (the runner hasn't heard of the send yet)
// follows the send as an edit made at any later stage does: asked of the runner right after the send,
// never before it. When the copies can't be listed, nothing of the message went out, nor does the
// edit (the message, sent again, carries it): it needs nothing more. Once a deletion for everyone
// withdrew the send meanwhile, it goes nowhere either.
TEST(SendEdit, AnEditMadeWhileItsSendsCopiesAreListedFollowsTheSend) {
  enum class Outcome { Listed, ListingFails, Withdrawn };
  for (const Outcome outcome : {Outcome::Listed, Outcome::ListingFails, Outcome::Withdrawn}) {
    SCOPED_TRACE(static_cast<int>(outcome));
    Harness h;
    const request::SendMessage send = picture_sent_listing(h);
    const MessageKey key{send.sent_at, h.me};
    // What the runner is asked, in order: "send", "edit <body>" or "delete".
    std::vector<std::string> asked;
    const auto note = [&](const Effects& effects) {
      for (const Effect& effect : effects) {
        const auto* request = std::get_if<BackendRequest>(&effect);
        if (!request) continue;
        if (std::holds_alternative<request::SendMessage>(*request)) asked.push_back("send");
        if (const auto* edit = std::get_if<request::EditMessage>(request)) asked.push_back("edit " + edit->body);
        if (std::holds_alternative<request::DeleteMessage>(*request)) asked.push_back("delete");
      }
    };
    for (const std::string text : {"first fix", "second fix"}) {
      h.state.open->compose_mode.editing = send.sent_at;
      h.state.open->input = InputLine{text, text.size()};
      Effects out;
      key_action_dispatch(h.state, Action::of(ActionKind::InputSend), h.now, out);
      note(out);
    }
    EXPECT_EQ(loaded_message(h.state, key)->body, "second fix") << "applied here at once";
    EXPECT_EQ(loaded_message(h.state, key)->change_sending, ChangeSending::Sending);
    if (outcome == Outcome::Withdrawn) {
      h.state.open->selection = Selection{key, false};
      Effects out;
      key_action_dispatch(h.state, Action::of(ActionKind::MessageDelete), h.now, out);
      note(app_update(h.state, event::Terminal{KeyEvent{Key::character(U'y')}}, h.now));
    }
    EXPECT_TRUE(asked.empty()) << "nothing goes ahead of the send";
    const core::BackendFailure full{core::BackendFailure::Storage{"database or disk is full"}};
    note(outcome == Outcome::ListingFails ? app_update(h.state, event::SendResult{send.sent_at, full}, h.now)
                                          : app_update(h.state, event::SendListed{send}, h.now));
    const std::vector<std::string> expected[] = {{"send", "edit first fix", "edit second fix"}, {}, {}};
    EXPECT_EQ(asked, expected[static_cast<int>(outcome)]);
    const std::optional<ChangeSending> mark[] = {ChangeSending::Sending, std::nullopt, std::nullopt};
    EXPECT_EQ(loaded_message(h.state, key)->change_sending, mark[static_cast<int>(outcome)]);
    EXPECT_EQ(loaded_message(h.state, key)->body,
              outcome == Outcome::Withdrawn ? std::nullopt : std::optional<std::string>("second fix"));
    EXPECT_TRUE(h.state.sends_listing.empty() && h.state.sends_withdrawn.empty());
  }
}

// Quitting while changes still go out says so: the run's end gives them a moment, and the next
// start sends the rest.
TEST_F(OwnChanges, QuittingWhileAChangeGoesOutSaysSo) {
  edit("new text");
  Effects out;
  key_action_dispatch(h.state, Action::of(ActionKind::AppQuit), h.now, out);
  EXPECT_TRUE(h.state.quit_requested);
  EXPECT_EQ(h.footer(), "Quitting: sending 1 change (2 s at most; the rest goes out at the next start)…");
}

// An edit of a message whose send failed, stopped with it (a run that ended while both waited) or
// made once it had failed: nothing goes out, the edit stays as a change not sent, and Retry sends
// the message with the edited text, then the edit. A send reported failed may have reached some
// recipients, who drop the second copy as one they hold; the edit reaches them.
TEST_F(OwnChanges, RetryOfAFailedMessageSendsItThenItsEdit) {
  enum class Course : std::uint8_t { BothLeftFailed, EditedOnceFailed, DroppedBehindTheFailedSend };
  struct Case {
    std::string name;
    Course course;
  };
  for (const Case& c :
       {Case{"both left failed", Course::BothLeftFailed}, Case{"edited once failed", Course::EditedOnceFailed},
        Case{"dropped behind the failed send", Course::DroppedBehindTheFailedSend}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.course == Course::DroppedBehindTheFailedSend) {
      edit("new text");
      h.state.open->messages.front().status = core::MessageStatus::Failed;
      h.run(event::EditResult{std::nullopt, h.A, {3000, h.me}, event::EditResult::Dropped::MessageFailed});
    } else if (c.course == Course::EditedOnceFailed) {
      h.state.open->messages.front().status = core::MessageStatus::Failed;
      const auto made = edit("new text");
      EXPECT_TRUE(std::none_of(made.begin(), made.end(), [](const std::string& e) {
        return e.starts_with("BackendRequest");
      })) << "the edit went out ahead of its message";
      EXPECT_EQ(h.footer(), "Couldn't edit message: its message wasn't sent; Retry sends the message, then the edit");
    } else {
      edit("new text");
      h.state.open->messages.front().status = core::MessageStatus::Failed;
      state_of(false, ChangeSending::Failed, "not sent");
    }
    EXPECT_EQ(mine().change_sending, ChangeSending::Failed);
    EXPECT_EQ(mine().body, "new text");
    const auto actions = menu();
    ASSERT_FALSE(actions.empty());
    EXPECT_EQ(actions.front(), MessageAction{MA::Retry{}});

    Effects out;
    message_action_run(h.state, {3000, h.me}, MessageAction{MA::Retry{}}, h.now, out);
    std::vector<std::string> asked;
    for (const Effect& effect : out) {
      const auto* request = std::get_if<BackendRequest>(&effect);
      if (const auto* send = request ? std::get_if<request::SendMessage>(request) : nullptr)
        asked.push_back((send->again ? "send again " : "send ") + send->body);
      if (const auto* edit = request ? std::get_if<request::EditMessage>(request) : nullptr)
        asked.push_back("edit " + edit->body);
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"send again new text", "edit new text"}));
    EXPECT_EQ(mine().change_sending, ChangeSending::Sending);
    EXPECT_EQ(mine().status, core::MessageStatus::Sending);
  }
}

// A message without a stopped change retries as before: only a failed send is sent again.
TEST_F(OwnChanges, RetryLeavesAMessageWithoutAStoppedChange) {
  state_of(false, ChangeSending::Sending);
  EXPECT_TRUE(retry().empty());
  EXPECT_EQ(menu().front(), MessageAction{MA::Reply{}});
}

}  // namespace
}  // namespace ovla::app::testing
