// The receive loop of a device linked to the mock's account: what its simulated contacts send is
// opened, saved and handed on, and acknowledged only once saved, so that a connection lost before
// that loses nothing.

#include <sqlite3.h>

#include "platform/sqlite/tests/full_disk.hpp"
#include "tests/service/receive_loop_fixture.hpp"

namespace quarnet {
namespace {

using namespace quarnet::testing;
namespace proto = brenik::proto;

TEST_F(ReceiveLoop, AMessageLostBeforeItWasSavedComesAgainAndIsKept) {
  auto alice = mock.call("contact_create", {{"name", "alice"}});
  const auto alice_id = *ServiceId::parse(alice["aci"].get<std::string>());
  std::int64_t sent_at = 0;
  std::vector<std::string> bodies;
  bool caught_up = false;

  brenik::testing::run_until_done(io, [&]() -> Task<void> {
    // A first connection takes the message and goes away without answering.
    {
      auto connecting = connect();
      auto socket = co_await std::move(connecting);
      EXPECT_TRUE(socket);
      if (!socket) co_return;
      auto incoming = socket->take_incoming_requests();
      sent_at = mock.call("send_text", {{"from", "alice"}, {"text", "hello"}})["timestamp"].get<std::int64_t>();
      for (;;) {
        auto pushed = co_await incoming->recv();
        EXPECT_TRUE(pushed);
        if (!pushed || pushed->request.path == "/api/v1/message") break;
      }
    }
    // The receive loop on the next connection gets it again, saves it and hands it on.
    auto connecting = connect();
    auto socket = co_await std::move(connecting);
    EXPECT_TRUE(socket);
    if (!socket) co_return;
    auto opening = ReceiveStream::open(state(*socket));
    auto stream = co_await std::move(opening);
    while (bodies.empty() || !caught_up) {
      auto next = stream->next();
      auto item = co_await std::move(next);
      EXPECT_TRUE(item);
      if (!item) co_return;
      if (std::holds_alternative<receive_item::CaughtUp>(*item)) caught_up = true;
      if (auto* content = std::get_if<receive_item::Content>(&*item)) {
        EXPECT_EQ(content->content->metadata.sender, alice_id);
        auto* data = std::get_if<brenik::proto::DataMessage>(&content->content->body);
        EXPECT_TRUE(data);
        if (data) bodies.push_back(data->body.value_or(""));
      }
    }
  });

  EXPECT_EQ(bodies, std::vector<std::string>{"hello"});
  auto stored = testing::run(ContentStore{account->store}.thread_message(Thread::contact(alice_id), sent_at));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored) << "the message was not saved";
}

TEST_F(ReceiveLoop, WhatAContactSendsIsYieldedInOrderAndKept) {
  mock.call("contact_create", {{"name", "alice"}});
  auto alice = mock.call("contact_list")[0];
  const auto alice_id = *ServiceId::parse(alice["aci"].get<std::string>());
  const std::int64_t t = 1'800'000'000'000;
  mock.call("send_text", {{"from", "alice"}, {"text", "first"}, {"timestamp", t}});
  mock.call("send_edit", {{"from", "alice"}, {"targetTimestamp", t}, {"text", "first, edited"}, {"timestamp", t + 1}});
  mock.call("send_reaction", {{"from", "alice"},
                              {"emoji", "👍"},
                              {"targetAuthor", alice["aci"]},
                              {"targetTimestamp", t},
                              {"timestamp", t + 2}});
  mock.call("send_typing", {{"from", "alice"}, {"timestamp", t + 3}});
  mock.call("send_receipt", {{"from", "alice"}, {"type", "read"}, {"timestamps", {t}}});
  // (Another message is deleted: the edits and reactions of a deleted one go with its text.)
  mock.call("send_text", {{"from", "alice"}, {"text", "second"}, {"timestamp", t + 4}});
  mock.call("send_delete", {{"from", "alice"}, {"targetTimestamp", t + 4}, {"timestamp", t + 5}});

  std::vector<std::string> kinds;
  std::int64_t receipt_at = 0;
  receive([&](ReceiveItem& item) {
    if (auto* content = std::get_if<receive_item::Content>(&item)) {
      EXPECT_EQ(content->content->metadata.sender, alice_id);
      kinds.push_back(kind_of(*content->content));
      if (kinds.back() == "receipt") receipt_at = timestamp_millis(content->content->metadata.timestamp);
    }
    return kinds.size() < 7;
  });

  EXPECT_EQ(kinds,
            (std::vector<std::string>{"text:first", "edit", "reaction", "typing", "receipt", "text:second", "delete"}));
  const auto thread = Thread::contact(alice_id);
  ASSERT_TRUE(stored(thread, t));
  auto second = stored(thread, t + 4);
  ASSERT_TRUE(second);
  EXPECT_TRUE(is_tombstone(*second)) << "the deletion was not applied";
  EXPECT_EQ(second->metadata.sender, alice_id);
  auto edit = stored(thread, t + 1);
  ASSERT_TRUE(edit);
  EXPECT_TRUE(std::holds_alternative<proto::EditMessage>(edit->body));
  EXPECT_TRUE(stored(thread, t + 2)) << "the reaction was not kept";
  EXPECT_FALSE(stored(thread, t + 3)) << "a typing message was kept";
  EXPECT_TRUE(stored(thread, receipt_at)) << "the receipt was not kept";
  EXPECT_FALSE(stored(thread, t + 5)) << "the deletion itself was kept";
}

TEST_F(ReceiveLoop, GroupEditsDeletionsAndReactionsCountOnlyFromTheirAuthorsAndMembers) {
  for (const char* name : {"alice", "bob", "carol"}) mock.call("contact_create", {{"name", name}});
  auto contacts = mock.call("contact_list");
  const std::string alice_aci = contacts[0]["aci"];
  const auto group = mock.call("group_create", {{"title", "Paper"}, {"members", {"alice", "bob"}}});
  const std::string group_id = group["id"];
  const std::int64_t t = 1'800'000'100'000;
  auto from = [&](const char* who, const char* kind, std::int64_t at) {
    mock.call("client_group_content", {{"from", who},
                                       {"group", group_id},
                                       {"kind", kind},
                                       {"targetTimestamp", t},
                                       {"targetAuthor", alice_aci},
                                       {"text", std::string("edited by ") + who},
                                       {"timestamp", at}});
  };
  mock.call("send_text", {{"from", "alice"}, {"text", "hello group"}, {"group", group_id}, {"timestamp", t}});
  from("bob", "edit", t + 1);        // not his message
  from("bob", "delete", t + 2);      // not his message
  from("carol", "reaction", t + 3);  // not a member
  from("bob", "reaction", t + 4);
  from("alice", "edit", t + 5);

  platform::log::LogCapture logged;
  std::vector<std::int64_t> yielded;
  receive([&](ReceiveItem& item) {
    if (auto* content = std::get_if<receive_item::Content>(&item)) {
      yielded.push_back(timestamp_millis(content->content->metadata.timestamp));
    }
    return yielded.empty() || yielded.back() != t + 5;
  });

  EXPECT_EQ(yielded, (std::vector<std::int64_t>{t, t + 4, t + 5}))
      << problems(logged) << mock.call("send_failures").dump();
  EXPECT_TRUE(logged.contains("dropping an edit or deletion from someone who did not write the message"));
  EXPECT_TRUE(logged.contains("dropping a group message from someone who isn't a member of the group"));
  GroupMasterKey key{};
  auto key_bytes = *brenik::base64_decode(group["masterKey"].get<std::string>());
  std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
  const auto thread = Thread::group(key);
  auto original = stored(thread, t);
  ASSERT_TRUE(original);
  EXPECT_FALSE(is_tombstone(*original)) << "a member deleted someone else's message";
  for (std::int64_t dropped : {t + 1, t + 2, t + 3}) EXPECT_FALSE(stored(thread, dropped)) << dropped - t;
  EXPECT_TRUE(stored(thread, t + 4));
  EXPECT_TRUE(stored(thread, t + 5));
}

TEST_F(ReceiveLoop, SyncMessagesCountOnlyFromTheAccountsOwnDevices) {
  mock.call("contact_create", {{"name", "alice"}});
  mock.call("contact_create", {{"name", "bob"}});
  auto contacts = mock.call("contact_list");
  const auto alice_id = *ServiceId::parse(contacts[0]["aci"].get<std::string>());
  const auto bob_id = *ServiceId::parse(contacts[1]["aci"].get<std::string>());
  const auto own = ServiceId::aci(account->aci);
  const std::string pool = "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqr";
  const std::vector<std::uint8_t> pack_id(16, 0x5a), pack_key(32, 0x6b);
  ASSERT_TRUE(testing::run(ContentStore{account->store}.save_sticker_pack(pack_id, pack_key, {"Cats", "Ann", {}, {}})));
  const std::int64_t t = 1'800'000'200'000;

  mock.call("client_primary_transcript", {{"to", "alice"}, {"text", "from the phone"}, {"timestamp", t}});
  mock.call("client_primary_keys", {{"pool", pool}});
  mock.call("client_primary_sticker_remove", {{"packId", brenik::base64_encode(pack_id.data(), pack_id.size())},
                                              {"packKey", brenik::base64_encode(pack_key.data(), pack_key.size())}});
  mock.call("client_contact_sync", {{"from", "alice"}, {"to", "bob"}, {"text", "forged"}, {"timestamp", t + 1}});
  mock.call("send_text", {{"from", "alice"}, {"text", "after"}, {"timestamp", t + 2}});

  platform::log::LogCapture logged;
  std::vector<std::string> kinds;
  receive([&](ReceiveItem& item) {
    if (auto* content = std::get_if<receive_item::Content>(&item)) {
      kinds.push_back(kind_of(*content->content));
      if (kinds.back().starts_with("sync")) {
        EXPECT_EQ(content->content->metadata.sender, own);
      }
    }
    return kinds.empty() || kinds.back() != "text:after";
  });

  EXPECT_EQ(kinds, (std::vector<std::string>{"sync:sent", "sync:keys", "sync:sticker-packs", "text:after"}))
      << problems(logged) << mock.call("send_failures").dump();
  // The transcript is the account's own message in the conversation with alice.
  auto transcript = stored(Thread::contact(alice_id), t);
  ASSERT_TRUE(transcript);
  EXPECT_EQ(transcript->metadata.sender, own);
  // The pool is kept and never logged.
  auto kept = testing::run(account->store.account_entropy_pool_load());
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->expose(), pool);
  for (const auto& line : logged.lines()) EXPECT_EQ(line.find(pool.substr(20, 24)), std::string::npos) << line;
  // The pack is gone.
  auto db = testing::raw_connection(account->directory / "quarnet.db");
  EXPECT_EQ(testing::count_rows(db, "SELECT COUNT(*) FROM sticker_packs"), 0);
  // A contact's sync message is dropped with a warning (by the envelope cipher, or else by the
  // loop) and changes nothing.
  EXPECT_TRUE(logged.contains("Source is not ourself.") ||
              logged.contains("dropping a sync message that does not come from this account"))
      << problems(logged);
  EXPECT_FALSE(stored(Thread::contact(bob_id), t + 1));
}

// Texts and typing in a group count only from its members; two members who write in the same
// millisecond are both kept, and each can edit their own message.
TEST_F(ReceiveLoop, GroupContentsCountOnlyFromMembersAndTheSameMillisecondKeepsBoth) {
  for (const char* name : {"alice", "bob", "carol"}) mock.call("contact_create", {{"name", name}});
  auto contacts = mock.call("contact_list");
  const auto bob_id = *ServiceId::parse(contacts[1]["aci"].get<std::string>());
  const auto carol_id = *ServiceId::parse(contacts[2]["aci"].get<std::string>());
  const auto group = mock.call("group_create", {{"title", "Paper"}, {"members", {"alice", "bob"}}});
  const std::string group_id = group["id"];
  const auto key = master_key_of(group);
  const auto derived = platform::signal::zkgroup::GroupSecretParams::derive_from_master_key(key).group_id();
  const std::string typing_group = brenik::base64_encode(derived.data(), derived.size());
  const std::int64_t t = 1'800'000'300'000;
  auto from = [&](const char* who, const char* kind, std::int64_t at, std::int64_t target = 0) {
    mock.call("client_group_content", {{"from", who},
                                       {"group", group_id},
                                       {"kind", kind},
                                       {"text", std::string(kind) + " by " + who},
                                       {"groupId", typing_group},
                                       {"targetTimestamp", target},
                                       {"timestamp", at}});
  };
  from("alice", "text", t);
  from("bob", "text", t);  // the same millisecond
  from("carol", "text", t + 1);
  from("carol", "typing", t + 2);
  from("bob", "typing", t + 3);
  from("alice", "edit", t + 4, t);
  from("bob", "edit", t + 5, t);

  platform::log::LogCapture logged;
  std::vector<std::string> yielded;
  receive([&](ReceiveItem& item) {
    if (auto* content = std::get_if<receive_item::Content>(&item)) {
      yielded.push_back(kind_of(*content->content) + "@" +
                        std::to_string(timestamp_millis(content->content->metadata.timestamp) - t));
    }
    return yielded.empty() || yielded.back() != "edit@5";
  });

  EXPECT_EQ(yielded,
            (std::vector<std::string>{"text:text by alice@0", "text:text by bob@0", "typing@3", "edit@4", "edit@5"}))
      << problems(logged) << mock.call("send_failures").dump();
  EXPECT_TRUE(logged.contains("dropping a group message from someone who isn't a member of the group"));
  EXPECT_FALSE(logged.contains("did not write the message")) << problems(logged);
  const auto thread = Thread::group(key);
  auto bobs = testing::run(ContentStore{account->store}.thread_message(thread, t, bob_id));
  ASSERT_TRUE(bobs && *bobs);
  EXPECT_EQ(std::get<proto::DataMessage>((*bobs)->body).body, "text by bob");
  EXPECT_EQ(rows_from(*account, carol_id), 0);
}

// A receipt counts only from someone the message went to; a stranger's leaves the store as it was.
TEST_F(ReceiveLoop, ReceiptsCountOnlyFromThoseTheMessageWentTo) {
  for (const char* name : {"alice", "bob"}) mock.call("contact_create", {{"name", name}});
  auto contacts = mock.call("contact_list");
  const auto alice_id = *ServiceId::parse(contacts[0]["aci"].get<std::string>());
  const auto bob_id = *ServiceId::parse(contacts[1]["aci"].get<std::string>());
  const std::int64_t t = 1'800'000'400'000;
  save_own_message(Thread::contact(alice_id), alice_id, "to alice", t);

  mock.call("send_receipt", {{"from", "bob"}, {"type", "read"}, {"timestamps", {t}}});
  mock.call("send_receipt", {{"from", "alice"}, {"type", "read"}, {"timestamps", {t}}});

  platform::log::LogCapture logged;
  std::vector<ServiceId> receipts_from;
  receive([&](ReceiveItem& item) {
    if (auto* content = std::get_if<receive_item::Content>(&item))
      receipts_from.push_back(content->content->metadata.sender);
    return receipts_from.empty();
  });

  EXPECT_EQ(receipts_from, std::vector<ServiceId>{alice_id}) << problems(logged);
  EXPECT_TRUE(logged.contains("refused a receipt from someone the message didn't go to"));
  EXPECT_EQ(rows_from(*account, bob_id), 0);
  EXPECT_EQ(rows_from(*account, alice_id), 1);
}

// Group contents whose sender can't be checked at once: their group is refused by the group server
// (there is no such group, or the account is no member of it), can't be fetched for now, or can't be
// read from the store.

// A group message whose group can't be fetched for now (the group server fails) stays kept and is
// dealt with on a later connection, once its group comes. (How long it waits at most:
// ReceiveLoopTries.AWaitingMessageIsGivenUpOnlyAfterItsTriesAndAWeekOnline.)
TEST_F(WaitingChecks, AMessageWaitsForItsGroup) {
  mock.call("contact_create", {{"name", "alice"}});
  const auto first = mock.call("group_create", {{"title", "First"}, {"members", {"alice"}}});
  const std::int64_t t = 1'800'000'460'000;
  platform::log::LogCapture logged;

  group_server_answers(500);
  mock.call("send_text", {{"from", "alice"}, {"text", "in first"}, {"group", first["id"]}, {"timestamp", t}});
  EXPECT_TRUE(receive_until_caught_up().empty());
  EXPECT_EQ(pending_rows(), 1);
  EXPECT_TRUE(logged.contains("a group message waits until its group can be read"));
  group_server_answers(std::nullopt);
  EXPECT_EQ(receive_until_caught_up(), std::vector<std::string>{"text:in first"}) << problems(logged);
  EXPECT_EQ(pending_rows(), 0);
}

// What earlier connections kept is read a page at a time, and what arrives meanwhile is dealt with
// between two pages instead of behind all of them.
TEST_F(WaitingChecks, KeptContentsComeInPagesAndNewOnesWaitBehindOnePageAtMost) {
  mock.call("contact_create", {{"name", "alice"}});
  const auto group = mock.call("group_create", {{"title", "Busy"}, {"members", {"alice"}}});
  const std::int64_t t = 1'800'000'470'000;
  const int kept = 65;         // a page, and one more
  waiting_per_sender.reset();  // all of them alice's
  keep_waiting(group, kept, t);
  ASSERT_EQ(pending_rows(), kept);

  platform::log::LogCapture logged;
  const auto kinds = receive_sending_after_first([&] {
    mock.call("send_text", {{"from", "alice"}, {"text", "new"}, {"timestamp", t + 100}});
  });
  ASSERT_EQ(kinds.size(), static_cast<std::size_t>(kept + 1)) << problems(logged);
  EXPECT_EQ(kinds.front(), "text:kept 0");
  EXPECT_EQ(kinds[kept - 1], "text:new");
  EXPECT_EQ(kinds.back(), "text:kept " + std::to_string(kept - 1));
  EXPECT_EQ(pending_rows(), 0);
}

// A receipt for the account's message in a group is not dealt with while the store can't tell whom
// the message went to, and counts once it can; one from someone who isn't in the group stays
// refused. When the store itself fails (the groups table isn't there) the stream ends on it,
// nothing counted; when what it reads isn't as it must be (the message's conversation doesn't
// decode) it waits, kept, a try counted.
TEST_F(ReceiveLoopTries, AReceiptWhoseRecipientsCantBeReadCountsOnceTheyCan) {
  for (const char* name : {"alice", "carol"}) mock.call("contact_create", {{"name", name}});
  auto contacts = mock.call("contact_list");
  const auto alice_id = *ServiceId::parse(contacts[0]["aci"].get<std::string>());
  const auto carol_id = *ServiceId::parse(contacts[1]["aci"].get<std::string>());
  const auto group = mock.call("group_create", {{"title", "Paper"}, {"members", {"alice"}}});
  struct Case {
    const char* name;
    const char* fail;
    const char* mend;
    const char* logged;
    std::int64_t waited;  // the receipts kept with a try counted
  };
  const Case cases[] = {
      {"the store can't read groups", "ALTER TABLE groups RENAME TO groups_away",
       "ALTER TABLE groups_away RENAME TO groups", "couldn't save what arrived: ", 0},
      {"the message's conversation doesn't decode",
       "UPDATE threads SET recipient_id = X'00112233445566778899aabbccddeeff' WHERE group_master_key IS NOT NULL",
       "UPDATE threads SET recipient_id = NULL WHERE group_master_key IS NOT NULL",
       "a receipt waits until its message can be read", 2},
  };
  std::int64_t t = 1'800'000'480'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mock.call("send_text", {{"from", "alice"}, {"text", "hello group"}, {"group", group["id"]}, {"timestamp", t}});
    ASSERT_EQ(receive_until_caught_up(), std::vector<std::string>{"text:hello group"});
    save_own_group_message(group, t + 1);
    const auto alice_rows = rows_from(*account, alice_id);

    on_store(c.fail);
    mock.call("send_receipt", {{"from", "carol"}, {"type", "read"}, {"timestamps", {t + 1}}});
    mock.call("send_receipt", {{"from", "alice"}, {"type", "read"}, {"timestamps", {t + 1}}});
    platform::log::LogCapture logged;
    EXPECT_TRUE(receive_until_caught_up().empty());
    EXPECT_EQ(rows("SELECT COUNT(*) FROM received_envelopes WHERE handled = FALSE AND waits > 0"), c.waited);
    EXPECT_TRUE(logged.contains(c.logged)) << problems(logged);

    on_store(c.mend);
    settle();  // what the stream left on the server comes again
    EXPECT_EQ(receive_until_caught_up(), std::vector<std::string>{"receipt"}) << problems(logged);
    EXPECT_EQ(pending_rows(), 0);
    EXPECT_TRUE(logged.contains("refused a receipt from someone the message didn't go to"));
    EXPECT_EQ(rows_from(*account, alice_id), alice_rows + 1);
    EXPECT_EQ(rows_from(*account, carol_id), 0);
    t += 10;
  }
}

// With an allowlist, what concerns anyone not listed is dropped before it is stored, and their
// group is not fetched: of their envelopes only the keys are written (to recognise a
// redelivery), never the content or who sent it, not even while the batch is being written.
TEST_F(ReceiveLoop, TheAllowlistDropsWhatIsNotListedBeforeAnythingIsStored) {
  for (const char* name : {"alice", "bob"}) mock.call("contact_create", {{"name", name}});
  auto contacts = mock.call("contact_list");
  const auto alice_id = *ServiceId::parse(contacts[0]["aci"].get<std::string>());
  const auto bob_id = *ServiceId::parse(contacts[1]["aci"].get<std::string>());
  const auto group = mock.call("group_create", {{"title", "Unlisted"}, {"members", {"alice", "bob"}}});
  const std::int64_t t = 1'800'000'500'000;
  const auto send_all = [&] {
    mock.call("send_text", {{"from", "bob"}, {"text", "not listed"}, {"timestamp", t}});
    mock.call("client_group_content", {{"from", "alice"},
                                       {"group", group["id"]},
                                       {"kind", "text"},
                                       {"text", "in an unlisted group"},
                                       {"timestamp", t + 1}});
    mock.call("send_text", {{"from", "alice"}, {"text", "listed"}, {"timestamp", t + 2}});
  };

  platform::log::LogCapture logged;
  const auto unlisted_rows = [&] {
    return rows(
        "SELECT COUNT(*) FROM received_envelopes WHERE sender_service_id = '" + bob_id.text() + "' OR ts IN (" +
        std::to_string(t) + ", " + std::to_string(t + 1) +
        ") OR instr(content_body, CAST('not listed' AS BLOB)) OR instr(content_body, CAST('unlisted' AS BLOB))");
  };
  allowlist = ReceiveAllowlist{{alice_id}, {}};
  // The first connection ends as soon as a batch is written, before anything of it is dealt with
  // or acknowledged; the next ones find the envelopes again.
  bool sent = false;
  std::int64_t unlisted_when_kept = -1;
  receive(
      [&](ReceiveItem& item) {
        if (std::holds_alternative<receive_item::CaughtUp>(item) && !sent) {
          sent = true;
          send_all();
          pause_after_take = true;
        }
        return true;  // until the stream ends at the step
      },
      [&](ReceiveStep step) {
        if (!sent || step != ReceiveStep::Kept) return false;
        unlisted_when_kept = unlisted_rows();
        return true;
      });
  settle();
  std::vector<std::string> texts;
  receive_texts(texts, [&] { return !texts.empty(); });

  EXPECT_EQ(texts, std::vector<std::string>{"listed"});
  EXPECT_EQ(unlisted_when_kept, 0) << "what concerns someone not listed was written";
  EXPECT_EQ(unlisted_rows(), 0);
  EXPECT_FALSE(logged.contains("error opening envelope")) << "a redelivery was not recognised\n" << problems(logged);
  EXPECT_EQ(rows_from(*account, bob_id), 0);
  EXPECT_EQ(rows_from(*account, alice_id), 1);
  auto db = testing::raw_connection(account->directory / "quarnet.db");
  EXPECT_EQ(testing::count_rows(db, "SELECT count(*) FROM groups"), 0) << "the unlisted group was fetched";
}

// With an allowlist, a receipt from a member of a listed group who isn't listed themselves passes
// once the store tells who the group's members are; while the store can't read its groups, the
// receipt is neither dropped nor acknowledged, and it arrives once the store works again.
TEST_F(WaitingChecks, TheAllowlistDropsNothingWhileTheStoreCantTellWhoIsInAListedGroup) {
  mock.call("contact_create", {{"name", "alice"}});
  const auto group = mock.call("group_create", {{"title", "Listed"}, {"members", {"alice"}}});
  allowlist = ReceiveAllowlist{{}, {group_id_of(master_key_of(group))}};
  const std::int64_t t = 1'800'000'520'000;
  mock.call("send_text", {{"from", "alice"}, {"text", "hello group"}, {"group", group["id"]}, {"timestamp", t}});
  ASSERT_EQ(receive_until_caught_up(), std::vector<std::string>{"text:hello group"});
  save_own_group_message(group, t + 1);

  on_store("ALTER TABLE groups RENAME TO groups_away");
  mock.call("send_receipt", {{"from", "alice"}, {"type", "read"}, {"timestamps", {t + 1}}});
  platform::log::LogCapture logged;
  EXPECT_TRUE(receive_until_caught_up().empty());
  EXPECT_TRUE(logged.contains("couldn't save what arrived: ")) << problems(logged);
  EXPECT_FALSE(logged.contains("not on the allowlist")) << problems(logged);

  on_store("ALTER TABLE groups_away RENAME TO groups");
  settle();  // what the stream left on the server comes again
  EXPECT_EQ(receive_until_caught_up(), std::vector<std::string>{"receipt"}) << problems(logged);
  EXPECT_EQ(pending_rows(), 0);
}

// A store that can't write (here: read-only) while envelopes arrive: the loop ends with the
// reason, nothing is acknowledged, and everything arrives again and is kept once it can write.
TEST_F(ReceiveLoop, WhileTheStoreCannotWriteNothingIsAcknowledged) {
  mock.call("contact_create", {{"name", "alice"}});
  const auto alice_id = *ServiceId::parse(mock.call("contact_list")[0]["aci"].get<std::string>());
  receive([](ReceiveItem& item) { return !std::holds_alternative<receive_item::CaughtUp>(item); });
  const std::int64_t t = 1'800'000'300'000;

  on_store("PRAGMA query_only = ON");
  platform::log::LogCapture logged;
  std::vector<std::string> texts;
  bool sent = false;
  receive([&](ReceiveItem& item) {
    if (auto* content = std::get_if<receive_item::Content>(&item)) texts.push_back(text_of(*content->content));
    if (std::holds_alternative<receive_item::CaughtUp>(item) && !sent) {
      sent = true;
      for (int i = 0; i < 3; ++i) {
        mock.call("send_text", {{"from", "alice"}, {"text", "text " + std::to_string(i)}, {"timestamp", t + i}});
      }
    }
    return true;  // until the stream ends
  });
  EXPECT_TRUE(texts.empty());
  EXPECT_TRUE(logged.contains("couldn't save what arrived: ")) << problems(logged);
  EXPECT_TRUE(logged.contains("; it stays on the server and arrives again"));
  EXPECT_FALSE(logged.contains("error opening envelope, message will be skipped!")) << problems(logged);

  on_store("PRAGMA query_only = OFF");
  receive_texts(texts, [&] { return texts.size() >= 3; });
  EXPECT_EQ(texts, (std::vector<std::string>{"text 0", "text 1", "text 2"})) << problems(logged);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(stored(Thread::contact(alice_id), t + i)) << i;
}

// The receive abandoned (as by a crash or a quit) at each step between opening an envelope and
// dealing with it: after a restart every message is kept and handed on exactly once.
TEST_F(ReceiveLoop, AReceiveAbandonedAtAnyStepLosesAndRepeatsNothing) {
  mock.call("contact_create", {{"name", "alice"}});
  receive([](ReceiveItem& item) { return !std::holds_alternative<receive_item::CaughtUp>(item); });

  platform::log::LogCapture logged;
  const std::int64_t base = 1'800'000'400'000;
  const ReceiveStep steps[] = {ReceiveStep::Opened, ReceiveStep::Kept, ReceiveStep::Acknowledged, ReceiveStep::Saved};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(static_cast<int>(steps[i]));
    const std::int64_t t = base + 10 * static_cast<std::int64_t>(i);
    const std::string first = "first " + std::to_string(i), second = "second " + std::to_string(i);

    std::vector<std::string> texts;
    bool armed = false, stopped = false;
    receive(
        [&](ReceiveItem& item) {
          if (auto* content = std::get_if<receive_item::Content>(&item)) texts.push_back(text_of(*content->content));
          if (std::holds_alternative<receive_item::CaughtUp>(item) && !armed) {
            armed = true;
            mock.call("send_text", {{"from", "alice"}, {"text", first}, {"timestamp", t}});
            mock.call("send_text", {{"from", "alice"}, {"text", second}, {"timestamp", t + 1}});
          }
          return true;  // until the stream ends at the step
        },
        [&](ReceiveStep step) { return stopped = stopped || (armed && step == steps[i]); });
    EXPECT_TRUE(stopped) << "the step was never reached";
    receive_texts(texts, [&] { return texts.size() >= 2; });
    EXPECT_EQ(texts, (std::vector<std::string>{first, second})) << problems(logged);
    for (std::int64_t ts : {t, t + 1}) {
      EXPECT_EQ(rows("SELECT COUNT(*) FROM thread_messages WHERE ts = " + std::to_string(ts)), 1) << ts - t;
    }

    // The same with a batch: a plain message, an edit of it, another and its deletion for everyone,
    // sent together, arrive together and stop at the step as one. (A deletion dealt with before the
    // stop is dealt with again, and handed on.)
    const std::int64_t b = t + 5;
    std::vector<std::string> batched;
    int batches = 0;
    armed = stopped = false;
    receive(
        [&](ReceiveItem& item) {
          if (auto* content = std::get_if<receive_item::Content>(&item)) batched.push_back(kind_of(*content->content));
          if (std::holds_alternative<receive_item::CaughtUp>(item) && !armed) {
            armed = true;
            mock.call("send_text", {{"from", "alice"}, {"text", "batched " + first}, {"timestamp", b}});
            mock.call("send_edit",
                      {{"from", "alice"}, {"targetTimestamp", b}, {"text", "edited"}, {"timestamp", b + 1}});
            mock.call("send_text", {{"from", "alice"}, {"text", "batched " + second}, {"timestamp", b + 2}});
            mock.call("send_delete", {{"from", "alice"}, {"targetTimestamp", b + 2}, {"timestamp", b + 3}});
            pause_after_take = true;
          }
          return true;
        },
        [&](ReceiveStep step) {
          batches += armed && step == ReceiveStep::Opened;
          return stopped = stopped || (armed && step == steps[i]);
        });
    EXPECT_TRUE(stopped) << "the step was never reached";
    EXPECT_EQ(batches, 1) << "the four did not arrive as one batch";
    for (int connection = 0; connection < 50 && batched.size() < 4; ++connection) {
      if (connection > 0) settle();
      receive([&](ReceiveItem& item) {
        if (auto* content = std::get_if<receive_item::Content>(&item)) batched.push_back(kind_of(*content->content));
        return batched.size() < 4 && !std::holds_alternative<receive_item::CaughtUp>(item);
      });
    }
    EXPECT_EQ(batched, (std::vector<std::string>{"text:batched " + first, "edit", "text:batched " + second, "delete"}))
        << problems(logged);
    for (std::int64_t ts : {b, b + 1, b + 2}) {
      EXPECT_EQ(rows("SELECT COUNT(*) FROM thread_messages WHERE ts = " + std::to_string(ts)), 1) << ts - b;
    }
  }
}

// What came in order from a receive until it caught up: the texts, the senders reported as
// undecryptable, and how many batches were opened (the step hook is asked once per batch).
struct Received {
  std::vector<std::string> texts;
  std::vector<ServiceId> undecryptable;
  int batches = 0;
};

// Messages that waited while no connection was open arrive together and are dealt with as one
// batch; one that can't be opened (bob's session no longer reads) is skipped and acknowledged as
// before, and the others are kept, acknowledged and handed on.
TEST_F(ReceiveLoop, ABatchKeepsWhatOpensAroundAnEnvelopeThatDoesNot) {
  for (const char* name : {"alice", "bob", "carol"}) mock.call("contact_create", {{"name", name}});
  std::map<std::string, ServiceId> ids;
  for (const auto& contact : mock.call("contact_list")) {
    ids.emplace(contact["name"].get<std::string>(), *ServiceId::parse(contact["aci"].get<std::string>()));
  }
  for (const char* name : {"alice", "bob", "carol"}) mock.call("send_text", {{"from", name}, {"text", "hello"}});
  std::vector<std::string> hellos;
  receive_texts(hellos, [&] { return hellos.size() >= 3; });
  ASSERT_EQ(hellos.size(), 3u);

  // Sends `messages` (sender, text, timestamp) once the loop has caught up, all at once, and
  // receives until `items` have come (no messages: until it has caught up).
  using Message = std::tuple<std::string, std::string, std::int64_t>;
  auto receive_sent = [&](const std::vector<Message>& messages, std::size_t items) {
    Received got;
    bool armed = false;
    receive(
        [&](ReceiveItem& item) {
          if (auto* content = std::get_if<receive_item::Content>(&item))
            got.texts.push_back(text_of(*content->content));
          if (auto* failed = std::get_if<receive_item::Undecryptable>(&item))
            got.undecryptable.push_back(failed->sender);
          if (!std::holds_alternative<receive_item::CaughtUp>(item)) {
            return got.texts.size() + got.undecryptable.size() < items;
          }
          if (armed || messages.empty()) return false;
          armed = true;
          for (const auto& [from, text, timestamp] : messages) {
            mock.call("send_text", {{"from", from}, {"text", text}, {"timestamp", timestamp}});
          }
          pause_after_take = true;
          return true;
        },
        [&](ReceiveStep step) {
          got.batches += armed && step == ReceiveStep::Opened;
          return false;
        });
    return got;
  };

  platform::log::LogCapture logged;
  {
    SCOPED_TRACE("bob's session doesn't read");
    const std::int64_t t = 1'800'000'500'000;
    on_store("UPDATE sessions SET record = x'ff' WHERE address = '" + ids.at("bob").text() + "'");
    Received got =
        receive_sent({{"alice", "alice again", t}, {"bob", "bob again", t + 1}, {"carol", "carol again", t + 2}}, 3);
    EXPECT_EQ(got.batches, 1) << "the three did not arrive as one batch";
    EXPECT_EQ(got.texts, (std::vector<std::string>{"alice again", "carol again"})) << problems(logged);
    EXPECT_EQ(got.undecryptable, std::vector<ServiceId>{ids.at("bob")});
    EXPECT_TRUE(stored(Thread::contact(ids.at("alice")), t));
    EXPECT_TRUE(stored(Thread::contact(ids.at("carol")), t + 2));
  }
  // Everything was acknowledged: nothing comes again on a later connection.
  settle();
  Received again = receive_sent({}, 0);
  EXPECT_TRUE(again.texts.empty()) << again.texts.size();
  EXPECT_TRUE(again.undecryptable.empty());
}

// A storage failure part-way through a batch (the store is full by the second message's rows):
// nothing of the batch is acknowledged or handed on, and once the store can write, everything
// arrives again and is kept once.
TEST_F(ReceiveLoop, AStorageFailurePartWayThroughABatchAcknowledgesNothing) {
  mock.call("contact_create", {{"name", "alice"}});
  const auto alice_id = *ServiceId::parse(mock.call("contact_list")[0]["aci"].get<std::string>());
  const std::int64_t t = 1'800'000'700'000;
  on_store("CREATE TABLE filler (value BLOB)");
  on_store("CREATE TRIGGER fill AFTER INSERT ON received_envelopes WHEN NEW.ts = " + std::to_string(t + 1) +
           " BEGIN INSERT INTO filler VALUES (randomblob(8000000)); END");
  on_store("PRAGMA max_page_count = 1000");  // far below what the filler takes

  platform::log::LogCapture logged;
  std::vector<std::string> texts;
  int batches = 0;
  bool sent = false;
  receive(
      [&](ReceiveItem& item) {
        if (auto* content = std::get_if<receive_item::Content>(&item)) texts.push_back(text_of(*content->content));
        if (std::holds_alternative<receive_item::CaughtUp>(item) && !sent) {
          sent = true;
          for (int i = 0; i < 3; ++i) {
            mock.call("send_text", {{"from", "alice"}, {"text", "text " + std::to_string(i)}, {"timestamp", t + i}});
          }
          pause_after_take = true;
        }
        return true;  // until the stream ends
      },
      [&](ReceiveStep step) {
        batches += sent && step == ReceiveStep::Opened;
        return false;
      });
  EXPECT_EQ(batches, 1) << "the three did not arrive as one batch";
  EXPECT_TRUE(texts.empty());
  EXPECT_TRUE(logged.contains("couldn't save what arrived: ")) << problems(logged);
  EXPECT_TRUE(logged.contains("; it stays on the server and arrives again"));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM received_envelopes WHERE handled = FALSE"), 0);

  on_store("DROP TRIGGER fill");
  on_store("PRAGMA max_page_count = 1073741823");
  receive_texts(texts, [&] { return texts.size() >= 3; });
  EXPECT_EQ(texts, (std::vector<std::string>{"text 0", "text 1", "text 2"})) << problems(logged);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(stored(Thread::contact(alice_id), t + i)) << i;
    EXPECT_EQ(rows("SELECT COUNT(*) FROM thread_messages WHERE ts = " + std::to_string(t + i)), 1) << i;
  }
}

// A store that fails while a burst arrives, in whatever way: full (a page limit and no trigger, so
// that SQLite rolls back the whole transaction at the first envelope), refusing an envelope's rows
// (a trigger: the store's refusal, not the envelope's), or failing a read while the envelopes are
// opened (with an error that is no storage failure by its code). Nothing is acknowledged or skipped
// meanwhile, the stream ends with the reason, and once the store works again every message
// arrives, and is kept, once; alice's first messages are pre-key messages, which would take her
// later ones with them if they were lost.
TEST_F(ReceiveLoop, AStoreThatFailsAcknowledgesNothingUntilItWorksAgain) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::function<void(std::int64_t t)> fail;
    std::function<void()> mend;
  };
  const std::string long_text(60'000, 'x');
  const Case cases[] = {
      {"full at a batch's first envelope",
       {long_text + "0", long_text + "1"},
       [&](std::int64_t) { testing::hold_to_page_count(account->store); },
       [&] { on_store("PRAGMA max_page_count = 1073741823"); }},
      {"the second envelope's rows refused",
       {"text 0", "text 1", "text 2"},
       [&](std::int64_t t) {
         on_store("CREATE TRIGGER refuse AFTER INSERT ON received_envelopes WHEN NEW.ts = " + std::to_string(t + 1) +
                  " BEGIN SELECT RAISE(ABORT, 'refused'); END");
       },
       [&] { on_store("DROP TRIGGER refuse"); }},
      {"the sessions unreadable while opening",
       {"text 0", "text 1"},
       [&](std::int64_t) { on_store("ALTER TABLE sessions RENAME TO sessions_away"); },
       [&] { on_store("ALTER TABLE sessions_away RENAME TO sessions"); }},
  };
  // A text's length and its last characters (the long ones differ only there).
  const auto shown = [](const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const auto& text : texts) out.push_back(std::to_string(text.size()) + ":" + text.substr(text.size() - 1));
    return out;
  };
  std::int64_t t = 1'800'000'900'000;
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    const std::string name = "sender" + std::to_string(k);  // a new contact: pre-key messages
    mock.call("contact_create", {{"name", name}});
    t += 10;

    platform::log::LogCapture logged;
    std::vector<std::string> texts;
    bool sent = false;
    int caught_up_after = 0;
    // (The mock service delivers what was left unacknowledged once more, not again after that: one
    // connection fails.)
    settle();
    receive([&](ReceiveItem& item) {
      if (auto* content = std::get_if<receive_item::Content>(&item)) texts.push_back(text_of(*content->content));
      if (!std::holds_alternative<receive_item::CaughtUp>(item)) return true;
      if (sent) {
        ++caught_up_after;
        return false;
      }
      sent = true;
      c.fail(t);
      for (std::size_t i = 0; i < c.texts.size(); ++i) {
        mock.call("send_text", {{"from", name}, {"text", c.texts[i]}, {"timestamp", t + static_cast<std::int64_t>(i)}});
      }
      pause_after_take = true;
      return true;  // until the stream ends
    });
    EXPECT_EQ(caught_up_after, 0) << "the stream went on past the store's failure";
    EXPECT_TRUE(logged.contains("couldn't save what arrived: ")) << problems(logged);
    EXPECT_FALSE(logged.contains("message will be skipped")) << problems(logged);

    c.mend();
    settle();
    receive_texts(texts, [&] { return texts.size() >= c.texts.size(); });
    EXPECT_EQ(shown(texts), shown(c.texts)) << problems(logged);
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      EXPECT_EQ(
          rows("SELECT COUNT(*) FROM thread_messages WHERE ts = " + std::to_string(t + static_cast<std::int64_t>(i))),
          1)
          << i;
    }
    t += 10;
  }
}

// The sessions held elsewhere (a send reading and writing them): a batch that arrives meanwhile
// opens and writes nothing until they are let go, then is kept and handed on as usual.
TEST_F(ReceiveLoop, ABatchWaitsForTheSessionsHeldElsewhere) {
  mock.call("contact_create", {{"name", "alice"}});
  const auto alice_id = *ServiceId::parse(mock.call("contact_list")[0]["aci"].get<std::string>());
  const std::int64_t t = 1'800'000'800'000;
  session_lock = std::make_shared<platform::runtime::Mutex>(io.get_executor());

  std::optional<platform::runtime::MutexGuard> held;
  std::vector<ReceiveStep> steps_while_held;
  bool handed_over = false;
  std::int64_t kept_when_handed_over = -1;
  // Lets the sessions go only to a task already waiting for them: let go and taken back at once on
  // the loop's thread, where nothing runs in between, they stay held until the batch asks.
  auto hand_over_to_a_waiter = [&]() -> Task<void> {
    boost::asio::steady_timer tick(io);
    while (held && steps_while_held.empty()) {
      tick.expires_after(std::chrono::milliseconds(5));
      co_await tick.async_wait(boost::asio::use_awaitable);
      held.reset();
      if (session_lock->is_locked()) {
        handed_over = true;
        kept_when_handed_over = rows("SELECT COUNT(*) FROM received_envelopes WHERE ts >= " + std::to_string(t));
        co_return;
      }
      held = session_lock->try_lock();
    }
    held.reset();
  };

  platform::log::LogCapture logged;
  std::vector<std::string> texts;
  receive(
      [&](ReceiveItem& item) {
        if (auto* content = std::get_if<receive_item::Content>(&item)) texts.push_back(text_of(*content->content));
        if (std::holds_alternative<receive_item::CaughtUp>(item) && !handed_over && !held) {
          held = session_lock->try_lock();
          EXPECT_TRUE(held);
          for (int i = 0; i < 2; ++i) {
            mock.call("send_text", {{"from", "alice"}, {"text", "text " + std::to_string(i)}, {"timestamp", t + i}});
          }
          boost::asio::co_spawn(io, hand_over_to_a_waiter(), boost::asio::detached);
        }
        return texts.size() < 2;
      },
      [&](ReceiveStep step) {
        if (held) steps_while_held.push_back(step);
        return false;
      });

  EXPECT_TRUE(steps_while_held.empty()) << "a batch was opened while the sessions were held elsewhere";
  EXPECT_TRUE(handed_over) << "no batch waited for the sessions";
  if (handed_over) {
    EXPECT_EQ(kept_when_handed_over, 0) << "a batch was written while the sessions were held elsewhere";
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"text 0", "text 1"})) << problems(logged);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(stored(Thread::contact(alice_id), t + i)) << i;
  EXPECT_FALSE(session_lock->is_locked());
}

// A sealed-sender message whose inner message fails names its sender: reported as undecryptable
// from that sender.
TEST_F(ReceiveLoop, ASealedMessageThatFailsToOpenIsReportedForItsSender) {
  mock.call("contact_create", {{"name", "alice"}});
  const auto alice_id = *ServiceId::parse(mock.call("contact_list")[0]["aci"].get<std::string>());
  mock.call("send_text", {{"from", "alice"}, {"text", "one"}});
  receive([](ReceiveItem& item) { return !std::holds_alternative<receive_item::Content>(item); });

  on_store("UPDATE sessions SET record = x'ff'");
  mock.call("send_text", {{"from", "alice"}, {"text", "two"}});
  std::optional<ServiceId> undecryptable;
  receive([&](ReceiveItem& item) {
    if (auto* failed = std::get_if<receive_item::Undecryptable>(&item)) undecryptable = failed->sender;
    return !undecryptable && !std::holds_alternative<receive_item::Content>(item);
  });
  ASSERT_TRUE(undecryptable);
  EXPECT_EQ(*undecryptable, alice_id);
}

// A sealed message that came twice, the first copy opened and then forgotten (its acknowledgement
// lost, its row gone after the time handled envelopes are remembered): reported as undecryptable
// from its sender like any other that fails to open.
TEST_F(ReceiveLoop, ASealedMessageThatComesTwiceIsReportedForItsSender) {
  mock.call("contact_create", {{"name", "alice"}});
  const auto alice_id = *ServiceId::parse(mock.call("contact_list")[0]["aci"].get<std::string>());
  receive([](ReceiveItem& item) { return !std::holds_alternative<receive_item::CaughtUp>(item); });
  bool armed = false, stopped = false;
  receive(
      [&](ReceiveItem& item) {
        if (std::holds_alternative<receive_item::CaughtUp>(item) && !armed) {
          armed = true;
          mock.call("send_text", {{"from", "alice"}, {"text", "once"}});
        }
        return true;  // until the stream ends at the step
      },
      [&](ReceiveStep step) { return stopped = stopped || (armed && step == ReceiveStep::Kept); });
  ASSERT_TRUE(stopped);
  on_store("DELETE FROM received_envelopes");

  platform::log::LogCapture logged;
  std::vector<ServiceId> undecryptable;
  std::vector<std::string> texts;
  receive([&](ReceiveItem& item) {
    if (auto* failed = std::get_if<receive_item::Undecryptable>(&item)) undecryptable.push_back(failed->sender);
    if (auto* content = std::get_if<receive_item::Content>(&item)) texts.push_back(text_of(*content->content));
    return !std::holds_alternative<receive_item::CaughtUp>(item);
  });
  EXPECT_TRUE(logged.contains("message with old counter")) << problems(logged);
  EXPECT_EQ(undecryptable, std::vector<ServiceId>{alice_id});
  EXPECT_TRUE(texts.empty());
}

// The keys the phone sends come once: while the store fails to take them (here it is full for
// them), the stream ends and they are stored from what was kept on the next connection once it has
// room. Keys the store refuses for their own values (here a trigger refuses them) can never go in:
// they are passed over, and the stream goes on.
TEST_F(ReceiveLoop, KeysTheStoreFailsToTakeAreStoredOnceItCanAndRefusedOnesArePassedOver) {
  const std::string pool = "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqr";
  on_store("CREATE TABLE filler (value BLOB)");
  struct Case {
    const char* name;
    std::string trigger;  // what the store does to the keys
    bool stored;
  };
  const Case cases[] = {
      {"full", "INSERT INTO filler VALUES (randomblob(8000000))", true},
      {"refused", "SELECT RAISE(ABORT, 'refused')", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    on_store("DELETE FROM kv WHERE key = 'account_entropy_pool'");
    on_store("CREATE TRIGGER fail BEFORE INSERT ON kv WHEN NEW.key = 'account_entropy_pool' BEGIN " + c.trigger +
             "; END");
    on_store("PRAGMA max_page_count = " + std::to_string(rows("PRAGMA page_count") + 500));
    platform::log::LogCapture logged;
    std::vector<std::string> kinds;
    bool sent = false;
    receive([&](ReceiveItem& item) {
      if (auto* content = std::get_if<receive_item::Content>(&item)) {
        kinds.push_back(kind_of(*content->content));
        return false;  // handed on: the stream went on
      }
      if (!sent && std::holds_alternative<receive_item::CaughtUp>(item)) {
        sent = true;
        mock.call("client_primary_keys", {{"pool", pool}});
        pause_after_take = true;
      }
      return true;  // until the stream ends, or hands the keys on
    });
    EXPECT_TRUE(logged.contains("failed to store account entropy pool"));
    EXPECT_EQ(kinds, c.stored ? std::vector<std::string>{} : std::vector<std::string>{"sync:keys"}) << problems(logged);

    on_store("DROP TRIGGER fail");
    on_store("PRAGMA max_page_count = 1073741823");
    settle();
    kinds.clear();
    receive([&](ReceiveItem& item) {
      if (auto* content = std::get_if<receive_item::Content>(&item)) kinds.push_back(kind_of(*content->content));
      return !std::holds_alternative<receive_item::CaughtUp>(item);
    });
    EXPECT_EQ(kinds, c.stored ? std::vector<std::string>{"sync:keys"} : std::vector<std::string>{}) << problems(logged);
    auto kept = testing::run(account->store.account_entropy_pool_load());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->has_value(), c.stored);
    if (*kept) {
      EXPECT_EQ((*kept)->expose(), pool);
    }
    EXPECT_EQ(rows("SELECT COUNT(*) FROM received_envelopes WHERE handled = FALSE"), 0);
  }
}

// A contacts sync whose download fails on the network runs again with the next connection, and is
// marked done only once it is.
TEST_F(ReceiveLoop, AContactsSyncThatFailsOnTheNetworkRunsAgain) {
  int fetches = 0;
  attachment_fetch =
      [&fetches, fetch = attachment_fetch_of(mock.client())](
          const proto::AttachmentPointer& pointer) -> Task<std::expected<brenik::Download, brenik::ServiceError>> {
    if (fetches++ == 0) co_return std::unexpected(brenik::ServiceError::http("connection reset by peer"));
    auto fetching = fetch(pointer);
    co_return co_await std::move(fetching);
  };
  std::vector<std::string> outcomes;
  bool sent = false;
  for (int connection = 0; connection < 2; ++connection) {
    receive([&](ReceiveItem& item) {
      if (std::holds_alternative<receive_item::ContactsSynced>(item)) outcomes.push_back("synced");
      if (std::holds_alternative<receive_item::ContactsSyncFailed>(item)) outcomes.push_back("failed");
      if (std::holds_alternative<receive_item::CaughtUp>(item) && !sent) {
        sent = true;
        mock.call("client_primary_contacts");
      }
      return outcomes.size() <= static_cast<std::size_t>(connection);
    });
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"failed", "synced"}));
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM received_envelopes WHERE handled = FALSE"), 0);
}

// A deletion for everyone naming a sent time no message can have (2^63: any peer can send one) can
// never be applied: it is dropped at once, unsaved, and what comes after it is handed on at once,
// on every connection, with nothing left kept.
TEST_F(ReceiveLoopTries, ADeletionNamingATimeTheStoreCantHoldHoldsNothingBack) {
  mock.call("contact_create", {{"name", "alice"}});
  const std::int64_t t = 1'800'001'000'000;
  mock.call("send_delete", {{"from", "alice"}, {"targetTimestamp", "9223372036854775808"}, {"timestamp", t}});
  mock.call("send_text", {{"from", "alice"}, {"text", "after"}, {"timestamp", t + 1}});

  platform::log::LogCapture logged;
  EXPECT_EQ(receive_until_caught_up(), (std::vector<std::string>{"text:after"})) << problems(logged);
  EXPECT_EQ(pending_rows(), 0);
  settle();
  EXPECT_TRUE(receive_until_caught_up().empty());
  EXPECT_EQ(pending_rows(), 0);
  EXPECT_TRUE(
      stored(Thread::contact(*ServiceId::parse(mock.call("contact_list")[0]["aci"].get<std::string>())), t + 1));
}

// A kept content whose save the store refuses for its own values (here a trigger refuses its row)
// is dealt with at once, as it can never be saved: handed on all the same, and nothing kept behind
// it waits.
TEST_F(ReceiveLoopTries, AContentRefusedForItsOwnValuesIsHandedOnAtOnce) {
  mock.call("contact_create", {{"name", "alice"}});
  const std::int64_t t = 1'800'001'100'000;
  keep_undealt("alice", {"before", "refused", "behind"}, t - 1);
  ASSERT_EQ(pending_rows(), 3);
  on_store("CREATE TRIGGER refuse BEFORE INSERT ON thread_messages WHEN NEW.ts = " + std::to_string(t) +
           " BEGIN SELECT RAISE(ABORT, 'refused'); END");

  platform::log::LogCapture logged;
  EXPECT_EQ(receive_until_caught_up(), (std::vector<std::string>{"text:before", "text:refused", "text:behind"}))
      << problems(logged);
  EXPECT_TRUE(logged.contains("error saving message to store"));
  EXPECT_FALSE(logged.contains("gave up on a message"));
  EXPECT_EQ(pending_rows(), 0);
  for (std::int64_t ts : {t - 1, t, t + 1}) {
    EXPECT_EQ(rows("SELECT COUNT(*) FROM thread_messages WHERE ts = " + std::to_string(ts)), ts == t ? 0 : 1) << ts - t;
  }
  settle();
  EXPECT_TRUE(receive_until_caught_up().empty());
}

// The receive loop with a disk that fills up on demand under the client store.
class ReceiveLoopFullDisk : public ReceiveLoopTries {
 protected:
  void SetUp() override {
    platform::sqlite::testing::full_disk_install();  // before the store opens
    ReceiveLoopTries::SetUp();
  }
  void TearDown() override { platform::sqlite::testing::full_disk_set(quarnet_db(), false); }

  std::filesystem::path quarnet_db() const { return account->directory / "quarnet.db"; }

  // Holds the store to the pages it has, with the last page of a table filled: rows (`row(n, size)`:
  // the nth, with a blob of `size` bytes) of a size that fits nowhere else are added until none fits
  // any more.
  void hold_with_filled(std::function<std::string(std::int64_t n, int size)> row) {
    testing::hold_to_page_count(account->store);
    auto filled = testing::run(account->store.run([row](platform::sqlite::Connection& connection) {
      std::int64_t n = 0;
      for (int size : {200, 20, 1}) {
        for (;;) {
          auto added = connection.execute(row(n++, size));
          if (added) continue;
          if (added.error().primary_code() != SQLITE_FULL) return added;
          break;
        }
      }
      return std::expected<void, platform::sqlite::Error>{};
    }));
    ASSERT_TRUE(filled) << filled.error().message;
  }

  // The messages table's last page filled: a small write (a mark or a count) still goes in, no
  // message's row does.
  void hold_with_messages_filled() {
    on_store("INSERT OR IGNORE INTO threads (recipient_id) VALUES ('filler')");
    hold_with_filled([](std::int64_t n, int size) {
      return "INSERT INTO thread_messages (ts, thread_id, sender_service_id, sender_device_id,"
             " destination_service_id, needs_receipt, unidentified_sender, content_body, was_plaintext)"
             " VALUES (" +
             std::to_string(9'000'000'000'000'000'000 + n) +
             ", (SELECT id FROM threads WHERE recipient_id = 'filler'), 'filler', 1,"
             " 'filler', 0, 0, randomblob(" +
             std::to_string(size) + "), 0)";
    });
  }

  // The groups table's last page filled: no group's row goes in, nor a stored one that grows.
  void hold_with_groups_filled() {
    hold_with_filled([](std::int64_t, int size) {
      return "INSERT INTO groups (master_key, title, avatar, members, pending_members, requesting_members, group_id)"
             " VALUES (randomblob(32), '', '', randomblob(" +
             std::to_string(size) + "), X'', X'', randomblob(32))";
    });
  }
};

// The client store full for ten connections, in two ways: held to its pages with the messages
// table's last page filled (a small write, a mark or a count, still goes in; no message's row
// does), or every write failing as on a full disk. Texts of 300 to 8,000 bytes kept before it
// filled, and one that arrives meanwhile: nothing is handed on, given up or counted as a try while
// it is full, and once it has room each arrives, and is kept, exactly once.
TEST_F(ReceiveLoopFullDisk, AFullStoreGivesUpNothingAndOnceItHasRoomEachMessageArrivesOnce) {
  struct Case {
    const char* name;
    std::function<void()> fill;
    std::function<void()> make_room;
  };
  const Case cases[] = {
      {"held to its pages, the messages table's last page filled", [&] { hold_with_messages_filled(); },
       [&] { on_store("PRAGMA max_page_count = 1073741823"); }},
      {"every write failing", [&] { platform::sqlite::testing::full_disk_set(quarnet_db(), true); },
       [&] { platform::sqlite::testing::full_disk_set(quarnet_db(), false); }},
  };
  // A text's length and its first characters (the texts differ there).
  const auto shown = [](std::vector<std::string> texts) {
    for (auto& text : texts) text = std::to_string(text.size()) + ":" + text.substr(0, 12);
    std::sort(texts.begin(), texts.end());
    return texts;
  };
  std::int64_t t = 1'800'001'150'000;
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    const std::string name = "sender" + std::to_string(k);
    mock.call("contact_create", {{"name", name}});
    std::vector<std::string> texts;
    for (std::size_t size : {300, 1'500, 3'500, 8'000}) {
      texts.push_back("kept " + std::to_string(k) + " " + std::to_string(size) + " " + std::string(size, 'k'));
      texts.back().resize(size);
    }
    keep_undealt(name, texts, t);
    ASSERT_EQ(pending_rows(), 4);
    const std::string meanwhile = "meanwhile " + std::to_string(k);
    const std::int64_t meanwhile_at = t + 10;
    texts.push_back(meanwhile);

    platform::log::LogCapture logged;
    c.fill();
    std::vector<std::string> handed;
    for (int connection = 1; connection <= 10; ++connection) {
      SCOPED_TRACE(connection);
      settle();
      // Sent while no connection is open: the service holds it until it is acknowledged.
      if (connection == 4) mock.call("send_text", {{"from", name}, {"text", meanwhile}, {"timestamp", meanwhile_at}});
      receive([&](ReceiveItem& item) {
        if (auto* content = std::get_if<receive_item::Content>(&item)) handed.push_back(text_of(*content->content));
        return !std::holds_alternative<receive_item::CaughtUp>(item);
      });
      EXPECT_TRUE(handed.empty()) << "handed on while the store was full\n" << problems(logged);
      EXPECT_EQ(pending_rows(), 4);
      for (std::int64_t i = 0; i < 4; ++i) EXPECT_EQ(tries_of(t + i), 0) << i;
    }
    EXPECT_TRUE(logged.contains("couldn't save what arrived: ")) << problems(logged);

    c.make_room();
    settle();
    receive_texts(handed, [&] { return handed.size() >= texts.size(); });
    EXPECT_EQ(shown(handed), shown(texts)) << problems(logged);
    EXPECT_FALSE(logged.contains("gave up on a message")) << problems(logged);
    EXPECT_EQ(pending_rows(), 0);
    for (std::int64_t ts : {t, t + 1, t + 2, t + 3, meanwhile_at}) {
      EXPECT_EQ(rows("SELECT COUNT(*) FROM thread_messages WHERE ts = " + std::to_string(ts)), 1) << ts - t;
    }
    settle();
    EXPECT_TRUE(receive_until_caught_up().empty());
    t += 100;
  }
}

// A group message whose group must be fetched (the store doesn't hold it, or holds it older than the
// message names) while the store fails: it can't take what the group server gives (held to its
// pages, the groups table's last page filled, while small writes such as a count still go in), or
// can't read groups at all. For five connections the stream ends on it before judging it, though
// the group server answers each time: no wait is counted and nothing is given up. Once the store
// works again it arrives, exactly once.
TEST_F(ReceiveLoopFullDisk, AGroupTheStoreCantTakeCountsNoWaitAndItsMessageArrivesOnceItCan) {
  for (const char* name : {"alice", "bob"}) mock.call("contact_create", {{"name", name}});
  struct Case {
    const char* name;
    bool stored;  // the group is stored before bob joins it
    std::function<void()> fail;
    std::function<void()> mend;
    int fetches;          // the group server's answers each connection
    const char* because;  // what the log tells of the failure
  };
  const auto rename_groups = [&](const char* from, const char* to) {
    return [=, this] { on_store(std::string("ALTER TABLE ") + from + " RENAME TO " + to); };
  };
  const Case cases[] = {
      {"not stored, and the store can't take it", false, [&] { hold_with_groups_filled(); },
       [&] { on_store("PRAGMA max_page_count = 1073741823"); }, 1, "failed to save group"},
      {"stored older, and the store can't take it", true, [&] { hold_with_groups_filled(); },
       [&] { on_store("PRAGMA max_page_count = 1073741823"); }, 1, "failed to save group"},
      {"stored older, and the store can't read groups", true, rename_groups("groups", "groups_away"),
       rename_groups("groups_away", "groups"), 0, "no such table"},
  };
  std::int64_t t = 1'800'001'160'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto group = mock.call("group_create", {{"title", "Full"}, {"members", {"alice"}}});
    const auto thread = Thread::group(master_key_of(group));
    if (c.stored) {
      mock.call("send_text", {{"from", "alice"}, {"text", "welcome"}, {"group", group["id"]}, {"timestamp", t}});
      ASSERT_EQ(receive_until_caught_up(), std::vector<std::string>{"text:welcome"});
    }
    mock.call("group_join", {{"group", group["id"]}, {"who", "bob"}});
    const std::int64_t at = t + 1;
    keep_undealt("bob", {"new here"}, at, group["id"]);
    ASSERT_EQ(pending_rows(), 1);
    group_fetches();

    platform::log::LogCapture logged;
    c.fail();
    for (int connection = 1; connection <= 5; ++connection) {
      SCOPED_TRACE(connection);
      settle();
      EXPECT_TRUE(receive_until_caught_up().empty()) << problems(logged);
      EXPECT_EQ(group_fetches(), c.fetches);
      EXPECT_EQ(pending_rows(), 1);
      EXPECT_EQ(waits_of(at), 0);
    }
    EXPECT_TRUE(logged.contains("couldn't save what arrived: ")) << problems(logged);
    EXPECT_TRUE(logged.contains(c.because)) << problems(logged);
    EXPECT_FALSE(logged.contains("waits until")) << problems(logged);

    c.mend();
    settle();
    EXPECT_EQ(receive_until_caught_up(), std::vector<std::string>{"text:new here"}) << problems(logged);
    EXPECT_EQ(pending_rows(), 0);
    EXPECT_TRUE(stored(thread, at));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM thread_messages WHERE ts = " + std::to_string(at)), 1);
    settle();
    EXPECT_TRUE(receive_until_caught_up().empty());
    t += 10;
  }
}

// A message that waits for its check (its group can't be fetched) is tried on each connection and
// given up only once it has waited five tries and a week of the account's time online: days
// offline don't count, and neither does a wall clock that jumps ahead or back.
TEST_F(ReceiveLoopTries, AWaitingMessageIsGivenUpOnlyAfterItsTriesAndAWeekOnline) {
  mock.call("contact_create", {{"name", "alice"}});
  const auto group = mock.call("group_create", {{"title", "Away"}, {"members", {"alice"}}});
  group_server_answers(500);
  using std::chrono::days;
  struct Case {
    const char* name;
    std::chrono::system_clock::duration wall_clock;  // after the first try
  };
  const Case cases[] = {
      {"eight days offline", days(8)},
      {"the clock jumps a year ahead", days(365)},
      {"the clock jumps a year back", -days(365)},
  };
  std::int64_t t = 1'800'001'200'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::log::LogCapture logged;
    clock_ahead = {};
    mock.call("send_text", {{"from", "alice"}, {"text", "waits"}, {"group", group["id"]}, {"timestamp", t}});
    EXPECT_TRUE(receive_until_caught_up().empty());
    clock_ahead = c.wall_clock;
    for (int tries = 2; tries <= 5; ++tries) {
      EXPECT_TRUE(receive_until_caught_up().empty());
      EXPECT_EQ(pending_rows(), 1) << tries;
      EXPECT_EQ(waits_of(t), tries);
    }
    stay_online(days(8), "alice", t + 1);  // a sixth try, then a week online
    EXPECT_EQ(pending_rows(), 1);
    EXPECT_FALSE(logged.contains("gave up on a message"));
    EXPECT_TRUE(receive_until_caught_up().empty());
    EXPECT_EQ(pending_rows(), 0);
    EXPECT_TRUE(logged.contains("gave up on a message that waited through its tries and a week online"))
        << problems(logged);
    EXPECT_FALSE(stored(Thread::group(master_key_of(group)), t));
    t += 10;
  }
}

// A deletion for everyone or an edit that arrives while the message it names is still kept behind
// a page of others (a hundred kept group messages) waits for it, and so does one kept before the
// message it names: each is applied in the same connection, once the message is saved.
TEST_F(ReceiveLoopTries, DeletionsAndEditsWaitForTheKeptMessagesTheyName) {
  mock.call("contact_create", {{"name", "alice"}});
  const auto group = mock.call("group_create", {{"title", "Busy"}, {"members", {"alice"}}});
  const auto thread = Thread::group(master_key_of(group));
  const std::int64_t t = 1'800'001'300'000;
  const int kept = 100;
  const auto from_alice = [&](const char* kind, std::int64_t at, std::int64_t target) {
    mock.call("client_group_content", {{"from", "alice"},
                                       {"group", group["id"]},
                                       {"kind", kind},
                                       {"text", "edited"},
                                       {"targetTimestamp", target},
                                       {"timestamp", at}});
  };
  from_alice("delete", t - 1, t + 90);  // before the message it names
  waiting_per_sender.reset();           // all of them alice's
  keep_waiting(group, kept, t);
  ASSERT_EQ(pending_rows(), kept + 1);

  platform::log::LogCapture logged;
  const auto kinds = receive_sending_after_first([&] {
    from_alice("delete", t + 200, t + 80);
    from_alice("edit", t + 201, t + 85);
  });
  EXPECT_EQ(pending_rows(), 0) << problems(logged);
  for (std::int64_t deleted : {t + 80, t + 90}) {
    auto message = stored(thread, deleted);
    ASSERT_TRUE(message) << deleted - t;
    EXPECT_TRUE(is_tombstone(*message)) << deleted - t << "\n" << problems(logged);
  }
  EXPECT_TRUE(stored(thread, t + 201)) << "the edit was not kept";
  EXPECT_EQ(std::ranges::count(kinds, std::string("delete")), 2);
  const auto at = [&](const std::string& kind) { return std::ranges::find(kinds, kind) - kinds.begin(); };
  EXPECT_LT(at("text:kept 85"), at("edit")) << "the edit was handed on before the message it edits";
  EXPECT_LT(at("edit"), static_cast<std::ptrdiff_t>(kinds.size()));
  EXPECT_FALSE(logged.contains("could not find message to delete")) << problems(logged);
}

}  // namespace
}  // namespace quarnet
