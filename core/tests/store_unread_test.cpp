// What is unread in both history stores: each received message's flag, set as it arrives and
// cleared by the readings that reach it, and each conversation's count, which is the number of its
// unread messages whatever reads or leaves, in whatever order messages arrive and are read.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>

#include "core/tests/two_stores.hpp"

namespace ovla::core {
namespace {

// A received message of the group with a timer of one second, which a reading starts.
MessageRecord in_team(const ServiceId& sender, std::uint64_t sent_at) {
  MessageRecord m = message(team, sender, sent_at);
  m.expire_timer = 1;
  return m;
}

BackendEvent arrived(const ServiceId& sender, std::uint64_t sent_at, std::optional<std::uint64_t> arrival = {}) {
  return BackendEvent{BackendEvent::Message{in_team(sender, sent_at), arrival}};
}

BackendEvent read_sync(const MessageRef& newest, std::uint64_t at, std::optional<std::uint64_t> arrival = {}) {
  return BackendEvent{BackendEvent::ReadElsewhere{{newest}, at, arrival}};
}

// A reading made here, kept as a read sync naming every message it read, and where the backend
// placed the copy.
BackendEvent kept_reading(std::vector<MessageRef> read, std::uint64_t arrival) {
  return BackendEvent{BackendEvent::ReadElsewhere{std::move(read), 1000, arrival, true}};
}

// How a message leaves the history.
enum class Leaving { DeletedForEveryone, DeletedForMe, Timer };

const char* leaving_name(Leaving way) {
  switch (way) {
    case Leaving::DeletedForEveryone: return "deleted for everyone";
    case Leaving::DeletedForMe: return "deleted for me";
    case Leaving::Timer: return "its timer";
  }
  return "?";
}

class Unread : public TwoStores {
 public:
  using TwoStores::UnreadFlags;
  // Each step is written to both stores, whose flags and counts are then checked.
  void step(const std::string& name, BackendEvent event) {
    ASSERT_TRUE(apply(name, std::move(event)));
    expect_unread_truth(name);
  }
  void catch_up(const std::string& name, const std::vector<BackendEvent>& events) {
    for (Store* store : {&*db, &*mem}) {
      auto written = run(store->apply_events(events));
      ASSERT_TRUE(written.has_value()) << name;
      for (const auto& one : *written) EXPECT_TRUE(one.has_value()) << name;
    }
    expect_unread_truth(name);
  }
  void read_here(const std::string& name, std::uint64_t at) {
    ASSERT_TRUE(both(name, [&](Store& s) { return s.mark_read(team, at); }));
    expect_unread_truth(name);
  }
  // The messages leave together the way given; a timer runs out a second after the reading at
  // 1000 started it, a deletion for the account alone is due at once.
  void leave(Leaving way, const std::vector<MessageRef>& messages) {
    const std::string name = std::string("leaving: ") + leaving_name(way);
    if (way == Leaving::DeletedForEveryone) {
      for (const MessageRef& ref : messages)
        ASSERT_TRUE(apply(name, BackendEvent{BackendEvent::RemoteDelete{team, ref}}));
    } else if (way == Leaving::DeletedForMe) {
      ASSERT_TRUE(apply(name, BackendEvent{BackendEvent::LocalDelete{messages}}));
    }
    const std::uint64_t now = way == Leaving::Timer ? 2000 : 1500;
    both(name, [&](Store& s) { return s.expire_due(now, 100); });
    expect_unread_truth(name);
  }
  // The start of each message of the group's page, in page order (0: none).
  std::vector<std::uint64_t> starts() {
    std::vector<std::uint64_t> out;
    for (const auto& m : page(team)) out.push_back(m.expire_started_at.value_or(0));
    return out;
  }
};

std::uint64_t clock_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::string flag(std::uint64_t sent_at, const ServiceId& sender) {
  return std::to_string(sent_at) + " " + service_id_display(sender);
}

Unread::UnreadFlags in_team_unread(std::vector<std::string> flags) {
  if (flags.empty()) return {};
  return {{conversation_id_display(team), std::move(flags)}};
}

// Alice's and Bob's messages read on the phone up to Bob's, then Carol's dated between them.
void late_after_read_sync(Unread& t) {
  t.step("alice", arrived(alice, 10));
  t.step("bob", arrived(bob, 20));
  t.step("read on the phone", read_sync({20, bob}, 1000));
  t.step("carol, late", arrived(carol, 15));
}

struct Crossing {
  std::string name;
  std::function<void(Unread&)> steps;
  std::vector<std::string> unread;
};

std::vector<Crossing> crossings() {
  std::vector<Crossing> all;
  for (Leaving way : {Leaving::DeletedForEveryone, Leaving::DeletedForMe, Leaving::Timer}) {
    all.push_back({std::string("the newest read message leaves by ") + leaving_name(way),
                   [way](Unread& t) {
                     late_after_read_sync(t);
                     t.leave(way, {{20, bob}});
                   },
                   {flag(15, carol)}});
  }
  for (Leaving way : {Leaving::DeletedForEveryone, Leaving::DeletedForMe}) {
    all.push_back({std::string("the late unread message leaves by ") + leaving_name(way),
                   [way](Unread& t) {
                     late_after_read_sync(t);
                     t.leave(way, {{15, carol}});
                   },
                   {}});
  }
  all.push_back({"a reading here, then a late arrival, then the newest read message deleted",
                 [](Unread& t) {
                   t.step("alice", arrived(alice, 10));
                   t.step("bob", arrived(bob, 20));
                   t.read_here("read here", 1000);
                   t.step("carol, late", arrived(carol, 15));
                   t.leave(Leaving::DeletedForEveryone, {{20, bob}});
                 },
                 {flag(15, carol)}});
  // The catch-up writes each conversation's messages, then the read syncs it kept, each with where
  // the backend placed it: the sync reads nothing placed after it.
  all.push_back({"a kept read sync applied again by a catch-up",
                 [](Unread& t) {
                   t.catch_up("catch-up", {arrived(alice, 10, 1), arrived(bob, 20, 2), arrived(carol, 15, 4),
                                           read_sync({20, bob}, 1000, 3)});
                 },
                 {flag(15, carol)}});
  // Carol's came after the reading, whose copy the backend placed after hers or before.
  const std::pair<std::string, std::vector<BackendEvent>> kept_copies[] = {
      {"a kept read sync",
       {arrived(alice, 10, 1), arrived(bob, 20, 2), arrived(carol, 15, 4), read_sync({20, bob}, 1000, 3)}},
      {"a kept reading here",
       {arrived(alice, 10, 1), arrived(bob, 20, 2), arrived(carol, 15, 3), kept_reading({{10, alice}, {20, bob}}, 4)}},
  };
  for (const auto& [copy, catch_up] : kept_copies) {
    all.push_back({copy + " applied again to messages written live before it",
                   [catch_up](Unread& t) {
                     t.step("alice", arrived(alice, 10));
                     t.step("bob", arrived(bob, 20));
                     t.step("carol, late", arrived(carol, 15));
                     t.catch_up("catch-up", catch_up);
                     t.leave(Leaving::DeletedForEveryone, {{20, bob}});
                   },
                   {flag(15, carol)}});
  }
  // A reading here names alice's and bob's; carol's came after it, dated between them, and was
  // placed before or after the reading's copy, as the copy was saved late or at once.
  for (std::uint64_t carol_placed : {3, 5}) {
    all.push_back({"a kept reading here applied again by a catch-up, carol placed " + std::to_string(carol_placed),
                   [carol_placed](Unread& t) {
                     t.catch_up("catch-up",
                                {arrived(alice, 10, 1), arrived(bob, 20, 2), arrived(carol, 15, carol_placed),
                                 kept_reading({{10, alice}, {20, bob}}, 4)});
                   },
                   {flag(15, carol)}});
  }
  all.push_back({"several late messages, two read ones leaving at once, then a read sync between them",
                 [](Unread& t) {
                   late_after_read_sync(t);
                   t.step("carol again, late", arrived(carol, 16));
                   t.step("alice, late", arrived(alice, 12));
                   t.leave(Leaving::DeletedForMe, {{20, bob}, {10, alice}});
                   t.step("read on the phone up to carol's first", read_sync({15, carol}, 1000));
                 },
                 {flag(16, carol)}});
  return all;
}

class UnreadCrossing : public Unread, public ::testing::WithParamInterface<Crossing> {};

TEST_P(UnreadCrossing, EachCountIsItsConversationsUnreadMessages) {
  GetParam().steps(*this);
  EXPECT_EQ(expect_unread_truth("end"), in_team_unread(GetParam().unread));
}

INSTANTIATE_TEST_SUITE_P(Crossings, UnreadCrossing, ::testing::ValuesIn(crossings()),
                         [](const ::testing::TestParamInfo<Crossing>& info) {
                           std::string name;
                           for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// A reading starts the timers of exactly the messages it marks read: a late one, unread, waits.
TEST_F(Unread, AReadingStartsTheTimersOfWhatItReadsAlone) {
  late_after_read_sync(*this);
  // alice 10, carol 15, bob 20
  EXPECT_EQ(starts(), (std::vector<std::uint64_t>{1000, 0, 1000}));
  read_here("read here", 1300);
  EXPECT_EQ(starts(), (std::vector<std::uint64_t>{1000, 1300, 1000}));
  EXPECT_EQ(expect_unread_truth("end"), in_team_unread({}));
}

// What a reading of a conversation reads now, as a kept copy of it names: its unread messages in
// the pages' order, late ones included, none it read.
TEST_F(Unread, TheUnreadMessagesOfAConversationAreWhatAReadingReads) {
  late_after_read_sync(*this);
  step("alice again", arrived(alice, 30));
  EXPECT_EQ(both("unread", [](Store& s) { return s.unread_in(team); }),
            (std::vector<MessageRef>{{15, carol}, {30, alice}}));
  read_here("read here", 1300);
  EXPECT_EQ(both("none unread", [](Store& s) { return s.unread_in(team); }), std::vector<MessageRef>{});
}

// A deletion for everyone leaves a message no reading can mark read: a timer still waiting for one
// starts at the deletion (its content is gone, nothing unseen is lost), and the tombstone then
// disappears; a timer a reading started keeps its start.
TEST_F(Unread, ADeletionForEveryoneStartsTheTimerThatWaitedForAReading) {
  step("alice", arrived(alice, 10));
  step("bob", arrived(bob, 20));
  step("read on the phone up to alice's", read_sync({10, alice}, 1000));
  const std::uint64_t before = clock_ms();
  leave(Leaving::DeletedForEveryone, {{10, alice}, {20, bob}});
  const std::uint64_t after = clock_ms();
  for (Store* store : {&*db, &*mem}) {
    auto shown = run(store->messages_before(team, 1000, std::nullopt));
    ASSERT_TRUE(shown.has_value());
    ASSERT_EQ(shown->size(), 2u);
    EXPECT_EQ((*shown)[0].expire_started_at, 1000u);  // alice's, read before
    ASSERT_TRUE((*shown)[1].expire_started_at);       // bob's, unread when deleted
    EXPECT_GE(*(*shown)[1].expire_started_at, before);
    EXPECT_LE(*(*shown)[1].expire_started_at, after);
  }
  auto gone = both("both timers run out", [&](Store& s) { return s.expire_due(after + 1000, 100); });
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->size(), 2u);
  EXPECT_TRUE(page(team).empty());
  EXPECT_EQ(expect_unread_truth("end"), in_team_unread({}));
}

}  // namespace
}  // namespace ovla::core
