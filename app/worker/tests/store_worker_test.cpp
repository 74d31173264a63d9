/*
 * Checks which store calls store_effect_run makes for an effect and which event, if any, it
 * answers, with ScriptedStore behind it. A test scripts replies or a failure, runs effects one at
 * a time to their end through run() or run_for(), then compares the event and the call list. Calls
 * pile up over a whole test, so a list compared at the end covers each effect run so far. Every
 * test gets its own fixture and so starts with an empty store.
 */
#include "app/worker/store_worker.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/worker/tests/scripted_store.hpp"
#include "platform/log/capture.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovla::app {
namespace {

using testing::ScriptedStore;

const core::ServiceId alice{core::ServiceIdKind::Aci, core::Uuid{1, 2, 3}};
const core::ConversationId with_alice = core::ConversationId::direct(alice);

class StoreWorker : public ::testing::Test {
 protected:
  // A task that did not finish marks the test failed and yields nullopt, so the checks after it
  // still run.
  std::optional<AppEvent> run(Effect effect) {
    auto result = platform::runtime::block_on(io, store_effect_run(store, std::move(effect)));
    EXPECT_TRUE(result);
    return result ? std::move(*result) : std::nullopt;
  }
  // Expects the effect to answer with an E. Any other outcome marks the test failed and yields a
  // default E, which is why E must be default-constructible.
  template <class E>
  E run_for(Effect effect) {
    std::optional<AppEvent> event = run(std::move(effect));
    EXPECT_TRUE(event && std::holds_alternative<E>(*event));
    return event && std::holds_alternative<E>(*event) ? std::get<E>(std::move(*event)) : E{};
  }

  boost::asio::io_context io;
  ScriptedStore store;
};

TEST_F(StoreWorker, SnapshotOfAnEmptyStore) {
  const auto loaded = run_for<event::StoreLoaded>(effect::LoadStartup{});
  EXPECT_TRUE(loaded.conversations.empty());
  EXPECT_TRUE(loaded.recent_reactions.empty());
  EXPECT_FALSE(loaded.last_open);
  // Both facts are asked for even though no conversation was found, and a missing entry is no
  // error. The order is fixed: conversations, last open, reactions.
  EXPECT_EQ(store.calls, (std::vector<std::string>{"load_conversations", "get_app_state ui.last_open_conversation",
                                                   "get_app_state ui.recent_reactions"}));
}

TEST_F(StoreWorker, SnapshotReadsTheStoredFacts) {
  core::ConversationRow row;
  row.id = with_alice;
  row.name = "Alice";
  row.state.notify = core::NotifyMode::Mentions;
  row.state.muted_until = core::muted_until_unmuted;
  store.rows = {row};
  // Blanks at both ends and a tab in the middle must still give exactly two emoji.
  store.app_state["ui.recent_reactions"] = "  \U0001F44D\t\u2764\uFE0F  ";
  // An unreadable entry empties only its own field; the conversations and reactions of the same
  // snapshot still load.
  store.app_state["ui.last_open_conversation"] = "group:" + std::string(63, 'a');
  auto loaded = run_for<event::StoreLoaded>(effect::LoadStartup{});
  EXPECT_EQ(loaded.conversations, std::vector<core::ConversationRow>{row});
  EXPECT_EQ(loaded.recent_reactions, (std::vector<std::string>{"\U0001F44D", "\u2764\uFE0F"}));
  EXPECT_FALSE(loaded.last_open);  // 63 digits do not parse

  EXPECT_EQ(run(effect::SaveRecentReactions{loaded.recent_reactions}), std::nullopt);
  // Saving what was loaded normalises the text: the outer blanks are gone and the tab has become
  // one space.
  EXPECT_EQ(store.app_state["ui.recent_reactions"], "\U0001F44D \u2764\uFE0F");
  // This overwrites the unreadable entry, so the next startup finds a value that parses.
  EXPECT_EQ(run(effect::SaveLastOpenConversation{with_alice}), std::nullopt);
  loaded = run_for<event::StoreLoaded>(effect::LoadStartup{});
  EXPECT_EQ(loaded.last_open, with_alice);
}

TEST_F(StoreWorker, PagesSearchAndReceiptsCarryTheEffectsArguments) {
  const core::MessageRef anchor{1234, alice};
  run_for<event::MessagesLoaded>(effect::LoadMessages{with_alice});
  run_for<event::OlderMessagesLoaded>(effect::LoadOlderMessages{with_alice, anchor});
  const auto around = run_for<event::MessagesAroundLoaded>(effect::LoadMessagesAround{with_alice, anchor});
  EXPECT_EQ(around.target, anchor);
  const auto results = run_for<event::SearchResults>(effect::SearchMessages{std::nullopt, "  hello "});
  // The query passes through untrimmed, both to the store and back in the event.
  EXPECT_EQ(results.query, "  hello ");
  const auto detail = run_for<event::MessageDetailLoaded>(effect::LoadMessageDetail{with_alice, anchor});
  EXPECT_EQ(detail.message, anchor);
  // The effects carry no limits; 200 for pages, 100 around an anchor and 50 for a search come from
  // the worker. The 1234 is the anchor's first value, and only the older page passes a cursor.
  EXPECT_EQ(store.calls,
            (std::vector<std::string>{"messages_before 200", "messages_before 200 cursor", "messages_around 100 1234",
                                      "search_messages [  hello ] 50", "load_receipts"}));
}

TEST_F(StoreWorker, WritesAnswerNothing) {
  EXPECT_EQ(run(effect::StoreBackendEvent{core::BackendEvent{core::BackendEvent::Connection{}}}), std::nullopt);
  EXPECT_EQ(run(effect::SaveAttachment{{{1, alice}, 2}, {}}), std::nullopt);
  EXPECT_EQ(run(effect::StoreNickname{alice, std::nullopt}), std::nullopt);
  ConversationState state;
  state.muted_until = 0;
  state.notify = core::NotifyMode::Mentions;
  EXPECT_EQ(run(effect::SaveConversationState{with_alice, state}), std::nullopt);
  EXPECT_EQ(store.saved_state, state);
  EXPECT_EQ(store.calls, (std::vector<std::string>{"apply_event", "update_attachment 2", "set_nickname <none>",
                                                   "set_conversation_state"}));
}

// Reading starts timers, and so does writing a message the account sent with one: the next expiry
// follows each of them.
TEST_F(StoreWorker, WritesThatMayStartATimerAnswerTheNextExpiry) {
  // This stays set for the whole test, so an effect that answers without 5000 is one for which the
  // worker did not ask.
  store.next = 5000;
  EXPECT_EQ(run_for<event::NextExpiry>(effect::MarkConversationRead{with_alice, 1000}).at, 5000u);
  const core::ConversationId other = core::ConversationId::group(core::GroupId{});
  store.decreases = {{with_alice, 2}, {other, 1}};
  const auto marked = run_for<event::ReadMarked>(effect::MarkMessagesRead{{{1, alice}}, 1000, false});
  // The store's decreases come back as pairs of conversation and count, in the same order.
  EXPECT_EQ(marked.marked, (std::vector<std::pair<ConversationId, std::uint32_t>>{{with_alice, 2}, {other, 1}}));
  EXPECT_EQ(marked.next_expiry, 5000u);
  EXPECT_TRUE(marked.kept_syncs.empty());
  // With no count lowered the event must still come, since it also carries the kept sync and the
  // next expiry.
  store.decreases.clear();
  const auto kept = run_for<event::ReadMarked>(effect::MarkMessagesRead{{{1, alice}}, 1000, true});
  EXPECT_TRUE(kept.marked.empty());
  EXPECT_EQ(kept.kept_syncs, std::vector<std::uint64_t>{1000});  // the read sync it came from, by its time
  // A reading made here that the backend kept while the history couldn't take it: likewise.
  const auto kept_here = run_for<event::ReadMarked>(effect::MarkConversationRead{with_alice, 2000, true});
  // With its last value true, the effect answers ReadMarked in place of the bare NextExpiry it
  // gave at the start, as there is now a sync to report.
  EXPECT_EQ(kept_here.next_expiry, 5000u);
  EXPECT_EQ(kept_here.kept_syncs, std::vector<std::uint64_t>{2000});

  core::MessageRecord sent;
  sent.conversation = with_alice;
  sent.sent_at = 4000;
  sent.status = core::MessageStatus::Sending;
  // The message is taken by value, so the test can go on changing one record between writes.
  const auto written = [&](core::MessageRecord m) {
    return run(effect::StoreBackendEvent{core::BackendEvent{core::BackendEvent::Message{std::move(m)}}});
  };
  EXPECT_EQ(written(sent), std::nullopt);  // no timer
  sent.expire_timer = 30;
  EXPECT_EQ(written(sent), std::nullopt);  // not started (a received message waits for its reading)
  // Both conditions now hold, a timer of 30 and a start time, and only then does the worker ask
  // for the next expiry.
  sent.expire_started_at = 4000;
  EXPECT_EQ(written(sent), AppEvent(event::NextExpiry{5000}));
  // The report that one sent here went out starts its timer; a failed send starts nothing.
  const auto reported = [&](core::MessageStatus status) {
    return run(effect::StoreBackendEvent{
        core::BackendEvent{core::BackendEvent::Receipt{4500, {4000, alice}, std::nullopt, status}}});
  };
  // The two reports differ in their status alone, so the status decides whether the worker asks.
  EXPECT_EQ(reported(core::MessageStatus::Failed), std::nullopt);
  EXPECT_EQ(reported(core::MessageStatus::Sent), AppEvent(event::NextExpiry{5000}));
  // Each reading is followed by its own next_expiry. Of the three message writes only the third
  // has one, and of the two reports only the second.
  EXPECT_EQ(store.calls,
            (std::vector<std::string>{"mark_read", "next_expiry", "read_elsewhere 1", "next_expiry", "read_elsewhere 1",
                                      "next_expiry", "mark_read", "next_expiry", "apply_event", "apply_event",
                                      "apply_event", "next_expiry", "apply_event", "apply_event", "next_expiry"}));
}

TEST_F(StoreWorker, AnExpiryPassRemovesEveryDueBatchThenAnswersTheNextExpiry) {
  // Builds messages that differ by their first reference value, counting up from the given start:
  // batch(3, 1000) gives 1000, 1001 and 1002.
  const auto batch = [](std::size_t count, std::uint64_t first) {
    std::vector<core::ExpiredMessage> messages;
    for (std::size_t i = 0; i < count; ++i) messages.push_back({with_alice, {first + i, alice}, {}});
    return messages;
  };
  // A full batch means more may be due, so the worker asks again; the batch of 3 falls short and
  // ends the pass without another, empty query.
  store.due = {batch(expiry_batch_limit, 1), batch(3, 1000)};
  store.next = 90'000;
  auto pass = run_for<event::MessagesExpired>(effect::ExpireMessages{60'000});
  EXPECT_EQ(pass.expired.size(), expiry_batch_limit + 3);
  EXPECT_EQ(pass.next, 90'000u);
  EXPECT_FALSE(pass.error);
  EXPECT_EQ(store.calls, (std::vector<std::string>{"expire_due 60000 500", "expire_due 60000 500", "next_expiry"}));

  // A failing store ends the pass, its error for the app to try again later.
  store.fail_on = "expire_due";
  // The answer is still MessagesExpired and not StorageFailed, with the store's error carried
  // inside it.
  pass = run_for<event::MessagesExpired>(effect::ExpireMessages{60'000});
  EXPECT_TRUE(pass.expired.empty());
  EXPECT_EQ(pass.error, AppError(core::StoreError::corrupt("notify").text()));
  // The store still has 90'000 scripted and next_expiry is not set to fail, yet a failed pass
  // reports no next expiry.
  EXPECT_FALSE(pass.next);

  store.fail_on.reset();
  EXPECT_EQ(run(effect::DropExpiredMarks{{{1, alice}, {2, alice}}}), std::nullopt);
  EXPECT_EQ(store.calls.back(), "drop_expired_marks 2");
}

// A start's pass also answers the marks earlier passes left unforgotten, each message once; when
// they can't be read, the pass's own outcome stands.
TEST_F(StoreWorker, AStartsPassAddsTheMarksTheBackendHasYetToForget) {
  store.due = {{{with_alice, {1, alice}, {"attachments/1-0.png"}}}};
  // The first mark repeats the message that expires in this pass, but without its file; the second
  // is found only here.
  store.unforgotten = {{with_alice, {1, alice}, {}}, {with_alice, {2, alice}, {}}};
  store.next = 90'000;
  auto pass = run_for<event::MessagesExpired>(effect::ExpireMessages{.now = 60'000, .unforgotten = true});
  ASSERT_EQ(pass.expired.size(), 2u);
  // For the repeated message the pass's own entry is the one kept. Keeping the other would lose
  // the path of its attachment.
  EXPECT_EQ(pass.expired[0], (core::ExpiredMessage{with_alice, {1, alice}, {"attachments/1-0.png"}}));
  EXPECT_EQ(pass.expired[1].message, (core::MessageRef{2, alice}));
  EXPECT_EQ(pass.next, 90'000u);
  // The marks are read last, after the pass has its own result. The earlier passes, which did not
  // set unforgotten, never made this call.
  EXPECT_EQ(store.calls, (std::vector<std::string>{"expire_due 60000 500", "next_expiry", "expired_unforgotten"}));

  platform::log::LogCapture logged;
  store.fail_on = "expired_unforgotten";
  // The first pass used up the only due batch, so nothing expires here and the failed read is all
  // that could show.
  pass = run_for<event::MessagesExpired>(effect::ExpireMessages{.now = 60'000, .unforgotten = true});
  EXPECT_TRUE(pass.expired.empty());
  // The failure goes to the log alone; the event reports a pass without error.
  EXPECT_FALSE(pass.error);
  EXPECT_TRUE(logged.contains("couldn't read the expired messages the backend has yet to forget"));
}

// The files the store lists for removal are read for the app, and taken off the list once removed.
TEST_F(StoreWorker, ListedFilesAreReadAndForgotten) {
  store.listed_files = {"attachments/1-0.png"};
  EXPECT_EQ(run(effect::ListFilesToRemove{}), AppEvent(event::FilesToRemove{{"attachments/1-0.png"}}));
  EXPECT_EQ(run(effect::ForgetRemovedFiles{{"attachments/1-0.png"}}), std::nullopt);
  EXPECT_EQ(store.calls, (std::vector<std::string>{"files_to_remove", "files_removed 1"}));
}

TEST_F(StoreWorker, UpdateStateRoundTripsAndReadsLeniently) {
  // The negative time checks that the sign survives the way to text and back.
  EXPECT_EQ(run(effect::SaveUpdateState{Release{{1, 4, 0}, 600}, -7}), std::nullopt);
  EXPECT_EQ(store.app_state["updates.checked_at"], "-7");
  // A release is stored as its version, a space and its number in decimal.
  EXPECT_EQ(store.app_state["updates.latest"], "1.4.0 600");
  auto stored = std::get<event::UpdateState::Stored>(run_for<event::UpdateState>(effect::LoadUpdateState{}).state);
  EXPECT_EQ(stored.checked_at, -7);
  EXPECT_EQ(stored.latest, (Release{{1, 4, 0}, 600}));

  // A sign needs digits after it, and trailing characters reject the whole text. The last value is
  // one above the largest 64-bit signed number: it reads as none and does not wrap.
  const std::pair<std::string, std::optional<std::int64_t>> checked[] = {
      {" 600 ", 600},
      {"+600", 600},
      {"-600", -600},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"600a", std::nullopt},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& [text, value] : checked) {
    store.app_state["updates.checked_at"] = text;
    // The load still answers Stored when the time does not read, since std::get would throw on
    // another alternative. One bad entry therefore does not hide the other.
    stored = std::get<event::UpdateState::Stored>(run_for<event::UpdateState>(effect::LoadUpdateState{}).state);
    EXPECT_EQ(stored.checked_at, value) << text;
  }
  // The version needs all three parts and the number must follow it; a run of two spaces between
  // them is accepted.
  const std::pair<std::string, std::optional<Release>> latest[] = {
      {"1.4.0 600", Release{{1, 4, 0}, 600}},
      {"1.4.0  600", Release{{1, 4, 0}, 600}},
      {"1.4.0", std::nullopt},
      {"1.4.0 soon", std::nullopt},
      {"1.4 600", std::nullopt},
  };
  // checked_at still holds the overflowing text from the loop above, so the release is read here
  // next to an unreadable time.
  for (const auto& [text, value] : latest) {
    store.app_state["updates.latest"] = text;
    stored = std::get<event::UpdateState::Stored>(run_for<event::UpdateState>(effect::LoadUpdateState{}).state);
    EXPECT_EQ(stored.latest, value) << text;
  }
}

TEST_F(StoreWorker, FailuresBecomeStorageFailed) {
  platform::log::LogCapture logged;
  store.fail_on_key = "ui.recent_reactions";  // the snapshot's third step
  // Two reads succeeded before this failure, but no partial snapshot is answered.
  auto failed = run_for<event::StorageFailed>(effect::LoadStartup{});
  EXPECT_EQ(failed.error, AppError("corrupt value in the database: notify"));
  EXPECT_TRUE(logged.contains("store operation failed"));

  // The two update-check entries are written together: either failing leaves both unwritten.
  store.fail_on_key = "updates.checked_at";
  run_for<event::StorageFailed>(effect::SaveUpdateState{Release{{1, 0, 0}, 1}, 2});
  // The map was empty before, so a count of 0 shows that the entry which was not set to fail
  // stayed unwritten too.
  EXPECT_EQ(store.app_state.count("updates.latest"), 0u);
  store.fail_on_key = "updates.latest";
  run_for<event::StorageFailed>(effect::SaveUpdateState{Release{{1, 0, 0}, 1}, 2});
  EXPECT_EQ(store.app_state.count("updates.checked_at"), 0u);
  EXPECT_EQ(store.calls.back(), "set_app_states updates.checked_at updates.latest");

  store.fail_on_key.reset();
  store.fail_on = "*";
  // "*" makes the double answer with the closed error, and the worker passes the store's own text
  // on.
  failed = run_for<event::StorageFailed>(effect::MarkConversationRead{with_alice});
  EXPECT_EQ(failed.error, AppError("the store is closed"));
}

TEST_F(StoreWorker, StrayEffectsAreDroppedWithAnError) {
  platform::log::LogCapture logged;
  // Bell stands for any effect that is not for the store: it gives no event, not even
  // StorageFailed, and makes no store call.
  EXPECT_EQ(run(effect::Bell{}), std::nullopt);
  EXPECT_TRUE(logged.contains("a non-store effect reached the store worker; dropped"));
  EXPECT_TRUE(store.calls.empty());
}

}  // namespace
}  // namespace ovla::app
