// The receive loop's judgement of group messages whose group the client store doesn't hold as new as
// the message: a message naming a newer revision than the group server's answer waits for the next
// connection's look, and a sender the stored group doesn't list waits while the group can't be
// fetched.

#include "tests/service/receive_loop_fixture.hpp"

namespace quarnet {
namespace {

using namespace quarnet::testing;

// A group the group server refuses the account is refused for the revision it was refused at, and
// the group server isn't asked again in that connection: once the account accepts an invitation on
// its phone, a member's message at the group's new revision waits for the next connection's look,
// and is kept then.
TEST_F(WaitingChecks, ARefusalHoldsForItsRevisionAndAMessageAtANewerOneWaitsForTheNextLook) {
  for (const char* name : {"alice", "bob"}) mock.call("contact_create", {{"name", name}});
  const auto group = mock.call("group_create", {{"title", "Invited"}, {"members", {"bob"}}, {"by", "alice"}});
  const std::int64_t t = 1'800'000'500'000;
  for (int i = 0; i < 2; ++i) {
    mock.call("send_text",
              {{"from", "alice"}, {"text", "before joining"}, {"group", group["id"]}, {"timestamp", t + i}});
  }
  mock.call("send_text", {{"from", "alice"}, {"text", "direct"}, {"timestamp", t + 2}});

  platform::log::LogCapture logged;
  std::vector<std::string> kinds;
  receive([&](ReceiveItem& item) {
    auto* content = std::get_if<receive_item::Content>(&item);
    if (!content) return true;
    kinds.push_back(kind_of(*content->content));
    if (kinds.size() == 1) {
      mock.call("group_join", {{"group", group["id"]}, {"who", "account"}});
      mock.call("send_text",
                {{"from", "bob"}, {"text", "after joining"}, {"group", group["id"]}, {"timestamp", t + 3}});
      // After bob's group message, as one sender's messages come in the order sent.
      mock.call("send_text", {{"from", "bob"}, {"text", "last"}, {"timestamp", t + 4}});
    }
    return kinds.back() != "text:last";
  });

  EXPECT_EQ(kinds, (std::vector<std::string>{"text:direct", "text:last"})) << problems(logged);
  EXPECT_EQ(group_fetches(), 1) << "one refusal for every message of the group";
  EXPECT_TRUE(logged.contains("dropping a message in a group the group server refuses the account"));
  EXPECT_EQ(pending_rows(), 1);

  EXPECT_EQ(receive_until_caught_up(), std::vector<std::string>{"text:after joining"}) << problems(logged);
  EXPECT_EQ(group_fetches(), 1);
  EXPECT_FALSE(stored(Thread::group(master_key_of(group)), t));
  EXPECT_TRUE(stored(Thread::group(master_key_of(group)), t + 3));
  EXPECT_EQ(pending_rows(), 0);
}

// While the group server fails for a passing reason, a new member's message at the group's new
// revision is kept unjudged (the stored group doesn't list them yet), as is a stranger's; a member
// the stored group lists goes on. Once the server answers, on a later connection, the new member's
// message is kept and the stranger's dropped.
TEST_F(WaitingChecks, ANewMembersMessageWaitsWhileTheGroupCantBeFetched) {
  for (const char* name : {"alice", "bob", "carol"}) mock.call("contact_create", {{"name", name}});
  const auto carol_id = *ServiceId::parse(mock.call("contact_list")[2]["aci"].get<std::string>());
  std::int64_t t = 1'800'000'510'000;
  for (int status : {503, 429}) {
    SCOPED_TRACE(status);
    const auto group = mock.call("group_create", {{"title", "Growing"}, {"members", {"alice"}}});
    const auto thread = Thread::group(master_key_of(group));
    mock.call("send_text", {{"from", "alice"}, {"text", "welcome"}, {"group", group["id"]}, {"timestamp", t}});
    ASSERT_EQ(receive_until_caught_up(), std::vector<std::string>{"text:welcome"});

    mock.call("group_join", {{"group", group["id"]}, {"who", "bob"}});
    group_server_answers(status);
    mock.call("send_text", {{"from", "bob"}, {"text", "new here"}, {"group", group["id"]}, {"timestamp", t + 1}});
    mock.call("send_text", {{"from", "carol"}, {"text", "never joined"}, {"group", group["id"]}, {"timestamp", t + 2}});
    mock.call("send_text", {{"from", "alice"}, {"text", "known here"}, {"group", group["id"]}, {"timestamp", t + 3}});
    platform::log::LogCapture logged;
    EXPECT_EQ(receive_until_caught_up(), std::vector<std::string>{"text:known here"}) << problems(logged);
    EXPECT_EQ(pending_rows(), 2);
    EXPECT_TRUE(logged.contains("doesn't list waits until the group can be fetched")) << problems(logged);

    group_server_answers(std::nullopt);
    EXPECT_EQ(receive_until_caught_up(), std::vector<std::string>{"text:new here"}) << problems(logged);
    EXPECT_EQ(pending_rows(), 0);
    EXPECT_TRUE(stored(thread, t + 1));
    EXPECT_EQ(rows_from(*account, carol_id), 0);
    t += 10;
  }
}

}  // namespace
}  // namespace quarnet
