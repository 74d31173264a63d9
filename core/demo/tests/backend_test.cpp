/*
 * Runs the demo backend on a clock that moves only when a test moves it, and checks the events,
 * their simulated times and the results of operations as the app would get them. The harness
 * starts the backend and a collector that stamps each event on arrival; run_until plays the time
 * up to a given moment, and complete plays as much of it as one operation needs. Work proceeds
 * only while the context is pumped, so a test can change the shared state in between. Entries it
 * queues by hand need a wake-up of the task afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/io_context.hpp>

#include "core/demo/attachments.hpp"
#include "core/demo/backend.hpp"
#include "core/demo/data.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovla::core::demo {
namespace {

using namespace std::chrono_literals;
using platform::runtime::ManualClock;
using platform::runtime::SystemTime;
using platform::runtime::Task;

// The clock's wall time in milliseconds at simulated time 0: a message sent at epoch + 500 belongs
// to simulated time 500.
constexpr std::uint64_t epoch = 1'750'000'000'000;

// A demo backend on a manual clock; the app's side collects every event with its simulated time.
struct Harness {
  // Members are destroyed in reverse order, so the context and the clock outlive the tasks and the
  // backend that use them.
  boost::asio::io_context context;
  ManualClock clock{SystemTime{} + std::chrono::milliseconds(epoch)};
  std::optional<DemoRun> run;
  std::vector<std::pair<std::uint64_t, BackendEvent>> events;
  platform::runtime::JoinHandle<void> collector;

  explicit Harness(DemoSettings settings) {
    run.emplace(demo_backend_start(settings, clock, context.get_executor()));
    collector = platform::runtime::spawn(context.get_executor(), collect());
    // Lets the task and the collector run before the clock moves, so the first event is stamped
    // with time 0.
    pump();
  }
  ~Harness() {
    run->task.abort();
    collector.abort();
    // Gives the aborted tasks a turn to unwind while everything they refer to still exists.
    pump();
  }

  Task<void> collect() {
    while (auto event = co_await run->events.recv()) events.emplace_back(now(), std::move(*event));
  }

  DemoShared& shared() { return *run->backend->shared(); }
  std::uint64_t now() { return shared().sim_clock(); }

  void pump() {
    // A context that has run out of work counts as stopped, and poll would return at once without
    // the restart.
    context.restart();
    context.poll();
  }

  // Moves the clock to simulated time `target`, stopping at every deadline on the way.
  void run_until(std::uint64_t target) {
    // Work that is already ready may set a deadline, which has to be known before the next one is
    // looked up.
    pump();
    for (;;) {
      const auto goal = shared().start + std::chrono::milliseconds(target);
      const auto next = clock.next_deadline();
      // A deadline exactly at the target is still played. With deadlines at 400 and 700 and a
      // target of 500, the clock stops at 400, then goes to 500 and returns. A target already past
      // leaves the clock where it is.
      if (!next || *next > goal) {
        if (goal > clock.steady_now()) clock.advance(goal - clock.steady_now());
        pump();
        return;
      }
      // A deadline that has already passed needs only the pump.
      if (*next > clock.steady_now()) clock.advance(*next - clock.steady_now());
      pump();
    }
  }

  // Runs an operation to its end, moving the clock as it needs.
  template <typename T>
  BackendResult<T> complete(Task<BackendResult<T>> operation, std::uint64_t* took = nullptr) {
    std::optional<BackendResult<T>> result;
    auto started = now();
    auto handle = platform::runtime::spawn(
        context.get_executor(),
        [&, op = std::move(operation)]() mutable -> Task<void> { result.emplace(co_await std::move(op)); });
    pump();
    // The clock jumps from one deadline to the next, whoever set it, so the backend's own events
    // go on arriving while the operation waits. What `took` receives is therefore simulated time.
    while (!result) {
      auto next = clock.next_deadline();
      if (!next) break;
      if (*next > clock.steady_now()) clock.advance(*next - clock.steady_now());
      pump();
    }
    if (took) *took = now() - started;
    return std::move(*result);
  }
};

// An activity interval of more than eleven days, so no tick falls within a test, and no faults:
// what arrives comes from the start-up or from the test itself.
DemoSettings quiet(std::uint64_t seed = 5) { return {seed, 1'000'000'000, true}; }

template <typename K>
std::vector<std::pair<std::uint64_t, K>> of_kind(const std::vector<std::pair<std::uint64_t, BackendEvent>>& events) {
  // Keeps the order of arrival and each event's time, so the tests can measure the gaps between
  // them.
  std::vector<std::pair<std::uint64_t, K>> out;
  for (const auto& [t, e] : events)
    if (auto* k = std::get_if<K>(&e.kind)) out.emplace_back(t, *k);
  return out;
}

TEST(DemoBackendTask, ConnectsThenDeliversTheHistory) {
  Harness h(quiet());
  h.run_until(399);
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].first, 0u);
  EXPECT_EQ(std::get<BackendEvent::Connection>(h.events[0].second.kind).state, ConnectionState::Connecting);
  h.run_until(400);
  // The connection is made at 400 ms, and the history follows at that same moment.
  ASSERT_GT(h.events.size(), 20u);
  EXPECT_EQ(std::get<BackendEvent::Connection>(h.events[1].second.kind).state, ConnectionState::Connected);
  // A read marker closes the history, and nothing arrives after it until something new is due.
  EXPECT_TRUE(std::holds_alternative<BackendEvent::ReadElsewhere>(h.events.back().second.kind));
  for (const auto& [t, e] : h.events) EXPECT_LE(t, 400u);
}

TEST(DemoBackendTask, TheSameSeedReplaysTheSameRun) {
  auto record = [](std::uint64_t seed) {
    // A tick every 200 ms with faults on makes about 3000 activities in ten minutes, so the
    // outages and failures are part of the comparison too.
    Harness h({seed, 200, false});
    h.run_until(10 * 60 * 1000);
    return h.events;
  };
  const auto a = record(11);
  const auto b = record(11);
  ASSERT_GT(a.size(), 500u);
  // The times are compared along with the events, so a shifted delay counts as a difference.
  EXPECT_TRUE(a == b);
  // Shows that the seed matters; a run that ignored it would pass the check above.
  EXPECT_FALSE(a == record(12));
}

TEST(DemoBackendTask, OutagesComeAndGoOnlyWithFaults) {
  auto connections = [](bool no_faults) {
    Harness h({3, 20, no_faults});
    h.run_until(10 * 60 * 1000);
    return of_kind<BackendEvent::Connection>(h.events);
  };
  const auto calm = connections(true);
  ASSERT_EQ(calm.size(), 2u) << "only the start: connecting, connected";
  const auto stormy = connections(false);
  ASSERT_GT(stormy.size(), 5u);
  // Every outage: offline, connecting, then connected 400 ms later.
  for (std::size_t i = 2; i + 2 < stormy.size(); i += 3) {
    EXPECT_EQ(stormy[i].second.state, ConnectionState::Offline);
    EXPECT_EQ(stormy[i + 1].second.state, ConnectionState::Connecting);
    EXPECT_EQ(stormy[i + 2].second.state, ConnectionState::Connected);
    // An outage lasts 2 to 10 seconds up to the new attempt to connect.
    const auto length = stormy[i + 1].first - stormy[i].first;
    EXPECT_GE(length, 2000u);
    EXPECT_LE(length, 10000u);
    EXPECT_EQ(stormy[i + 2].first - stormy[i + 1].first, 400u);
  }
}

TEST(DemoBackendTask, EventsDueDuringAnOutageArriveAfterReconnectingInOrder) {
  Harness h(quiet());
  h.run_until(1000);
  // Counted after the start-up, so the checks below see only what this test queues.
  const std::size_t before = h.events.size();
  DemoState& state = h.shared().state;
  schedule_entry(state, QueueEntry::Kind::Connection, DemoConnection::Disconnected, 1100);
  schedule_event(state, 1200, {BackendEvent::ReadElsewhere{{{1, state.account}}}});
  schedule_event(state, 1300, {BackendEvent::ReadElsewhere{{{2, state.account}}}});
  schedule_entry(state, QueueEntry::Kind::Connection, DemoConnection::Connected, 1500);
  // Queueing an entry does not wake the task, which may be sleeping towards a later deadline and
  // would pass over these.
  h.shared().wake.notify_one();
  h.run_until(1499);
  // Only the Offline event has come out; the two markers, due at 1200 and 1300, are held.
  ASSERT_EQ(h.events.size(), before + 1);
  h.run_until(1500);
  // At 1500 three more arrive together: the connection first, then the held markers in the order
  // they were due. No Connecting comes between, since the test queued none.
  ASSERT_EQ(h.events.size(), before + 4);
  EXPECT_EQ(std::get<BackendEvent::Connection>(h.events[before + 1].second.kind).state, ConnectionState::Connected);
  EXPECT_EQ(std::get<BackendEvent::ReadElsewhere>(h.events[before + 2].second.kind).messages[0].sent_at, 1u);
  EXPECT_EQ(std::get<BackendEvent::ReadElsewhere>(h.events[before + 3].second.kind).messages[0].sent_at, 2u);
}

// The account's edit or deletion made during an outage is kept at once, and reported taken only once
// the connection is back, as the Signal backend's outbox reports it.
TEST(DemoBackendTask, AChangeMadeOfflineIsTakenOnceConnected) {
  Harness h(quiet());
  h.run_until(1000);
  DemoState& state = h.shared().state;
  const auto dana = ConversationId::direct(*cast_service_id(state, 1));
  schedule_entry(state, QueueEntry::Kind::Connection, DemoConnection::Disconnected, 1100);
  schedule_entry(state, QueueEntry::Kind::Connection, DemoConnection::Connected, 5000);
  h.shared().wake.notify_one();
  h.run_until(1200);
  // Unlike typing, an edit or a deletion is accepted without a connection; only the report waits.
  EXPECT_TRUE(h.complete(h.run->backend->edit_message(dana, 7, "x", {})));
  EXPECT_TRUE(h.complete(h.run->backend->delete_message(dana, 8)));
  h.run_until(4999);
  EXPECT_TRUE(of_kind<BackendEvent::ChangeState>(h.events).empty()) << "nothing says they went out";
  h.run_until(5000);
  const auto taken = of_kind<BackendEvent::ChangeState>(h.events);
  // The two reports come in the order the changes were made, the edit before the deletion.
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].second.target, (MessageRef{7, state.account}));
  EXPECT_FALSE(taken[0].second.deletion);
  EXPECT_EQ(taken[1].second.target, (MessageRef{8, state.account}));
  EXPECT_TRUE(taken[1].second.deletion);
  // No state stands for a change that has been taken.
  EXPECT_EQ(taken[1].second.state, std::nullopt);
}

TEST(DemoBackendTask, EndsWhenTheAppStopsListening) {
  // Ticks every 10 ms, so the task soon has something to send once nobody listens.
  Harness h({1, 10, false});
  h.run_until(500);
  h.collector.abort();
  h.pump();
  // Putting another receiver in its place destroys the one the task sends to. Aborting the
  // collector alone would leave that channel open.
  h.run->events = platform::runtime::bounded_channel<BackendEvent>(h.context.get_executor(), 1).second;
  h.run_until(2000);
  EXPECT_TRUE(h.run->task.is_finished());
}

TEST(DemoBackend, OperationsFailWhileOfflineAndTakeTheirLatency) {
  Harness h(quiet());
  const auto dana = ConversationId::direct(*cast_service_id(h.shared().state, 1));
  // The connection is made only at 400 ms, and being in the middle of connecting fails an
  // operation just as an outage does.
  auto offline = h.complete(h.run->backend->send_typing(dana, TypingAction::Started));
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error(), (BackendFailure{BackendFailure::Network{"offline (a demo outage)"}}));

  h.run_until(400);
  std::uint64_t took = 0;
  EXPECT_TRUE(h.complete(h.run->backend->send_typing(dana, TypingAction::Started), &took));
  // The latency lies between 50 and 250 ms.
  EXPECT_GE(took, 50u);
  EXPECT_LE(took, 250u);
  // This test sends no message with the time 1: the edit, the deletion and the reaction take the
  // key as it is given.
  EXPECT_TRUE(h.complete(h.run->backend->edit_message(dana, 1, "x", {})));
  EXPECT_TRUE(h.complete(h.run->backend->delete_message(dana, 1)));
  EXPECT_TRUE(h.complete(h.run->backend->send_read_receipts({})));
  EXPECT_TRUE(h.complete(h.run->backend->send_reaction(dana, "👍", false, {1, h.shared().state.account})));
}

TEST(DemoBackend, AnOutageDuringTheWaitFailsTheOperation) {
  Harness h(quiet());
  h.run_until(400);
  const auto dana = ConversationId::direct(*cast_service_id(h.shared().state, 1));
  std::optional<BackendResult<void>> result;
  auto op = platform::runtime::spawn(h.context.get_executor(), [&]() -> Task<void> {
    result.emplace(co_await h.run->backend->send_typing(dana, TypingAction::Started));
  });
  // Starts the operation, which finds the connection up and begins its wait.
  h.pump();
  // Set directly, without an entry in the queue, so the operation has to look at the connection
  // again after its wait.
  h.shared().state.connection = DemoConnection::Disconnected;
  // The wait ends by 650 at the latest, 400 plus the longest latency of 250.
  h.run_until(700);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), (BackendFailure{BackendFailure::Network{"offline (a demo outage)"}}));
}

TEST(DemoBackend, ASentMessageIsSentDeliveredAndRead) {
  Harness h(quiet(9));
  h.run_until(400);
  DemoState& state = h.shared().state;
  const ServiceId peer = *cast_service_id(state, 4);
  const auto conversation = ConversationId::direct(peer);
  OutgoingMessage message;
  message.sent_at = epoch + 500;
  message.body = "hello there";
  // Sending succeeds although no such file exists, so the backend does not need to read it.
  message.attachments.push_back({"/nonexistent/file.txt", "text/plain", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(h.complete(h.run->backend->send_message(conversation, message)));
  // The sent message is at once among the recent ones, where it can be quoted or reacted to.
  EXPECT_EQ(state.recent_messages.back().body, "hello there");
  h.run_until(60'000);
  auto receipts = of_kind<BackendEvent::Receipt>(h.events);
  ASSERT_EQ(receipts.size(), 3u);
  const MessageRef key{epoch + 500, state.account};
  // The first receipt carries neither a time nor a recipient; the other two name the person.
  EXPECT_EQ(receipts[0].second, (BackendEvent::Receipt{std::nullopt, key, std::nullopt, MessageStatus::Sent}));
  EXPECT_EQ(receipts[1].second.status, MessageStatus::Delivered);
  EXPECT_EQ(receipts[1].second.recipient, peer);
  // The receipt's own time is wall time, the epoch plus the simulated moment it was delivered.
  EXPECT_EQ(receipts[1].second.at, epoch + receipts[1].first);
  const auto delivered_after = receipts[1].first - receipts[0].first;
  // These bounds are the ranges mock_schedule_receipts draws from: 300 to 2000 ms until delivery,
  // then 1000 to 20000 until reading.
  EXPECT_GE(delivered_after, 300u);
  EXPECT_LE(delivered_after, 2000u);
  EXPECT_EQ(receipts[2].second.status, MessageStatus::Read);
  const auto read_after = receipts[2].first - receipts[1].first;
  EXPECT_GE(read_after, 1000u);
  EXPECT_LE(read_after, 20000u);
}

TEST(DemoBackend, RepliesComeFromTheConversationsPeople) {
  // Over many sends some get a canned reply from the peer, after the read receipt.
  Harness h(quiet(21));
  h.run_until(400);
  DemoState& state = h.shared().state;
  const ServiceId peer = *cast_service_id(state, 2);
  const auto conversation = ConversationId::direct(peer);
  for (std::uint64_t i = 0; i < 10; ++i) {
    OutgoingMessage message;
    // Each message needs its own time, since time and author together are its key.
    message.sent_at = epoch + 1000 + i;
    message.body = "ping " + std::to_string(i);
    ASSERT_TRUE(h.complete(h.run->backend->send_message(conversation, message)));
  }
  h.run_until(200'000);
  std::size_t replies = 0;
  for (const auto& [t, m] : of_kind<BackendEvent::Message>(h.events)) {
    // The lower bound on the time leaves out the history of this chat; without ticks, what remains
    // are the replies.
    if (m.message.conversation != conversation || m.message.sent_at < epoch + 1000) continue;
    EXPECT_EQ(m.message.sender, peer);
    ++replies;
  }
  // Whether a message is answered is left to chance, but the seed fixes the outcome. A change in
  // the order of the draws can change this count.
  EXPECT_GT(replies, 0u);
  EXPECT_LT(replies, 10u);
}

TEST(DemoBackend, AContactOutsideTheCastIsDeliveredReadAndAnswersAsAStranger) {
  Harness h(quiet(4));
  h.run_until(400);
  DemoState& state = h.shared().state;
  const ServiceId stranger = state.contacts[20].service_id;  // a named contact without a cast code
  // Makes sure that position 20 still holds a contact without a code; the replies checked below
  // depend on it.
  ASSERT_FALSE(cast_code_of(state, stranger));
  const auto conversation = ConversationId::direct(stranger);
  for (std::uint64_t i = 0; i < 12; ++i) {
    OutgoingMessage message;
    message.sent_at = epoch + 2000 + i;
    message.body = "hi " + std::to_string(i);
    ASSERT_TRUE(h.complete(h.run->backend->send_message(conversation, message)));
  }
  h.run_until(200'000);
  std::size_t delivered = 0, read = 0;
  for (const auto& [t, r] : of_kind<BackendEvent::Receipt>(h.events)) {
    if (r.status == MessageStatus::Delivered) ++delivered;
    if (r.status == MessageStatus::Read) ++read;
    // The Sent receipt names no recipient, so only the other two kinds are checked for one.
    if (r.status != MessageStatus::Sent) {
      EXPECT_EQ(r.recipient, stranger);
    }
  }
  EXPECT_EQ(delivered, 12u);
  EXPECT_EQ(read, 12u);
  std::size_t replies = 0;
  for (const auto& [t, m] : of_kind<BackendEvent::Message>(h.events)) {
    // No bound on the time here: any message of this chat counts as a reply, so the contact must
    // have no history of its own.
    if (m.message.conversation != conversation) continue;
    ++replies;
    EXPECT_EQ(m.message.sender, stranger);
    const std::string body = m.message.body.value_or("");
    // Someone outside the cast has only these three answers.
    EXPECT_TRUE(body == "Who is this?" || body == "Got it, thanks." || body == "👍") << body;
    EXPECT_TRUE(m.message.mentions.empty()) << "direct chats never mention";
  }
  EXPECT_GT(replies, 0u);
}

// A newcomer sees messages disappear: the timed conversation's person says so and sends lines that
// carry the timer; the user's own timer changes come back as the record and the account's notice.
TEST(DemoBackend, TheTimedConversationAndSettingTimers) {
  Harness h(quiet());
  DemoState& state = h.shared().state;
  const ServiceId ravi = *cast_service_id(state, disappearing_cast_code);
  const auto timed = ConversationId::direct(ravi);
  auto contacts = h.complete(h.run->backend->contacts());
  ASSERT_TRUE(contacts);
  auto listed =
      std::find_if(contacts->begin(), contacts->end(), [&](const ContactRecord& c) { return c.service_id == ravi; });
  ASSERT_NE(listed, contacts->end());
  EXPECT_EQ(listed->expire_timer, disappearing_timer_seconds);
  h.run_until(10'000);
  const auto script = disappearing_lines(disappearing_timer_seconds);
  std::vector<MessageRecord> lines;
  // The chat has other history as well, so only the timer notice and the scripted lines are picked
  // out.
  for (const auto& [t, m] : of_kind<BackendEvent::Message>(h.events))
    if (m.message.conversation == timed &&
        (m.message.timer_change || (m.message.body && std::ranges::find(script, *m.message.body) != script.end())))
      lines.push_back(m.message);
  ASSERT_EQ(lines.size(), 1 + script.size());
  EXPECT_EQ(lines[0].timer_change, disappearing_timer_seconds);
  // The notice announces the timer without carrying it; track_delivered_event leaves it out for
  // such messages.
  EXPECT_FALSE(lines[0].expire_timer);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].expire_timer, disappearing_timer_seconds);
    EXPECT_FALSE(lines[i].expire_started_at);  // received: it starts when read
  }

  // Turned off, and a group's set: the record, then the account's notice.
  const GroupId group = state.groups[1].id;
  for (const auto& [conversation, seconds] : {std::pair{timed, 0u}, std::pair{ConversationId::group(group), 3600u}}) {
    // Cleared so that exactly the two events of this change are counted.
    h.events.clear();
    ASSERT_TRUE(h.complete(h.run->backend->set_expire_timer(conversation, seconds)));
    // One more millisecond brings out what was queued for the present moment.
    h.run_until(h.now() + 1);
    ASSERT_EQ(h.events.size(), 2u);
    if (conversation.is_group()) {
      EXPECT_EQ(std::get<BackendEvent::Group>(h.events[0].second.kind).group.expire_timer, seconds);
    } else {
      EXPECT_EQ(std::get<BackendEvent::Contact>(h.events[0].second.kind).contact.expire_timer, seconds);
    }
    const auto& notice = std::get<BackendEvent::Message>(h.events[1].second.kind).message;
    EXPECT_EQ(notice.sender, state.account);
    // For the chat that is turned off the notice carries 0, which is still a change.
    EXPECT_EQ(notice.timer_change, seconds);
    EXPECT_EQ(notice.status, MessageStatus::Sent);
    EXPECT_EQ(conversation_timer(state, conversation), seconds);
  }
  auto unknown = h.complete(h.run->backend->set_expire_timer(ConversationId::group(GroupId{}), 60));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "not found");

  // Forgotten messages are no longer there to be quoted or edited.
  const MessageRef forgotten = state.recent_messages.back().key;
  // The key was copied before, as forgetting removes the entry it was read from.
  ASSERT_TRUE(h.complete(h.run->backend->forget_messages({forgotten})));
  EXPECT_TRUE(std::none_of(state.recent_messages.begin(), state.recent_messages.end(),
                           [&](const RecentMessage& r) { return r.key == forgotten; }));
}

// A later run in the same directory starts from the timers the user left: they stand in the
// records and on the lines sent then, in place of the demo's own.
TEST(DemoBackend, TimersLeftByAnEarlierRunStand) {
  // The ids are needed for the settings before the backend starts; a state built from the same
  // seed has the same ones.
  const DemoState first = demo_state_build(quiet(), epoch);
  const ServiceId ravi = *cast_service_id(first, disappearing_cast_code);
  const auto timed = ConversationId::direct(ravi);
  const auto group = ConversationId::group(first.groups[1].id);
  DemoSettings later = quiet();
  // Without the history, the chat holds only the lines sent in this run.
  later.history = false;
  later.timers = {{timed, 3600}, {group, 60}};
  Harness h(later);
  auto contacts = h.complete(h.run->backend->contacts());
  auto groups = h.complete(h.run->backend->groups());
  ASSERT_TRUE(contacts && groups);
  auto listed = std::ranges::find(*contacts, ravi, &ContactRecord::service_id);
  ASSERT_NE(listed, contacts->end());
  EXPECT_EQ(listed->expire_timer, 3600u);
  auto timed_group = std::ranges::find(*groups, first.groups[1].id, &GroupRecord::id);
  ASSERT_NE(timed_group, groups->end());
  EXPECT_EQ(timed_group->expire_timer, 60u);
  h.run_until(60'000);
  std::vector<std::string> lines;
  for (const auto& [t, m] : of_kind<BackendEvent::Message>(h.events)) {
    if (m.message.conversation != timed) continue;
    // A message without a body, such as a timer notice, would show up as an empty line and break
    // the comparison below, so none may come.
    lines.push_back(m.message.body.value_or(""));
    EXPECT_EQ(m.message.expire_timer, 3600u);
  }
  // What he says of the timer is what it now is.
  EXPECT_EQ(lines, disappearing_lines(3600));
  EXPECT_EQ(lines.at(1), "I set this chat to disappear after 1 hour, so note it down now 🔐");

  // Turned off there: nothing of the demo's own timer comes back, and no line speaks of one.
  later.timers = {{timed, 0}};
  Harness off(later);
  auto none = off.complete(off.run->backend->contacts());
  ASSERT_TRUE(none);
  EXPECT_EQ(std::ranges::find(*none, ravi, &ContactRecord::service_id)->expire_timer, 0u);
  off.run_until(60'000);
  // The scripted lines are about the timer, so the chat stays silent altogether.
  for (const auto& [t, m] : of_kind<BackendEvent::Message>(off.events)) EXPECT_NE(m.message.conversation, timed);
}

TEST(DemoBackend, UnknownGroupsAndAttachmentsAreNotFound) {
  Harness h(quiet());
  h.run_until(400);
  OutgoingMessage message;
  message.sent_at = epoch + 1;
  message.body = "?";
  auto unknown_group = h.complete(h.run->backend->send_message(ConversationId::group(GroupId{}), message));
  ASSERT_FALSE(unknown_group);
  EXPECT_EQ(unknown_group.error().text(), "not found");

  std::uint64_t took = 0;
  auto missing = h.complete(h.run->backend->fetch_attachment("mock:nothing"), &took);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "not found");
  // A failure takes its latency too, so the app sees the same delay as with a success.
  EXPECT_GE(took, 50u);
  auto pretzel = h.complete(h.run->backend->fetch_attachment("mock:pretzel"));
  ASSERT_TRUE(pretzel);
  // Position 5 of the catalogue is the pretzel picture, and the bytes fetched are exactly its
  // body.
  EXPECT_EQ(*pretzel, mock_attachment_body(5));
}

TEST(DemoBackend, StartUpReads) {
  // The reads are asked for from the start, without first waiting for the connection at 400 ms.
  Harness h(quiet());
  auto account = h.complete(h.run->backend->account());
  auto contacts = h.complete(h.run->backend->contacts());
  auto groups = h.complete(h.run->backend->groups());
  auto kept = h.complete(h.run->backend->kept_events({}));
  ASSERT_TRUE(account && contacts && groups && kept);
  EXPECT_EQ(account->service_id, h.shared().state.account);
  EXPECT_EQ(contacts->size(), 47u);
  EXPECT_EQ(groups->size(), 6u);
  EXPECT_TRUE(kept->empty());
  EXPECT_EQ(h.run->backend->capabilities(), BackendCapabilities::all());
  EXPECT_EQ(h.run->backend->account_phone(), "+15555550100");
}

}  // namespace
}  // namespace ovla::core::demo
