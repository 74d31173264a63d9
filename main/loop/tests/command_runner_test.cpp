#include <gtest/gtest.h>

#include <sqlite3.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <list>

#include "app/worker/tests/scripted_store.hpp"
#include "core/demo/attachments.hpp"
#include "core/files/file_names.hpp"
#include "main/loop/command_runner.hpp"
#include "main/loop/effects_worker.hpp"
#include "main/loop/sends_in_turn.hpp"
#include "main/loop/tests/loop_fixtures.hpp"
#include "main/seam/media.hpp"
#include "main/system/tests/fake_programs.hpp"
#include "platform/log/capture.hpp"
#include "platform/test_support/temp_dir.hpp"

namespace ovla::loop {
namespace {

using namespace ovla::loop::testing;
namespace fs = std::filesystem;

// Sends wait until the test opens the gate, one send per permit; every call is recorded.
class GatedBackend : public core::testing::FakeBackend {
 public:
  explicit GatedBackend(rt::Executor executor) : gate(std::move(executor)) {}
  core::BackendTask<void> send_message(core::ConversationId /*conversation*/, core::OutgoingMessage message) override {
    log.push_back("start " + std::to_string(message.sent_at));
    sent.push_back(message);
    co_await gate.notified();
    log.push_back("end " + std::to_string(message.sent_at));
    co_return send_result;
  }
  core::BackendTask<std::vector<std::uint8_t>> fetch_attachment(core::AttachmentId id) override {
    log.push_back("fetch " + id);
    co_return fetch_result;
  }
  core::BackendTask<void> edit_message(core::ConversationId conversation, std::uint64_t target_sent_at,
                                       std::string new_body, std::vector<core::MentionRecord> new_mentions) override {
    edits.push_back(std::to_string(target_sent_at) + " " + new_body);
    return FakeBackend::edit_message(std::move(conversation), target_sent_at, std::move(new_body),
                                     std::move(new_mentions));
  }
  rt::Notify gate;
  std::vector<std::string> log;
  std::vector<std::string> edits;  // "<message> <body>", in the order the backend got them
  std::vector<core::OutgoingMessage> sent;
};

app::StagedAttachment staged(std::string path, std::string content_type, std::optional<std::string> file_name) {
  app::StagedAttachment attachment;
  attachment.path = std::move(path);
  attachment.content_type = std::move(content_type);
  attachment.file_name = std::move(file_name);
  return attachment;
}

app::Effect send_effect(std::uint64_t sent_at, std::vector<app::StagedAttachment> attachments = {}) {
  app::request::SendMessage send;
  send.conversation = core::ConversationId::direct(person(2));
  send.sent_at = sent_at;
  send.body = "hi";
  send.attachments = std::move(attachments);
  return app::BackendRequest(std::move(send));
}

struct RunnerHarness {
  boost::asio::io_context io;
  std::shared_ptr<GatedBackend> backend = std::make_shared<GatedBackend>(io.get_executor());
  std::optional<rt::UnboundedSender<app::Effect>> commands;
  std::optional<rt::Receiver<app::AppEvent>> events;
  rt::JoinHandle<void> runner;
  fs::path dir;

  explicit RunnerHarness(fs::path attachments) : dir(std::move(attachments)) {
    auto [ctx, crx] = rt::unbounded_channel<app::Effect>(io.get_executor());
    auto [etx, erx] = rt::unbounded_channel<app::AppEvent>(io.get_executor());
    commands.emplace(std::move(ctx));
    events.emplace(std::move(erx));
    runner = rt::spawn(io.get_executor(),
                       backend_command_task(dir.string(), backend, std::move(crx), std::move(etx), person(1)));
  }
  // The outcomes posted, at least `expected` of them; the sends' starts are kept apart (`started`).
  std::vector<app::AppEvent> drain(std::size_t expected = 0) {
    std::vector<app::AppEvent> out;
    settle_until(io, [&] {
      while (auto e = events->try_recv()) {
        if (const auto* start = std::get_if<app::event::SendStarted>(&*e))
          started.push_back(start->sent_at);
        else
          out.push_back(std::move(*e));
      }
      return out.size() >= expected;
    });
    return out;
  }
  std::vector<std::uint64_t> started;
};

// An empty directory of its own for a test, removed with what it holds when the program ends.
fs::path fresh_dir(const std::string& name) {
  static std::list<platform::test_support::TempDir> made;
  return made.emplace_back("ovla-loop-" + name).path();
}

TEST(CommandRunner, RequestsRunOneAfterAnotherWithOutcomesInQueueOrder) {
  RunnerHarness h(fresh_dir("order"));
  (void)h.commands->send(send_effect(1));
  (void)h.commands->send(send_effect(2));
  settle(h.io);
  EXPECT_EQ(h.backend->log, (std::vector<std::string>{"start 1"})) << "the second waits for the first";
  h.backend->gate.notify_one();
  auto first = h.drain();
  EXPECT_EQ(h.backend->log, (std::vector<std::string>{"start 1", "end 1", "start 2"}));
  h.backend->gate.notify_one();
  auto second = h.drain();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(std::get<app::event::SendResult>(first[0]).sent_at, 1u);
  EXPECT_EQ(std::get<app::event::SendResult>(second[0]).sent_at, 2u);
}

// The account's edits and deletions reach the backend (which keeps them) at once, not behind a send
// that waits; and what the queue held when it closed still reaches it before the runner ends.
TEST(CommandRunner, ChangesReachTheBackendAtOnceAndBeforeTheRunnerEnds) {
  RunnerHarness h(fresh_dir("changes"));
  const auto conversation = core::ConversationId::direct(person(2));
  (void)h.commands->send(send_effect(1));
  (void)h.commands->send(app::BackendRequest{app::request::DeleteMessage{conversation, {7, person(1)}}});
  auto deleted = h.drain(1);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(std::get<app::event::DeleteResult>(deleted[0]).target, (core::MessageRef{7, person(1)}));
  EXPECT_EQ(h.backend->log, (std::vector<std::string>{"start 1"})) << "the send still waits";

  (void)h.commands->send(app::BackendRequest{app::request::EditMessage{conversation, 8, person(1), "x", {}, 9}});
  { auto closing = std::move(*h.commands); }
  h.commands.reset();
  settle(h.io);
  ASSERT_EQ(h.backend->calls.size(), 2u);
  EXPECT_EQ(h.backend->calls[1].operation, "edit_message");
  h.backend->gate.notify_one();
  settle(h.io);
  EXPECT_TRUE(h.runner.is_finished()) << "the send queued before the end went out first";
}

// A deletion for everyone of a message whose send hasn't reached the backend (waiting for its turn,
// or still copying its files) withdraws the send: nothing of it reaches the backend. One whose send
// the backend has under way reaches the backend at once, which keeps it and sends it after the
// message, so that the end of the run can't cut it off behind the send.
TEST(CommandRunner, ADeletionWithdrawsASendTheBackendHasNotAndIsKeptAtOnceOtherwise) {
  const auto dir = fresh_dir("withdraw");
  const auto slow_file = dir / "slow-file";  // read only once the test writes it
  ASSERT_EQ(::mkfifo(slow_file.c_str(), 0600), 0);
  RunnerHarness h(dir);
  const auto conversation = core::ConversationId::direct(person(2));
  const auto deletion = [&](std::uint64_t at) {
    return app::BackendRequest{app::request::DeleteMessage{conversation, {at, person(1)}}};
  };
  const auto answer_for = [](const std::vector<app::AppEvent>& events, std::uint64_t at) {
    for (const auto& event : events) {
      const auto* answer = std::get_if<app::event::DeleteResult>(&event);
      if (answer && answer->target.sent_at == at) return std::optional(*answer);
    }
    return std::optional<app::event::DeleteResult>();
  };
  (void)h.commands->send(send_effect(1));
  (void)h.commands->send(send_effect(2));
  (void)h.commands->send(send_effect(3, {staged(slow_file.string(), "image/png", "slow.png")}));
  settle(h.io);
  (void)h.commands->send(deletion(2));  // waiting for its turn: withdrawn
  (void)h.commands->send(deletion(1));  // with the backend: kept at once
  auto answers = h.drain(2);
  ASSERT_TRUE(answer_for(answers, 2) && answer_for(answers, 1));
  EXPECT_TRUE(answer_for(answers, 2)->withdrawn);
  EXPECT_FALSE(answer_for(answers, 1)->withdrawn);
  ASSERT_EQ(h.backend->calls.size(), 1u);
  EXPECT_EQ(h.backend->calls[0].operation, "delete_message");
  EXPECT_EQ(h.backend->log, (std::vector<std::string>{"start 1"})) << "kept while its send is under way";

  h.backend->gate.notify_one();
  auto sent = h.drain(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<app::event::SendResult>(sent[0]).sent_at, 1u);
  (void)h.commands->send(deletion(3));  // copying its file: withdrawn
  auto copying = h.drain(1);
  ASSERT_TRUE(answer_for(copying, 3));
  EXPECT_TRUE(answer_for(copying, 3)->withdrawn);
  { std::ofstream(slow_file) << "picture"; }  // the copy ends
  (void)h.commands->send(send_effect(4));
  settle_until(h.io, [&] { return h.backend->log.size() == 3; });
  EXPECT_EQ(h.backend->log, (std::vector<std::string>{"start 1", "end 1", "start 4"}))
      << "neither withdrawn send reached the backend";
  ASSERT_EQ(h.backend->calls.size(), 1u) << "nor did their deletions";
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"slow-file"}) << "the withdrawn send's copy is removed";
  h.backend->gate.notify_one();
  for (const auto& event : h.drain(1)) EXPECT_EQ(std::get<app::event::SendResult>(event).sent_at, 4u);
  EXPECT_EQ(h.started, (std::vector<std::uint64_t>{1, 4})) << "the app learns which sends reached the backend";
}

// An edit of a message whose send hasn't reached the backend follows that send, so it reaches
// nobody before the message; one of a send the backend has reaches it at once (the backend keeps it
// and sends it after the message); one of a send withdrawn meanwhile reaches nobody.
TEST(CommandRunner, AnEditFollowsItsMessagesSendUntilTheBackendHasIt) {
  RunnerHarness h(fresh_dir("edit-after"));
  const auto conversation = core::ConversationId::direct(person(2));
  const auto edit = [&](std::uint64_t at) {
    return app::BackendRequest{app::request::EditMessage{conversation, at, person(1), "fixed", {}, at + 100}};
  };
  (void)h.commands->send(send_effect(1));
  (void)h.commands->send(send_effect(2));
  (void)h.commands->send(send_effect(3));
  settle(h.io);
  (void)h.commands->send(edit(1));  // under way: kept at once
  (void)h.commands->send(edit(2));  // waiting: follows the send
  (void)h.commands->send(edit(3));  // waiting, then withdrawn: reaches nobody
  (void)h.commands->send(app::BackendRequest{app::request::DeleteMessage{conversation, {3, person(1)}}});
  auto kept = h.drain(2);
  const auto operations = [&] {
    std::vector<std::string> names;
    for (const auto& call : h.backend->calls) names.push_back(call.operation);
    return names;
  };
  EXPECT_EQ(operations(), std::vector<std::string>{"edit_message"}) << "only the edit of the send under way";
  h.backend->gate.notify_one();
  settle_until(h.io, [&] { return h.backend->log.size() == 3; });
  EXPECT_EQ(operations().size(), 1u) << "the edit waits for its message's send to end";
  h.backend->gate.notify_one();
  settle_until(h.io, [&] { return h.backend->calls.size() == 2; });
  settle(h.io);
  EXPECT_EQ(h.backend->log, (std::vector<std::string>{"start 1", "end 1", "start 2", "end 2"}));
  EXPECT_EQ(operations(), (std::vector<std::string>{"edit_message", "edit_message"}))
      << "the second edit after its message, and none of the withdrawn one";
}

// An edit queued behind its message's send, whose message is then deleted for everyone once the
// send reached the backend, has nothing left to change: it must not reach the backend after the
// deletion, where keeping it would replace the deletion not yet gone out and the contact would get
// the edited message instead.
TEST(CommandRunner, AnEditQueuedBehindItsSendReachesNobodyOnceTheMessageIsDeleted) {
  RunnerHarness h(fresh_dir("edit-deleted"));
  const auto conversation = core::ConversationId::direct(person(2));
  (void)h.commands->send(send_effect(1));
  (void)h.commands->send(send_effect(2));
  settle(h.io);
  (void)h.commands->send(app::BackendRequest{app::request::EditMessage{conversation, 2, person(1), "fixed", {}, 102}});
  h.backend->gate.notify_one();  // the first send ends; the second reaches the backend
  settle_until(h.io, [&] { return h.backend->log.size() == 3; });
  (void)h.commands->send(app::BackendRequest{app::request::DeleteMessage{conversation, {2, person(1)}}});
  settle_until(h.io, [&] { return h.backend->calls.size() == 1; });
  h.backend->gate.notify_one();  // the second send ends: the edit's turn
  h.drain(3);
  (void)h.commands->send(send_effect(3));  // behind the edit in turn
  settle_until(h.io, [&] { return h.backend->log.size() == 5; });
  std::vector<std::string> operations;
  for (const auto& call : h.backend->calls) operations.push_back(call.operation);
  EXPECT_EQ(operations, std::vector<std::string>{"delete_message"});
  h.backend->gate.notify_one();
  h.drain(1);
}

// The runner remembers a deletion only while an edit of its message waits in the queue behind the
// send: each such edit is passed over once the message is deleted, whatever stage its send was at,
// and then nothing of the message is left; a deletion with no edit queued leaves nothing at all.
TEST(SendsInTurn, ADeletionIsRememberedOnlyWhileAnEditOfItsMessageWaits) {
  SendsInTurn sends;
  const auto key = [](std::uint64_t at) { return app::MessageKey{at, person(1)}; };
  for (std::uint64_t at = 1; at <= 1000; ++at) EXPECT_EQ(sends.deletion(key(at)), DeletionCourse::Kept);
  EXPECT_TRUE(sends.edits_queued.empty()) << "deletions of sends done or under way";

  sends.waiting = {key(2001), key(2002)};
  sends.under_way = key(2003);
  sends.handed = true;
  // Two edits behind a waiting send, deleted; one behind a waiting send, kept; one behind a send
  // under way, deleted.
  for (const auto at : {2001, 2001, 2002, 2003}) sends.edit_queued(key(at));
  EXPECT_EQ(sends.deletion(key(2001)), DeletionCourse::Withdraws);
  EXPECT_EQ(sends.deletion(key(2003)), DeletionCourse::Kept);
  using Fate = SendsInTurn::EditFate;
  EXPECT_EQ(sends.edit_taken(key(2001)), Fate::Deleted);
  EXPECT_EQ(sends.edit_taken(key(2001)), Fate::Deleted);
  EXPECT_EQ(sends.edit_taken(key(2002)), Fate::Goes);
  EXPECT_EQ(sends.edit_taken(key(2003)), Fate::Deleted);
  EXPECT_TRUE(sends.edits_queued.empty());

  // One made after the deletion withdrew its send, still copying its files, is passed over as well.
  sends.under_way = key(3001);
  sends.handed = false;
  EXPECT_EQ(sends.deletion(key(3001)), DeletionCourse::Withdraws);
  sends.edit_queued(key(3001));
  EXPECT_EQ(sends.edit_taken(key(3001)), Fate::Deleted);
  EXPECT_TRUE(sends.edits_queued.empty());
  EXPECT_EQ(sends.edit_taken(key(4001)), Fate::Goes) << "an edit that never waited goes on";
}

// An edit of a message whose earlier edit still waits behind its send follows that edit, even once
// the send has reached the backend: handed on at once, it would be kept first and then replaced by
// the earlier one, and the contact would end with the older text.
TEST(CommandRunner, AnEditFollowsAnEarlierEditOfItsMessageStillQueued) {
  RunnerHarness h(fresh_dir("edit-edit"));
  const auto conversation = core::ConversationId::direct(person(2));
  const auto edit = [&](std::uint64_t at, std::string body) {
    return app::BackendRequest{app::request::EditMessage{conversation, at, person(1), std::move(body), {}, at + 100}};
  };
  (void)h.commands->send(send_effect(1));
  (void)h.commands->send(send_effect(2));
  settle(h.io);
  (void)h.commands->send(edit(2, "first fix"));  // behind its send
  h.backend->gate.notify_one();                  // the first send ends; the second reaches the backend
  settle_until(h.io, [&] { return h.backend->log.size() == 3; });
  (void)h.commands->send(edit(2, "second fix"));
  settle(h.io);
  EXPECT_TRUE(h.backend->edits.empty()) << "nothing overtakes the first edit";
  h.backend->gate.notify_one();
  settle_until(h.io, [&] { return h.backend->edits.size() == 2; });
  EXPECT_EQ(h.backend->edits, (std::vector<std::string>{"2 first fix", "2 second fix"}));
}

// An edit queued behind its message's send goes nowhere when that send fails, and the app is told
// why. A first send that fails before it reaches the backend (its file can't be copied) sent
// nothing: sent again, the message carries the edit. One that fails in the backend, or one made
// again by Retry (an earlier try may have reached some recipients), leaves the edit not sent
// beside it: handed on, it would reach the others ahead of the message. An edit of a later message
// goes on.
TEST(CommandRunner, AnEditQueuedBehindAFailedSendGoesNowhere) {
  using Dropped = app::event::EditResult::Dropped;
  struct Case {
    std::string name;
    bool file_missing;
    bool again;
    bool backend_fails;
    Dropped dropped;
  };
  const Case cases[] = {
      {"first send, its file missing", true, false, false, Dropped::Unsent},
      {"sent again, its file missing", true, true, false, Dropped::MessageFailed},
      {"failed in the backend", false, false, true, Dropped::MessageFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = fresh_dir("edit-unsent");
    RunnerHarness h(dir);
    const auto conversation = core::ConversationId::direct(person(2));
    const auto edit = [&](std::uint64_t at) {
      return app::BackendRequest{app::request::EditMessage{conversation, at, person(1), "fixed", {}, at + 100}};
    };
    (void)h.commands->send(send_effect(1));
    app::Effect second = c.file_missing
                             ? send_effect(2, {staged((dir / "missing.png").string(), "image/png", "missing.png")})
                             : send_effect(2);
    std::get<app::request::SendMessage>(std::get<app::BackendRequest>(second)).again = c.again;
    (void)h.commands->send(std::move(second));
    (void)h.commands->send(send_effect(3));
    settle(h.io);
    (void)h.commands->send(edit(2));
    (void)h.commands->send(edit(3));
    h.backend->gate.notify_one();
    if (c.backend_fails) {
      settle_until(h.io, [&] { return h.backend->log.size() == 3; });
      h.backend->send_result = std::unexpected(core::BackendFailure{core::BackendFailure::Network{"offline"}});
      h.backend->gate.notify_one();
      settle_until(h.io, [&] { return h.backend->log.size() == 5; });
      h.backend->send_result = {};
    }
    settle_until(h.io, [&] { return h.backend->log.back() == "start 3"; });
    h.backend->gate.notify_one();
    const auto events = h.drain(5);
    EXPECT_EQ(h.backend->edits, std::vector<std::string>{"3 fixed"});
    std::vector<app::event::EditResult> edited;
    for (const auto& event : events)
      if (const auto* result = std::get_if<app::event::EditResult>(&event)) edited.push_back(*result);
    ASSERT_EQ(edited.size(), 2u);
    EXPECT_EQ(edited[0], (app::event::EditResult{std::nullopt, conversation, {2, person(1)}, c.dropped}));
    EXPECT_EQ(edited[1].dropped, Dropped::No);
  }
}

// A reaction reaches the backend (which keeps it) at once, not behind a send that waits; one to the
// account's message whose send hasn't reached the backend follows that send, and goes nowhere when
// the send fails: it is reported not sent (it would name a message its recipients may not have).
TEST(CommandRunner, AReactionGoesAtOnceUnlessItsMessagesSendWaits) {
  RunnerHarness h(fresh_dir("reactions"));
  const auto conversation = core::ConversationId::direct(person(2));
  const auto react = [&](core::MessageRef target) {
    return app::BackendRequest{app::request::SendReaction{conversation, target, false, "👍", std::nullopt}};
  };
  const auto reactions = [&] {
    return std::ranges::count_if(h.backend->calls, [](const auto& call) { return call.operation == "send_reaction"; });
  };
  (void)h.commands->send(send_effect(1));
  (void)h.commands->send(send_effect(2));
  (void)h.commands->send(react({7, person(3)}));
  (void)h.commands->send(react({2, person(1)}));
  settle_until(h.io, [&] { return reactions() == 1; });
  EXPECT_EQ(h.backend->log, (std::vector<std::string>{"start 1"})) << "the sends still wait";

  h.backend->gate.notify_one();
  settle_until(h.io, [&] { return h.backend->log.back() == "start 2"; });
  h.backend->send_result = std::unexpected(core::BackendFailure{core::BackendFailure::Network{"offline"}});
  h.backend->gate.notify_one();
  const auto events = h.drain(4);
  EXPECT_EQ(reactions(), 1) << "the reaction to the failed message never reached the backend";
  std::vector<app::event::ReactionResult> reacted;
  for (const auto& event : events)
    if (const auto* result = std::get_if<app::event::ReactionResult>(&event)) reacted.push_back(*result);
  ASSERT_EQ(reacted.size(), 2u);
  EXPECT_EQ(reacted[0], (app::event::ReactionResult{conversation, {7, person(3)}, std::nullopt, std::nullopt}));
  EXPECT_EQ(reacted[1].target, (core::MessageRef{2, person(1)}));
  EXPECT_TRUE(reacted[1].error) << "reported not sent";
}

TEST(CommandRunner, AFailedSendIsLoggedAndReported) {
  platform::log::LogCapture logged;
  RunnerHarness h(fresh_dir("fail"));
  h.backend->send_result = std::unexpected(core::BackendFailure{core::BackendFailure::NotAllowed{}});
  (void)h.commands->send(send_effect(5));
  h.backend->gate.notify_one();
  auto events = h.drain();
  ASSERT_EQ(events.size(), 1u);
  const auto& result = std::get<app::event::SendResult>(events[0]);
  EXPECT_EQ(result.error, core::BackendFailure{core::BackendFailure::NotAllowed{}});
  EXPECT_TRUE(logged.contains("sending failed"));
  EXPECT_TRUE(logged.contains("blocked: not on the allowlist"));
}

TEST(CommandRunner, ReceiptsAndTypingProduceNoEvent) {
  RunnerHarness h(fresh_dir("quiet"));
  (void)h.commands->send(app::BackendRequest(app::request::SendReadReceipts{{core::MessageRef{1, person(3)}}}));
  (void)h.commands->send(app::BackendRequest(app::request::SendTyping{core::ConversationId::direct(person(3)), true}));
  EXPECT_TRUE(h.drain().empty());
  EXPECT_EQ(h.backend->read_receipts.size(), 1u);
}

TEST(CommandRunner, EachRequestCallsItsOperationAndReportsItsFailure) {
  const auto conversation = core::ConversationId::direct(person(3));
  const core::MessageRef target{7, person(1)};
  const core::BackendFailure failure{core::BackendFailure::Network{"down"}};
  struct Case {
    app::BackendRequest request;
    std::string operation;
    std::optional<app::AppEvent> outcome;  // none: the failure is only logged
    std::string logged;
  };
  const Case cases[] = {
      {app::request::SendReaction{conversation, target, false, "👍", "x"}, "send_reaction",
       app::event::ReactionResult{conversation, target, "x", failure}, "WARN ovla_app::app::commands: reacting failed"},
      {app::request::EditMessage{conversation, 7, person(1), "new", {}, 9}, "edit_message",
       app::event::EditResult{failure, conversation, target}, "WARN ovla_app::app::commands: editing message failed"},
      {app::request::DeleteMessage{conversation, target}, "delete_message",
       app::event::DeleteResult{failure, conversation, target},
       "WARN ovla_app::app::commands: deleting message failed"},
      {app::request::SendReadReceipts{{target}}, "send_read_receipts", std::nullopt,
       "WARN ovla_app::app::commands: sending read receipts failed"},
      {app::request::SendTyping{conversation, false}, "send_typing", std::nullopt,
       "DEBUG ovla_app::app::commands: sending a typing indicator failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    platform::log::LogCapture logged;
    RunnerHarness h(fresh_dir("each"));
    h.backend->send_result = std::unexpected(failure);
    (void)h.commands->send(c.request);
    auto events = h.drain(c.outcome ? 1 : 0);
    EXPECT_EQ(events, c.outcome ? std::vector<app::AppEvent>{*c.outcome} : std::vector<app::AppEvent>{});
    ASSERT_EQ(h.backend->calls.size(), 1u);
    EXPECT_EQ(h.backend->calls[0].operation, c.operation);
    EXPECT_TRUE(logged.contains(c.logged));
  }
}

TEST(CommandRunner, AttachmentsAreCopiedBeforeTheSendStarts) {
  const auto dir = fresh_dir("stage");
  const auto picked = dir / "elsewhere" / "photo.jpg";
  fs::create_directories(picked.parent_path());
  std::ofstream(picked) << "original";
  const auto pasted = dir / "clipboard-1.png";
  std::ofstream(pasted) << "pasted";

  RunnerHarness h(dir);
  auto photo = staged(picked.string(), "image/jpeg", "photo.jpg");
  photo.width = 640;
  photo.height = 480;
  (void)h.commands->send(send_effect(77, {photo, staged(pasted.string(), "image/png", std::nullopt)}));
  settle_until(h.io, [&] { return !h.backend->sent.empty(); });
  ASSERT_EQ(h.backend->sent.size(), 1u);
  const auto& files = h.backend->sent[0].attachments;
  ASSERT_EQ(files.size(), 2u);
  // The send carries the copies: changing the picked file afterwards changes nothing sent.
  std::ofstream(picked) << "changed";
  std::ifstream copy(files[0].path);
  std::string content((std::istreambuf_iterator<char>(copy)), {});
  EXPECT_EQ(content, "original");
  EXPECT_EQ(fs::path(files[0].path).parent_path(), dir);
  struct stat info {};
  ASSERT_EQ(::stat(files[0].path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(picked)) << "a picked file stays";
  EXPECT_FALSE(fs::exists(pasted)) << "a pasted image is moved";
  EXPECT_TRUE(fs::exists(files[1].path));
  // The picture's size read when it was staged goes with it; a file without one has none.
  EXPECT_EQ(files[0].width, 640u);
  EXPECT_EQ(files[0].height, 480u);
  EXPECT_EQ(files[1].width, std::nullopt);
  h.backend->gate.notify_one();
  h.drain();
}

TEST(CommandRunner, AMissingAttachmentFailsTheSendWithoutCallingTheBackend) {
  platform::log::LogCapture logged;
  const auto dir = fresh_dir("missing");
  RunnerHarness h(dir);
  const auto gone = (dir / "gone.txt").string();
  (void)h.commands->send(send_effect(9, {staged(gone, "text/plain", "gone.txt")}));
  auto events = h.drain(1);
  EXPECT_TRUE(h.backend->sent.empty());
  ASSERT_EQ(events.size(), 1u);
  const auto& result = std::get<app::event::SendResult>(events[0]);
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->text(), "storage error: reading " + gone + ": No such file or directory");
  EXPECT_TRUE(logged.contains("sending failed"));
}

// A download into `folder`, under the name the app gives it.
app::Effect fetch_effect(const fs::path& folder, std::string backend_id, std::string content_type,
                         std::optional<std::string> name = {}, bool voice = false) {
  core::AttachmentRecord attachment;
  attachment.backend_id = std::move(backend_id);
  attachment.content_type = std::move(content_type);
  attachment.file_name = std::move(name);
  attachment.voice_note = voice;
  const app::AttachmentKey key{core::MessageRef{1234, person(0xab)}, 1};
  std::string path = (folder / core::attachment_file_name(key.message, key.index, core::received_file_name(attachment),
                                                          attachment.content_type))
                         .string();
  return app::BackendRequest(app::request::FetchAttachment{key, core::ConversationId::direct(person(0xab)),
                                                           std::move(attachment), std::move(path)});
}

TEST(CommandRunner, DownloadsRunBesideASendAndStoreTheFilePrivately) {
  const auto dir = fresh_dir("download");
  RunnerHarness h(dir / "attachments");
  h.backend->fetch_result = std::vector<std::uint8_t>{'a', 'b', 'c'};
  (void)h.commands->send(send_effect(1));
  (void)h.commands->send(fetch_effect(h.dir, "mock:x", "application/x-unknown"));
  settle(h.io);
  // The download doesn't wait for the send.
  auto started = h.backend->log;
  std::ranges::sort(started);
  EXPECT_EQ(started, (std::vector<std::string>{"fetch mock:x", "start 1"}));
  h.backend->gate.notify_one();
  auto events = h.drain(2);
  ASSERT_EQ(events.size(), 2u);
  const app::event::DownloadResult* download = nullptr;
  for (const auto& e : events)
    if (auto* d = std::get_if<app::event::DownloadResult>(&e)) download = d;
  ASSERT_NE(download, nullptr);
  ASSERT_TRUE(download->result.has_value()) << download->result.error().text();
  EXPECT_EQ(download->result->size, 3u);
  const auto* status = std::get_if<core::AttachmentStatus::Downloaded>(&download->result->status.kind);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(fs::path(status->path).filename().string(), "1234-ab000000-1-attachment.bin");
  struct stat info {};
  ASSERT_EQ(::stat(status->path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "attachments").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(CommandRunner, AVoiceNoteWithoutReadableAudioGetsThePlaceholderWaveform) {
  const auto dir = fresh_dir("voice");
  RunnerHarness h(dir);
  h.backend->fetch_result = std::vector<std::uint8_t>{1, 2, 3, 4};
  (void)h.commands->send(fetch_effect(h.dir, "mock:v", "audio/ogg", std::nullopt, true));
  auto events = h.drain(1);
  ASSERT_EQ(events.size(), 1u);
  const auto& result = std::get<app::event::DownloadResult>(events[0]).result;
  ASSERT_TRUE(result.has_value());
  const std::vector<std::uint8_t> content{1, 2, 3, 4};
  EXPECT_EQ(result->waveform, placeholder_waveform(content));
  EXPECT_FALSE(result->duration_secs.has_value());
}

TEST(CommandRunner, AFailedFetchIsReportedAndWritesNothing) {
  platform::log::LogCapture logged;
  const auto dir = fresh_dir("fetchfail");
  RunnerHarness h(dir / "attachments");
  h.backend->fetch_result = std::unexpected(core::BackendFailure{core::BackendFailure::NotFound{}});
  (void)h.commands->send(fetch_effect(h.dir, "mock:nope", "image/png"));
  auto events = h.drain(1);
  ASSERT_EQ(events.size(), 1u);
  const auto& result = std::get<app::event::DownloadResult>(events[0]).result;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), core::BackendFailure{core::BackendFailure::NotFound{}});
  EXPECT_TRUE(logged.contains("attachment download failed"));
  EXPECT_FALSE(fs::exists(dir / "attachments"));
}

TEST(CommandRunner, ClosingTheQueueAbortsRunningDownloads) {
  RunnerHarness h(fresh_dir("abort"));
  // A fetch that never answers: the gate is never opened for it.
  struct Stuck : GatedBackend {
    using GatedBackend::GatedBackend;
    core::BackendTask<std::vector<std::uint8_t>> fetch_attachment(core::AttachmentId) override {
      co_await gate.notified();
      co_return std::vector<std::uint8_t>{};
    }
  };
  boost::asio::io_context& io = h.io;
  auto stuck = std::make_shared<Stuck>(io.get_executor());
  auto [ctx, crx] = rt::unbounded_channel<app::Effect>(io.get_executor());
  auto [etx, erx] = rt::unbounded_channel<app::AppEvent>(io.get_executor());
  auto runner = rt::spawn(io.get_executor(),
                          backend_command_task(h.dir.string(), stuck, std::move(crx), std::move(etx), person(1)));
  (void)ctx.send(fetch_effect(h.dir, "mock:slow", "image/png"));
  settle(io);
  { auto closing = std::move(ctx); }
  settle(io);
  EXPECT_TRUE(runner.is_finished());
  stuck->gate.notify_one();
  settle(io);
  EXPECT_FALSE(erx.try_recv().has_value()) << "an aborted download sends nothing";
}

// A store handle whose answers wait for the test; it records the order of the requests.
struct SlowStore : app::testing::ScriptedStore {
  SlowStore(rt::Notify* g, std::vector<std::string>* a) : gate(g), applied(a) {}
  rt::Notify* gate;
  std::vector<std::string>* applied;
  rt::Task<core::StoreResult<void>> apply_event(core::BackendEvent event) {
    co_await gate->notified();
    const auto& message = std::get<core::BackendEvent::Message>(event.kind).message;
    applied->push_back(std::to_string(message.sent_at));
    co_return core::StoreResult<void>{};
  }
};

TEST(EffectsWorker, AppliesEveryQueuedEffectInOrderBeforeEnding) {
  boost::asio::io_context io;
  rt::Notify gate(io.get_executor());
  std::vector<std::string> applied;
  auto [etx, erx] = rt::unbounded_channel<app::AppEvent>(io.get_executor());
  auto channel =
      effects_channel_new(io.get_executor(), SlowStore{&gate, &applied}, etx, std::make_shared<rt::ManualClock>());
  for (std::uint64_t i = 1; i <= 3; ++i)
    (void)channel.sender.send(app::effect::StoreBackendEvent{message_event(4, i, "x")});
  { auto closing = std::move(channel.sender); }
  settle(io);
  EXPECT_TRUE(applied.empty());
  EXPECT_FALSE(channel.worker.is_finished());
  for (int i = 0; i < 3; ++i) {
    gate.notify_one();
    settle(io);
  }
  EXPECT_EQ(applied, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(channel.worker.is_finished());
}

// A store that writes bursts: each call logged, the event sent at 2 refused for its own values.
struct BurstStore : app::testing::ScriptedStore {
  explicit BurstStore(std::vector<std::string>* l) : log(l) {}
  std::vector<std::string>* log;
  rt::Task<core::StoreResult<std::vector<core::StoreResult<core::EventWritten>>>> apply_events(
      std::vector<core::BackendEvent> events) {
    std::string line = "burst";
    std::vector<core::StoreResult<core::EventWritten>> results;
    for (const auto& event : events) {
      const auto sent_at = std::get<core::BackendEvent::Message>(event.kind).message.sent_at;
      line += " " + std::to_string(sent_at);
      results.push_back(sent_at == 2 ? core::StoreResult<core::EventWritten>(
                                           std::unexpected(core::StoreError::out_of_range("timestamp")))
                                     : core::EventWritten{});
    }
    log->push_back(line);
    co_return results;
  }
  Reply<void> mark_read(core::ConversationId, std::uint64_t) {
    log->push_back("mark_read");
    co_return core::StoreResult<void>{};
  }
};

TEST(EffectsWorker, BackendEventsQueuedTogetherAreWrittenAsOneBurstInQueueOrder) {
  boost::asio::io_context io;
  std::vector<std::string> log;
  auto [etx, erx] = rt::unbounded_channel<app::AppEvent>(io.get_executor());
  auto channel = effects_channel_new(io.get_executor(), BurstStore{&log}, etx, std::make_shared<rt::ManualClock>());
  for (std::uint64_t i = 1; i <= 3; ++i)
    (void)channel.sender.send(app::effect::StoreBackendEvent{message_event(4, i, "x")});
  (void)channel.sender.send(
      app::effect::MarkConversationRead{core::ConversationId::direct(core::ServiceId::aci(core::Uuid{}))});
  (void)channel.sender.send(app::effect::StoreBackendEvent{message_event(4, 4, "x")});
  { auto closing = std::move(channel.sender); }
  settle(io);
  EXPECT_EQ(log, (std::vector<std::string>{"burst 1 2 3", "mark_read", "burst 4"}));
  int failures = 0;
  while (auto event = erx.try_recv()) failures += std::holds_alternative<app::event::StorageFailed>(*event) ? 1 : 0;
  EXPECT_EQ(failures, 1);  // the one event that failed, reported as it would be alone
  EXPECT_TRUE(channel.worker.is_finished());
}

// A burst holding a message whose timer runs from its sending (the account's) moves the next expiry:
// it is asked once the burst is written, and posted; other bursts ask nothing.
TEST(EffectsWorker, ABurstThatStartsATimerPostsTheNextExpiry) {
  boost::asio::io_context io;
  std::vector<std::string> log;
  auto [etx, erx] = rt::unbounded_channel<app::AppEvent>(io.get_executor());
  BurstStore store{&log};
  store.next = 31'000;
  auto channel = effects_channel_new(io.get_executor(), store, etx, std::make_shared<rt::ManualClock>());
  (void)channel.sender.send(app::effect::StoreBackendEvent{message_event(4, 1, "x")});
  settle(io);
  core::BackendEvent timed = message_event(4, 3, "x");
  auto& message = std::get<core::BackendEvent::Message>(timed.kind).message;
  message.expire_timer = 30;
  message.expire_started_at = 1000;
  (void)channel.sender.send(app::effect::StoreBackendEvent{std::move(timed)});
  { auto closing = std::move(channel.sender); }
  settle(io);
  EXPECT_EQ(log, (std::vector<std::string>{"burst 1", "burst 3"}));
  std::vector<app::AppEvent> posted;
  while (auto event = erx.try_recv()) posted.push_back(std::move(*event));
  EXPECT_EQ(posted, (std::vector<app::AppEvent>{app::event::NextExpiry{31'000}}));
}

// A history store that is full until the test makes room: each burst and each other change is
// logged, and fails as a whole while it is full, as the history store fails one; reads go on.
struct FullStore : app::testing::ScriptedStore {
  FullStore(bool* f, std::vector<std::string>* l) : full(f), log(l) {}
  bool* full;
  std::vector<std::string>* log;
  rt::Task<core::StoreResult<std::vector<core::StoreResult<core::EventWritten>>>> apply_events(
      std::vector<core::BackendEvent> events) {
    std::string line = *full ? "full" : "burst";
    for (const auto& event : events) {
      const auto* message = std::get_if<core::BackendEvent::Message>(&event.kind);
      line += " " + (message ? std::to_string(message->message.sent_at) : std::string("other"));
    }
    log->push_back(line);
    if (*full) co_return std::unexpected(disk_full());
    co_return std::vector<core::StoreResult<core::EventWritten>>(events.size());
  }
  Reply<void> mark_read(core::ConversationId, std::uint64_t) { co_return change("mark_read"); }
  Reply<void> update_attachment(core::MessageRef, std::uint64_t, core::AttachmentRecord) {
    co_return change("update_attachment");
  }
  Reply<std::vector<core::ExpiredMessage>> expire_due(std::uint64_t, std::uint32_t) {
    if (auto changed = change("expire_due"); !changed) co_return std::unexpected(changed.error());
    co_return std::vector<core::ExpiredMessage>{};
  }
  Reply<void> drop_expired_marks(std::vector<core::MessageRef>) { co_return change("drop_expired_marks"); }
  Reply<void> file_to_write(std::string) { co_return change("file_to_write"); }

  static core::StoreError disk_full() { return core::StoreError::database({SQLITE_FULL, "database or disk is full"}); }
  core::StoreResult<void> change(const std::string& name) {
    log->push_back(*full ? "full " + name : name);
    if (*full) return std::unexpected(disk_full());
    return {};
  }
};

int storage_failures(rt::Receiver<app::AppEvent>& events) {
  int failures = 0;
  while (auto event = events.try_recv()) failures += std::holds_alternative<app::event::StorageFailed>(*event) ? 1 : 0;
  return failures;
}

// The effects worker over a FullStore that starts full, on a manual clock.
struct FullHistory {
  explicit FullHistory(std::vector<core::ExpiredMessage> unforgotten = {}) {
    auto [sender, receiver] = rt::unbounded_channel<app::AppEvent>(io.get_executor());
    posted_events.emplace(std::move(receiver));
    FullStore store{&full, &log};
    store.unforgotten = std::move(unforgotten);
    channel.emplace(effects_channel_new(io.get_executor(), std::move(store), std::move(sender), clock));
  }
  void send(app::Effect effect) { (void)channel->sender.send(std::move(effect)); }
  void event(std::uint64_t sent_at) { send(app::effect::StoreBackendEvent{message_event(4, sent_at, "x")}); }
  void later(std::chrono::seconds wait) {
    clock->advance(wait);
    settle(io);
  }
  int failures() { return storage_failures(*posted_events); }
  std::vector<app::AppEvent> posted() {
    std::vector<app::AppEvent> answers;
    while (auto answer = posted_events->try_recv()) answers.push_back(std::move(*answer));
    return answers;
  }
  // Closes the queue; whether the worker then ended.
  bool closed() {
    { auto closing = std::move(channel->sender); }
    settle(io);
    return channel->worker.is_finished();
  }

  boost::asio::io_context io;
  bool full = true;
  std::vector<std::string> log;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::optional<rt::Receiver<app::AppEvent>> posted_events;
  std::optional<EffectsChannel> channel;
};

const core::ConversationId with_person_4 = core::ConversationId::direct(person(4));

// Backend events the history store fails to take (it is full) are held, with those that come
// after them, and written again in order, each failed try told, until the store takes them, within
// the run; a change queued meanwhile waits behind them, what only reads goes on.
TEST(EffectsWorker, WhatTheHistoryFailsToTakeIsWrittenAgainInOrderOnceItCan) {
  using std::chrono::seconds;
  FullHistory h;
  h.event(1);
  h.event(2);
  settle(h.io);
  EXPECT_EQ(h.log, (std::vector<std::string>{"full 1 2"}));
  EXPECT_EQ(h.failures(), 1);
  h.event(3);
  h.send(app::effect::MarkConversationRead{with_person_4});
  h.send(app::effect::LoadMessages{with_person_4});
  settle(h.io);
  EXPECT_EQ(h.log, (std::vector<std::string>{"full 1 2"}));
  const std::vector<app::AppEvent> loaded = h.posted();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<app::event::MessagesLoaded>(loaded[0]));

  struct Step {
    seconds later;
    bool full;
    std::vector<std::string> tried;
    int failures;
  };
  const Step steps[] = {
      {seconds(1), true, {"full 1 2 3"}, 1},  // after the first wait
      {seconds(1), true, {}, 0},              // the wait has doubled
      {seconds(1), true, {"full 1 2 3"}, 1},
      {seconds(3), false, {}, 0},  // room now; the next try is 4 s on
      {seconds(1), false, {"burst 1 2 3", "mark_read"}, 0},
  };
  for (const Step& step : steps) {
    h.log.clear();
    h.full = step.full;
    h.later(step.later);
    EXPECT_EQ(h.log, step.tried);
    EXPECT_EQ(h.failures(), step.failures);
  }
  h.log.clear();
  h.event(4);  // nothing held: written at once
  settle(h.io);
  EXPECT_EQ(h.log, std::vector<std::string>{"burst 4"});
  EXPECT_TRUE(h.closed());
}

app::request::FetchAttachment download_of(std::uint64_t sent_at) {
  return {{{sent_at, person(4)}, 0}, with_person_4, core::AttachmentRecord{}, "attachments/" + std::to_string(sent_at)};
}

// While the history store holds events, an expiry pass, the dropping of marks, a download's result
// and the listing of a download's file wait behind them and run after them in the order they came,
// a start's pass answering the marks earlier runs left besides.
TEST(EffectsWorker, ChangesQueuedBehindHeldEventsRunAfterThemInTheirOrder) {
  FullHistory h({core::ExpiredMessage{with_person_4, {7, person(4)}, {}}});
  h.event(1);
  h.send(app::effect::ExpireMessages{.now = 5, .unforgotten = true});
  h.send(app::effect::DropExpiredMarks{{{7, person(4)}}});
  h.send(app::effect::SaveAttachment{{{1, person(4)}, 0}, core::AttachmentRecord{}});
  h.send(app::effect::ListDownload{download_of(1)});
  h.event(2);
  settle(h.io);
  EXPECT_EQ(h.log, (std::vector<std::string>{"full 1"}));
  EXPECT_EQ(h.failures(), 1);
  EXPECT_TRUE(h.posted().empty()) << "the download waits";

  h.full = false;
  h.later(std::chrono::seconds(1));
  EXPECT_EQ(h.log, (std::vector<std::string>{"full 1", "burst 1", "expire_due", "drop_expired_marks",
                                             "update_attachment", "file_to_write", "burst 2"}));
  const std::vector<app::AppEvent> posted = h.posted();
  ASSERT_EQ(posted.size(), 2u);
  const auto* pass = std::get_if<app::event::MessagesExpired>(&posted[0]);
  ASSERT_TRUE(pass);
  EXPECT_FALSE(pass->error);
  ASSERT_EQ(pass->expired.size(), 1u);
  EXPECT_EQ(pass->expired[0].message, (core::MessageRef{7, person(4)}));
  EXPECT_EQ(posted[1], app::AppEvent(app::event::DownloadListed{download_of(1)}));
  EXPECT_TRUE(h.closed());
}

// A send's copies are listed at once, held writes or not (its message, behind them, names them when
// it is written): the send doesn't wait for the store; one the full store can't list fails.
TEST(EffectsWorker, ASendsCopiesAreListedAheadOfHeldWrites) {
  FullHistory h;
  app::request::SendMessage send;
  send.sent_at = 5;
  h.send(app::effect::ListSend{send, {"attachments/5"}});
  settle(h.io);
  EXPECT_EQ(h.posted(), (std::vector<app::AppEvent>{app::event::SendResult{
                            5, core::BackendFailure{core::BackendFailure::Storage{FullStore::disk_full().text()}}}}));
  h.event(1);
  settle(h.io);
  h.full = false;
  h.send(app::effect::ListSend{send, {"attachments/5"}});
  settle(h.io);
  EXPECT_EQ(h.log, (std::vector<std::string>{"full file_to_write", "full 1", "file_to_write"}));
  const std::vector<app::AppEvent> posted = h.posted();
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.back(), app::AppEvent(app::event::SendListed{send}));
  EXPECT_TRUE(h.closed());
}

// A download whose file the full history store can't list is not held: it fails at once, as a
// download the user sees fail, and nothing after it waits for it.
TEST(EffectsWorker, ADownloadTheFullHistoryCantListFailsAtOnce) {
  FullHistory h;
  h.send(app::effect::ListDownload{download_of(1)});
  settle(h.io);
  EXPECT_EQ(h.log, (std::vector<std::string>{"full file_to_write"}));
  const std::vector<app::AppEvent> posted = h.posted();
  ASSERT_EQ(posted.size(), 1u);
  const auto* failed = std::get_if<app::event::DownloadResult>(&posted[0]);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->result);
  EXPECT_EQ(failed->key, download_of(1).key);
  h.full = false;
  h.event(2);
  settle(h.io);
  EXPECT_EQ(h.log, (std::vector<std::string>{"full file_to_write", "burst 2"}));
  EXPECT_TRUE(h.closed());
}

// A change the history store fails because it is full (a reading) is held like events, and what
// comes after it waits behind it, until the store takes it.
TEST(EffectsWorker, AChangeTheFullHistoryFailsIsHeldWithWhatFollowsIt) {
  FullHistory h;
  h.send(app::effect::MarkConversationRead{with_person_4, 1000});
  h.event(1);
  settle(h.io);
  EXPECT_EQ(h.log, (std::vector<std::string>{"full mark_read"}));
  EXPECT_EQ(h.failures(), 1);
  h.later(std::chrono::seconds(1));
  EXPECT_EQ(h.log, (std::vector<std::string>{"full mark_read", "full mark_read"}));
  EXPECT_EQ(h.failures(), 1);

  h.full = false;
  h.later(std::chrono::seconds(2));
  EXPECT_EQ(h.log, (std::vector<std::string>{"full mark_read", "full mark_read", "mark_read", "burst 1"}));
  const std::vector<app::AppEvent> posted = h.posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<app::event::NextExpiry>(posted[0]));
  EXPECT_TRUE(h.closed());
}

// What the history store still fails to take when the queue closes is tried once more, and then
// left to the next start with a WARN line (the run's own changes are lost, said in another): the
// worker ends, the run's end isn't held up.
TEST(EffectsWorker, WhatTheHistoryStillFailsToTakeAtTheEndIsLeftToTheNextStart) {
  platform::log::LogCapture logged;
  FullHistory h;
  h.event(1);
  h.send(app::effect::MarkConversationRead{with_person_4, 1000});
  EXPECT_TRUE(h.closed());
  EXPECT_EQ(h.log, (std::vector<std::string>{"full 1", "full 1"}));
  EXPECT_EQ(h.failures(), 2);
  EXPECT_TRUE(logged.contains("the history store could not take what the backend reported"));
  EXPECT_TRUE(logged.contains("the history store could not take changes made in this run"));
}

// A message written here that the backend never sent is no report of the backend's: the next start
// has nothing to catch up on, and the line says it is lost; one reported sent meanwhile is kept.
TEST(EffectsWorker, AMessageWrittenHereAndNotSentIsSaidLostAtTheEnd) {
  platform::log::LogCapture logged;
  FullHistory h;
  const auto own = [&](std::uint64_t sent_at) {
    core::BackendEvent event = message_event(4, sent_at, "mine");
    std::get<core::BackendEvent::Message>(event.kind).message.status = core::MessageStatus::Sending;
    return app::effect::StoreBackendEvent{std::move(event)};
  };
  h.send(own(1));
  h.send(own(2));
  h.send(app::effect::StoreBackendEvent{core::BackendEvent{core::BackendEvent::Receipt{
      3, core::MessageRef{2, std::get<core::BackendEvent::Message>(own(2).event.kind).message.sender}, std::nullopt,
      core::MessageStatus::Sent}}});
  EXPECT_TRUE(h.closed());
  EXPECT_TRUE(logged.contains("messages written in this run that were not sent; they are lost"));
  EXPECT_TRUE(logged.contains("messages=1"));
  EXPECT_TRUE(logged.contains("the next start catches up on it"));
  EXPECT_TRUE(logged.contains("events=2"));
}

}  // namespace
}  // namespace ovla::loop

namespace ovla::loop {
namespace {

TEST(CommandRunnerVoice, AWavVoiceNoteGetsItsDurationAndWaveformFromTheData) {
  const auto dir = fresh_dir("wav");
  RunnerHarness h(dir);
  std::array<std::int16_t, 16> envelope{};
  for (std::size_t i = 0; i < envelope.size(); ++i) envelope[i] = static_cast<std::int16_t>(1000 * (i + 1));
  h.backend->fetch_result = core::demo::mock_voice_wav(3, envelope);
  (void)h.commands->send(fetch_effect(h.dir, "mock:voice", "audio/wav", "voice-1.wav"));
  auto events = h.drain(1);
  ASSERT_EQ(events.size(), 1u);
  const auto& result = std::get<app::event::DownloadResult>(events[0]).result;
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->duration_secs, 3u);
  ASSERT_TRUE(result->waveform.has_value());
  EXPECT_EQ(result->waveform->size(), 16u);
  EXPECT_EQ(result->waveform->back(), 7);
}

}  // namespace
}  // namespace ovla::loop

namespace ovla::loop {
namespace {

TEST(TranscriptionTask, AFailureIsLoggedAndReportedOnce) {
  platform::log::LogCapture logged;
  RunnerHarness h(fresh_dir("transcribe"));
  app::request::Transcribe transcribe;
  transcribe.path = "/nowhere/voice.wav";
  transcribe.key = app::AttachmentKey{core::MessageRef{5, person(3)}, 0};
  transcribe.conversation = core::ConversationId::direct(person(3));
  (void)h.commands->send(app::BackendRequest(std::move(transcribe)));
  auto events = h.drain(1);
  ASSERT_EQ(events.size(), 1u);
  const auto& outcome = std::get<app::event::TranscriptionResult>(events[0]);
  EXPECT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.key.message.sent_at, 5u);
  EXPECT_TRUE(logged.contains("voice note transcription failed"));
}

// A transcription stopped because its voice note's message left ends its program at once, answers
// nothing, and leaves nothing of its scratch folder (the partial transcript it wrote) in the
// attachments folder; the next transcription runs as ever.
TEST(TranscriptionTask, AStoppedOneEndsItsProgramAnswersNothingAndLeavesNothing) {
  system::testing::FakePrograms fakes;
  const fs::path started = fakes.dir() / "started.pid";
  // The first run writes part of a transcript and waits; a later one answers at once.
  fakes.add_script("whisper",
                   "while [ $# -gt 1 ]; do [ \"$1\" = --output_dir ] && out=$2; shift; done\n"
                   "if [ -e '" +
                       started.string() +
                       "' ]; then echo quick words; exit 0; fi\n"
                       "echo partial > \"$out/t.txt\"\n"
                       "echo $$ > '" +
                       started.string() + ".new' && mv '" + started.string() + ".new' '" + started.string() +
                       "'\nexec sleep 600");
  const fs::path attachments = fresh_dir("transcribe-stop");
  RunnerHarness h(attachments);
  const auto key = [](std::uint64_t sent_at) { return app::AttachmentKey{core::MessageRef{sent_at, person(3)}, 0}; };
  const auto transcribe = [&](std::uint64_t sent_at) {
    app::request::Transcribe request;
    request.path = (attachments / "note.ogg").string();
    request.settings.mode = app::TranscriptionMode::Local;
    request.key = key(sent_at);
    request.conversation = core::ConversationId::direct(person(3));
    return app::Effect(app::BackendRequest(std::move(request)));
  };

  (void)h.commands->send(transcribe(5));
  ASSERT_TRUE(settle_until(h.io, [&] { return fs::exists(started); }));
  pid_t pid = -1;
  std::ifstream(started) >> pid;
  ASSERT_GT(pid, 0);
  (void)h.commands->send(app::Effect(app::BackendRequest(app::request::StopTranscription{key(5)})));
  EXPECT_TRUE(settle_until(h.io, [&] { return ::kill(pid, 0) != 0; })) << "the transcriber ended";
  EXPECT_TRUE(settle_until(h.io, [&] { return fs::is_empty(attachments); })) << "its scratch folder removed";

  (void)h.commands->send(transcribe(6));
  const auto events = h.drain(1);
  ASSERT_EQ(events.size(), 1u);
  const auto& outcome = std::get<app::event::TranscriptionResult>(events[0]);
  EXPECT_EQ(outcome.key, key(6));
  ASSERT_TRUE(outcome.result) << outcome.result.error().text();
  EXPECT_EQ(outcome.result->text, "quick words");
}

}  // namespace
}  // namespace ovla::loop

#include "main/loop/effect_dispatch.hpp"

namespace ovla::loop {
namespace {

TEST(EffectDispatch, AClosedQueueDropsOnlyItsEffectsWithOneErrorEach) {
  platform::log::LogCapture logged;
  boost::asio::io_context io;
  auto [commands_tx, commands_rx] = rt::unbounded_channel<app::Effect>(io.get_executor());
  auto [config_tx, config_rx] = rt::unbounded_channel<SettingSave>(io.get_executor());
  auto [events_tx, events_rx] = rt::unbounded_channel<app::AppEvent>(io.get_executor());
  auto [paste_tx, paste_rx] = rt::unbounded_channel<PasteRequest>(io.get_executor());
  auto effects_tx = [&] {
    auto [tx, rx] = rt::unbounded_channel<app::Effect>(io.get_executor());
    return tx;  // the receiver is gone: the effects worker has ended
  }();
  EffectRunner runner{io.get_executor(), commands_tx, effects_tx, config_tx, events_tx, paste_tx, std::nullopt, {}};
  app::AppState state;

  effect_dispatch(runner, {}, state);
  EXPECT_TRUE(logged.lines().empty()) << "an empty list does nothing";

  effect_dispatch(runner,
                  {app::effect::LoadStartup{},
                   app::BackendRequest(app::request::SendTyping{core::ConversationId::direct(person(1)), false}),
                   app::effect::MarkConversationRead{core::ConversationId::direct(person(1))}},
                  state);
  std::size_t errors = 0;
  for (const auto& line : logged.lines())
    if (line.find("ERROR ovla::app: a worker task stopped; dropping an effect") != std::string::npos) ++errors;
  EXPECT_EQ(errors, 2u);
  EXPECT_TRUE(commands_rx.try_recv().has_value()) << "the backend request is still delivered";
}

}  // namespace
}  // namespace ovla::loop
