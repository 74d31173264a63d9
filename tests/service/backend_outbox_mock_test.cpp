// The account's own edits and deletions for everyone, through the Signal backend of a device linked
// to the mock's account over the real receive loop, with the service reached through a relay the
// test cuts and restores, and what the app writes to the history store as it does: a change is kept
// (with what it changes) before anything goes out, goes out once the service is back or at the next
// start, in the order made, each once, and neither store keeps the text a deletion took back,
// whatever ended the run.

#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/signal/outbox.hpp"
#include "client-store/tests/test_support.hpp"
#include "core/store/open.hpp"
#include "core/store/store.hpp"
#include "platform/sqlite/tests/full_disk.hpp"
#include "tests/service/backend_mock_fixture.hpp"
#include "tests/service/relay.hpp"

namespace ovla::backend {
namespace {

using namespace mock_testing;
using core::ChangeSending;

class Outbox : public BackendMock {
 protected:
  // The history store on a disk that fills up when the test says so; the service behind the relay.
  void SetUp() override {
    platform::sqlite::testing::full_disk_install();
    ASSERT_TRUE(mock.ok());
    relay.emplace(io, static_cast<std::uint16_t>(mock.info()["port"].get<std::uint64_t>()));
    BackendMock::SetUp();
    if (HasFatalFailure()) return;
    history = history_open(history_path());
    ASSERT_TRUE(history);
    alice = aci_of(mock.call("contact_create", {{"name", "alice"}})["aci"]);
    direct = ConversationId::direct(alice);
  }

  brenik::ServiceConfiguration service_configuration() override { return relay->through(mock.configuration()); }

  void TearDown() override {
    platform::sqlite::testing::full_disk_set(history_path(), false);
    if (history) {
      run([&]() -> rt::Task<void> {
        auto closing = history->close();
        co_await std::move(closing);
      });
    }
    BackendMock::TearDown();
    relay.reset();
  }

  static std::function<bool(const BackendEvent&)> connection(ConnectionState state) {
    return [state](const BackendEvent& e) {
      auto* c = as<BackendEvent::Connection>(e);
      return c && c->state == state;
    };
  }
  std::function<bool(const BackendEvent&)> change(std::uint64_t target, bool deletion,
                                                  std::optional<ChangeSending> state) const {
    return [target = core::MessageRef{target, own}, deletion, state](const BackendEvent& e) {
      auto* c = as<BackendEvent::ChangeState>(e);
      return c && c->target == target && c->deletion == deletion && c->state == state;
    };
  }

  // The account's text, sent while the service is reached and written to the history as the app
  // writes what it sends.
  void send(std::uint64_t at, const std::string& text) {
    core::OutgoingMessage message;
    message.sent_at = at;
    message.body = text;
    ASSERT_TRUE(call<void>([&] { return backend().send_message(direct, message); }));
    EXPECT_EQ(mock.call("next_message", {{"contact", "alice"}})["body"], text);
    to_history_as_sent(at, text, core::MessageStatus::Sent);
  }
  // The account's message written to the history as the app writes what it sends.
  void to_history_as_sent(std::uint64_t at, const std::string& text, core::MessageStatus status) {
    core::MessageRecord record;
    record.conversation = direct;
    record.sender = own;
    record.sent_at = at;
    record.body = text;
    record.status = status;
    EXPECT_TRUE(to_history({BackendEvent{BackendEvent::Message{record}}}));
  }
  // What the app does for the user's edit and deletion: applied to the history, marked going out,
  // handed to the backend.
  void edit(std::uint64_t at, const std::string& text, bool history_takes = true) {
    EXPECT_EQ(to_history({BackendEvent{BackendEvent::Edit{direct, {at, own}, at + 1000, text, {}}},
                          BackendEvent{BackendEvent::ChangeState{direct, {at, own}, false, ChangeSending::Sending}}}),
              history_takes);
    ASSERT_TRUE(call<void>([&] { return backend().edit_message(direct, at, text, {}); }));
  }
  void remove(std::uint64_t at, bool history_takes = true) {
    EXPECT_EQ(to_history({BackendEvent{BackendEvent::RemoteDelete{direct, {at, own}}},
                          BackendEvent{BackendEvent::ChangeState{direct, {at, own}, true, ChangeSending::Sending}}}),
              history_takes);
    ASSERT_TRUE(call<void>([&] { return backend().delete_message(direct, at); }));
  }

  // Writes the events to the history in one burst, as the effects worker does; whether it took them.
  bool to_history(std::vector<BackendEvent> written) {
    bool taken = false;
    run([&]() -> rt::Task<void> {
      auto writing = history->apply_events(std::move(written));
      auto results = co_await std::move(writing);
      taken = results.has_value();
    });
    return taken;
  }
  // The start's catch-up into the history; the events it wrote.
  std::vector<BackendEvent> catch_up() {
    auto kept = call<std::vector<BackendEvent>>([&] { return backend().kept_events({direct}); });
    EXPECT_TRUE(kept);
    if (!kept) return {};
    EXPECT_TRUE(to_history(*kept));
    return std::move(*kept);
  }

  // Every row of either store that holds the text: the client store's contents and outbox, the
  // history's messages, quotes and search index.
  std::int64_t traces(const std::string& text) {
    const std::string blob = "CAST('" + text + "' AS BLOB)";
    auto client = quarnet::testing::raw_connection(account->directory / "quarnet.db");
    auto ovla = quarnet::testing::raw_connection(history_path());
    return quarnet::testing::count_rows(
               client, "SELECT count(*) FROM thread_messages WHERE instr(content_body, " + blob + ")") +
           quarnet::testing::count_rows(client, "SELECT count(*) FROM outbox WHERE instr(content, " + blob + ")") +
           quarnet::testing::count_rows(ovla, "SELECT count(*) FROM messages WHERE instr(body, '" + text +
                                                  "') OR instr(quote_preview, '" + text + "')") +
           quarnet::testing::count_rows(
               ovla, "SELECT count(*) FROM message_search_pending WHERE instr(indexed, '" + text + "')");
  }
  // Starts sending the account's text with a picture, whose upload form the service holds while its
  // gate is closed, written to the history as the app writes a message still sending; returns once
  // the backend has the send under way. The send's outcome lands in `outcome`.
  rt::JoinHandle<void> send_held(std::uint64_t at, const std::string& text,
                                 std::optional<core::BackendResult<void>>& outcome) {
    const auto picture = history_dir.path() / "picture.png";
    { std::ofstream(picture) << "not much of a picture"; }
    core::OutgoingMessage message;
    message.sent_at = at;
    message.body = text;
    message.attachments.push_back({picture.string(), "image/png", "picture.png", std::nullopt, std::nullopt});
    to_history_as_sent(at, text, core::MessageStatus::Sending);
    auto sending = [this, message, &outcome]() -> rt::Task<void> {
      auto doing = backend().send_message(direct, message);
      outcome.emplace(co_await std::move(doing));
    };
    auto task = rt::spawn(io.get_executor(), std::move(sending));
    const auto& under_way = started->shared->own_sends.under_way;
    run([&]() -> rt::Task<void> {
      while (!under_way.contains(at)) co_await boost::asio::post(io.get_executor(), boost::asio::use_awaitable);
    });
    return task;
  }
  // Runs the loop until the task has ended.
  void join(rt::JoinHandle<void>& task) {
    run([&]() -> rt::Task<void> {
      auto ending = task.join();
      (void)co_await std::move(ending);
    });
  }
  // Starts again as the program does: the messages left sending settled, then the catch-up.
  void restart_as_the_program() {
    restart();
    run([&]() -> rt::Task<void> {
      auto settling = history->fail_unsent();
      (void)co_await std::move(settling);
    });
  }
  // The account's reaction to `target` (set, or taken back), as the app hands it on.
  void react(const core::MessageRef& target, const std::string& emoji, bool removal,
             const std::optional<ConversationId>& where = std::nullopt) {
    const ConversationId conversation = where.value_or(direct);
    ASSERT_TRUE(call<void>([&] { return backend().send_reaction(conversation, emoji, removal, target); }));
  }
  static std::function<bool(const BackendEvent&)> refused(core::MessageRef target, bool removal) {
    return [target, removal](const BackendEvent& e) {
      auto* r = as<BackendEvent::ReactionRefused>(e);
      return r && r->target == target && r->removal == removal;
    };
  }
  // Runs the loop until the outbox holds nothing waiting.
  void outbox_emptied() {
    run_until([&] {
      auto client = quarnet::testing::raw_connection(account->directory / "quarnet.db");
      return quarnet::testing::count_rows(client, "SELECT count(*) FROM outbox WHERE state = 0") == 0;
    });
  }

  // The history's row of the account's message sent at `at`: deleted, its body, its change's mark.
  std::tuple<bool, std::optional<std::string>, std::optional<std::string>> history_row(std::uint64_t at) {
    auto ovla = quarnet::testing::raw_connection(history_path());
    auto statement = ovla.prepare_uncached("SELECT deleted, body, change_sending FROM messages WHERE sent_at = " +
                                           std::to_string(at));
    if (!statement || !statement->step().value_or(false)) return {false, std::nullopt, std::nullopt};
    return {statement->read_int(0).value_or(0) != 0, statement->read_text(1), statement->read_text(2)};
  }
  // The times of the envelopes that reached alice, in the order handed over.
  std::vector<std::uint64_t> delivered() {
    std::vector<std::uint64_t> order;
    for (const auto& at : mock.call("outbox_delivery_order", {{"contact", "alice"}}))
      order.push_back(at.get<std::uint64_t>());
    return order;
  }

  std::optional<std::string> history_status(std::uint64_t at) {
    auto ovla = quarnet::testing::raw_connection(history_path());
    auto statement = ovla.prepare_uncached("SELECT status FROM messages WHERE sent_at = " + std::to_string(at));
    if (!statement || !statement->step().value_or(false)) return std::nullopt;
    return statement->read_text(0);
  }

  std::filesystem::path history_path() const { return history_dir.path() / "ovla.db"; }

  // Runs the loop until `holds` (asked of the mock between short turns of the loop) is true.
  void run_until(const std::function<bool()>& holds) {
    run([&]() -> rt::Task<void> {
      boost::asio::steady_timer turn(io);
      while (!holds()) {
        turn.expires_after(std::chrono::milliseconds(20));
        co_await turn.async_wait(boost::asio::use_awaitable);
      }
    });
    EXPECT_TRUE(holds());
  }
  // How many change states reported so far said a change failed.
  std::int64_t failures_reported() {
    return std::ranges::count_if(events, [](const BackendEvent& e) {
      auto* c = as<BackendEvent::ChangeState>(e);
      return c && c->state == ChangeSending::Failed;
    });
  }

  std::optional<brenik::testing::Relay> relay;
  quarnet::testing::TempDir history_dir;
  std::optional<core::Store> history;
  core::ServiceId alice;
  ConversationId direct;
};

// Made while the service can't be reached: nothing says they went out; once it is back each goes,
// in the order made, once, and the backend says so; a start afterwards sends nothing again and
// tells the history they went out.
TEST_F(Outbox, ChangesMadeOfflineGoOutOnceInOrderWhenTheServiceIsBack) {
  const std::uint64_t t = 1'800'000'100'000;
  send(t, "first words");
  send(t + 1, "second words");

  relay->cut();
  expect(connection(ConnectionState::Offline));
  edit(t, "first words, fixed");
  remove(t + 1);
  // Kept, with what each changes, before anything went out: the deleted text is in neither store.
  EXPECT_EQ(traces("second words"), 0);
  const auto kept = catch_up();
  EXPECT_EQ(std::ranges::count_if(kept, change(t, false, ChangeSending::Sending)), 1);
  EXPECT_EQ(std::ranges::count_if(kept, change(t + 1, true, ChangeSending::Sending)), 1);
  EXPECT_EQ(std::get<2>(history_row(t + 1)), "sending");

  relay->restore();
  expect(change(t, false, std::nullopt));
  expect(change(t + 1, true, std::nullopt));
  auto edited = mock.call("next_edit", {{"contact", "alice"}});
  EXPECT_EQ(edited["edit"]["targetSentTimestamp"], t);
  EXPECT_EQ(edited["edit"]["dataMessage"]["body"], "first words, fixed");
  auto deleted = mock.call("next_message", {{"contact", "alice"}});
  EXPECT_EQ(deleted["dataMessage"]["delete"]["targetSentTimestamp"], t + 1);
  const std::uint64_t edit_at = edited["edit"]["dataMessage"]["timestamp"].get<std::uint64_t>();
  const std::uint64_t delete_at = deleted["dataMessage"]["timestamp"].get<std::uint64_t>();
  auto order = delivered();
  EXPECT_EQ(std::ranges::count(order, edit_at), 1);
  EXPECT_EQ(std::ranges::count(order, delete_at), 1);
  EXPECT_LT(std::ranges::find(order, edit_at), std::ranges::find(order, delete_at)) << "in the order made";

  restart();
  catch_up();
  EXPECT_EQ(history_row(t),
            std::tuple(false, std::optional<std::string>("first words, fixed"), std::optional<std::string>()));
  EXPECT_EQ(history_row(t + 1), std::tuple(true, std::optional<std::string>(), std::optional<std::string>()));
  EXPECT_EQ(traces("second words"), 0);
  send(t + 2, "after the start");  // the contact's next message is this one, not a change sent again
  order = delivered();
  EXPECT_EQ(std::ranges::count(order, edit_at), 1);
  EXPECT_EQ(std::ranges::count(order, delete_at), 1);
}

// A deletion for everyone, then the run ends at once (before the send's answer), with the history
// full so that it never took the deletion, then the next start with the service unreachable: the
// message is deleted in both stores, no trace of its text is left in either, and the deletion goes
// out once the service is back, once.
TEST_F(Outbox, ADeletionSurvivesTheEndOfTheRunAndAFullHistory) {
  const std::uint64_t t = 1'800'000'200'000;
  send(t, "regretted words");
  platform::sqlite::testing::full_disk_set(history_path(), true);
  relay->cut();  // the send under way never gets its answer
  remove(t, false);
  EXPECT_EQ(std::get<1>(history_row(t)), "regretted words") << "the full history didn't take it";

  restart(ConnectionState::Offline);
  platform::sqlite::testing::full_disk_set(history_path(), false);
  const auto kept = catch_up();
  EXPECT_EQ(std::ranges::count_if(kept,
                                  [&](const BackendEvent& e) {
                                    auto* d = as<BackendEvent::RemoteDelete>(e);
                                    return d && d->target == core::MessageRef{t, own};
                                  }),
            1);
  EXPECT_EQ(history_row(t), std::tuple(true, std::optional<std::string>(), std::optional<std::string>("sending")));
  EXPECT_EQ(traces("regretted words"), 0);

  relay->restore();
  expect(change(t, true, std::nullopt));
  auto deleted = mock.call("next_message", {{"contact", "alice"}});
  EXPECT_EQ(deleted["dataMessage"]["delete"]["targetSentTimestamp"], t);
  EXPECT_EQ(std::ranges::count(delivered(), deleted["dataMessage"]["timestamp"].get<std::uint64_t>()), 1);
  EXPECT_EQ(traces("regretted words"), 0);
}

// The service refuses an edit for good (its recipient is no account it knows): the backend says so,
// with why, and leaves the change stopped (the app shows it as a failed send), not sent again on
// the next connection. A deletion of a message whose own send it refused for good, refused too,
// is done instead: nobody has the message, and nothing stays failing. Once a later try of that send
// was taken, though, the contact has the message: the deletion's refusal stops it.
TEST_F(Outbox, AnEditTheServiceRefusesIsStoppedWithWhy) {
  const core::ServiceId nobody = core::ServiceId::aci(core::Uuid{0x5e, 0x1f});
  const std::uint64_t t = 1'800'000'300'000;
  ASSERT_TRUE(call<void>([&] { return backend().edit_message(ConversationId::direct(nobody), t, "never read", {}); }));
  auto refused = expect([&](const BackendEvent& e) {
    auto* c = as<BackendEvent::ChangeState>(e);
    return c && c->target == core::MessageRef{t, own} && c->state == ChangeSending::Failed;
  });
  const auto& state = std::get<BackendEvent::ChangeState>(refused.kind);
  EXPECT_FALSE(state.deletion);
  EXPECT_TRUE(state.failure && !state.failure->empty());
  auto kept = call<std::vector<BackendEvent>>([&] { return backend().kept_events({ConversationId::direct(nobody)}); });
  ASSERT_TRUE(kept);
  EXPECT_EQ(
      std::ranges::count_if(*kept,
                            [&](const BackendEvent& e) {
                              auto* c = as<BackendEvent::ChangeState>(e);
                              return c && c->target == core::MessageRef{t, own} && c->state == ChangeSending::Failed;
                            }),
      1);

  core::OutgoingMessage message;
  message.sent_at = t + 1;
  message.body = "never read either";
  auto refused_send = call<void>([&] { return backend().send_message(ConversationId::direct(nobody), message); });
  ASSERT_FALSE(refused_send);
  EXPECT_TRUE(send_failure_is_final(refused_send.error())) << refused_send.error().text();
  ASSERT_TRUE(call<void>([&] { return backend().delete_message(ConversationId::direct(nobody), t + 1); }));
  expect(change(t + 1, true, std::nullopt));

  // A send refused for good and then taken when tried again: the contact has the message, so a
  // refusal of its deletion leaves it stopped, not done.
  message.sent_at = t + 2;
  message.body = "taken the second time";
  mock.call("refuse_messages", {{"contact", "alice"}, {"refused", true}});
  auto first_try = call<void>([&] { return backend().send_message(direct, message); });
  ASSERT_FALSE(first_try);
  ASSERT_TRUE(send_failure_is_final(first_try.error())) << first_try.error().text();
  mock.call("refuse_messages", {{"contact", "alice"}, {"refused", false}});
  ASSERT_TRUE(call<void>([&] { return backend().send_message(direct, message); }));
  EXPECT_EQ(mock.call("next_message", {{"contact", "alice"}})["body"], "taken the second time");
  mock.call("refuse_messages", {{"contact", "alice"}, {"refused", true}});
  ASSERT_TRUE(call<void>([&] { return backend().delete_message(direct, t + 2); }));
  expect(change(t + 2, true, ChangeSending::Failed));
  mock.call("refuse_messages", {{"contact", "alice"}, {"refused", false}});
}

// A deletion for everyone made while its message's send is under way (its picture's upload held by
// the service) is kept at once and goes out only after the message: once the send ends within the
// run, or at the next start when the run ends first and cuts the send off. Each reaches the contact
// once; neither store keeps the deleted text; the start doesn't show the message as not sent.
TEST_F(Outbox, ADeletionMadeWhileItsMessageIsSendingFollowsItWhateverEndsTheRun) {
  const std::uint64_t t = 1'800'000'400'000;
  mock.call("gate_upload_forms", {{"closed", true}});
  std::optional<core::BackendResult<void>> first_sent;
  auto first = send_held(t, "hasty words", first_sent);
  remove(t);
  outbox_settle();
  EXPECT_TRUE(delivered().empty()) << "the deletion waits for its message";
  mock.call("gate_upload_forms", {{"closed", false}});
  expect(change(t, true, std::nullopt));
  ASSERT_TRUE(first_sent && *first_sent);
  EXPECT_EQ(mock.call("next_message", {{"contact", "alice"}})["body"], "hasty words");
  auto deleted = mock.call("next_message", {{"contact", "alice"}});
  EXPECT_EQ(deleted["dataMessage"]["delete"]["targetSentTimestamp"], t);
  const std::uint64_t delete_at = deleted["dataMessage"]["timestamp"].get<std::uint64_t>();
  auto order = delivered();
  EXPECT_EQ(std::ranges::count(order, t), 1);
  EXPECT_EQ(std::ranges::count(order, delete_at), 1);
  EXPECT_LT(std::ranges::find(order, t), std::ranges::find(order, delete_at)) << "the message, then its deletion";
  EXPECT_EQ(traces("hasty words"), 0) << "the send's own save left the deletion be";

  // The run ends while the next one's send is under way, its deletion made: the send is cut off
  // (as the end of the run aborts it), the deletion waits in the outbox.
  mock.call("gate_upload_forms", {{"closed", true}});
  std::optional<core::BackendResult<void>> second_sent;
  auto second = send_held(t + 1, "rash words", second_sent);
  remove(t + 1);
  outbox_settle();
  second.abort();
  join(second);
  EXPECT_FALSE(second_sent);
  mock.call("gate_upload_forms", {{"closed", false}});
  restart_as_the_program();
  const auto kept = catch_up();
  EXPECT_EQ(std::ranges::count_if(kept,
                                  [&](const BackendEvent& e) {
                                    auto* d = as<BackendEvent::RemoteDelete>(e);
                                    return d && d->target == core::MessageRef{t + 1, own};
                                  }),
            1)
      << "the start tells the deletion of a message the client store never saved";
  expect(change(t + 1, true, std::nullopt));
  auto followed = mock.call("next_message", {{"contact", "alice"}});
  EXPECT_EQ(followed["dataMessage"]["delete"]["targetSentTimestamp"], t + 1);
  const std::uint64_t follow_at = followed["dataMessage"]["timestamp"].get<std::uint64_t>();
  order = delivered();
  EXPECT_EQ(std::ranges::count(order, follow_at), 1);
  EXPECT_EQ(std::ranges::count(order, t + 1), 0) << "the message cut off never went";
  restart();
  catch_up();
  EXPECT_EQ(history_row(t + 1), std::tuple(true, std::optional<std::string>(), std::optional<std::string>()));
  EXPECT_EQ(history_status(t + 1), "sent") << "a deleted message is no send to try again";
  EXPECT_EQ(traces("rash words") + traces("hasty words"), 0);
  EXPECT_EQ(delivered(), order) << "nothing went out again";
}

// An edit made while its message's send is under way (its picture's upload held by the service)
// goes out only after the message, and only if the message went out: when the send is taken the
// edit follows it; when the send fails (the service became unreachable) or the run ends during it,
// the edit reaches the contact neither then nor on a later connection, and shows not sent: Retry
// sends the message, carrying the edit, then the edit (for anyone the first send may have reached).
TEST_F(Outbox, AnEditMadeWhileItsMessageIsSendingGoesOnlyIfTheMessageDid) {
  const std::uint64_t t = 1'800'000'500'000;

  mock.call("gate_upload_forms", {{"closed", true}});
  std::optional<core::BackendResult<void>> taken_sent;
  auto taken = send_held(t, "taken words", taken_sent);
  edit(t, "taken words, fixed");
  outbox_settle();
  EXPECT_TRUE(delivered().empty()) << "the edit waits for its message";
  mock.call("gate_upload_forms", {{"closed", false}});
  expect(change(t, false, std::nullopt));
  join(taken);
  ASSERT_TRUE(taken_sent && *taken_sent);
  EXPECT_EQ(mock.call("next_message", {{"contact", "alice"}})["body"], "taken words");
  auto edited = mock.call("next_edit", {{"contact", "alice"}});
  EXPECT_EQ(edited["edit"]["targetSentTimestamp"], t);
  EXPECT_EQ(edited["edit"]["dataMessage"]["body"], "taken words, fixed");
  const std::uint64_t edit_at = edited["edit"]["dataMessage"]["timestamp"].get<std::uint64_t>();
  EXPECT_EQ(delivered(), (std::vector<std::uint64_t>{t, edit_at})) << "the message, then its edit";

  // The send fails: the service goes away while it waits for the upload form.
  mock.call("gate_upload_forms", {{"closed", true}});
  std::optional<core::BackendResult<void>> cut_sent;
  auto cut = send_held(t + 1, "cut words", cut_sent);
  edit(t + 1, "cut words, fixed");
  outbox_settle();
  relay->cut();
  mock.call("gate_upload_forms", {{"closed", false}});
  join(cut);
  ASSERT_TRUE(cut_sent);
  EXPECT_FALSE(*cut_sent);
  expect(change(t + 1, false, ChangeSending::Failed));
  relay->restore();
  expect(connection(ConnectionState::Connected));
  send(t + 1, "cut words, fixed");  // Retry: the message carries the edit, and the edit follows
  edit(t + 1, "cut words, fixed");
  expect(change(t + 1, false, std::nullopt));
  const auto cut_edit = mock.call("next_edit", {{"contact", "alice"}});
  EXPECT_EQ(cut_edit["edit"]["targetSentTimestamp"], t + 1);
  const std::uint64_t cut_edit_at = cut_edit["edit"]["dataMessage"]["timestamp"].get<std::uint64_t>();

  // The run ends during the send, which it cuts off; the next start has the service.
  mock.call("gate_upload_forms", {{"closed", true}});
  std::optional<core::BackendResult<void>> ended_sent;
  auto ended = send_held(t + 2, "words cut off", ended_sent);
  edit(t + 2, "words cut off, fixed");
  outbox_settle();
  ended.abort();
  join(ended);
  EXPECT_FALSE(ended_sent);
  mock.call("gate_upload_forms", {{"closed", false}});
  restart_as_the_program();
  catch_up();
  expect(change(t + 2, false, ChangeSending::Failed));
  send(t + 3, "after the start");
  EXPECT_EQ(delivered(), (std::vector<std::uint64_t>{t, edit_at, t + 1, cut_edit_at, t + 3}))
      << "no edit of a message that hadn't gone out";
  EXPECT_EQ(history_status(t + 2), "failed") << "the message left for Retry, which sends it with the edit";
}

// The service takes an edit just as the client store's disk fills up, so that neither the send's
// save of what it sent nor the outbox's record of it taken can be written: the change stays kept,
// going out, and once the store has room it goes out again on the next connection (the same
// content with the same time, which a receiving client keeps as the one it has: contents are named
// by their sender and time, and an edit applies only over an older one); only then is it reported
// taken.
TEST_F(Outbox, AChangeTakenAsTheClientStoreFillsGoesAgainOnceItHasRoom) {
  const std::uint64_t t = 1'800'000'600'000;
  send(t, "full words");
  quarnet::testing::TempDir flags;
  platform::sqlite::testing::full_disk_install_with_flags(flags.path());
  const auto full = flags.path() / "quarnet.db.full";
  mock.call("fill_disk_on_delivery", {{"contact", "alice"}, {"flag", full.string()}});
  edit(t, "full words, fixed");
  outbox_settle();
  auto first = mock.call("next_edit", {{"contact", "alice"}});
  EXPECT_EQ(first["edit"]["dataMessage"]["body"], "full words, fixed");
  const std::uint64_t edit_at = first["edit"]["dataMessage"]["timestamp"].get<std::uint64_t>();
  ASSERT_TRUE(std::filesystem::exists(full)) << "the disk filled as the service took the edit";
  auto kept = call<std::vector<BackendEvent>>([&] { return backend().kept_events({direct}); });
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::ranges::count_if(*kept, change(t, false, ChangeSending::Sending)), 1) << "still going out";

  std::filesystem::remove(full);
  relay->cut();
  expect(connection(ConnectionState::Offline));
  relay->restore();
  expect(change(t, false, std::nullopt));
  auto again = mock.call("next_edit", {{"contact", "alice"}});
  EXPECT_EQ(again["edit"]["dataMessage"]["timestamp"], edit_at);
  EXPECT_EQ(again["edit"]["dataMessage"]["body"], "full words, fixed");
  EXPECT_EQ(std::ranges::count(delivered(), edit_at), 2);
  restart();
  send(t + 1, "after the start");
  EXPECT_EQ(std::ranges::count(delivered(), edit_at), 2) << "recorded taken: not sent a third time";
}

// The service takes a message just as the client store's disk fills up, so that the send can't keep
// its sent copy: the message went out, and the send says so (reported failed, it would be sent
// again, or deleted here while alice has it). The edit made while it was being sent follows it once
// the store has room, rather than waiting for a retry of its message.
TEST_F(Outbox, AMessageTakenAsTheClientStoreFillsIsSentAndItsEditFollows) {
  const std::uint64_t t = 1'800'000'700'000;
  quarnet::testing::TempDir flags;
  platform::sqlite::testing::full_disk_install_with_flags(flags.path());
  const auto full = flags.path() / "quarnet.db.full";
  mock.call("gate_upload_forms", {{"closed", true}});
  std::optional<core::BackendResult<void>> sent;
  auto sending = send_held(t, "filling words", sent);
  edit(t, "filling words, fixed");
  outbox_settle();
  mock.call("fill_disk_on_delivery", {{"contact", "alice"}, {"flag", full.string()}});
  mock.call("gate_upload_forms", {{"closed", false}});
  join(sending);
  outbox_settle();
  ASSERT_TRUE(std::filesystem::exists(full)) << "the disk filled as the service took the message";
  ASSERT_TRUE(sent);
  EXPECT_TRUE(*sent) << "the service took it: " << sent->error().text();
  EXPECT_EQ(mock.call("next_message", {{"contact", "alice"}})["body"], "filling words");

  // Nothing more goes out while the store is full (a send must keep its session's step): the edit
  // waits for room, not for a retry of its message.
  std::filesystem::remove(full);
  relay->cut();
  expect(connection(ConnectionState::Offline));
  relay->restore();
  expect(change(t, false, std::nullopt));
  const auto edited = mock.call("next_edit", {{"contact", "alice"}});
  EXPECT_EQ(edited["edit"]["targetSentTimestamp"], t) << edited;
  EXPECT_EQ(edited["edit"]["dataMessage"]["body"], "filling words, fixed") << edited;
  EXPECT_EQ(std::ranges::count(delivered(), t), 1) << "the message went out once";
}

// A reaction made while the service can't be reached, then taken back: kept, the removal standing
// for the reaction unless its send had begun, it goes out once the service is back, once.
TEST_F(Outbox, AReactionTakenBackOfflineGoesOutAsItsRemovalOnceTheServiceIsBack) {
  const std::uint64_t t = 1'800'000'800'000;
  send(t, "pick a day");
  const core::MessageRef theirs{t - 1, alice};

  relay->cut();
  expect(connection(ConnectionState::Offline));
  react(theirs, "👍", false);
  react(theirs, "👍", true);

  relay->restore();
  outbox_emptied();
  // A reaction whose send had begun before the cut was noticed can't be called back: it reaches
  // alice first, and the removal after it, so that she is left with none either way.
  auto removal = mock.call("next_message", {{"contact", "alice"}});
  std::vector<std::uint64_t> expected{t};
  if (removal["dataMessage"]["reaction"]["remove"] == false) {
    expected.push_back(removal["dataMessage"]["timestamp"].get<std::uint64_t>());
    removal = mock.call("next_message", {{"contact", "alice"}});
  }
  EXPECT_EQ(removal["dataMessage"]["reaction"]["emoji"], "👍") << removal;
  EXPECT_EQ(removal["dataMessage"]["reaction"]["remove"], true) << removal;
  EXPECT_EQ(removal["dataMessage"]["reaction"]["targetSentTimestamp"], t - 1) << removal;
  const std::uint64_t removal_at = removal["dataMessage"]["timestamp"].get<std::uint64_t>();

  restart();
  catch_up();
  send(t + 1, "after the start");
  expected.insert(expected.end(), {removal_at, t + 1});
  EXPECT_EQ(delivered(), expected) << "the removal once, after the reaction it stood for if that went at all";
}

// The service refuses the account's reactions for good (the recipient is no account it knows): each
// is reported refused, with why, so that it leaves the screen, and the start's catch-up no longer
// shows it; a removal refused is reported as one.
TEST_F(Outbox, AReactionTheServiceRefusesIsReportedAndLeavesTheThread) {
  const core::ServiceId nobody = core::ServiceId::aci(core::Uuid{0x5e, 0x2f});
  const ConversationId nowhere = ConversationId::direct(nobody);
  const std::uint64_t t = 1'800'000'900'000;
  for (const bool removal : {false, true}) {
    SCOPED_TRACE(removal ? "a removal" : "a reaction");
    const core::MessageRef target{t + (removal ? 1 : 0), nobody};
    react(target, "🎉", removal, nowhere);
    const auto said = expect(refused(target, removal));
    const auto& refusal = std::get<BackendEvent::ReactionRefused>(said.kind);
    EXPECT_EQ(refusal.conversation, nowhere);
    EXPECT_EQ(refusal.emoji, "🎉");
    EXPECT_FALSE(refusal.failure.empty());
  }
  auto kept = call<std::vector<BackendEvent>>([&] { return backend().kept_events({nowhere}); });
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::ranges::count_if(*kept, [](const BackendEvent& e) { return as<BackendEvent::Reaction>(e); }), 0);
}

// A reaction to the account's message made while its send is under way (its picture's upload held)
// goes out after the message; when the run cuts that send off, it isn't sent at the next start (it
// would name a message nobody got, and the message sent again doesn't carry it): it is refused.
TEST_F(Outbox, AReactionToAMessageStillSendingFollowsItOrIsRefusedWithIt) {
  const std::uint64_t t = 1'800'001'000'000;

  mock.call("gate_upload_forms", {{"closed", true}});
  std::optional<core::BackendResult<void>> taken_sent;
  auto taken = send_held(t, "taken words", taken_sent);
  react({t, own}, "👍", false);
  outbox_settle();
  EXPECT_TRUE(delivered().empty()) << "the reaction waits for its message";
  mock.call("gate_upload_forms", {{"closed", false}});
  join(taken);
  ASSERT_TRUE(taken_sent && *taken_sent);
  outbox_emptied();
  EXPECT_EQ(mock.call("next_message", {{"contact", "alice"}})["body"], "taken words");
  const auto reaction = mock.call("next_message", {{"contact", "alice"}});
  EXPECT_EQ(reaction["dataMessage"]["reaction"]["targetSentTimestamp"], t) << reaction;
  const std::uint64_t reaction_at = reaction["dataMessage"]["timestamp"].get<std::uint64_t>();
  EXPECT_EQ(delivered(), (std::vector<std::uint64_t>{t, reaction_at})) << "the message, then the reaction";

  mock.call("gate_upload_forms", {{"closed", true}});
  std::optional<core::BackendResult<void>> ended_sent;
  auto ended = send_held(t + 1, "words cut off", ended_sent);
  react({t + 1, own}, "👍", false);
  outbox_settle();
  ended.abort();
  join(ended);
  mock.call("gate_upload_forms", {{"closed", false}});
  restart_as_the_program();
  catch_up();
  expect(refused({t + 1, own}, false));
  send(t + 2, "after the start");
  EXPECT_EQ(delivered(), (std::vector<std::uint64_t>{t, reaction_at, t + 2}));
}

// The connection drops while an edit's request is out (the service holds it, then never takes it,
// its client gone): the edit is no refusal, and neither is the deletion made while offline; both
// keep going out (never shown not sent) and reach the contact once each, in order, once the service
// is back.
TEST_F(Outbox, ChangesWhoseConnectionDropsWhileTheRequestIsOutGoOutOnceItIsBack) {
  const std::uint64_t t = 1'800'000'800'000;
  send(t, "dropped words");
  send(t + 1, "words to take back");
  mock.call("hold_messages", {{"contact", "alice"}, {"held", true}});
  edit(t, "dropped words, fixed");
  run_until([&] { return mock.call("hold_messages", {{"contact", "alice"}, {"held", true}})["waiting"] == 1; });
  relay->cut();
  expect(connection(ConnectionState::Offline));
  remove(t + 1);
  mock.call("hold_messages", {{"contact", "alice"}, {"held", false}});
  EXPECT_EQ(std::get<2>(history_row(t)), "sending");

  relay->restore();
  expect(change(t, false, std::nullopt));
  expect(change(t + 1, true, std::nullopt));
  EXPECT_EQ(failures_reported(), 0) << "a dropped connection is no refusal";
  auto edited = mock.call("next_edit", {{"contact", "alice"}});
  EXPECT_EQ(edited["edit"]["dataMessage"]["body"], "dropped words, fixed");
  auto deleted = mock.call("next_message", {{"contact", "alice"}});
  EXPECT_EQ(deleted["dataMessage"]["delete"]["targetSentTimestamp"], t + 1);
  const std::uint64_t edit_at = edited["edit"]["dataMessage"]["timestamp"].get<std::uint64_t>();
  const std::uint64_t delete_at = deleted["dataMessage"]["timestamp"].get<std::uint64_t>();
  const auto order = delivered();
  EXPECT_EQ(std::ranges::count(order, edit_at), 1);
  EXPECT_EQ(std::ranges::count(order, delete_at), 1);
  EXPECT_LT(std::ranges::find(order, edit_at), std::ranges::find(order, delete_at)) << "in the order made";
}

// The service answers an edit with a rate limit and a Retry-After while the connection stands: the
// edit goes once the wait has passed, on its own (nothing else happens meanwhile), and the deletion
// made after it follows at once, not held for the next connection.
TEST_F(Outbox, ARateLimitHoldsTheChangesOnlyForItsWait) {
  const std::uint64_t t = 1'800'000'900'000;
  send(t, "hasty words");
  send(t + 1, "more hasty words");
  mock.call("rate_limit_messages", {{"contact", "alice"}, {"count", 1}, {"retryAfter", 1}});
  edit(t, "hasty words, fixed");
  remove(t + 1);
  expect(change(t, false, std::nullopt));
  expect(change(t + 1, true, std::nullopt));
  EXPECT_EQ(mock.call("rate_limit_messages", {{"contact", "alice"}})["answered"], 1);
  EXPECT_EQ(failures_reported(), 0);
  auto edited = mock.call("next_edit", {{"contact", "alice"}});
  EXPECT_EQ(edited["edit"]["dataMessage"]["body"], "hasty words, fixed");
  auto deleted = mock.call("next_message", {{"contact", "alice"}});
  EXPECT_EQ(deleted["dataMessage"]["delete"]["targetSentTimestamp"], t + 1);
  const auto order = delivered();
  EXPECT_LT(std::ranges::find(order, edited["edit"]["dataMessage"]["timestamp"].get<std::uint64_t>()),
            std::ranges::find(order, deleted["dataMessage"]["timestamp"].get<std::uint64_t>()));
}

// A group deletion while the service fails one member's copies (HTTP 500): the other member takes
// it at once; the failing one gets it on its own once the failure passes, and the member who took
// it gets no second copy, neither from the retries nor from the deletion made again (as Retry
// makes it) meanwhile.
TEST_F(Outbox, AGroupChangeGoesAgainOnlyToTheMemberWhoseCopiesFailed) {
  mock.call("contact_create", {{"name", "bob"}});
  auto group = mock.call("group_create", {{"title", "Climbers"}, {"members", {"alice", "bob"}}});
  mock.call("send_text", {{"from", "alice"}, {"text", "hi climbers"}, {"group", group["id"]}});
  auto learnt = expect([](const BackendEvent& e) { return as<BackendEvent::Group>(e) != nullptr; });
  const auto climbers = ConversationId::group(as<BackendEvent::Group>(learnt)->group.id);
  const std::uint64_t t = 1'800'001'000'000;
  core::OutgoingMessage message;
  message.sent_at = t;
  message.body = "words for the rope";
  ASSERT_TRUE(call<void>([&] { return backend().send_message(climbers, message); }));
  EXPECT_EQ(mock.call("next_message", {{"contact", "alice"}})["body"], "words for the rope");
  EXPECT_EQ(mock.call("next_message", {{"contact", "bob"}})["body"], "words for the rope");

  mock.call("fail_messages", {{"contact", "bob"}, {"failing", true}});
  ASSERT_TRUE(call<void>([&] { return backend().delete_message(climbers, t); }));
  run_until([&] { return mock.call("fail_messages", {{"contact", "bob"}})["failed"] >= 2; });
  const auto for_alice = mock.call("next_message", {{"contact", "alice"}});
  EXPECT_EQ(for_alice["dataMessage"]["delete"]["targetSentTimestamp"], t);
  ASSERT_TRUE(call<void>([&] { return backend().delete_message(climbers, t); }));  // as Retry does
  run_until([&] { return mock.call("fail_messages", {{"contact", "bob"}})["failed"] >= 3; });
  mock.call("fail_messages", {{"contact", "bob"}, {"failing", false}});

  expect([&](const BackendEvent& e) {
    auto* c = as<BackendEvent::ChangeState>(e);
    return c && c->conversation == climbers && c->target == core::MessageRef{t, own} && !c->state;
  });
  EXPECT_EQ(failures_reported(), 0);
  const auto for_bob = mock.call("next_message", {{"contact", "bob"}});
  EXPECT_EQ(for_bob["dataMessage"]["delete"]["targetSentTimestamp"], t);
  const auto to_alice = delivered();
  EXPECT_EQ(std::ranges::count(to_alice, for_alice["dataMessage"]["timestamp"].get<std::uint64_t>()), 1)
      << "alice got the deletion once";
  EXPECT_EQ(std::ranges::count(to_alice, for_bob["dataMessage"]["timestamp"].get<std::uint64_t>()), 0)
      << "nor the one made again";
}

}  // namespace
}  // namespace ovla::backend
