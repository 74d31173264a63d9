// Deleted messages in both history stores: a message deleted for everyone takes no reaction,
// whatever order the events come in, and its replies keep no copy of its text; one deleted for the
// account alone leaves as one that disappeared, with everything tied to it; a reply to a message
// that disappeared keeps no copy of its text.

#include <gtest/gtest.h>

#include "core/tests/two_stores.hpp"

namespace ovla::core {
namespace {

class Deletion : public TwoStores {
 protected:
  std::optional<std::uint64_t> next_expiry(const std::string& step) {
    return both(step, [](Store& s) { return s.next_expiry(); }).value_or(std::nullopt);
  }
  std::vector<ExpiredMessage> expire(const std::string& step, std::uint64_t now) {
    return both(step, [&](Store& s) { return s.expire_due(now, 100); }).value_or(std::vector<ExpiredMessage>{});
  }
  std::string count(const std::string& table) {
    auto c = side();
    return testing::query_text(c, "SELECT count(*) FROM " + table);
  }
};

// The catch-up replays a deletion for everyone and then the reactions kept after it.
TEST_F(Deletion, AMessageDeletedForEveryoneTakesNoReactionInAnyOrder) {
  enum Step { React, Delete };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } orders[] = {
      {"reaction then deletion", {React, Delete}},
      {"deletion then reaction", {Delete, React}},
      {"deletion, reaction, deletion again", {Delete, React, Delete}},
  };
  std::uint64_t sent_at = 100;
  for (const auto& order : orders) {
    SCOPED_TRACE(order.name);
    const MessageRef target{++sent_at, alice};
    ASSERT_TRUE(apply("message", as_event(message(with_alice, alice, sent_at, "deleted soon"))));
    for (Step step : order.steps) {
      ASSERT_TRUE(apply("step", step == React ? BackendEvent{BackendEvent::Reaction{with_alice, bob, target, "🔥"}}
                                              : BackendEvent{BackendEvent::RemoteDelete{with_alice, target}}));
    }
    const auto shown = page(with_alice);
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(shown.back().deleted);
    EXPECT_TRUE(shown.back().reactions.empty());
    EXPECT_EQ(count("reactions"), "0");
  }
}

// The replies quoting a message deleted for everyone keep its author and time, not its text, and
// its text is found by no search.
TEST_F(Deletion, RepliesToAMessageDeletedForEveryoneKeepNoCopyOfItsText) {
  ASSERT_TRUE(apply("message", as_event(message(with_alice, alice, 10, "withdrawn words"))));
  auto reply = message(with_alice, self, 11, "about that", MessageStatus::Sent);
  reply.quote = QuoteRecord{10, alice, std::string("withdrawn words")};
  ASSERT_TRUE(apply("reply", as_event(reply)));
  ASSERT_TRUE(apply("deleted", BackendEvent{BackendEvent::RemoteDelete{with_alice, {10, alice}}}));
  const auto shown = page(with_alice);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_TRUE(shown[0].deleted);
  EXPECT_EQ(shown[1].quote, (QuoteRecord{10, alice, std::nullopt}));
  EXPECT_TRUE(search(std::nullopt, "withdrawn").empty());
}

// alice's deletion for everyone sent in her conversation with the account, naming her picture in
// the group: both stores remove a message only from the conversation its deletion names, so it
// takes nothing (the text, reaction, file, the reply's copy of the text, the search's hit, the
// unread count); sent in the group, it takes them.
TEST_F(Deletion, ADeletionForEveryoneRemovesOnlyTheMessageOfTheConversationItNames) {
  auto picture = message(team, alice, 10, "needle picture");
  picture.attachments = {attachment("a1")};
  picture.attachments[0].status = AttachmentStatus::downloaded("/data/attachments/a1.png");
  picture.reactions = {ReactionRecord{"+", bob}};
  ASSERT_TRUE(apply("group", BackendEvent{BackendEvent::Group{GroupRecord{group_id(7), "Team", {self, alice, bob}}}}));
  ASSERT_TRUE(apply("picture", as_event(picture)));
  auto reply = message(team, bob, 11, "about it");
  reply.quote = QuoteRecord{10, alice, std::string("needle picture")};
  ASSERT_TRUE(apply("reply", as_event(reply)));
  ASSERT_EQ(row_of(conversations(), team)->unread_count, 2u);

  for (const ConversationId& named : {with_alice, team}) {
    const bool here = named == team;
    SCOPED_TRACE(here ? "sent in the group" : "sent elsewhere");
    const std::vector<BackendEvent> deletion{BackendEvent{BackendEvent::RemoteDelete{named, {10, alice}}}};
    for (Store* store : {&*db, &*mem}) {
      auto written = run(store->apply_events(deletion));
      ASSERT_TRUE(written && written->size() == 1 && (*written)[0]) << describe(written);
      EXPECT_EQ((*written)[0]->unread_left, here ? std::optional(team) : std::nullopt);
    }
    const auto shown = page(team);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].deleted, here);
    EXPECT_EQ(shown[0].body, here ? std::nullopt : std::optional<std::string>("needle picture"));
    EXPECT_EQ(shown[0].reactions.size(), here ? 0u : 1u);
    EXPECT_EQ(shown[0].attachments.size(), here ? 0u : 1u);
    EXPECT_EQ(shown[1].quote->preview.has_value(), !here);
    EXPECT_EQ(search(std::nullopt, "needle").size(), here ? 0u : 1u);
    EXPECT_EQ(row_of(conversations(), team)->unread_count, here ? 1u : 2u);
    EXPECT_EQ(both("files", [](Store& s) { return s.files_to_remove(); }).value_or(std::vector<std::string>{"?"}),
              here ? std::vector<std::string>{"/data/attachments/a1.png"} : std::vector<std::string>{});
    EXPECT_EQ(page(with_alice).size(), 0u);
  }
}

TEST_F(Deletion, AMessageDeletedForTheAccountAloneLeavesWithEverythingTiedToIt) {
  auto picture = message(with_alice, alice, 10, "deleted on the phone");
  picture.attachments = {attachment("a1")};
  picture.attachments[0].status = AttachmentStatus::downloaded("/data/attachments/a1.png");
  picture.reactions = {ReactionRecord{"+", self}};
  ASSERT_TRUE(apply("picture", as_event(picture)));
  ASSERT_TRUE(apply("stays", as_event(message(with_alice, alice, 11, "stays"))));
  auto reply = message(with_alice, self, 12, "about the picture", MessageStatus::Sent);
  reply.quote = QuoteRecord{10, alice, std::string("deleted on the phone")};
  ASSERT_TRUE(apply("reply", as_event(reply)));
  ASSERT_EQ(next_expiry("nothing due"), std::nullopt);

  // Names one message stored and one not: the one stored is due at once.
  ASSERT_TRUE(apply("deleted here", BackendEvent{BackendEvent::LocalDelete{{{10, alice}, {99, bob}}}}));
  EXPECT_EQ(next_expiry("due at once"), 0u);
  EXPECT_EQ(expire("the pass", 1'000),
            (std::vector<ExpiredMessage>{{with_alice, {10, alice}, {"/data/attachments/a1.png"}, true}}));
  const auto left = page(with_alice, "what stays");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].body, "stays");
  ASSERT_TRUE(left[1].quote);
  EXPECT_EQ(left[1].quote->preview, std::nullopt);
  EXPECT_TRUE(search(std::nullopt, "phone").empty());
  for (const char* table : {"reactions", "attachments"}) EXPECT_EQ(count(table), "0") << table;

  // Deleting it again, as every start's catch-up does, changes nothing.
  ASSERT_TRUE(apply("again", BackendEvent{BackendEvent::LocalDelete{{{10, alice}}}}));
  EXPECT_EQ(next_expiry("nothing due again"), std::nullopt);
}

// alice's messages at 10, 20, 30 and 40, the phone having read up to 20: two count as unread. A
// message that leaves, deleted for the account alone (through the pass it makes due) or by alice
// for everyone, takes itself out of the count when it counted, and only then; the count read after
// a start is the one kept.
TEST_F(Deletion, AMessageThatLeavesCountsAsUnreadNoMore) {
  const struct {
    const char* name;
    std::vector<std::uint64_t> leaving;
    bool for_everyone;
    std::uint32_t unread_after;
  } cases[] = {
      {"the newest deleted here", {40}, false, 1},           {"an older unread one deleted here", {30}, false, 1},
      {"both unread ones deleted here", {40, 30}, false, 0}, {"a read one deleted here", {10}, false, 2},
      {"the newest deleted for everyone", {40}, true, 1},    {"a read one deleted for everyone", {20}, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    for (const char* file : {"ovla.db", "ovla.db-wal", "ovla.db-shm"}) std::filesystem::remove(dir / file);
    SetUp();
    for (std::uint64_t sent_at : {10, 20, 30, 40})
      ASSERT_TRUE(apply("message", as_event(message(with_alice, alice, sent_at, "text"))));
    ASSERT_TRUE(both("read on the phone", [](Store& s) { return s.read_elsewhere({{20, alice}}, 500); }));
    ASSERT_EQ(row_of(conversations(), with_alice)->unread_count, 2u);

    std::vector<ExpiredMessage> expired;
    for (std::uint64_t sent_at : c.leaving) {
      if (c.for_everyone) {
        // Written as the running program writes it, the deletion says whether it took an unread
        // message away, so that the list's count falls with the store's.
        const std::vector<BackendEvent> deletion{
            BackendEvent{BackendEvent::RemoteDelete{with_alice, {sent_at, alice}}}};
        for (Store* store : {&*db, &*mem}) {
          auto written = run(store->apply_events(deletion));
          ASSERT_TRUE(written && written->size() == 1 && (*written)[0]) << describe(written);
          EXPECT_EQ((*written)[0]->unread_left, sent_at > 20 ? std::optional(with_alice) : std::nullopt);
        }
      } else {
        ASSERT_TRUE(apply("deleted", BackendEvent{BackendEvent::LocalDelete{{{sent_at, alice}}}}));
      }
    }
    if (!c.for_everyone) expired = expire("the pass", 1'000);
    EXPECT_EQ(row_of(conversations(), with_alice)->unread_count, c.unread_after);
    for (const ExpiredMessage& gone : expired)
      EXPECT_EQ(gone.unread, gone.message.sent_at > 20) << gone.message.sent_at;

    ASSERT_TRUE(run(db->close()));
    db.reset();
    auto reopened = run(store_open(dir / "ovla.db", StoreProfile::Signal));
    ASSERT_TRUE(reopened) << describe(reopened);
    db.emplace(std::move(*reopened));
    EXPECT_EQ(row_of(conversations("after a start"), with_alice)->unread_count, c.unread_after);
  }
}

// A deleted or expired text leaves the search index's pending copy in the write that removes it,
// rather than waiting there for the index's next slice.
TEST_F(Deletion, RemovedTextsLeaveTheSearchIndexWithTheirMessages) {
  auto timed = message(with_alice, self, 20, "needle expiring", MessageStatus::Sent);
  timed.expire_timer = 60;
  timed.expire_started_at = 20;
  ASSERT_TRUE(apply("deleted soon", as_event(message(with_alice, alice, 10, "needle deleted"))));
  ASSERT_TRUE(apply("expires soon", as_event(timed)));
  ASSERT_EQ(search(std::nullopt, "needle").size(), 2u);  // both taken into the index
  ASSERT_TRUE(apply("deleted", BackendEvent{BackendEvent::RemoteDelete{with_alice, {10, alice}}}));
  ASSERT_EQ(expire("expired", 20 + 60'000).size(), 1u);
  auto c = side();
  EXPECT_EQ(testing::query_text(c, "SELECT count(*) FROM message_search_pending WHERE instr(indexed, 'needle')"), "0");
  EXPECT_EQ(testing::query_text(c, "SELECT count(*) FROM message_search_pending"), "0");
  EXPECT_TRUE(search(std::nullopt, "needle").empty());
}

// A reply that comes after the message it quotes disappeared is stored as the pass leaves older
// replies: without the quoted text.
TEST_F(Deletion, AReplyToAMessageThatDisappearedKeepsNoCopyOfItsText) {
  auto timed = message(with_alice, self, 10, "secret", MessageStatus::Sent);
  timed.expire_timer = 60;
  timed.expire_started_at = 10;
  ASSERT_TRUE(apply("timed", as_event(timed)));
  ASSERT_EQ(expire("gone", 10 + 60'000).size(), 1u);
  auto reply = message(with_alice, alice, 20, "what was it?");
  reply.quote = QuoteRecord{10, self, std::string("secret")};
  ASSERT_TRUE(apply("late reply", as_event(reply)));
  const auto shown = page(with_alice);
  ASSERT_EQ(shown.size(), 1u);
  ASSERT_TRUE(shown[0].quote);
  EXPECT_EQ(shown[0].quote->preview, std::nullopt);
  EXPECT_TRUE(search(std::nullopt, "secret").empty());
}

}  // namespace
}  // namespace ovla::core
