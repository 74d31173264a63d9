// Disappearing messages through the Signal backend of a device linked to the mock's account, over
// the real receive loop: a contact's timer and its updates, the timers of what arrives, read syncs'
// times, the account setting a timer (checked on the contact's device and the account's phone), a
// group's timer from its group state and through the group server, a member's change and the
// account's as notices that the catch-up gives again, and forgetting what disappeared so that no
// catch-up brings it back.

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client-store/tests/test_support.hpp"
#include "platform/base/base64.hpp"
#include "platform/base/hex.hpp"
#include "tests/service/backend_mock_fixture.hpp"

namespace ovla::backend {
namespace {

using namespace mock_testing;

struct AliceOnThePhone {
  AliceOnThePhone() { ::setenv("OVLA_MOCK_CONTACTS", "alice", 1); }
};

class BackendTimers : public BackendMock {
 protected:
  // Runs the loop until `done` holds (30 seconds at most).
  void wait_for(const std::function<bool()>& done) {
    run([&]() -> rt::Task<void> {
      boost::asio::steady_timer tick(io);
      while (!done()) {
        tick.expires_after(std::chrono::milliseconds(10));
        co_await tick.async_wait(boost::asio::use_awaitable);
      }
    });
    EXPECT_TRUE(done());
  }

  std::int64_t client_rows(const std::string& sql) {
    auto db = quarnet::testing::raw_connection(account->directory / "quarnet.db");
    return quarnet::testing::count_rows(db, sql);
  }
  std::string where_contact(const core::ServiceId& id) {
    return " FROM contacts WHERE uuid = X'" + platform::base::hex_encode(id.uuid) + "'";
  }
  // The stored contact's timer version (-1 without a row).
  std::int64_t timer_version(const core::ServiceId& id) {
    auto db = quarnet::testing::raw_connection(account->directory / "quarnet.db");
    auto statement = db.prepare_uncached("SELECT expire_timer_version" + where_contact(id));
    if (!statement || !statement->step().value_or(false)) return -1;
    return statement->read_int(0).value_or(-1);
  }

  static std::function<bool(const BackendEvent&)> notice_of(core::ServiceId sender, std::uint32_t seconds) {
    return [sender, seconds](const BackendEvent& e) {
      auto* m = as<BackendEvent::Message>(e);
      return m && m->message.sender == sender && m->message.timer_change == seconds;
    };
  }
  static std::function<bool(const BackendEvent&)> contact_timer(core::ServiceId id, std::uint32_t seconds) {
    return [id, seconds](const BackendEvent& e) {
      auto* c = as<BackendEvent::Contact>(e);
      return c && c->contact.service_id == id && c->contact.expire_timer == seconds;
    };
  }
  static std::function<bool(const BackendEvent&)> group_timer(std::uint32_t seconds) {
    return [seconds](const BackendEvent& e) {
      auto* g = as<BackendEvent::Group>(e);
      return g && g->group.expire_timer == seconds;
    };
  }
};

class ContactTimers : AliceOnThePhone, public BackendTimers {
 protected:
  ContactTimers() { ::unsetenv("OVLA_MOCK_CONTACTS"); }

  core::ServiceId alice;
  std::int64_t version = 0;  // alice's stored timer version once the phone's contacts are kept

  void SetUp() override {
    BackendTimers::SetUp();
    if (HasFatalFailure()) return;
    alice = aci_of(mock.call("contact_list")[0]["aci"]);
    // The phone answers the contacts request twice; both are kept before anything is changed.
    wait_for([&] {
      return std::ranges::count_if(logged.lines(), [](const std::string& line) {
               return line.find("contacts synced from the phone") != std::string::npos;
             }) == 2;
    });
    version = timer_version(alice);
    ASSERT_GE(version, 0);
  }
};

// Alice turns on a timer: the conversation's timer and her notice; what she sends then carries it
// (not started: it starts when read); an update at an older version changes nothing and is not
// kept; the phone's read sync carries its time; the catch-up gives the same.
TEST_F(ContactTimers, AContactsTimerItsMessagesAndAnOlderUpdate) {
  const std::uint64_t t = 1'800'000'100'000;
  const std::uint32_t v = static_cast<std::uint32_t>(version);
  const auto direct = ConversationId::direct(alice);
  mock.call("backend_send_data",
            {{"from", "alice"}, {"timestamp", t}, {"flags", 2}, {"expireTimer", 10}, {"expireTimerVersion", v + 1}});
  expect(contact_timer(alice, 10));
  auto notice = expect(notice_of(alice, 10));
  EXPECT_FALSE(as<BackendEvent::Message>(notice)->message.body);
  EXPECT_EQ(as<BackendEvent::Message>(notice)->message.conversation, direct);
  EXPECT_EQ(as<BackendEvent::Message>(notice)->message.sent_at, t);

  const std::string key64 = platform::base::base64_encode(std::vector<std::uint8_t>(64, 7));
  const std::string digest32 = platform::base::base64_encode(std::vector<std::uint8_t>(32, 9));
  nlohmann::json pointer = {{"cdnKey", "blob-2"}, {"cdnNumber", 3},     {"contentType", "image/png"}, {"key", key64},
                            {"size", 1234},       {"digest", digest32}, {"fileName", "cat.png"}};
  mock.call("backend_send_data", {{"from", "alice"},
                                  {"text", "timed text"},
                                  {"timestamp", t + 1},
                                  {"expireTimer", 10},
                                  {"expireTimerVersion", v + 1}});
  mock.call("backend_send_data", {{"from", "alice"},
                                  {"text", "timed picture"},
                                  {"timestamp", t + 2},
                                  {"attachments", {pointer}},
                                  {"expireTimer", 10},
                                  {"expireTimerVersion", v + 1}});
  for (const char* body : {"timed text", "timed picture"}) {
    auto message = as<BackendEvent::Message>(expect(message_with_body(body)))->message;
    EXPECT_EQ(message.expire_timer, 10u) << body;
    EXPECT_FALSE(message.expire_started_at) << body;
  }

  // An update at an older version: no notice, no change, nothing kept of it.
  mock.call("backend_send_data",
            {{"from", "alice"}, {"timestamp", t + 3}, {"flags", 2}, {"expireTimer", 60}, {"expireTimerVersion", v}});
  mock.call("backend_send_data", {{"from", "alice"}, {"text", "after the old update"}, {"timestamp", t + 4}});
  expect(message_with_body("after the old update"));
  for (const auto& e : events) {
    EXPECT_FALSE(notice_of(alice, 60)(e));
    EXPECT_FALSE(contact_timer(alice, 60)(e));
  }
  EXPECT_EQ(client_rows("SELECT count(*)" + where_contact(alice) + " AND expire_timer = 10"), 1);
  EXPECT_EQ(client_rows("SELECT count(*) FROM thread_messages WHERE ts = " + std::to_string(t + 3)), 0);

  // The phone read the text: the read marker carries the sync's time.
  const std::uint64_t read_at = t + 5000;
  mock.call("backend_primary_read",
            {{"reads", {{{"sender", core::service_id_display(alice)}, {"timestamp", t + 1}}}}, {"timestamp", read_at}});
  auto read = expect([](const BackendEvent& e) { return as<BackendEvent::ReadElsewhere>(e) != nullptr; });
  EXPECT_EQ(as<BackendEvent::ReadElsewhere>(read)->at, read_at);

  // The catch-up of a later start gives the same.
  auto contacts = call<std::vector<core::ContactRecord>>([&] { return backend().contacts(); });
  ASSERT_TRUE(contacts);
  auto listed = std::ranges::find(*contacts, alice, &core::ContactRecord::service_id);
  ASSERT_NE(listed, contacts->end());
  EXPECT_EQ(listed->expire_timer, 10u);
  auto kept = call<std::vector<BackendEvent>>([&] { return backend().kept_events({direct}); });
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::ranges::count_if(*kept, notice_of(alice, 10)), 1);
  EXPECT_EQ(std::ranges::count_if(*kept, notice_of(alice, 60)), 0);
  for (const char* body : {"timed text", "timed picture"}) {
    auto found = std::ranges::find_if(*kept, message_with_body(body));
    ASSERT_NE(found, kept->end()) << body;
    EXPECT_EQ(as<BackendEvent::Message>(*found)->message.expire_timer, 10u);
  }
  auto marker = std::ranges::find_if(*kept, [](const BackendEvent& e) { return as<BackendEvent::ReadElsewhere>(e); });
  ASSERT_NE(marker, kept->end());
  EXPECT_EQ(as<BackendEvent::ReadElsewhere>(*marker)->at, read_at);
  EXPECT_TRUE(mock.call("send_failures").empty());
}

// A plain message carrying a newer timer version and another timer sets the conversation's timer
// as an update would, with its sender's notice: Alice's, and the account's from the phone. The
// notice has the message's sender and time and is told apart from the message; it comes once live,
// and the catch-up of every later start gives the same one again (also for a run that ended before
// reporting it: it is kept with the contact's timer).
TEST_F(ContactTimers, AMessageCarryingANewerTimerSetsItWithItsNotice) {
  const std::uint64_t t = 1'800'000'300'000;
  const std::uint32_t v = static_cast<std::uint32_t>(version);
  const auto direct = ConversationId::direct(alice);
  const auto send = [&](const std::string& text, std::uint64_t at, std::uint32_t seconds, std::uint32_t at_version) {
    mock.call("backend_send_data", {{"from", "alice"},
                                    {"text", text},
                                    {"timestamp", at},
                                    {"expireTimer", seconds},
                                    {"expireTimerVersion", at_version}});
  };
  send("in passing", t, 30, v + 1);
  expect(contact_timer(alice, 30));
  const auto message = as<BackendEvent::Message>(expect(message_with_body("in passing")))->message;
  EXPECT_EQ(message.expire_timer, 30u);
  EXPECT_FALSE(message.in_passing);
  const auto hers = as<BackendEvent::Message>(expect(notice_of(alice, 30)))->message;
  EXPECT_TRUE(hers.in_passing);
  EXPECT_EQ(hers.sent_at, t);
  EXPECT_EQ(hers.conversation, direct);
  EXPECT_FALSE(hers.body);
  EXPECT_FALSE(hers.status);

  // The same timer again, at the same version or a newer one: nothing changes, no notice.
  send("same again", t + 1, 30, v + 1);
  send("same timer, newer version", t + 2, 30, v + 2);
  // The phone's message to Alice turns it off in passing: the account's notice.
  mock.call("backend_primary_sent", {{"to", "alice"},
                                     {"text", "mine in passing"},
                                     {"timestamp", t + 3},
                                     {"expireTimer", 0},
                                     {"expireTimerVersion", v + 3}});
  expect(contact_timer(alice, 0));
  const auto mine = as<BackendEvent::Message>(expect(notice_of(own, 0)))->message;
  EXPECT_TRUE(mine.in_passing);
  EXPECT_EQ(mine.sent_at, t + 3);
  EXPECT_EQ(mine.status, core::MessageStatus::Sent);
  expect(message_with_body("mine in passing"));
  for (const auto& e : events) {
    const auto* m = as<BackendEvent::Message>(e);
    EXPECT_FALSE(m && m->message.timer_change) << m->message.sent_at;
  }
  EXPECT_EQ(client_rows("SELECT count(*)" + where_contact(alice) + " AND expire_timer = 0"), 1);

  for (int start = 0; start < 2; ++start) {
    if (start == 1) restart();
    auto kept = call<std::vector<BackendEvent>>([&] { return backend().kept_events({direct}); });
    ASSERT_TRUE(kept);
    const auto notices = std::ranges::count_if(*kept, [](const BackendEvent& e) {
      const auto* m = as<BackendEvent::Message>(e);
      return m && m->message.timer_change;
    });
    EXPECT_EQ(notices, 2) << start;
    for (const auto& notice : {hers, mine}) {
      EXPECT_EQ(std::ranges::count(*kept, BackendEvent{BackendEvent::Message{notice}}), 1) << start;
    }
  }
}

// The account sets the timer: the update at the next version reaches Alice's device, its
// transcript the account's phone; the conversation's timer and the account's notice are reported;
// what the account sends then carries it, and so does Alice's answer, which changes nothing.
TEST_F(ContactTimers, SettingATimerReachesTheContactAndThePhone) {
  const auto direct = ConversationId::direct(alice);
  ASSERT_TRUE(call<void>([&] { return backend().set_expire_timer(direct, 300); }));
  expect(contact_timer(alice, 300));
  auto notice = as<BackendEvent::Message>(expect(notice_of(own, 300)))->message;
  EXPECT_EQ(notice.status, core::MessageStatus::Sent);
  EXPECT_EQ(notice.conversation, direct);

  auto update = mock.call("next_message", {{"contact", "alice"}});
  EXPECT_EQ(update["dataMessage"]["flags"], 2);
  EXPECT_EQ(update["dataMessage"]["expireTimer"], 300);
  EXPECT_EQ(update["dataMessage"]["expireTimerVersion"], version + 1);
  EXPECT_EQ(update["dataMessage"]["timestamp"], notice.sent_at);
  auto sync = mock.call("next_sync", nlohmann::json::object());
  // The phone also hears of the contacts request: the transcript is the sync with a sent message.
  auto is_transcript = [](const nlohmann::json& s) {
    return s["sync"].contains("content") && s["sync"]["content"].contains("sent");
  };
  while (!sync.is_null() && !is_transcript(sync)) sync = mock.call("next_sync", nlohmann::json::object());
  const auto& sent = sync["sync"]["content"]["sent"];
  EXPECT_EQ(sent["message"]["flags"], 2);
  EXPECT_EQ(sent["message"]["expireTimer"], 300);
  EXPECT_EQ(sent["expirationStartTimestamp"], notice.sent_at);
  EXPECT_EQ(timer_version(alice), version + 1);

  core::OutgoingMessage mine;
  mine.sent_at = 1'800'000'200'000;
  mine.body = "mine";
  ASSERT_TRUE(call<void>([&] { return backend().send_message(direct, mine); }));
  auto carried = mock.call("next_message", {{"contact", "alice"}});
  EXPECT_EQ(carried["dataMessage"]["expireTimer"], 300);
  EXPECT_EQ(carried["dataMessage"]["expireTimerVersion"], version + 1);

  mock.call("backend_send_data", {{"from", "alice"},
                                  {"text", "noted"},
                                  {"timestamp", 1'800'000'200'001},
                                  {"expireTimer", 300},
                                  {"expireTimerVersion", version + 1}});
  auto answer = as<BackendEvent::Message>(expect(message_with_body("noted")))->message;
  EXPECT_EQ(answer.expire_timer, 300u);
  EXPECT_EQ(timer_version(alice), version + 1);

  // Off again, at the version after.
  ASSERT_TRUE(call<void>([&] { return backend().set_expire_timer(direct, 0); }));
  expect(contact_timer(alice, 0));
  auto off = mock.call("next_message", {{"contact", "alice"}});
  EXPECT_EQ(off["dataMessage"]["flags"], 2);
  EXPECT_EQ(off["dataMessage"].value("expireTimer", 0), 0);
  EXPECT_EQ(off["dataMessage"]["expireTimerVersion"], version + 2);
  EXPECT_TRUE(mock.call("send_failures").empty());
}

// A group's timer comes from its group state: a member's change is reported once the group's next
// message names its revision; the account changes it through the group server where it may (the
// members are told by the group's update), and is refused where only admins may.
TEST_F(BackendTimers, AGroupsTimerFromItsStateAndThroughTheGroupServer) {
  mock.call("contact_create", {{"name", "alice"}});
  auto group = mock.call("group_create", {{"title", "Climbers"}, {"members", {"alice"}}});
  mock.call("backend_group_set_timer", {{"group", group["id"]}, {"by", "alice"}, {"seconds", 3600}});
  mock.call("send_text", {{"from", "alice"}, {"text", "in the timed group"}, {"group", group["id"]}});
  auto told = expect(group_timer(3600));
  const ConversationId in_group = ConversationId::group(as<BackendEvent::Group>(told)->group.id);
  expect(message_with_body("in the timed group"));
  auto groups = call<std::vector<core::GroupRecord>>([&] { return backend().groups(); });
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].expire_timer, 3600u);

  const auto before = mock.call("backend_group_timer", {{"group", group["id"]}});
  ASSERT_TRUE(call<void>([&] { return backend().set_expire_timer(in_group, 60); }));
  expect(group_timer(60));
  auto notice = as<BackendEvent::Message>(expect(notice_of(own, 60)))->message;
  EXPECT_EQ(notice.conversation, in_group);
  const auto after = mock.call("backend_group_timer", {{"group", group["id"]}});
  EXPECT_EQ(after["seconds"], 60);
  EXPECT_EQ(after["revision"], before["revision"].get<int>() + 1);
  auto update = mock.call("next_message", {{"contact", "alice"}});
  EXPECT_EQ(update["dataMessage"]["groupV2"]["revision"], after["revision"]);
  EXPECT_TRUE(update["dataMessage"]["groupV2"].contains("groupChange"));
  EXPECT_EQ(update["dataMessage"]["expireTimer"], 60);

  // A group Alice made, where the account is a plain member and only admins may change attributes.
  auto hers = mock.call("group_create", {{"title", "Alice's"}, {"members", {"account"}}, {"by", "alice"}});
  mock.call("send_text", {{"from", "alice"}, {"text", "in her group"}, {"group", hers["id"]}});
  auto learned = expect([](const BackendEvent& e) {
    auto* g = as<BackendEvent::Group>(e);
    return g && g->group.title == "Alice's";
  });
  expect(message_with_body("in her group"));
  mock.call("backend_group_admins_only", {{"group", hers["id"]}, {"members", {"account"}}});
  const ConversationId in_hers = ConversationId::group(as<BackendEvent::Group>(learned)->group.id);
  auto refused = call<void>([&] { return backend().set_expire_timer(in_hers, 120); });
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("Only admins can change this group's disappearing messages"), std::string::npos)
      << refused.error().text();
  EXPECT_EQ(mock.call("backend_group_timer", {{"group", hers["id"]}})["seconds"], 0);
  EXPECT_TRUE(mock.call("send_failures").empty());
}

// A member's group update that sets the group's timer is that member's notice, and so is the
// account's own change: once as it arrives or is made, and once more from what the client store
// keeps, for a catch-up after a run that ended before the history had it.
TEST_F(BackendTimers, AGroupsTimerChangeIsItsNoticeLiveAndAtTheCatchUp) {
  const core::ServiceId alice = aci_of(mock.call("contact_create", {{"name", "alice"}})["aci"]);
  auto group = mock.call("group_create", {{"title", "Climbers"}, {"members", {"alice"}}});
  mock.call("send_text", {{"from", "alice"}, {"text", "hello climbers"}, {"group", group["id"]}});
  auto learned = expect([](const BackendEvent& e) { return as<BackendEvent::Group>(e) != nullptr; });
  const ConversationId in_group = ConversationId::group(as<BackendEvent::Group>(learned)->group.id);
  expect(message_with_body("hello climbers"));

  const std::uint64_t t = 1'800'000'400'000;
  mock.call("backend_group_update_timer",
            {{"group", group["id"]}, {"by", "alice"}, {"seconds", 3600}, {"timestamp", t}});
  expect(group_timer(3600));
  auto hers = as<BackendEvent::Message>(expect(notice_of(alice, 3600)))->message;
  EXPECT_EQ(hers.conversation, in_group);
  EXPECT_EQ(hers.sent_at, t);
  EXPECT_FALSE(hers.status);

  ASSERT_TRUE(call<void>([&] { return backend().set_expire_timer(in_group, 60); }));
  auto mine = as<BackendEvent::Message>(expect(notice_of(own, 60)))->message;

  auto kept = call<std::vector<BackendEvent>>([&] { return backend().kept_events({in_group}); });
  ASSERT_TRUE(kept);
  auto same = [](const core::MessageRecord& notice) {
    return [notice](const BackendEvent& e) {
      auto* m = as<BackendEvent::Message>(e);
      return m && m->message == notice;
    };
  };
  EXPECT_EQ(std::ranges::count_if(*kept, same(hers)), 1);
  EXPECT_EQ(std::ranges::count_if(*kept, same(mine)), 1);
  EXPECT_EQ(std::ranges::count_if(*kept,
                                  [](const BackendEvent& e) {
                                    auto* m = as<BackendEvent::Message>(e);
                                    return m && m->message.timer_change;
                                  }),
            2);
  EXPECT_TRUE(mock.call("send_failures").empty());
}

// A message that disappeared is forgotten with what names it: nothing of it comes back from the
// client store at the next start, forgetting again changes nothing, and the rest stays.
TEST_F(BackendTimers, ForgottenMessagesLeaveNothingForTheCatchUp) {
  const core::ServiceId alice = aci_of(mock.call("contact_create", {{"name", "alice"}})["aci"]);
  const auto direct = ConversationId::direct(alice);
  const std::uint64_t t = 1'800'000'300'000;
  mock.call("backend_send_data", {{"from", "alice"}, {"text", "gone soon"}, {"timestamp", t}, {"expireTimer", 10}});
  expect(message_with_body("gone soon"));
  mock.call("send_reaction", {{"from", "alice"},
                              {"emoji", "🔥"},
                              {"targetAuthor", core::service_id_display(alice)},
                              {"targetTimestamp", t},
                              {"timestamp", t + 1}});
  expect([](const BackendEvent& e) { return as<BackendEvent::Reaction>(e) != nullptr; });
  mock.call("send_edit",
            {{"from", "alice"}, {"targetTimestamp", t}, {"text", "gone soon, edited"}, {"timestamp", t + 2}});
  expect([](const BackendEvent& e) { return as<BackendEvent::Edit>(e) != nullptr; });
  mock.call("send_text", {{"from", "alice"}, {"text", "stays"}, {"timestamp", t + 3}});
  expect(message_with_body("stays"));

  auto names_it = [&](const BackendEvent& e) {
    const core::MessageRef gone{t, alice};
    if (auto* m = as<BackendEvent::Message>(e)) return m->message.sent_at == t;
    if (auto* r = as<BackendEvent::Reaction>(e)) return r->target == gone;
    if (auto* d = as<BackendEvent::Edit>(e)) return d->target == gone;
    return false;
  };
  auto before = call<std::vector<BackendEvent>>([&] { return backend().kept_events({direct}); });
  ASSERT_TRUE(before);
  EXPECT_EQ(std::ranges::count_if(*before, names_it), 3);

  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(call<void>([&] { return backend().forget_messages({core::MessageRef{t, alice}}); })) << pass;
    auto kept = call<std::vector<BackendEvent>>([&] { return backend().kept_events({direct}); });
    ASSERT_TRUE(kept);
    EXPECT_EQ(std::ranges::count_if(*kept, names_it), 0) << pass;
    EXPECT_EQ(std::ranges::count_if(*kept, message_with_body("stays")), 1) << pass;
  }
  EXPECT_EQ(client_rows("SELECT count(*) FROM thread_messages WHERE ts BETWEEN " + std::to_string(t) + " AND " +
                        std::to_string(t + 2)),
            0);
}

// The phone's read sync is kept by the client and caught up on at each start until the history has
// taken it; forgotten then, it comes back no more, forgetting again changes nothing, and the message
// it read stays.
TEST_F(BackendTimers, AForgottenReadSyncLeavesNothingForTheCatchUp) {
  const core::ServiceId alice = aci_of(mock.call("contact_create", {{"name", "alice"}})["aci"]);
  const auto direct = ConversationId::direct(alice);
  const std::uint64_t t = 1'800'000'400'000;
  mock.call("backend_send_data", {{"from", "alice"}, {"text", "read on the phone"}, {"timestamp", t}});
  expect(message_with_body("read on the phone"));
  const std::uint64_t read_at = t + 1000;
  mock.call("backend_primary_read",
            {{"reads", {{{"sender", core::service_id_display(alice)}, {"timestamp", t}}}}, {"timestamp", read_at}});
  const core::MessageRef message{t, alice};
  auto reading = [&](const BackendEvent& e) {
    auto* r = as<BackendEvent::ReadElsewhere>(e);
    return r && r->at == read_at && r->messages == std::vector<core::MessageRef>{message};
  };
  expect(reading);
  auto before = call<std::vector<BackendEvent>>([&] { return backend().kept_events({direct}); });
  ASSERT_TRUE(before);
  EXPECT_EQ(std::ranges::count_if(*before, reading), 1);

  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(call<void>([&] { return backend().forget_read_syncs({read_at}); })) << pass;
    auto kept = call<std::vector<BackendEvent>>([&] { return backend().kept_events({direct}); });
    ASSERT_TRUE(kept);
    EXPECT_EQ(std::ranges::count_if(*kept, reading), 0) << pass;
    EXPECT_EQ(std::ranges::count_if(*kept, message_with_body("read on the phone")), 1) << pass;
  }
  EXPECT_EQ(client_rows("SELECT count(*) FROM thread_messages WHERE ts = " + std::to_string(read_at)), 0);
}

}  // namespace
}  // namespace ovla::backend
