// What a sender can make the receive loop do is bounded: the group server is asked about a group
// at most once per connection and about groups the store doesn't hold a bounded number of times,
// and one sender can keep only so many edits and deletions waiting for their message. A friend's
// messages come through all the same, and none that waits for its group is given up to make room.
// The group server's requests are counted as the mock sees them.

#include <algorithm>
#include <functional>

#include "tests/service/receive_loop_fixture.hpp"

namespace quarnet {
namespace {

using namespace quarnet::testing;

class Strangers : public WaitingChecks {
 protected:
  std::int64_t pending_from(const std::string& sender) {
    return rows("SELECT count(*) FROM received_envelopes WHERE handled = FALSE AND sender_service_id = '" + sender +
                "'");
  }

  ServiceId contact(const std::string& name) {
    for (const auto& c : mock.call("contact_list")) {
      if (c["name"] == name) return *ServiceId::parse(c["aci"].get<std::string>());
    }
    ADD_FAILURE() << "no contact " << name;
    return {};
  }
};

constexpr auto kept_per_sender = static_cast<std::int64_t>(waiting_per_sender_bound);

// A hundred messages from someone who isn't in the account's group (a former member still holds
// its key), each naming a newer revision than the last: the group is fetched once, and its answer
// judges all of them (they wait for a later connection's look, all of them: any may prove valid);
// a member's message in the group comes through.
TEST_F(Strangers, OneLookAtAGroupJudgesAllItsMessagesWhateverRevisionsTheyName) {
  for (const char* name : {"alice", "carol"}) mock.call("contact_create", {{"name", name}});
  const auto group = mock.call("group_create", {{"title", "Ours"}, {"members", {"alice"}}});
  const std::int64_t t = 1'800'002'000'000;
  for (int i = 0; i < 100; ++i) {
    mock.call("client_group_content", {{"from", "carol"},
                                       {"group", group["id"]},
                                       {"kind", "text"},
                                       {"text", "still here"},
                                       {"revisionAhead", i + 1},
                                       {"timestamp", t + i}});
  }
  mock.call("send_text", {{"from", "alice"}, {"text", "member"}, {"group", group["id"]}, {"timestamp", t + 100}});

  platform::log::LogCapture logged;
  EXPECT_EQ(receive_until_caught_up(), std::vector<std::string>{"text:member"}) << problems(logged);
  EXPECT_EQ(group_fetches(), 1);
  EXPECT_EQ(pending_from(contact("carol").text()), 100);
  EXPECT_FALSE(logged.contains("gave up")) << problems(logged);
  EXPECT_EQ(rows_from(*account, contact("carol")), 0);
}

// Fifty messages from a stranger naming the account's group at a revision newer than the stored
// one wait while the group server fails; each connection asks it once for all of them.
TEST_F(Strangers, MessagesWaitingOnAGroupCostOneFetchPerConnection) {
  for (const char* name : {"alice", "mallory"}) mock.call("contact_create", {{"name", name}});
  const auto group = mock.call("group_create", {{"title", "Ours"}, {"members", {"alice"}}});
  const std::int64_t t = 1'800'002'100'000;
  mock.call("send_text", {{"from", "alice"}, {"text", "welcome"}, {"group", group["id"]}, {"timestamp", t}});
  ASSERT_EQ(receive_until_caught_up(), std::vector<std::string>{"text:welcome"});
  ASSERT_EQ(group_fetches(), 1);

  group_server_answers(503);
  for (int i = 1; i <= 50; ++i) {
    mock.call("client_group_content", {{"from", "mallory"},
                                       {"group", group["id"]},
                                       {"kind", "text"},
                                       {"text", "let me in"},
                                       {"revisionAhead", 1},
                                       {"timestamp", t + i}});
  }
  for (int connection = 1; connection <= 3; ++connection) {
    SCOPED_TRACE(connection);
    EXPECT_TRUE(receive_until_caught_up().empty());
    EXPECT_EQ(group_fetches(), 1);
    EXPECT_EQ(pending_rows(), 50);
  }
}

// A hundred messages from a stranger, each naming a group of a random key: the group server is
// asked about as many of them as one connection may ask about groups the store doesn't hold (each
// refused, and its message dropped), the rest wait for later connections, and a friend's message
// after them comes through. Each later connection asks about as many again, until none is left.
TEST_F(Strangers, AStrangersRandomGroupsCostABoundedNumberOfFetchesAndHoldNoFriendBack) {
  for (const char* name : {"alice", "mallory"}) mock.call("contact_create", {{"name", name}});
  const std::int64_t t = 1'800'002'200'000;
  for (int i = 0; i < 100; ++i) {
    std::vector<std::uint8_t> key(32, static_cast<std::uint8_t>(i));
    key[0] = 0xee;
    mock.call("client_group_content", {{"from", "mallory"},
                                       {"masterKey", brenik::base64_encode(key.data(), key.size())},
                                       {"kind", "text"},
                                       {"text", "in no group"},
                                       {"timestamp", t + i}});
  }
  mock.call("send_text", {{"from", "alice"}, {"text", "after"}, {"timestamp", t + 100}});

  platform::log::LogCapture logged;
  EXPECT_EQ(receive_until_caught_up(), std::vector<std::string>{"text:after"}) << problems(logged);
  constexpr auto budget = static_cast<std::int64_t>(GroupLooks::unknown_groups_per_connection);
  EXPECT_EQ(group_fetches(), budget);
  EXPECT_EQ(pending_rows(), 100 - budget);
  EXPECT_TRUE(logged.contains("dropping a message in a group the group server refuses the account"));
  for (std::int64_t left = 100 - budget; left > 0; left = std::max<std::int64_t>(left - budget, 0)) {
    SCOPED_TRACE(left);
    EXPECT_TRUE(receive_until_caught_up().empty());
    EXPECT_EQ(group_fetches(), std::min(left, budget));
    EXPECT_EQ(pending_rows(), std::max<std::int64_t>(left - budget, 0));
  }
  EXPECT_TRUE(receive_until_caught_up().empty());
  EXPECT_EQ(group_fetches(), 0);
}

// A friend adds the account to twenty groups while it is offline and writes in each: every first
// message comes through within a few connections, none asking the group server about more groups
// the store doesn't hold than one connection may.
TEST_F(Strangers, AFriendsTwentyNewGroupsAllComeThroughOverAFewConnections) {
  mock.call("contact_create", {{"name", "alice"}});
  const std::int64_t t = 1'800'002'300'000;
  const int groups = 20;
  for (int i = 0; i < groups; ++i) {
    const auto group = mock.call("group_create", {{"title", "Group " + std::to_string(i)}, {"members", {"alice"}}});
    mock.call(
        "send_text",
        {{"from", "alice"}, {"text", "hello " + std::to_string(i)}, {"group", group["id"]}, {"timestamp", t + i}});
  }
  platform::log::LogCapture logged;
  std::vector<std::string> kinds;
  for (int connection = 1; connection <= 3 && kinds.size() < groups; ++connection) {
    SCOPED_TRACE(connection);
    for (auto& kind : receive_until_caught_up()) kinds.push_back(std::move(kind));
    EXPECT_LE(group_fetches(), 16);
  }
  EXPECT_EQ(kinds.size(), static_cast<std::size_t>(groups)) << problems(logged);
  EXPECT_EQ(pending_rows(), 0);
}

// Three hundred edits from a stranger of messages that were never sent: no more of them than one
// sender may keep are left waiting (the newest), and a friend's text after them comes through.
TEST_F(Strangers, AStrangersEditsOfNothingAreBoundedPerSender) {
  for (const char* name : {"alice", "mallory"}) mock.call("contact_create", {{"name", name}});
  const std::int64_t t = 1'800'002'400'000;
  const int edits = 300;
  for (int i = 0; i < edits; ++i) {
    mock.call("send_edit",
              {{"from", "mallory"}, {"targetTimestamp", t - 1000 + i}, {"text", "x"}, {"timestamp", t + i}});
  }
  mock.call("send_text", {{"from", "alice"}, {"text", "after"}, {"timestamp", t + edits}});

  platform::log::LogCapture logged;
  EXPECT_EQ(receive_until_caught_up(), std::vector<std::string>{"text:after"}) << problems(logged);
  EXPECT_TRUE(receive_until_caught_up().empty());
  const auto mallory = contact("mallory").text();
  EXPECT_EQ(pending_from(mallory), kept_per_sender);
  EXPECT_EQ(pending_rows(), kept_per_sender);
  const auto pending_at = [&](std::int64_t ts) {
    return rows("SELECT count(*) FROM received_envelopes WHERE handled = FALSE AND ts = " + std::to_string(ts));
  };
  EXPECT_EQ(pending_at(t), 0) << "the oldest edit is still kept";
  EXPECT_EQ(pending_at(t + edits - 1), 1) << "the newest edit was given up";
  EXPECT_TRUE(logged.contains("gave up on the oldest edits and deletions of a sender")) << problems(logged);
}

// A contact makes a group with the account, writes in it and removes the account again; then makes
// another group with it and writes there. The first group is refused, its message dropped; that
// costs the contact nothing: the second group is looked at, and all its messages come through.
TEST_F(Strangers, AContactsGroupAfterARefusedOneComesThrough) {
  mock.call("contact_create", {{"name", "alice"}});
  const std::int64_t t = 1'800'003'100'000;
  const auto left = mock.call("group_create", {{"title", "C"}, {"members", {"account"}}, {"by", "alice"}});
  mock.call("send_text", {{"from", "alice"}, {"text", "in C"}, {"group", left["id"]}, {"timestamp", t}});
  mock.call("group_remove", {{"group", left["id"]}, {"who", "account"}});
  const auto group = mock.call("group_create", {{"title", "B"}, {"members", {"account"}}, {"by", "alice"}});
  for (int i = 1; i <= 3; ++i) {
    mock.call("send_text",
              {{"from", "alice"}, {"text", "in B " + std::to_string(i)}, {"group", group["id"]}, {"timestamp", t + i}});
  }

  platform::log::LogCapture logged;
  EXPECT_EQ(receive_until_caught_up(), (std::vector<std::string>{"text:in B 1", "text:in B 2", "text:in B 3"}))
      << problems(logged);
  EXPECT_EQ(group_fetches(), 2);
  EXPECT_EQ(pending_rows(), 0);
  EXPECT_EQ(rows_from(*account, contact("alice")), 3);
}

// Whoever writes a hundred texts in a group while the group server fails (a contact in a group new
// to the account, or a member the stored group doesn't list yet), none is given up to make room:
// they wait, told in one line per sender, and all come through once the group server answers.
TEST_F(Strangers, AFriendsTextsWaitingThroughAnOutageAllComeThrough) {
  for (const char* name : {"alice", "dave"}) mock.call("contact_create", {{"name", name}});
  std::int64_t t = 1'800'003'200'000;
  struct Case {
    const char* name;
    const char* writer;
    std::function<nlohmann::json()> group;
  };
  const Case cases[] = {
      {"a contact's new group", "alice",
       [&] {
         return mock.call("group_create", {{"title", "New"}, {"members", {"account"}}, {"by", "alice"}});
       }},
      {"a member newly added", "dave",
       [&] {
         const auto group = mock.call("group_create", {{"title", "Ours"}, {"members", {"alice"}}});
         mock.call("send_text", {{"from", "alice"}, {"text", "welcome"}, {"group", group["id"]}, {"timestamp", t}});
         EXPECT_EQ(receive_until_caught_up(), std::vector<std::string>{"text:welcome"});
         mock.call("group_join", {{"group", group["id"]}, {"who", "dave"}});
         return group;
       }},
  };
  const int texts = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto group = c.group();
    group_server_answers(503);
    for (int i = 0; i < texts; ++i) {
      mock.call("send_text", {{"from", c.writer},
                              {"text", "text " + std::to_string(i)},
                              {"group", group["id"]},
                              {"timestamp", t + 1 + i}});
    }
    platform::log::LogCapture logged;
    EXPECT_TRUE(receive_until_caught_up().empty()) << problems(logged);
    EXPECT_EQ(pending_rows(), texts);
    const auto told = std::ranges::count_if(
        logged.lines(), [](const std::string& line) { return line.find("wait for a check") != std::string::npos; });
    EXPECT_EQ(told, 1) << problems(logged);
    EXPECT_TRUE(logged.contains("waiting=" + std::to_string(texts))) << problems(logged);

    group_server_answers(std::nullopt);
    const auto kinds = receive_until_caught_up();
    ASSERT_EQ(kinds.size(), static_cast<std::size_t>(texts)) << problems(logged);
    EXPECT_EQ(kinds.front(), "text:text 0");
    EXPECT_EQ(kinds.back(), "text:text " + std::to_string(texts - 1));
    EXPECT_EQ(pending_rows(), 0);
    EXPECT_EQ(rows_from(*account, contact(c.writer)), texts);
    EXPECT_FALSE(logged.contains("gave up")) << problems(logged);
    t += 1000;
  }
}

// A contact's edits of messages never sent are bounded as a stranger's are, and never push out the
// contact's texts waiting for their group: those all come through once the group can be had.
TEST_F(Strangers, EditsOfNothingNeverPushOutTextsWaitingForTheirGroup) {
  mock.call("contact_create", {{"name", "alice"}});
  const std::int64_t t = 1'800'003'300'000;
  const auto group = mock.call("group_create", {{"title", "New"}, {"members", {"account"}}, {"by", "alice"}});
  group_server_answers(503);
  const int texts = 80, edits = 100;
  for (int i = 0; i < texts; ++i) {
    mock.call("send_text", {{"from", "alice"}, {"text", "waits"}, {"group", group["id"]}, {"timestamp", t + i}});
  }
  for (int i = 0; i < edits; ++i) {
    mock.call("send_edit",
              {{"from", "alice"}, {"targetTimestamp", t - 1000 + i}, {"text", "x"}, {"timestamp", t + texts + i}});
  }
  platform::log::LogCapture logged;
  EXPECT_TRUE(receive_until_caught_up().empty()) << problems(logged);
  const auto alice = contact("alice").text();
  EXPECT_EQ(pending_from(alice), texts + kept_per_sender);
  EXPECT_TRUE(logged.contains("gave up on the oldest edits and deletions of a sender")) << problems(logged);

  group_server_answers(std::nullopt);
  EXPECT_EQ(receive_until_caught_up(), std::vector<std::string>(texts, "text:waits")) << problems(logged);
  EXPECT_EQ(pending_from(alice), kept_per_sender);
}

// The phone writes in a group, leaves it, makes another and writes there: the account's own
// transcripts are all shown, and the refused group costs the new one nothing: it is fetched and
// stored, titled and with its members.
TEST_F(Strangers, TheAccountsOwnNewGroupAfterALeftOneIsFetched) {
  mock.call("contact_create", {{"name", "alice"}});
  const std::int64_t t = 1'800'003'400'000;
  const auto left = mock.call("group_create", {{"title", "C"}, {"members", {"alice"}}});
  mock.call("client_primary_transcript", {{"group", left["id"]}, {"text", "in C"}, {"timestamp", t}});
  mock.call("group_remove", {{"group", left["id"]}, {"who", "account"}, {"by", "account"}});
  const auto group = mock.call("group_create", {{"title", "B"}, {"members", {"alice"}}});
  for (int i = 1; i <= 3; ++i) {
    mock.call("client_primary_transcript", {{"group", group["id"]}, {"text", "in B"}, {"timestamp", t + i}});
  }

  platform::log::LogCapture logged;
  EXPECT_EQ(receive_until_caught_up(), std::vector<std::string>(4, "sync:sent")) << problems(logged);
  EXPECT_EQ(group_fetches(), 2);
  auto stored = testing::run(GroupStore{account->store}.group(master_key_of(group)));
  ASSERT_TRUE(stored) << stored.error().text();
  ASSERT_TRUE(*stored) << "the group was never fetched";
  EXPECT_EQ((*stored)->title, "B");
  EXPECT_EQ((*stored)->members.size(), 2u);
}

// In one long connection, a member who changes the group and says so (the member's message names
// the new revision) has it fetched again, so that a new member's message is judged by the group as
// it is now; a member naming a revision the group server doesn't have costs one more look, no more.
TEST_F(Strangers, AMembersNewRevisionHasTheGroupFetchedAgainWithinTheConnection) {
  for (const char* name : {"alice", "dave"}) mock.call("contact_create", {{"name", name}});
  const auto group = mock.call("group_create", {{"title", "Ours"}, {"members", {"alice"}}});
  const std::int64_t t = 1'800'003'000'000;
  mock.call("send_text", {{"from", "alice"}, {"text", "one"}, {"group", group["id"]}, {"timestamp", t}});
  std::vector<std::string> kinds;
  platform::log::LogCapture logged;
  receive([&](ReceiveItem& item) {
    auto* content = std::get_if<receive_item::Content>(&item);
    if (!content) return true;
    kinds.push_back(kind_of(*content->content));
    if (kinds.size() == 1) {
      mock.call("group_join", {{"group", group["id"]}, {"who", "dave"}});
      mock.call("send_text", {{"from", "alice"}, {"text", "two"}, {"group", group["id"]}, {"timestamp", t + 1}});
      mock.call("send_text", {{"from", "dave"}, {"text", "three"}, {"group", group["id"]}, {"timestamp", t + 2}});
      for (int ahead = 5; ahead <= 7; ++ahead) {
        mock.call("client_group_content", {{"from", "alice"},
                                           {"group", group["id"]},
                                           {"kind", "text"},
                                           {"text", "ahead"},
                                           {"revisionAhead", ahead},
                                           {"timestamp", t + ahead}});
      }
    }
    return kinds.size() < 6;
  });

  EXPECT_EQ(kinds,
            (std::vector<std::string>{"text:one", "text:two", "text:three", "text:ahead", "text:ahead", "text:ahead"}))
      << problems(logged);
  EXPECT_EQ(group_fetches(), 3) << "the first look, alice's change, and her one revision the server doesn't have";
}

}  // namespace
}  // namespace quarnet
