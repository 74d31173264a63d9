// Messages that disappeared or were deleted, through the Signal backend of a device linked to the
// mock's account over the real receive loop, with what it reports written to a history store as the
// app does: nothing that arrives later (a copy sent again, encrypted afresh; an edit; a reaction; a
// deletion; a reply quoting it) and no restart brings one back or keeps its text, in either store.

#include <gtest/gtest.h>

#include "client-store/tests/test_support.hpp"
#include "backend/convert/kept.hpp"
#include "core/store/store.hpp"
#include "tests/service/backend_mock_fixture.hpp"

namespace ovla::backend {
namespace {

using namespace mock_testing;

// Each case runs while the backend runs on, then again after a restart.
struct Pass {
  const char* name;
  bool restarted;
};
constexpr Pass passes[] = {{"while running", false}, {"after a restart", true}};

class GoneMessages : public BackendMock {
 protected:
  void SetUp() override {
    BackendMock::SetUp();
    if (HasFatalFailure()) return;
    run([&]() -> rt::Task<void> {
      auto opening = core::store_open(history_dir.path() / "ovla.db", core::StoreProfile::Signal);
      auto opened = co_await std::move(opening);
      EXPECT_TRUE(opened) << (opened ? "" : opened.error().text());
      if (opened) history.emplace(std::move(*opened));
    });
    ASSERT_TRUE(history);
    alice = aci_of(mock.call("contact_create", {{"name", "alice"}})["aci"]);
  }

  void TearDown() override {
    if (history) {
      run([&]() -> rt::Task<void> {
        auto closing = history->close();
        co_await std::move(closing);
      });
    }
    BackendMock::TearDown();
  }

  // The events matched and those received before them, written to the history store in order, as
  // the app hands them on.
  void to_history(std::vector<BackendEvent> written) {
    for (; !events.empty(); events.pop_front()) written.push_back(std::move(events.front()));
    run([&]() -> rt::Task<void> {
      auto writing = history->apply_events(std::move(written));
      auto results = co_await std::move(writing);
      EXPECT_TRUE(results);
    });
  }
  // The start's catch-up: what the client store keeps for the conversation, into the history; the
  // events it wrote.
  std::vector<BackendEvent> catch_up() {
    auto kept = call<std::vector<BackendEvent>>([&] { return backend().kept_events({ConversationId::direct(alice)}); });
    EXPECT_TRUE(kept);
    if (!kept) return {};
    to_history(*kept);
    return std::move(*kept);
  }
  // An expiry pass, as the app runs it: the history store removes what is due, the backend forgets
  // it, and the history drops its marks of it.
  void expire_and_forget(std::uint64_t now) {
    std::optional<core::StoreResult<std::vector<core::ExpiredMessage>>> expired;
    run([&]() -> rt::Task<void> {
      auto expiring = history->expire_due(now, 500);
      expired.emplace(co_await std::move(expiring));
    });
    ASSERT_TRUE(expired && *expired);
    std::vector<core::MessageRef> forgotten;
    for (const auto& message : **expired) forgotten.push_back(message.message);
    if (forgotten.empty()) return;
    ASSERT_TRUE(call<void>([&] { return backend().forget_messages(forgotten); }));
    run([&]() -> rt::Task<void> {
      auto dropping = history->drop_expired_marks(forgotten);
      EXPECT_TRUE(co_await std::move(dropping));
    });
  }

  // Every place either store could hold the text: the client store's kept contents (handled or
  // not), the history's messages and quotes, and the search index's copies.
  std::int64_t traces(const std::string& text) {
    const std::string blob = "CAST('" + text + "' AS BLOB)";
    auto client = quarnet::testing::raw_connection(account->directory / "quarnet.db");
    auto ovla = quarnet::testing::raw_connection(history_dir.path() / "ovla.db");
    return quarnet::testing::count_rows(
               client, "SELECT count(*) FROM thread_messages WHERE instr(content_body, " + blob + ")") +
           quarnet::testing::count_rows(
               client, "SELECT count(*) FROM received_envelopes WHERE instr(content_body, " + blob + ")") +
           quarnet::testing::count_rows(ovla, "SELECT count(*) FROM messages WHERE instr(body, '" + text +
                                                  "') OR instr(quote_preview, '" + text + "')") +
           quarnet::testing::count_rows(
               ovla, "SELECT count(*) FROM message_search_pending WHERE instr(indexed, '" + text + "')");
  }
  std::int64_t history_rows(const std::string& sql) {
    auto ovla = quarnet::testing::raw_connection(history_dir.path() / "ovla.db");
    return quarnet::testing::count_rows(ovla, sql);
  }
  // The contents sent at `t` and just after it (everything_naming) still kept unhandled.
  std::int64_t waiting(std::uint64_t t) {
    return client_rows("SELECT count(*) FROM received_envelopes WHERE handled = FALSE AND ts BETWEEN " +
                       std::to_string(t) + " AND " + std::to_string(t + 5));
  }
  std::int64_t client_rows(const std::string& sql) {
    auto client = quarnet::testing::raw_connection(account->directory / "quarnet.db");
    return quarnet::testing::count_rows(client, sql);
  }

  // Whether an event reports the message (alice's, sent at `t`) itself or something done to it.
  std::function<bool(const BackendEvent&)> about(std::uint64_t t) const {
    return [gone = core::MessageRef{t, alice}](const BackendEvent& e) {
      if (auto* m = as<BackendEvent::Message>(e)) return m->message.sent_at == gone.sent_at;
      if (auto* r = as<BackendEvent::Reaction>(e)) return r->target == gone;
      if (auto* d = as<BackendEvent::Edit>(e)) return d->target == gone;
      if (auto* d = as<BackendEvent::RemoteDelete>(e)) return d->target == gone;
      return false;
    };
  }
  // Sends a message after everything sent before and waits for it: what came before has come.
  void settle(const std::string& marker) {
    mock.call("send_text", {{"from", "alice"}, {"text", marker}});
    expect(message_with_body(marker));
  }
  std::int64_t reported_about(std::uint64_t t) const { return std::ranges::count_if(events, about(t)); }

  // Alice's copy of her message sent at `t`, a reaction, an edit, a deletion for everyone and a reply
  // quoting it.
  void everything_naming(std::uint64_t t, const std::string& text) {
    const std::string her = core::service_id_display(alice);
    mock.call("backend_send_data", {{"from", "alice"}, {"text", text}, {"timestamp", t}, {"expireTimer", 10}});
    mock.call("send_reaction",
              {{"from", "alice"}, {"emoji", "🔥"}, {"targetAuthor", her}, {"targetTimestamp", t}, {"timestamp", t + 1}});
    mock.call("send_edit",
              {{"from", "alice"}, {"targetTimestamp", t}, {"text", text + " edited"}, {"timestamp", t + 2}});
    mock.call("send_delete", {{"from", "alice"}, {"targetTimestamp", t}, {"timestamp", t + 4}});
    mock.call("backend_send_data", {{"from", "alice"},
                                    {"text", "a reply"},
                                    {"quote", {{"id", t}, {"author", her}, {"text", text}}},
                                    {"timestamp", t + 5}});
  }

  quarnet::testing::TempDir history_dir;
  std::optional<core::Store> history;
  core::ServiceId alice;
};

TEST_F(GoneMessages, NothingArrivingLaterBringsBackAMessageThatDisappeared) {
  const std::uint64_t t = 1'800'000'500'000;
  mock.call("backend_send_data",
            {{"from", "alice"}, {"text", "vanishing words"}, {"timestamp", t}, {"expireTimer", 10}});
  to_history({expect(message_with_body("vanishing words"))});
  run([&]() -> rt::Task<void> {
    auto reading = history->mark_read(ConversationId::direct(alice), t);
    EXPECT_TRUE(co_await std::move(reading));
  });
  expire_and_forget(t + 10'000);
  ASSERT_EQ(history_rows("SELECT count(*) FROM messages WHERE sent_at = " + std::to_string(t)), 0);
  ASSERT_EQ(traces("vanishing words"), 0);

  for (const Pass& when : passes) {
    SCOPED_TRACE(when.name);
    if (when.restarted) {
      restart();
      catch_up();
    }
    everything_naming(t, "vanishing words");
    settle(std::string("after ") + when.name);
    const auto reply = std::ranges::find_if(events, message_with_body("a reply"));
    ASSERT_NE(reply, events.end());
    const auto& quote = as<BackendEvent::Message>(*reply)->message.quote;
    ASSERT_TRUE(quote);
    EXPECT_EQ(quote->preview, std::nullopt);
    EXPECT_EQ(reported_about(t), 0);
    to_history({});
    EXPECT_EQ(traces("vanishing words"), 0);
    EXPECT_EQ(history_rows("SELECT count(*) FROM messages WHERE sent_at = " + std::to_string(t)), 0);
    EXPECT_EQ(history_rows("SELECT count(*) FROM reactions"), 0);
    // Settled at once: nothing waits in the client store for the message to come back.
    EXPECT_EQ(waiting(t), 0);
    EXPECT_EQ(client_rows("SELECT count(*) FROM thread_messages WHERE ts BETWEEN " + std::to_string(t) + " AND " +
                          std::to_string(t + 4)),
              0);
    // The reply stays, without the quote's text.
    EXPECT_EQ(history_rows("SELECT count(*) FROM messages WHERE body = 'a reply' AND quote_preview IS NULL"), 1);
  }
}

// The phone deletes a message for the account alone: it leaves both stores like a message that
// disappeared, and what its sender does to it afterwards (a deletion for everyone, an edit) is
// settled at once rather than waiting in the client store for a message that won't come.
TEST_F(GoneMessages, ADeletionOnThePhoneReachesTheHistoryAndSettlesWhatFollows) {
  const std::uint64_t t = 1'800'000'600'000;
  mock.call("backend_send_data", {{"from", "alice"}, {"text", "regretted words"}, {"timestamp", t}});
  to_history({expect(message_with_body("regretted words"))});

  mock.call("backend_primary_delete_for_me",
            {{"messages", {{{"author", core::service_id_display(alice)}, {"timestamp", t}}}}, {"contact", "alice"}});
  auto deleted = expect([](const BackendEvent& e) { return as<BackendEvent::LocalDelete>(e) != nullptr; });
  ASSERT_TRUE(as<BackendEvent::LocalDelete>(deleted));
  EXPECT_EQ(as<BackendEvent::LocalDelete>(deleted)->messages, (std::vector<core::MessageRef>{{t, alice}}));
  EXPECT_EQ(client_rows("SELECT count(*) FROM thread_messages WHERE ts = " + std::to_string(t)), 0);

  for (const Pass& when : passes) {
    SCOPED_TRACE(when.name);
    if (when.restarted) {
      restart();
      // Every start tells the history again, in case the run before ended before it heard.
      EXPECT_EQ(std::ranges::count(catch_up(), deleted), 1);
    } else {
      to_history({deleted});
    }
    expire_and_forget(t);
    EXPECT_EQ(history_rows("SELECT count(*) FROM messages WHERE sent_at = " + std::to_string(t)), 0);
    EXPECT_EQ(traces("regretted words"), 0);
    everything_naming(t, "regretted words");
    settle(std::string("after ") + when.name);
    EXPECT_EQ(reported_about(t), 0);
    to_history({});
    EXPECT_EQ(traces("regretted words"), 0);
    EXPECT_EQ(history_rows("SELECT count(*) FROM messages WHERE sent_at BETWEEN " + std::to_string(t) + " AND " +
                           std::to_string(t + 4)),
              0);
    EXPECT_EQ(waiting(t), 0);
  }
}

// A message deleted for everyone after a reaction: the catch-up of every start replays the deletion
// and then the reaction kept after it, and the history shows the deletion without it.
TEST_F(GoneMessages, AReactionNeverComesBackUnderAMessageDeletedForEveryone) {
  const std::uint64_t t = 1'800'000'800'000;
  mock.call("backend_send_data", {{"from", "alice"}, {"text", "taken back"}, {"timestamp", t}});
  to_history({expect(message_with_body("taken back"))});
  mock.call("send_reaction", {{"from", "alice"},
                              {"emoji", "🔥"},
                              {"targetAuthor", core::service_id_display(alice)},
                              {"targetTimestamp", t},
                              {"timestamp", t + 1}});
  to_history({expect(about(t))});
  mock.call("send_delete", {{"from", "alice"}, {"targetTimestamp", t}, {"timestamp", t + 2}});
  to_history({expect(about(t))});
  const std::string reactions = "SELECT count(*) FROM reactions";
  EXPECT_EQ(history_rows(reactions), 0);
  for (int start = 0; start < 2; ++start) {
    restart();
    catch_up();
    EXPECT_EQ(history_rows(reactions), 0) << start;
    EXPECT_EQ(
        history_rows("SELECT count(*) FROM messages WHERE deleted AND body IS NULL AND sent_at = " + std::to_string(t)),
        1)
        << start;
  }
}

// Receipts of the account's messages that are gone: one naming only those is settled at once (not
// kept, nothing reported); one naming others too is kept and reported for those alone.
TEST_F(GoneMessages, AReceiptOfAGoneMessageIsSettledAtOnce) {
  const std::uint64_t t = 1'800'000'900'000;
  const std::uint64_t kept = t + 10;
  for (const std::uint64_t at : {t, kept}) {
    mock.call("backend_primary_sent", {{"to", "alice"}, {"text", "mine " + std::to_string(at)}, {"timestamp", at}});
    expect(message_with_body("mine " + std::to_string(at)));
  }
  mock.call("backend_primary_delete_for_me",
            {{"messages", {{{"author", core::service_id_display(own)}, {"timestamp", t}}}}, {"contact", "alice"}});
  expect([](const BackendEvent& e) { return as<BackendEvent::LocalDelete>(e) != nullptr; });

  // The times the client store's kept receipts name.
  const auto kept_receipt_times = [&] {
    std::vector<std::uint64_t> times;
    quarnet::ContentStore contents{account->store};
    auto read = quarnet::testing::run(
        contents.thread_messages(quarnet::Thread::contact(client_service_id(alice)), std::nullopt, std::nullopt));
    EXPECT_TRUE(read);
    if (!read) return times;
    while (auto item = read->next()) {
      if (!*item) continue;
      if (const auto* receipt = std::get_if<brenik::proto::ReceiptMessage>(&(**item).body)) {
        times.insert(times.end(), receipt->timestamp.begin(), receipt->timestamp.end());
      }
    }
    return times;
  };
  const auto receipt_of = [](std::uint64_t at) {
    return [at](const BackendEvent& e) {
      const auto* receipt = as<BackendEvent::Receipt>(e);
      return receipt && receipt->message.sent_at == at;
    };
  };
  std::size_t delivered = 0;
  for (const Pass& when : passes) {
    SCOPED_TRACE(when.name);
    if (when.restarted) restart();
    mock.call("send_receipt", {{"from", "alice"}, {"type", "read"}, {"timestamps", {t}}});
    settle(std::string("first after ") + when.name);
    EXPECT_EQ(kept_receipt_times().size(), delivered);
    mock.call("send_receipt", {{"from", "alice"}, {"type", "delivery"}, {"timestamps", {t, kept}}});
    expect(receipt_of(kept));
    settle(std::string("then after ") + when.name);
    EXPECT_EQ(std::ranges::count_if(events, receipt_of(t)), 0);
    // Each pass keeps its delivery receipt, of `kept` alone.
    ++delivered;
    EXPECT_EQ(kept_receipt_times(), std::vector<std::uint64_t>(delivered, kept));
    EXPECT_EQ(waiting(t), 0);
  }
}

// Forgetting finds what it should however things are dated: a message whose envelope carries
// another time than its own (the history knows it by its own), and a reply the phone dated before
// the message it quotes.
TEST_F(GoneMessages, ForgettingFindsAMessageAndItsRepliesHoweverTheyAreDated) {
  const std::uint64_t t = 1'800'000'700'000;
  mock.call("backend_send_data",
            {{"from", "alice"}, {"text", "misdated words"}, {"timestamp", t}, {"envelopeTimestamp", t - 5'000}});
  to_history({expect(message_with_body("misdated words"))});
  mock.call("backend_primary_sent",
            {{"to", "alice"},
             {"text", "my early reply"},
             {"quote", {{"id", t}, {"author", core::service_id_display(alice)}, {"text", "misdated words"}}},
             {"timestamp", t - 10'000}});
  to_history({expect(message_with_body("my early reply"))});
  ASSERT_GT(traces("misdated words"), 0);

  ASSERT_TRUE(call<void>([&] { return backend().forget_messages({core::MessageRef{t, alice}}); }));
  EXPECT_EQ(client_rows("SELECT count(*) FROM thread_messages WHERE instr(content_body, CAST('misdated' AS BLOB))"), 0);
  restart();
  const auto kept = catch_up();
  EXPECT_EQ(std::ranges::count_if(kept, message_with_body("misdated words")), 0);
  const auto reply = std::ranges::find_if(kept, message_with_body("my early reply"));
  ASSERT_NE(reply, kept.end());
  EXPECT_EQ(as<BackendEvent::Message>(*reply)->message.quote->preview, std::nullopt);
}

// Alice deletes for everyone a message she edited, reacted to and replied to: its text leaves both
// stores, the edit's and the reply's quote included. Another she deletes before the history took
// either (the run ended first: their events are never written) is shown nowhere. Then she sends
// both again (copies encrypted afresh, as when this device asks for them), edits and reacts to the
// first: nothing of it is reported, kept or written, while running and after a restart.
TEST_F(GoneMessages, NothingBringsBackWhatItsAuthorDeletedForEveryone) {
  const std::uint64_t t = 1'800'001'000'000, unseen = t + 100;
  const std::string her = core::service_id_display(alice);
  mock.call("backend_send_data", {{"from", "alice"}, {"text", "withdrawn words"}, {"timestamp", t}});
  mock.call("send_edit",
            {{"from", "alice"}, {"targetTimestamp", t}, {"text", "withdrawn words, edited"}, {"timestamp", t + 1}});
  mock.call("send_reaction",
            {{"from", "alice"}, {"emoji", "🔥"}, {"targetAuthor", her}, {"targetTimestamp", t}, {"timestamp", t + 2}});
  mock.call("backend_send_data", {{"from", "alice"},
                                  {"text", "a reply"},
                                  {"quote", {{"id", t}, {"author", her}, {"text", "withdrawn words"}}},
                                  {"timestamp", t + 3}});
  settle("before the deletion");
  to_history({});
  ASSERT_GT(traces("withdrawn words"), 0);
  mock.call("send_delete", {{"from", "alice"}, {"targetTimestamp", t}, {"timestamp", t + 4}});
  settle("after the deletion");
  to_history({});
  EXPECT_EQ(traces("withdrawn words"), 0);
  EXPECT_EQ(history_rows("SELECT count(*) FROM messages WHERE body = 'a reply' AND quote_preview IS NULL"), 1);
  mock.call("backend_send_data", {{"from", "alice"}, {"text", "unseen words"}, {"timestamp", unseen}});
  mock.call("send_delete", {{"from", "alice"}, {"targetTimestamp", unseen}, {"timestamp", unseen + 1}});
  settle("after the unseen deletion");
  events.clear();

  const auto deleted_rows = [&](std::uint64_t at) {
    return history_rows("SELECT count(*) FROM messages WHERE deleted AND body IS NULL AND sent_at = " +
                        std::to_string(at));
  };
  const auto rows = [&](std::uint64_t at) {
    return history_rows("SELECT count(*) FROM messages WHERE sent_at = " + std::to_string(at));
  };
  std::uint64_t late = t + 10;
  for (const Pass& when : passes) {
    SCOPED_TRACE(when.name);
    if (when.restarted) {
      restart();
      catch_up();
    }
    mock.call("backend_send_data", {{"from", "alice"}, {"text", "withdrawn words"}, {"timestamp", t}});
    mock.call("backend_send_data", {{"from", "alice"}, {"text", "unseen words"}, {"timestamp", unseen}});
    mock.call("send_edit",
              {{"from", "alice"}, {"targetTimestamp", t}, {"text", "withdrawn words, late"}, {"timestamp", ++late}});
    mock.call(
        "send_reaction",
        {{"from", "alice"}, {"emoji", "👍"}, {"targetAuthor", her}, {"targetTimestamp", t}, {"timestamp", ++late}});
    settle(std::string("copies ") + when.name);
    EXPECT_EQ(reported_about(t), 0);
    EXPECT_EQ(reported_about(unseen), 0);
    to_history({});
    EXPECT_EQ(traces("withdrawn words"), 0);
    EXPECT_EQ(traces("unseen words"), 0);
    EXPECT_EQ(deleted_rows(t), 1);
    EXPECT_EQ(rows(t), 1);
    EXPECT_EQ(rows(unseen), 0);
    EXPECT_EQ(history_rows("SELECT count(*) FROM reactions"), 0);
    EXPECT_EQ(waiting(late - 1), 0);
  }
}

}  // namespace
}  // namespace ovla::backend
