// The outbox: a change kept with what it changes in one transaction, the earlier unsent changes of
// the same message replaced, and each change's course (waiting, taken, failed) as the catch-up and
// the sender read it.

#include "client-store/outbox.hpp"

#include "client-store/tests/test_support.hpp"

namespace quarnet {
namespace {

using namespace quarnet::testing;
namespace proto = brenik::proto;

class OutboxStore : public StoreFixture {
 protected:
  const ServiceId own = ServiceId::aci(Uuid{1});
  const Thread thread = Thread::contact(ServiceId::aci(Uuid{2}));

  static proto::ContentPayload edit_to(std::string text, std::int64_t target) {
    proto::EditMessage edit;
    edit.target_sent_timestamp = static_cast<std::uint64_t>(target);
    proto::DataMessage message;
    message.body = std::move(text);
    edit.data_message = std::move(message);
    return edit;
  }
  static proto::ContentPayload deletion_of(std::int64_t target) {
    proto::DataMessage message;
    message.delete_ = proto::DataMessage::Delete{static_cast<std::uint64_t>(target)};
    return message;
  }
  // The content the edit leaves in the thread.
  ThreadMessageRow applied(const proto::ContentPayload& body, std::int64_t ts) const {
    ReceivedContent content;
    content.metadata.sender = own;
    content.metadata.destination = *thread.contact_id();
    content.metadata.timestamp = timestamp_from_millis(ts);
    content.metadata.server_timestamp = content.metadata.timestamp;
    content.body = body;
    return thread_message_row(thread, content);
  }
  std::int64_t keep(const proto::ContentPayload& body, std::int64_t target, std::int64_t ts, bool deletion) {
    auto kept = run(Outbox{*store}.keep(thread, target, ts, deletion, false, body,
                                        deletion ? std::nullopt : std::optional(applied(body, ts))));
    EXPECT_TRUE(kept);
    return kept ? *kept : 0;
  }
  static proto::ContentPayload reaction_to(std::string emoji, const ServiceId& author, std::int64_t target) {
    proto::DataMessage message;
    message.reaction.emplace();
    message.reaction->emoji = std::move(emoji);
    message.reaction->target_author_aci = author.text();
    message.reaction->target_sent_timestamp = static_cast<std::uint64_t>(target);
    return message;
  }
  std::int64_t react(const std::string& emoji, const ServiceId& author, std::int64_t target, std::int64_t ts) {
    const auto body = reaction_to(emoji, author, target);
    auto kept = run(Outbox{*store}.keep(thread, target, ts, false, false, body, applied(body, ts), author));
    EXPECT_TRUE(kept);
    return kept ? *kept : 0;
  }
  // The account's contents the thread keeps, by their times.
  std::vector<std::int64_t> kept_in_thread() {
    std::vector<std::int64_t> times;
    auto connection = raw_connection(path);
    auto statement = connection.prepare_uncached("SELECT ts FROM thread_messages WHERE sender_service_id = '" +
                                                 own.text() + "' ORDER BY ts");
    while (statement && statement->step().value_or(false)) times.push_back(statement->read_int(0).value_or(0));
    return times;
  }
  std::vector<OutboxEntry> entries() {
    auto all = run(Outbox{*store}.of_thread(thread));
    EXPECT_TRUE(all);
    return all ? *all : std::vector<OutboxEntry>{};
  }
};

TEST_F(OutboxStore, AChangeIsKeptWithWhatItChangesAndReplacesTheUnsentOnesBefore) {
  const std::int64_t first = keep(edit_to("first fix", 100), 100, 200, false);
  EXPECT_EQ(count("SELECT count(*) FROM thread_messages WHERE ts = 200"), 1) << "the edit is in the thread";
  const std::int64_t second = keep(edit_to("second fix", 100), 100, 201, false);
  const std::int64_t other = keep(edit_to("elsewhere", 150), 150, 202, false);
  auto waiting = run(Outbox{*store}.waiting());
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->size(), 2u) << "the first edit is replaced by the second";
  auto replaced = run(Outbox{*store}.taken(first, 1'000));
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(*replaced) << "the one that went out meanwhile has a later change standing for it";
  auto refused = run(Outbox{*store}.failed(first, "refused"));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused) << "one refused after it was replaced isn't stopped: the later change stands";
  EXPECT_EQ((*waiting)[0].seq, second);
  EXPECT_EQ((*waiting)[1].seq, other);
  EXPECT_GT(second, first);

  // A deletion replaces the edit not taken yet: its text leaves the outbox.
  keep(deletion_of(100), 100, 203, true);
  EXPECT_EQ(count("SELECT count(*) FROM outbox WHERE instr(content, CAST('second fix' AS BLOB))"), 0);
  const auto all = entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].target_ts, 150);
  EXPECT_TRUE(all[1].deletion);
  EXPECT_EQ(all[1].state, OutboxState::Waiting);
}

TEST_F(OutboxStore, EachChangeGoesFromWaitingToTakenOrFailed) {
  const std::int64_t edit = keep(edit_to("fixed", 100), 100, 200, false);
  const std::int64_t deletion = keep(deletion_of(150), 150, 201, true);
  const std::int64_t day = 86'400'000;

  auto first = run(Outbox{*store}.failed_try(edit, 1'000));
  auto again = run(Outbox{*store}.failed_try(edit, 5'000));
  ASSERT_TRUE(first && again);
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(*again, 2) << "each failed try counts";
  EXPECT_EQ(entries()[0].first_failed_at, 1'000) << "the first failure's time stays";

  auto later = run(Outbox{*store}.taken(edit, 10'000));
  ASSERT_TRUE(later);
  EXPECT_FALSE(*later);
  auto stopped = run(Outbox{*store}.failed(deletion, "refused"));
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(*stopped);
  auto all = entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].state, OutboxState::Taken);
  EXPECT_FALSE(all[0].body) << "a taken change keeps no content";
  EXPECT_EQ(all[1].state, OutboxState::Failed);
  EXPECT_EQ(all[1].failure, "refused");
  auto waiting = run(Outbox{*store}.waiting());
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->empty());

  // Taken changes are kept a week, then go.
  const std::int64_t newer = keep(edit_to("fixed again", 150), 150, 202, false);
  auto more = run(Outbox{*store}.taken(newer, 10'000 + 8 * day));
  ASSERT_TRUE(more);
  EXPECT_EQ(entries().size(), 1u) << "taken changes older than a week go";
}

// A reaction stands for the account's earlier reactions to the same message (its author's and
// time), not for an edit of it nor for a reaction to another author's message of that time; the
// reactions it replaces, never sent, leave the thread, and so does one stopped for good.
TEST_F(OutboxStore, AReactionReplacesTheUnsentReactionsToItsMessageOnly) {
  const ServiceId peer = *thread.contact_id();
  keep(edit_to("fixed", 100), 100, 200, false);
  const std::int64_t first = react("👍", own, 100, 201);
  const std::int64_t theirs = react("🎉", peer, 100, 202);
  const std::int64_t second = react("❤", own, 100, 203);
  const std::int64_t later_edit = keep(edit_to("fixed again", 100), 100, 204, false);

  auto waiting = run(Outbox{*store}.waiting());
  ASSERT_TRUE(waiting);
  std::vector<std::int64_t> seqs;
  for (const OutboxEntry& entry : *waiting) seqs.push_back(entry.seq);
  EXPECT_EQ(seqs, (std::vector<std::int64_t>{theirs, second, later_edit}))
      << "each replaces the earlier change of its own kind and message only";
  EXPECT_NE(first, second);
  EXPECT_EQ((*waiting)[0].reaction_author, peer);
  EXPECT_EQ((*waiting)[1].reaction_author, own);
  EXPECT_EQ((*waiting)[2].reaction_author, std::nullopt);
  EXPECT_EQ(kept_in_thread(), (std::vector<std::int64_t>{200, 202, 203, 204}))
      << "the replaced reaction, never sent, left the thread; the replaced edit's content stays as edits' do";

  auto stopped = run(Outbox{*store}.failed(second, "refused"));
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(*stopped);
  EXPECT_EQ(kept_in_thread(), (std::vector<std::int64_t>{200, 202, 204})) << "nobody got it: no catch-up shows it";
  auto refused_edit = run(Outbox{*store}.failed(later_edit, "refused"));
  ASSERT_TRUE(refused_edit && *refused_edit);
  EXPECT_EQ(kept_in_thread(), (std::vector<std::int64_t>{200, 202, 204})) << "an edit stopped stays, shown not sent";

  auto replaced = run(Outbox{*store}.taken(theirs, 1'000));
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(*replaced) << "no later reaction to that message stands for it";
}

// The group members whose copies the service took are kept with the change, each once, so that
// it goes again only to the others; a deletion made again of the same message (Retry) passes them
// too, while an edit made again reaches everyone (its text is new).
TEST_F(OutboxStore, TheMembersAChangeReachedStayWithItAndWithADeletionMadeAgain) {
  const Uuid ann{0xa1}, bob{0xb0}, cid{0xc1};
  const std::int64_t deletion = keep(deletion_of(100), 100, 200, true);
  ASSERT_TRUE(run(Outbox{*store}.taken_by(deletion, {ann})));
  ASSERT_TRUE(run(Outbox{*store}.taken_by(deletion, {ann, bob})));
  EXPECT_EQ(entries()[0].taken_by, (std::vector<Uuid>{ann, bob}));

  keep(deletion_of(100), 100, 201, true);
  auto all = entries();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].ts, 201);
  EXPECT_EQ(all[0].taken_by, (std::vector<Uuid>{ann, bob})) << "Retry's deletion passes who has the first";

  const std::int64_t edit = keep(edit_to("fixed", 150), 150, 202, false);
  ASSERT_TRUE(run(Outbox{*store}.taken_by(edit, {cid})));
  keep(edit_to("fixed again", 150), 150, 203, false);
  all = entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[1].taken_by.empty()) << "a new edit's text reaches everyone";
}

// A waiting change whose content no longer reads (the file damaged) is still listed, without a
// body, so that its sender can stop it and say so; left out, it would wait, shown going out, for
// good.
TEST_F(OutboxStore, AChangeWhoseContentDoesntReadIsListedWithoutIt) {
  const std::int64_t seq = keep(edit_to("fixed", 100), 100, 200, false);
  exec("UPDATE outbox SET content = X'FFFF' WHERE seq = " + std::to_string(seq));
  auto waiting = run(Outbox{*store}.waiting());
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ((*waiting)[0].seq, seq);
  EXPECT_FALSE((*waiting)[0].body);
  EXPECT_EQ((*waiting)[0].target_ts, 100);
}

}  // namespace
}  // namespace quarnet
