// Disappearing messages in both history stores: timers start when messages are read here or on
// another device (an outgoing one at its sending), due messages leave with everything tied to
// them, and their marks keep them from being written again.

#include <gtest/gtest.h>

#include "core/store/text_forms.hpp"
#include "core/tests/two_stores.hpp"
#include "platform/sqlite/tests/full_disk.hpp"

namespace ovla::core {
namespace {

constexpr std::uint32_t minute = 60;

MessageRecord timed(MessageRecord m, std::uint32_t timer, std::optional<std::uint64_t> started = std::nullopt) {
  m.expire_timer = timer;
  m.expire_started_at = started;
  return m;
}

MessageRecord from_self(const ConversationId& conversation, std::uint64_t sent_at, std::uint32_t timer) {
  return timed(message(conversation, self, sent_at, "mine", MessageStatus::Sent), timer, sent_at);
}

BackendEvent contact_timer(const ServiceId& person, std::optional<std::uint32_t> timer) {
  ContactRecord contact{person, "Someone", std::nullopt, std::nullopt};
  contact.expire_timer = timer;
  return BackendEvent{BackendEvent::Contact{contact}};
}

class Expiry : public TwoStores {
 protected:
  void SetUp() override {
    // Served to the databases opened from here on; full only when a test says so.
    platform::sqlite::testing::full_disk_install();
    TwoStores::SetUp();
  }
  void TearDown() override {
    platform::sqlite::testing::full_disk_set(dir / "ovla.db", false);
    TwoStores::TearDown();
  }

  std::optional<std::uint64_t> next_expiry(const std::string& step) {
    return both(step, [](Store& s) { return s.next_expiry(); }).value_or(std::nullopt);
  }
  std::vector<ExpiredMessage> expire(const std::string& step, std::uint64_t now, std::uint32_t limit = 100) {
    return both(step, [&](Store& s) { return s.expire_due(now, limit); }).value_or(std::vector<ExpiredMessage>{});
  }
  std::vector<std::string> listed(const std::string& step) {
    return both(step, [](Store& s) { return s.files_to_remove(); }).value_or(std::vector<std::string>{"?"});
  }
  std::vector<ExpiredMessage> marks(const std::string& step) {
    return both(step, [](Store& s) { return s.expired_unforgotten(); }).value_or(std::vector<ExpiredMessage>{});
  }
  // The start of each message of the page, in page order (0: none).
  std::vector<std::uint64_t> starts(const ConversationId& c, const std::string& step) {
    std::vector<std::uint64_t> out;
    for (const auto& m : page(c, step)) out.push_back(m.expire_started_at.value_or(0));
    return out;
  }
  // Rows of a table behind the store's back.
  std::string count(const std::string& table) {
    auto c = side();
    return testing::query_text(c, "SELECT count(*) FROM " + table);
  }
};

TEST_F(Expiry, ConversationTimersComeFromContactsAndGroups) {
  ASSERT_TRUE(apply("alice sets a minute", contact_timer(alice, minute)));
  ASSERT_TRUE(apply("bob unknown", contact_timer(bob, std::nullopt)));
  GroupRecord group{group_id(7), "Team", {self, alice}};
  group.expire_timer = 7 * 24 * 3600;
  ASSERT_TRUE(apply("the team's week", BackendEvent{BackendEvent::Group{group}}));
  EXPECT_EQ(row_of(conversations(), with_alice)->expire_timer, minute);
  EXPECT_EQ(row_of(conversations(), with_bob)->expire_timer, 0u);
  EXPECT_EQ(row_of(conversations(), team)->expire_timer, 7u * 24 * 3600);

  // An update without a timer keeps the stored one; a timer of 0 turns it off.
  ASSERT_TRUE(apply("alice, no timer said", contact_timer(alice, std::nullopt)));
  EXPECT_EQ(row_of(conversations(), with_alice)->expire_timer, minute);
  group.expire_timer.reset();
  ASSERT_TRUE(both("groups, no timer said", [&](Store& s) { return s.upsert_groups({group}); }));
  EXPECT_EQ(row_of(conversations(), team)->expire_timer, 7u * 24 * 3600);
  ASSERT_TRUE(both("alice turns it off", [](Store& s) {
    ContactRecord off{alice, "Someone", std::nullopt, std::nullopt};
    off.expire_timer = 0;
    return s.upsert_contacts({off});
  }));
  EXPECT_EQ(row_of(conversations(), with_alice)->expire_timer, 0u);
}

TEST_F(Expiry, ReadingHereStartsTimersAndDueMessagesLeaveWithEverythingTiedToThem) {
  // From alice, a minute's timer: a picture downloaded and one not, a mention and a reaction.
  auto picture = timed(message(with_alice, alice, 10, "hello picture"), minute);
  picture.attachments = {attachment("a1"), attachment("a2")};
  picture.attachments[0].status = AttachmentStatus::downloaded("/data/attachments/a1.png");
  picture.mentions = {MentionRecord{0, 5, self}};
  picture.reactions = {ReactionRecord{"+", self}};
  ASSERT_TRUE(apply("picture", as_event(picture)));
  ASSERT_TRUE(apply("no timer", as_event(message(with_alice, alice, 11, "hello, for good"))));
  auto reply = message(with_alice, alice, 12, "hello again");
  reply.quote = QuoteRecord{10, alice, std::string("hello picture")};
  ASSERT_TRUE(apply("reply quoting the picture", as_event(reply)));
  // Sent from here with the timer, started at its sending; a receipt for it.
  ASSERT_TRUE(apply("mine", as_event(from_self(with_alice, 20, minute))));
  ASSERT_TRUE(apply("receipt", BackendEvent{BackendEvent::Receipt{30, {20, self}, alice, MessageStatus::Read}}));

  // Only the sent one runs; the received one waits, unread, however long.
  EXPECT_EQ(next_expiry("before reading"), 20 + minute * 1000);
  EXPECT_EQ(expire("the sent one alone", 1'000'000), (std::vector<ExpiredMessage>{{with_alice, {20, self}, {}}}));
  EXPECT_EQ(next_expiry("the unread waits"), std::nullopt);

  ASSERT_TRUE(both("read at 2000", [](Store& s) { return s.mark_read(with_alice, 2000); }));
  EXPECT_EQ(starts(with_alice, "started"), (std::vector<std::uint64_t>{2000, 0, 0}));
  ASSERT_TRUE(both("read again at 5000", [](Store& s) { return s.mark_read(with_alice, 5000); }));
  EXPECT_EQ(starts(with_alice, "a start stays"), (std::vector<std::uint64_t>{2000, 0, 0}));
  EXPECT_EQ(next_expiry("the picture's"), 2000 + minute * 1000);
  EXPECT_EQ(row_of(conversations(), with_alice)->unread_count, 0u);

  EXPECT_TRUE(expire("a moment early", 2000 + minute * 1000 - 1).empty());
  const auto gone = expire("due", 2000 + minute * 1000);
  EXPECT_EQ(gone, (std::vector<ExpiredMessage>{{with_alice, {10, alice}, {"/data/attachments/a1.png"}}}));
  EXPECT_EQ(next_expiry("nothing left"), std::nullopt);

  const auto left = page(with_alice, "what stays");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].body, "hello, for good");
  ASSERT_TRUE(left[1].quote);
  EXPECT_EQ(left[1].quote->preview, std::nullopt);  // drawn as a quote whose message is missing
  EXPECT_EQ(search(std::nullopt, "picture").size(), 0u);
  EXPECT_EQ(search(std::nullopt, "hello").size(), 2u);
  for (const char* table : {"reactions", "mentions", "attachments", "message_receipts"}) {
    EXPECT_EQ(count(table), "0") << table;
  }
}

TEST_F(Expiry, OutgoingMessagesRunFromTheirSendingInDueOrderAndBatches) {
  ASSERT_TRUE(apply("a week", as_event(from_self(with_bob, 100, 7 * 24 * 3600))));
  ASSERT_TRUE(apply("a minute", as_event(from_self(with_bob, 300, minute))));
  ASSERT_TRUE(apply("another minute", as_event(from_self(with_alice, 200, minute))));
  ASSERT_TRUE(apply("none", as_event(message(with_bob, self, 50, "kept", MessageStatus::Sent))));
  ASSERT_TRUE(apply("zero", as_event(timed(message(with_bob, bob, 60, "kept too"), 0, 60))));
  EXPECT_EQ(next_expiry("first due"), 200 + minute * 1000);

  // Oldest due first, no more than asked; the others untouched. What is due reads the same, and
  // removes nothing.
  const std::uint64_t later = 1'000'000;
  const auto due = [&](std::uint32_t limit) {
    return both("due", [&](Store& s) { return s.messages_due(later, limit); }).value_or(std::vector<ExpiredMessage>{});
  };
  EXPECT_EQ(due(1), (std::vector<ExpiredMessage>{{with_alice, {200, self}, {}}}));
  EXPECT_EQ(due(10), (std::vector<ExpiredMessage>{{with_alice, {200, self}, {}}, {with_bob, {300, self}, {}}}));
  EXPECT_EQ(expire("one of two", later, 1), (std::vector<ExpiredMessage>{{with_alice, {200, self}, {}}}));
  EXPECT_EQ(expire("the other", later, 1), (std::vector<ExpiredMessage>{{with_bob, {300, self}, {}}}));
  EXPECT_TRUE(expire("none left due", later).empty());
  EXPECT_EQ(next_expiry("the week's"), 100 + 7ull * 24 * 3600 * 1000);
  std::vector<std::uint64_t> times;
  for (const auto& m : page(with_bob, "bob's stay")) times.push_back(m.sent_at);
  EXPECT_EQ(times, (std::vector<std::uint64_t>{50, 60, 100}));
}

TEST_F(Expiry, ReadingElsewhereStartsTheTimersOfWhatItReads) {
  for (std::uint64_t t : {10, 20, 30}) ASSERT_TRUE(apply("timed", as_event(timed(message(with_bob, bob, t), minute))));
  ASSERT_TRUE(apply("untimed", as_event(message(with_bob, bob, 15))));
  ASSERT_TRUE(apply("alice's", as_event(timed(message(with_alice, alice, 5), minute))));

  // The phone read up to the second: it and what came before start, the third waits.
  auto decreases = both("read on the phone", [](Store& s) { return s.read_elsewhere({{20, bob}}, 7000); });
  EXPECT_EQ(decreases.value_or(std::vector<UnreadDecrease>{}), (std::vector<UnreadDecrease>{{with_bob, 3}}));
  EXPECT_EQ(starts(with_bob, "read elsewhere"), (std::vector<std::uint64_t>{7000, 0, 7000, 0}));
  EXPECT_EQ(starts(with_alice, "another conversation"), (std::vector<std::uint64_t>{0}));

  // The sync's own time, as an event; what started keeps its start.
  BackendEvent::ReadElsewhere read{{{30, bob}}};
  read.at = 9000;
  ASSERT_TRUE(apply("read sync", BackendEvent{read}));
  EXPECT_EQ(starts(with_bob, "read sync"), (std::vector<std::uint64_t>{7000, 0, 7000, 9000}));
  EXPECT_EQ(next_expiry("first read"), 7000 + minute * 1000);
}

// A kept read sync that a catch-up applies again reads only the messages the backend placed before
// it: one placed after it, though dated before the message it names, is neither counted read nor
// started, however often it is applied. A message without a place (written before places were
// told, or live) is read by its position, as is every message by a live reading.
TEST_F(Expiry, AReadingAppliedAgainReadsNoMessageThatCameAfterIt) {
  struct Place {
    ConversationId conversation;
    ServiceId from;
    std::uint32_t timer;
  };
  const Place places[] = {{with_alice, alice, 0}, {with_bob, bob, minute}};
  const auto placed = [](MessageRecord m, std::optional<std::uint64_t> arrival) {
    return BackendEvent{BackendEvent::Message{std::move(m), arrival}};
  };
  for (const Place& p : places) {
    ASSERT_TRUE(apply("read there", placed(timed(message(p.conversation, p.from, 2000), p.timer), 10)));
    ASSERT_TRUE(apply("dated before, came after", placed(timed(message(p.conversation, p.from, 1000), p.timer), 30)));
  }
  // Written live before a start told its place: read by its position.
  ASSERT_TRUE(apply("no place", as_event(timed(message(with_bob, bob, 500), minute))));

  BackendEvent::ReadElsewhere kept{{{2000, alice}, {2000, bob}}, 7000};
  kept.arrival = 20;
  for (const char* step : {"the kept reading", "again at the next start"}) {
    ASSERT_TRUE(apply(step, BackendEvent{kept}));
    for (const Place& p : places) EXPECT_EQ(row_of(conversations(), p.conversation)->unread_count, 1u) << step;
    EXPECT_EQ(starts(with_bob, step), (std::vector<std::uint64_t>{7000, 0, 7000}));
  }
  // The catch-up tells the places of messages written before: one stored without a place gets it.
  ASSERT_TRUE(apply("placed at last", placed(timed(message(with_bob, bob, 500), minute), 40)));
  EXPECT_EQ(starts(with_bob, "placed at last"), (std::vector<std::uint64_t>{7000, 0, 7000}));

  auto live = both("a live reading", [&](Store& s) { return s.read_elsewhere({{2000, alice}, {2000, bob}}, 9000); });
  EXPECT_EQ(live.value_or(std::vector<UnreadDecrease>{}),
            (std::vector<UnreadDecrease>{{with_alice, 1}, {with_bob, 1}}));
  EXPECT_EQ(starts(with_bob, "read live"), (std::vector<std::uint64_t>{7000, 9000, 7000}));
}

// A message sent here is written before its turn to be sent comes: its timer starts when it went
// out, so that it can't disappear (with its file) before it is sent. Reading doesn't start it, nor
// does a failed send.
TEST_F(Expiry, AMessageSentHereStartsItsTimerWhenItGoesOut) {
  ASSERT_TRUE(
      apply("sending", as_event(timed(message(with_alice, self, 100, "mine", MessageStatus::Sending), minute))));
  ASSERT_TRUE(apply("received", as_event(timed(message(with_alice, alice, 90), minute))));
  ASSERT_TRUE(both("read here", [](Store& s) { return s.mark_read(with_alice, 150); }));
  ASSERT_TRUE(
      apply("failed", BackendEvent{BackendEvent::Receipt{200, {100, self}, std::nullopt, MessageStatus::Failed}}));
  EXPECT_EQ(starts(with_alice, "waiting"), (std::vector<std::uint64_t>{150, 0}));
  EXPECT_EQ(next_expiry("the received one"), 150 + minute * 1000);

  ASSERT_TRUE(
      apply("retried, sent", BackendEvent{BackendEvent::Receipt{300, {100, self}, std::nullopt, MessageStatus::Sent}}));
  ASSERT_TRUE(
      apply("delivered", BackendEvent{BackendEvent::Receipt{400, {100, self}, alice, MessageStatus::Delivered}}));
  EXPECT_EQ(starts(with_alice, "sent"), (std::vector<std::uint64_t>{150, 300}));
  EXPECT_EQ(expire("both due", 300 + minute * 1000).size(), 2u);
}

TEST_F(Expiry, MarksKeepExpiredMessagesFromBeingWrittenAgainUntilDropped) {
  auto mine = from_self(with_alice, 100, minute);
  ASSERT_TRUE(apply("mine", as_event(mine)));
  ASSERT_EQ(expire("due", 100 + minute * 1000).size(), 1u);
  EXPECT_EQ(marks("marked"), (std::vector<ExpiredMessage>{{with_alice, {100, self}, {}}}));

  // What the catch-up replays, and anything naming it, writes nothing.
  const BackendEvent naming[] = {
      as_event(mine),
      BackendEvent{BackendEvent::Edit{with_alice, {100, self}, 500, "edited", {}}},
      BackendEvent{BackendEvent::Reaction{with_alice, alice, {100, self}, std::string("+")}},
      BackendEvent{BackendEvent::Receipt{600, {100, self}, alice, MessageStatus::Delivered}},
      BackendEvent{BackendEvent::RemoteDelete{with_alice, {100, self}}},
  };
  for (const auto& event : naming) ASSERT_TRUE(apply("naming it", event));
  for (Store* store : {&*db, &*mem}) {
    auto burst = run(store->apply_events({as_event(mine), as_event(mine)}));
    ASSERT_TRUE(burst);
    for (const auto& written : *burst) EXPECT_TRUE(written);
  }
  EXPECT_TRUE(page(with_alice, "still gone").empty());
  EXPECT_TRUE(receipts({100, self}).empty());
  EXPECT_EQ(next_expiry("nothing runs"), std::nullopt);

  // Once the backend has forgotten it, the mark goes; an unknown one changes nothing.
  ASSERT_TRUE(both("dropped", [](Store& s) { return s.drop_expired_marks({{100, self}, {7, bob}}); }));
  EXPECT_TRUE(marks("no marks").empty());
  ASSERT_TRUE(apply("written again", as_event(mine)));
  EXPECT_EQ(page(with_alice, "back").size(), 1u);
}

TEST_F(Expiry, TimerChangesAreNoticesThatNeitherCountAsUnreadNorExpire) {
  auto notice = message(with_alice, alice, 10, std::nullopt);
  notice.timer_change = 7 * 24 * 3600;
  notice.expire_timer = minute;  // a notice has no timer of its own: dropped
  notice.expire_started_at = 10;
  ASSERT_TRUE(apply("alice sets a week", as_event(notice)));
  ASSERT_TRUE(apply("a text after it", as_event(message(with_alice, alice, 20))));
  EXPECT_EQ(row_of(conversations(), with_alice)->unread_count, 1u);

  auto stored = page(with_alice, "the notice");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].timer_change, 7u * 24 * 3600);
  EXPECT_EQ(stored[0].expire_timer, std::nullopt);
  EXPECT_EQ(stored[0].expire_started_at, std::nullopt);
  ASSERT_TRUE(both("read", [](Store& s) { return s.mark_read(with_alice, 50); }));
  EXPECT_EQ(next_expiry("never expires"), std::nullopt);

  // Read elsewhere up to the first of two texts: the notice after it is not left unread.
  auto off = notice;
  off.sent_at = 45;
  off.timer_change = 0;
  ASSERT_TRUE(apply("a text", as_event(message(with_alice, alice, 40))));
  ASSERT_TRUE(apply("alice turns it off", as_event(off)));
  ASSERT_TRUE(apply("another text", as_event(message(with_alice, alice, 50))));
  EXPECT_EQ(row_of(conversations(), with_alice)->unread_count, 2u);
  auto decreases = both("read elsewhere", [](Store& s) { return s.read_elsewhere({{40, alice}}, 60); });
  EXPECT_EQ(decreases.value_or(std::vector<UnreadDecrease>{}), (std::vector<UnreadDecrease>{{with_alice, 1}}));
  EXPECT_EQ(row_of(conversations(), with_alice)->unread_count, 1u);
}

// The notice of a timer a message changed in passing has the message's sender and time: both are
// kept, the notice right after the message, each written once however often it comes; what names
// the message never reaches the notice, which stays when the message disappears.
TEST_F(Expiry, ANoticeInPassingIsKeptBesideItsMessage) {
  auto carrying = timed(message(with_alice, alice, 100, "carrying"), minute);
  auto notice = message(with_alice, alice, 100, std::nullopt);
  notice.timer_change = minute;
  notice.in_passing = true;
  for (const auto& event : {as_event(notice), as_event(carrying), as_event(notice), as_event(carrying)}) {
    ASSERT_TRUE(apply("message and notice", event));
  }
  ASSERT_TRUE(apply("edited", BackendEvent{BackendEvent::Edit{with_alice, {100, alice}, 500, "edited", {}}}));
  ASSERT_TRUE(apply("reacted", BackendEvent{BackendEvent::Reaction{with_alice, bob, {100, alice}, std::string("+")}}));
  auto stored = page(with_alice, "both");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(message_ref(stored[0]), (MessageRef{100, alice, false}));
  EXPECT_EQ(stored[0].body, "edited");
  EXPECT_EQ(message_ref(stored[1]), (MessageRef{100, alice, true}));
  EXPECT_EQ(stored[1].timer_change, minute);
  EXPECT_FALSE(stored[1].body);
  EXPECT_TRUE(stored[1].reactions.empty());
  EXPECT_EQ(row_of(conversations(), with_alice)->unread_count, 1u);
  // A page before the notice holds its message.
  auto before = both("before the notice", [](Store& s) {
    return s.messages_before(with_alice, 10, {{100, alice, true}});
  });
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 1u);
  EXPECT_FALSE((*before)[0].in_passing);

  ASSERT_TRUE(both("read", [](Store& s) { return s.mark_read(with_alice, 200); }));
  ASSERT_EQ(expire("due", 200 + minute * 1000).size(), 1u);
  stored = page(with_alice, "the notice stays");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].in_passing);
  ASSERT_TRUE(apply("the notice again", as_event(notice)));
  EXPECT_EQ(page(with_alice, "once").size(), 1u);
}

TEST_F(Expiry, StartTimesBeyondWhatExpiriesCanHoldAreRefused) {
  const std::uint64_t too_late = max_stored_integer - std::uint64_t{UINT32_MAX} * 1000 + 1;
  ASSERT_TRUE(apply("timed", as_event(timed(message(with_alice, alice, 10), minute))));
  for (const auto& result :
       {both("mark read", [&](Store& s) { return s.mark_read(with_alice, too_late); }), both("message", [&](Store& s) {
          return s.apply_event(as_event(timed(message(with_alice, alice, 20), 1, too_late)));
        })}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), StoreError::out_of_range("timestamp").text());
  }
  auto read_elsewhere = both("read elsewhere", [&](Store& s) { return s.read_elsewhere({{10, alice}}, too_late); });
  EXPECT_FALSE(read_elsewhere);
  EXPECT_FALSE(both("expire", [&](Store& s) { return s.expire_due(too_big, 1); }));
  EXPECT_EQ(starts(with_alice, "nothing started"), (std::vector<std::uint64_t>{0}));
}

MessageRecord with_file(MessageRecord m, const std::string& path) {
  m.attachments = {attachment("remote"), attachment(path)};
  m.attachments[1].status = AttachmentStatus::downloaded("/data/attachments/" + path);
  return m;
}

// A message that leaves the history lists its downloaded files for removal in the same write, and
// so does a download that finds no stored attachment to name it; the list keeps them until they
// are removed.
TEST_F(Expiry, FilesOfMessagesThatLeaveAreListedUntilRemoved) {
  ASSERT_TRUE(apply("timed", as_event(with_file(from_self(with_alice, 100, minute), "a1.png"))));
  ASSERT_TRUE(apply("kept", as_event(with_file(message(with_alice, alice, 50, "for now"), "b1.png"))));
  auto remote = message(with_alice, alice, 60, "not fetched");
  remote.attachments = {attachment("r1")};
  ASSERT_TRUE(apply("remote only", as_event(remote)));
  EXPECT_EQ(listed("none yet"), std::vector<std::string>{});

  ASSERT_EQ(expire("the timed one", 100 + minute * 1000).size(), 1u);
  EXPECT_EQ(listed("its file"), std::vector<std::string>{"/data/attachments/a1.png"});
  ASSERT_TRUE(apply("deleted for everyone", BackendEvent{BackendEvent::RemoteDelete{with_alice, {50, alice}}}));
  EXPECT_EQ(listed("and the deleted one's"),
            (std::vector<std::string>{"/data/attachments/a1.png", "/data/attachments/b1.png"}));

  ASSERT_TRUE(both("one removed", [](Store& s) { return s.files_removed({"/data/attachments/a1.png"}); }));
  EXPECT_EQ(listed("the other stays"), std::vector<std::string>{"/data/attachments/b1.png"});

  // A download landing after its message left: listed. Landing for a stored attachment: the file is
  // named again, so a line left for that path goes.
  AttachmentRecord late = attachment("a1");
  late.status = AttachmentStatus::downloaded("/data/attachments/late.png");
  for (const MessageRef gone : {MessageRef{100, self}, MessageRef{50, alice}}) {
    ASSERT_TRUE(both("late download", [&](Store& s) { return s.update_attachment(gone, 1, late); }));
  }
  EXPECT_EQ(listed("late one"), (std::vector<std::string>{"/data/attachments/b1.png", "/data/attachments/late.png"}));
  ASSERT_TRUE(both("tied", [&](Store& s) { return s.update_attachment({60, alice}, 0, late); }));
  EXPECT_EQ(listed("tied one goes"), std::vector<std::string>{"/data/attachments/b1.png"});
}

// A file about to be written (a download) is listed before its first byte, durably, but this run
// never hands it out for removal: a row naming it takes it off the list in the same write, a
// download that finds no row leaves it listed to go now, and a run that ends first leaves it for
// the next start.
TEST_F(Expiry, AFileBeingWrittenIsListedForTheNextStartUntilARowNamesIt) {
  auto remote = message(with_alice, alice, 60, "not fetched");
  remote.attachments = {attachment("r1")};
  ASSERT_TRUE(apply("remote", as_event(remote)));
  const auto downloaded = [](const std::string& path) {
    AttachmentRecord a = attachment("r1");
    a.status = AttachmentStatus::downloaded(path);
    return a;
  };
  const std::string tied = "/data/attachments/tied.png";
  const std::string orphan = "/data/attachments/orphan.png";
  const std::string unfinished = "/data/attachments/unfinished.png";
  for (const std::string& path : {tied, orphan, unfinished}) {
    ASSERT_TRUE(both("about to write " + path, [&](Store& s) { return s.file_to_write(path); }));
  }
  EXPECT_EQ(count("files_to_remove"), "3");
  EXPECT_EQ(listed("none of this run's writes"), std::vector<std::string>{});
  ASSERT_TRUE(both("a removal read before", [&](Store& s) { return s.files_removed({tied, orphan, unfinished}); }));
  EXPECT_EQ(count("files_to_remove"), "3");

  ASSERT_TRUE(both("tied", [&](Store& s) { return s.update_attachment({60, alice}, 0, downloaded(tied)); }));
  ASSERT_TRUE(both("its message gone", [&](Store& s) {
    return s.update_attachment({61, alice}, 0, downloaded(orphan));
  }));
  EXPECT_EQ(listed("the one no row names goes now"), std::vector<std::string>{orphan});
  EXPECT_EQ(count("files_to_remove"), "2");
  // A send's copy, listed before it is made: the message written with it names it.
  const std::string sent = "/data/attachments/sent.png";
  ASSERT_TRUE(both("a send's copy", [&](Store& s) { return s.file_to_write(sent); }));
  ASSERT_TRUE(apply("its message", as_event(with_file(from_self(with_alice, 70, 0), "sent.png"))));
  EXPECT_EQ(count("files_to_remove"), "2");

  // The next run: what this one was writing is listed to go.
  ASSERT_TRUE(run(db->close()));
  auto reopened = run(store_open(dir / "ovla.db", StoreProfile::Signal));
  ASSERT_TRUE(reopened) << describe(reopened);
  db.emplace(std::move(*reopened));
  EXPECT_EQ(run(db->files_to_remove()).value_or(std::vector<std::string>{}),
            (std::vector<std::string>{orphan, unfinished}));
  EXPECT_EQ(page(with_alice, "tied").at(0).attachments.at(0).status, AttachmentStatus::downloaded(tied));
}

// The database alone: a file the full disk can't list is refused, nothing of it written.
TEST_F(Expiry, AFileToWriteThatCantBeListedIsRefused) {
  platform::sqlite::testing::full_disk_set(dir / "ovla.db", true);
  auto refused = run(db->file_to_write("/data/attachments/d.png"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_storage_failure()) << refused.error().text();
  platform::sqlite::testing::full_disk_set(dir / "ovla.db", false);
  EXPECT_EQ(count("files_to_remove"), "0");
}

// The database alone: a full disk fails the pass whole, and it is done once there is room.
TEST_F(Expiry, AFullDiskDelaysExpiryAndLosesNothing) {
  auto picture = from_self(with_alice, 100, minute);
  picture.attachments = {attachment("a1")};
  picture.attachments[0].status = AttachmentStatus::downloaded("/data/attachments/a1.png");
  ASSERT_TRUE(run(db->apply_event(as_event(picture))));
  ASSERT_TRUE(run(db->apply_event(as_event(from_self(with_alice, 200, minute)))));
  const std::uint64_t due = 200 + minute * 1000;

  platform::sqlite::testing::full_disk_set(dir / "ovla.db", true);
  auto refused = run(db->expire_due(due, 100));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_storage_failure()) << refused.error().text();
  EXPECT_EQ(run(db->messages_before(with_alice, 10, std::nullopt)).value_or(std::vector<MessageRecord>{}).size(), 2u);
  EXPECT_EQ(run(db->next_expiry()).value_or(std::nullopt), 100 + minute * 1000);
  // What the pass would remove reads all the same.
  EXPECT_EQ(run(db->messages_due(due, 100)).value_or(std::vector<ExpiredMessage>{}),
            (std::vector<ExpiredMessage>{{with_alice, {100, self}, {}}, {with_alice, {200, self}, {}}}));
  EXPECT_TRUE(run(db->expired_unforgotten()).value_or(std::vector<ExpiredMessage>{{}}).empty());
  EXPECT_EQ(count("attachments"), "1");
  EXPECT_EQ(count("files_to_remove"), "0");

  platform::sqlite::testing::full_disk_set(dir / "ovla.db", false);
  auto expired = run(db->expire_due(due, 100));
  ASSERT_TRUE(expired) << expired.error().text();
  EXPECT_EQ(*expired, (std::vector<ExpiredMessage>{{with_alice, {100, self}, {"/data/attachments/a1.png"}},
                                                   {with_alice, {200, self}, {}}}));
  EXPECT_TRUE(run(db->messages_before(with_alice, 10, std::nullopt)).value_or(std::vector<MessageRecord>{{}}).empty());
  EXPECT_EQ(count("attachments"), "0");
  EXPECT_EQ(run(db->files_to_remove()).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"/data/attachments/a1.png"});
}

// alice's messages at 10, 20, 30 and 40, the phone having read up to 20: two count as unread. What
// counts as unread among messages about to leave (deleted, or due) reads from both stores without
// writing, so it answers while the history is full and its count hasn't moved; once the pass is
// written, the count has lost what it removed that counted, and only that.
TEST_F(Expiry, WhatCountsAsUnreadAmongLeavingMessagesReadsWhileTheDiskIsFull) {
  for (std::uint64_t sent_at : {10, 20, 30, 40})
    ASSERT_TRUE(apply("message", as_event(message(with_alice, alice, sent_at, "text"))));
  ASSERT_TRUE(both("read on the phone", [](Store& s) { return s.read_elsewhere({{20, alice}}, 500); }));
  const auto unread_among = [&](const std::string& step, std::vector<MessageRef> messages) {
    return both(step, [&](Store& s) { return s.unread_among(messages); }).value_or(std::vector<ExpiredMessage>{});
  };
  const auto due = [&](const std::string& step) {
    return both(step, [](Store& s) { return s.messages_due(1'000, 100); }).value_or(std::vector<ExpiredMessage>{});
  };
  EXPECT_EQ(unread_among("asked", {{40, alice}, {20, alice}, {99, bob}, {30, alice}}),
            (std::vector<ExpiredMessage>{{with_alice, {40, alice}, {}, true}, {with_alice, {30, alice}, {}, true}}));

  platform::sqlite::testing::full_disk_set(dir / "ovla.db", true);
  auto refused = run(db->apply_event(BackendEvent{BackendEvent::LocalDelete{{{30, alice}}}}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_storage_failure()) << refused.error().text();
  EXPECT_EQ(run(db->unread_among({{30, alice}})).value_or(std::vector<ExpiredMessage>{}),
            (std::vector<ExpiredMessage>{{with_alice, {30, alice}, {}, true}}));

  platform::sqlite::testing::full_disk_set(dir / "ovla.db", false);
  ASSERT_TRUE(apply("deleted here", BackendEvent{BackendEvent::LocalDelete{{{30, alice}, {10, alice}}}}));
  const std::vector<ExpiredMessage> leaving{{with_alice, {10, alice}, {}, false}, {with_alice, {30, alice}, {}, true}};
  EXPECT_EQ(due("due"), leaving);
  platform::sqlite::testing::full_disk_set(dir / "ovla.db", true);
  ASSERT_FALSE(run(db->expire_due(1'000, 100)));
  EXPECT_EQ(run(db->messages_due(1'000, 100)).value_or(std::vector<ExpiredMessage>{}), leaving);
  EXPECT_EQ(row_of(conversations(), with_alice)->unread_count, 2u);

  platform::sqlite::testing::full_disk_set(dir / "ovla.db", false);
  EXPECT_EQ(expire("the pass", 1'000), leaving);
  EXPECT_EQ(row_of(conversations(), with_alice)->unread_count, 1u);
  EXPECT_TRUE(due("nothing due").empty());
  EXPECT_EQ(unread_among("the newest", {{40, alice}}),
            (std::vector<ExpiredMessage>{{with_alice, {40, alice}, {}, true}}));
}

}  // namespace
}  // namespace ovla::core
