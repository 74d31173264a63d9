/*
 * Tests the allowlist on both sides of a backend: which incoming events get through, and which
 * outgoing actions reach the backend. The filter tests call allowlist_filter_event directly on a
 * state, which also learns group members from the events it sees. The guard tests put an
 * AllowlistGuard in front of a FakeBackend and compare results, recorded calls and log lines. The
 * last test runs the started guard over a real channel. All use the same small cast: one listed
 * person, one listed group, and people known only by membership or not at all.
 */
#include "core/allowlist/guard.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <set>

#include "core/testing/fake_backend.hpp"
#include "platform/log/capture.hpp"
#include "platform/test_support/run.hpp"

// A namespace of its own: its people and helpers would clash with other store tests' in a unity batch.
namespace ovla::core::allowlist_guard_test {
namespace {

using platform::log::LogCapture;

// Ids differ only in their last byte, so equal numbers give equal ids, and a number not used
// elsewhere, such as 8 or 9, gives one more stranger.
ServiceId person(std::uint8_t n) {
  Uuid u{};
  u[15] = n;
  return ServiceId::aci(u);
}
GroupId group_id(std::uint8_t n) {
  GroupId g{};
  g[31] = n;
  return g;
}

const ServiceId alice = person(1);    // listed
const ServiceId bob = person(2);      // member of the listed group only
const ServiceId mallory = person(3);  // nobody
const GroupId listed_group = group_id(1);
const GroupId other_group = group_id(2);

// Builds a new value for each caller, so what one test's state learns does not reach another's.
Allowlist the_allowlist() { return Allowlist{{alice}, {listed_group}}; }

// The log lines without their time stamp.
std::vector<std::string> logged_lines(const LogCapture& capture) {
  std::vector<std::string> out;
  for (auto line : capture.lines()) {
    // Skips the first field and however many spaces follow it: "T  WARN x" has its first space at
    // 1 and its next other character at 3, leaving "WARN x". A line without a space would make
    // substr throw, so captured lines must have text after the time stamp.
    auto start = line.find_first_not_of(' ', line.find(' '));
    out.push_back(line.substr(start));
  }
  return out;
}

using platform::test_support::run;

// The fixed time makes two events built from the same arguments compare equal, which the tests use
// to write down the expected events.
BackendEvent message_in(const ConversationId& conversation, const ServiceId& sender) {
  MessageRecord m;
  m.conversation = conversation;
  m.sender = sender;
  m.sent_at = 1;
  return BackendEvent{BackendEvent::Message{m}};
}

TEST(AllowlistFilter, EachEventKind) {
  AllowlistState state(the_allowlist());
  // Taught before the table runs, because the rows for bob's receipt and contact card pass only
  // once he is known as a member of the listed group.
  state.learn_group_members(GroupRecord{listed_group, "g", {bob}});
  const auto direct_alice = ConversationId::direct(alice);
  const auto direct_bob = ConversationId::direct(bob);
  const auto listed = ConversationId::group(listed_group);
  const auto other = ConversationId::group(other_group);
  // The author is listed on purpose: the receipt from mallory about this message is still dropped,
  // which shows that the person sending the receipt decides, not the message's author.
  const MessageRef ref{1, alice};

  struct Case {
    std::string name;
    BackendEvent event;
    bool kept;
  };
  // Messages, edits, deletions, reactions and typing go by conversation: alice is dropped in the
  // unlisted group, and bob is kept in the listed group but not in a direct conversation. Receipts
  // and contacts go by person, so bob's pass. A receipt or error that names no person passes, and
  // so does a local deletion, even with mallory in it.
  const Case cases[] = {
      {"connection", {BackendEvent::Connection{ConnectionState::Connected}}, true},
      {"message, listed person", message_in(direct_alice, alice), true},
      {"message, learned member's direct conversation", message_in(direct_bob, bob), false},
      {"message, learned member in the group", message_in(listed, bob), true},
      {"message, unlisted group", message_in(other, alice), false},
      {"receipt, listed person", {BackendEvent::Receipt{1, ref, alice, MessageStatus::Read}}, true},
      {"receipt, learned member", {BackendEvent::Receipt{1, ref, bob, MessageStatus::Read}}, true},
      {"receipt, unlisted", {BackendEvent::Receipt{1, ref, mallory, MessageStatus::Read}}, false},
      {"receipt, the app's own progress",
       {BackendEvent::Receipt{std::nullopt, ref, std::nullopt, MessageStatus::Sent}},
       true},
      {"reaction, listed", {BackendEvent::Reaction{direct_alice, alice, ref, "x"}}, true},
      {"reaction, unlisted", {BackendEvent::Reaction{ConversationId::direct(mallory), mallory, ref, "x"}}, false},
      {"edit, listed", {BackendEvent::Edit{listed, ref, 2, "b", {}}}, true},
      {"edit, unlisted", {BackendEvent::Edit{other, ref, 2, "b", {}}}, false},
      {"delete, listed", {BackendEvent::RemoteDelete{direct_alice, ref}}, true},
      {"delete, unlisted", {BackendEvent::RemoteDelete{direct_bob, ref}}, false},
      {"typing, listed", {BackendEvent::Typing{listed, bob, TypingAction::Started}}, true},
      {"typing, unlisted", {BackendEvent::Typing{other, alice, TypingAction::Started}}, false},
      {"read elsewhere, empty", {BackendEvent::ReadElsewhere{{}}}, false},
      {"read elsewhere, none allowed", {BackendEvent::ReadElsewhere{{{1, mallory}}}}, false},
      {"contact, listed", {BackendEvent::Contact{ContactRecord{alice, {}, {}, {}}}}, true},
      {"contact, learned member", {BackendEvent::Contact{ContactRecord{bob, {}, {}, {}}}}, true},
      {"contact, unlisted", {BackendEvent::Contact{ContactRecord{mallory, {}, {}, {}}}}, false},
      {"group, listed", {BackendEvent::Group{GroupRecord{listed_group, "g", {bob}}}}, true},
      {"group, unlisted", {BackendEvent::Group{GroupRecord{other_group, "o", {mallory}}}}, false},
      {"error", {BackendEvent::Error{BackendFailure{BackendFailure::NotFound{}}}}, true},
      {"error about a listed person's message",
       {BackendEvent::Error{BackendFailure{BackendFailure::Protocol{"x"}}, alice}},
       true},
      {"error about an unlisted person's message",
       {BackendEvent::Error{BackendFailure{BackendFailure::Protocol{"x"}}, mallory}},
       false},
      {"deleted here, anyone's", {BackendEvent::LocalDelete{{{1, mallory}, {2, alice}}}}, true},
      {"own change, listed", {BackendEvent::ChangeState{direct_alice, ref, true, ChangeSending::Sending}}, true},
      {"own change, unlisted", {BackendEvent::ChangeState{direct_bob, ref, false, std::nullopt}}, false},
      {"own reaction refused, listed", {BackendEvent::ReactionRefused{direct_alice, ref, "x", false, "no"}}, true},
      {"own reaction refused, unlisted", {BackendEvent::ReactionRefused{direct_bob, ref, "x", true, "no"}}, false},
  };
  // Collects the variant index of each row's event; the size check after the loop then fails if
  // some kind of event has no row.
  std::set<std::size_t> kinds;
  for (const auto& c : cases) {
    kinds.insert(c.event.kind.index());
    // The rows share one state, so their order could matter. The listed group's row teaches {bob}
    // again, which leaves the members as they were.
    auto out = allowlist_filter_event(state, c.event);
    EXPECT_EQ(out.has_value(), c.kept) << c.name;
    if (out) {
      // A kept event must come out unchanged, not merely come out.
      EXPECT_EQ(*out, c.event) << c.name;
    }
  }
  // A new kind needs its own rows here too.
  EXPECT_EQ(kinds.size(), std::variant_size_v<decltype(BackendEvent::kind)>);
  // The unlisted group taught nothing.
  EXPECT_FALSE(state.allows_person(mallory));
}

TEST(AllowlistFilter, ReadElsewhereKeepsTheAllowedEntriesInOrder) {
  AllowlistState state(the_allowlist());
  // One event can name several people, so it is trimmed rather than kept or dropped whole: of
  // times 1, 2 and 3 only alice's 2 is left. When nothing is left the event itself goes, as the
  // table above shows.
  auto out = allowlist_filter_event(
      state, BackendEvent{BackendEvent::ReadElsewhere{{{1, mallory}, {2, alice}, {3, person(9)}}}});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (BackendEvent{BackendEvent::ReadElsewhere{{{2, alice}}}}));
}

TEST(AllowlistFilter, ANewGroupListReplacesTheLearnedMembers) {
  AllowlistState state(the_allowlist());
  // Here the members are learned through the filter itself: letting a listed group's event pass
  // also records its members.
  ASSERT_TRUE(allowlist_filter_event(state, BackendEvent{BackendEvent::Group{GroupRecord{listed_group, "g", {bob}}}}));
  EXPECT_TRUE(state.allows_person(bob));
  // The second list names only mallory, so bob must lose what the first gave him; adding to the
  // old members would leave him allowed.
  ASSERT_TRUE(
      allowlist_filter_event(state, BackendEvent{BackendEvent::Group{GroupRecord{listed_group, "g", {mallory}}}}));
  EXPECT_FALSE(state.allows_person(bob));
  EXPECT_TRUE(state.allows_person(mallory));
  // Membership allows the person but does not open a direct conversation with them.
  EXPECT_FALSE(state.allows_conversation(ConversationId::direct(mallory)));
}

// Gives each test its own backend, guard and event loop. The test and the guard hold the same
// fake, so results set through `fake` are what the guard gets back. `fake` must stay declared
// before `guard`, whose initializer copies it.
class GuardTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::FakeBackend> fake = std::make_shared<testing::FakeBackend>();
  AllowlistGuard guard{std::make_shared<AllowlistState>(the_allowlist()), fake};
  boost::asio::io_context io;
};

TEST_F(GuardTest, OutgoingActionsToUnlistedConversationsAreRefused) {
  const std::string warn = "WARN ovla_core::guard: allowlist: blocked an outgoing action to a conversation not listed";
  const auto unlisted = ConversationId::direct(mallory);
  const auto listed = ConversationId::group(listed_group);
  using Call = std::function<platform::runtime::Task<BackendResult<void>>(const ConversationId&)>;
  // The names do double duty: they label failures and must equal the operation names the fake
  // records, since the listed half of the loop compares against them.
  const std::pair<std::string, Call> actions[] = {
      {"send_message", [&](const ConversationId& c) { return guard.send_message(c, OutgoingMessage{}); }},
      {"send_reaction",
       [&](const ConversationId& c) {
         return guard.send_reaction(c, "x", false, {1, alice});
       }},
      {"edit_message", [&](const ConversationId& c) { return guard.edit_message(c, 1, "b", {}); }},
      {"delete_message", [&](const ConversationId& c) { return guard.delete_message(c, 1); }},
      {"send_typing", [&](const ConversationId& c) { return guard.send_typing(c, TypingAction::Started); }},
      {"set_expire_timer", [&](const ConversationId& c) { return guard.set_expire_timer(c, 30); }},
  };
  for (const auto& [name, call] : actions) {
    // The fake lives through the whole loop, so the previous action's listed call has to go before
    // the check that nothing was recorded.
    fake->calls.clear();
    LogCapture logged;
    // A refusal comes back as an error to the caller, with one warning in the log, and the backend
    // must not see the call at all.
    auto refused = run(io, call(unlisted));
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error().text(), "blocked: not on the allowlist");
    EXPECT_TRUE(fake->calls.empty()) << name;
    EXPECT_EQ(logged_lines(logged), std::vector<std::string>{warn}) << name;

    // Drops the warning from the refused call, so that the emptiness check below speaks for the
    // listed call alone.
    logged.clear();
    EXPECT_TRUE(run(io, call(listed)).has_value()) << name;
    EXPECT_EQ(fake->calls, (std::vector<testing::FakeBackend::Call>{{name, listed}}));
    EXPECT_TRUE(logged.lines().empty()) << name;
  }
}

// Forgetting tells no one: whatever the history let in may go, whoever wrote it.
TEST_F(GuardTest, ForgettingPassesThroughWhole) {
  const std::vector<MessageRef> gone{{1, mallory}, {2, alice}};
  EXPECT_TRUE(run(io, guard.forget_messages(gone)).has_value());
  // One entry holding both references: the guard neither removes mallory's message nor splits the
  // list.
  EXPECT_EQ(fake->forgotten, (std::vector<std::vector<MessageRef>>{gone}));
}

// The end of a run waits on the backend's own changes, whoever they reach.
TEST_F(GuardTest, WaitingForTheChangesGoingOutPassesThrough) {
  EXPECT_TRUE(run(io, guard.changes_settled()).has_value());
  EXPECT_EQ(fake->changes_settled_asked, 1u);
}

TEST_F(GuardTest, ReadReceiptsLoseUnlistedPeople) {
  LogCapture logged;
  // With nobody left to send to, the guard reports success without calling the backend, unlike the
  // refused actions above, which return an error. The one log line counts both people dropped.
  EXPECT_TRUE(run(io, guard.send_read_receipts({{1, mallory}, {2, person(8)}})).has_value());
  EXPECT_TRUE(fake->calls.empty());
  EXPECT_EQ(logged_lines(logged),
            std::vector<std::string>{
                "WARN ovla_core::guard: allowlist: blocked read receipts to people not listed blocked=2"});

  logged.clear();
  // A mixed list is cut down, not refused: the two receipts for alice go out in one call and in
  // their order, and the one for mallory costs a single warning.
  EXPECT_TRUE(run(io, guard.send_read_receipts({{1, mallory}, {2, alice}, {3, alice}})).has_value());
  EXPECT_EQ(fake->read_receipts, (std::vector<std::vector<MessageRef>>{{{2, alice}, {3, alice}}}));
  EXPECT_EQ(logged.lines().size(), 1u);

  logged.clear();
  // The backend's own failure must reach the caller as it is. The receipt is for a listed person,
  // so nothing is blocked and nothing is logged.
  fake->send_result = std::unexpected(BackendFailure{BackendFailure::Network{"down"}});
  auto failed = run(io, guard.send_read_receipts({{4, alice}}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "network error: down");
  EXPECT_TRUE(logged.lines().empty());
}

TEST_F(GuardTest, ReadingOperations) {
  // Mallory belongs only to the unlisted group, so reading the groups must not make her allowed,
  // while bob is let in through the listed one.
  fake->groups_result = std::vector<GroupRecord>{{other_group, "other", {mallory}}, {listed_group, "ok", {bob}}};
  fake->contacts_result = std::vector<ContactRecord>{{alice, {}, {}, {}}, {bob, {}, {}, {}}, {mallory, {}, {}, {}}};

  // contacts reads the groups first, so the member bob counts as allowed.
  auto contacts = run(io, guard.contacts());
  ASSERT_TRUE(contacts);
  EXPECT_EQ(*contacts, (std::vector<ContactRecord>{{alice, {}, {}, {}}, {bob, {}, {}, {}}}));

  auto groups = run(io, guard.groups());
  ASSERT_TRUE(groups);
  EXPECT_EQ(*groups, (std::vector<GroupRecord>{{listed_group, "ok", {bob}}}));

  // The contacts are still scripted to succeed, so this failure can come only from reading the
  // groups: without the members the guard gives no contact list at all.
  fake->groups_result = std::unexpected(BackendFailure{BackendFailure::Unlinked{}});
  EXPECT_FALSE(run(io, guard.contacts()).has_value());

  // kept_events asks only for the allowed conversations and filters what comes back.
  fake->kept_events_result = std::vector<BackendEvent>{message_in(ConversationId::direct(alice), alice),
                                                       message_in(ConversationId::direct(mallory), mallory),
                                                       message_in(ConversationId::group(other_group), alice)};
  // Starts capturing only here, so the lines compared below come from the kept events and not from
  // the reads before.
  LogCapture logged;
  auto kept = run(io, guard.kept_events({ConversationId::group(other_group), ConversationId::direct(alice),
                                         ConversationId::direct(mallory)}));
  ASSERT_TRUE(kept);
  // The fake returns its three scripted events whatever it is asked for, so the two unwanted ones
  // have to be removed by the guard's second filter, on the answer. They make up the dropped=2 in
  // the log.
  EXPECT_EQ(*kept, std::vector<BackendEvent>{message_in(ConversationId::direct(alice), alice)});
  // The first filter, on the request: of three conversations only alice's is passed on.
  EXPECT_EQ(fake->kept_events_requests.back(), std::vector<ConversationId>{ConversationId::direct(alice)});
  EXPECT_EQ(logged_lines(logged),
            std::vector<std::string>{
                "DEBUG ovla_core::guard: allowlist: dropped stored events about someone not listed dropped=2"});

  // When the allowlist admits none of them, the backend is not asked at all.
  const auto asked = fake->kept_events_requests.size();
  auto none = run(io, guard.kept_events({ConversationId::group(other_group), ConversationId::direct(mallory)}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(fake->kept_events_requests.size(), asked);

  fake->fetch_result = std::vector<std::uint8_t>{1, 2};
  // The guard passes the id and the bytes through without consulting the allowlist. Comparing the
  // result with a plain vector also requires it to be a success.
  EXPECT_EQ(run(io, guard.fetch_attachment("mock:x")), (std::vector<std::uint8_t>{1, 2}));
}

TEST(AllowlistGuardStart, FiltersTheEventStreamAndCountsDrops) {
  boost::asio::io_context io;
  LogCapture logged;
  // The loop is not running while the events are queued, so the channel must hold all four at
  // once; 1024 leaves ample room for try_send to succeed.
  auto [to_guard, from_backend] = platform::runtime::bounded_channel<BackendEvent>(io.get_executor(), 1024);
  auto started = allowlist_guard_start(io.get_executor(), the_allowlist(), std::make_shared<testing::FakeBackend>(),
                                       std::move(from_backend));
  const std::vector<BackendEvent> sent{
      message_in(ConversationId::direct(mallory), mallory),
      BackendEvent{BackendEvent::Connection{ConnectionState::Connected}},
      message_in(ConversationId::direct(mallory), mallory),
      message_in(ConversationId::direct(alice), alice),
  };
  // Everything is queued first and the sender is then destroyed in the block below, which closes
  // the channel. The filter can thus drain what waits and end; with a sender still alive it would
  // go on waiting for more.
  for (const auto& e : sent) ASSERT_TRUE(to_guard.try_send(e));
  { auto gone = std::move(to_guard); }
  io.run();
  // The filter must end by itself once its source is closed and drained, without being cancelled.
  EXPECT_TRUE(started.filter.is_finished());

  std::vector<BackendEvent> received;
  while (auto e = started.events.try_recv()) received.push_back(std::move(*e));
  // The connection event and alice's message arrive in the order sent; both of mallory's are gone.
  EXPECT_EQ(received, (std::vector<BackendEvent>{sent[1], sent[3]}));
  // The number on the drop lines is a running total, 1 and then 2, not a count per event. The
  // first line gives the size of the allowlist, one person and one group.
  EXPECT_EQ(logged_lines(logged),
            (std::vector<std::string>{
                "INFO ovla_core::guard: allowlist guard on: everyone else is blocked people=1 groups=1",
                "DEBUG ovla_core::guard: allowlist: dropped an event about someone not listed dropped=1",
                "DEBUG ovla_core::guard: allowlist: dropped an event about someone not listed dropped=2",
            }));
}

}  // namespace
}  // namespace ovla::core::allowlist_guard_test
