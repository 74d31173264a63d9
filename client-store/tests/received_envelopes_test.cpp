// A batch of received envelopes kept in one transaction: all of it or, for a replay, what came
// before it; a store that fails keeps nothing and says why, in SQLite's own words. The tries of
// the kept contents that wait.

#include "client-store/received_envelopes.hpp"
#include "client-store/tests/test_support.hpp"
#include "platform/signal/curve.hpp"

namespace quarnet {
namespace {

using namespace quarnet::testing;
namespace signal = platform::signal;

Uuid key_no(std::uint8_t fill) {
  Uuid u{};
  u.fill(fill);
  return u;
}

ReceivedContent batch_text(std::int64_t millis, std::string body, std::uint8_t sender = 0xa1) {
  ReceivedContent content;
  content.metadata.sender = ServiceId::aci(key_no(sender));
  content.metadata.sender_device = 1;
  content.metadata.destination = ServiceId::aci(key_no(0xee));
  content.metadata.timestamp = timestamp_from_millis(millis);
  content.metadata.server_timestamp = content.metadata.timestamp;
  brenik::proto::DataMessage message;
  message.body = std::move(body);
  content.body = message;
  return content;
}

class ReceivedBatch : public StoreFixture {
 protected:
  // Runs `sql` on the store's own connection, where the batch is written (a page limit is the
  // connection's).
  void on_store(const std::string& sql) {
    auto job = [sql](platform::sqlite::Connection& connection) { return connection.execute(sql); };
    auto done = run(store->run(job));
    ASSERT_TRUE(done) << done.error().message;
  }

  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  signal::StoreChanges no_changes;
};

TEST_F(ReceivedBatch, AFullStoreKeepsNothingAndReportsItsOwnFailure) {
  const std::vector<ReceivedContent> contents{batch_text(1000, std::string(60'000, 'a')),
                                              batch_text(1001, std::string(60'000, 'b'))};
  std::vector<KeptEnvelope> batch;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    batch.push_back(
        KeptEnvelope{StoreIdentity::Aci, &no_changes, key_no(static_cast<std::uint8_t>(i + 1)), &contents[i]});
  }
  ReceivedEnvelopes kept{*store};

  hold_to_page_count(*store);
  auto full = run(kept.keep(batch, now));
  ASSERT_FALSE(full) << "kept " << full->kept << " of the batch in a full store";
  EXPECT_EQ(full.error().text(), "database or disk is full");  // SQLite's own failure
  EXPECT_EQ(full.error().blame, ClientStoreError::Blame::Store);
  EXPECT_EQ(count("SELECT COUNT(*) FROM received_envelopes"), 0);

  on_store("PRAGMA max_page_count = 1073741823");
  auto roomy = run(kept.keep(batch, now));
  ASSERT_TRUE(roomy) << roomy.error().text();
  EXPECT_EQ(roomy->kept, 2u);
  EXPECT_FALSE(roomy->reused_base_key);
  auto pending = run(kept.pending(PendingCursor{}, 64));
  ASSERT_TRUE(pending) << pending.error().text();
  ASSERT_EQ(pending->envelopes.size(), 2u);
  EXPECT_EQ(pending->envelopes[1].envelope_key, key_no(2));
}

// A replay (a last-resort post-quantum key used again with the same base key) is rolled back
// alone: what came before it in the batch is kept, nothing after it.
TEST_F(ReceivedBatch, AReplayEndsTheBatchAndKeepsWhatCameBefore) {
  exec("INSERT INTO signed_pre_keys (id, identity, record) VALUES (3, 'aci', x'00')");
  exec("INSERT INTO kyber_pre_keys (id, identity, record, is_last_resort) VALUES (7, 'aci', x'00', 1)");
  signal::StoreChanges uses_key;
  uses_key.kyber_uses.emplace_back(7, 3, signal::KeyPair::generate().public_key);
  const std::vector<ReceivedContent> contents{batch_text(1000, "first"), batch_text(1001, "replayed"),
                                              batch_text(1002, "after")};
  ReceivedEnvelopes kept{*store};
  auto once = run(kept.keep({KeptEnvelope{StoreIdentity::Aci, &uses_key, key_no(9), &contents[0]}}, now));
  ASSERT_TRUE(once) << once.error().text();

  const std::vector<KeptEnvelope> batch{
      KeptEnvelope{StoreIdentity::Aci, &no_changes, key_no(1), &contents[0]},
      KeptEnvelope{StoreIdentity::Aci, &uses_key, key_no(2), &contents[1]},
      KeptEnvelope{StoreIdentity::Aci, &no_changes, key_no(3), &contents[2]},
  };
  auto outcome = run(kept.keep(batch, now));
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->kept, 1u);
  EXPECT_TRUE(outcome->reused_base_key);
  EXPECT_EQ(count("SELECT COUNT(*) FROM received_envelopes"), 2);  // the earlier use, and the first
  EXPECT_EQ(count("SELECT COUNT(*) FROM base_keys_seen"), 1);
}

// A kept content that waits for a check has its tries counted with each settlement, and is given
// up once they are spent and the online time since it began to wait has passed as well. A store
// that can't write counts nothing.
TEST_F(ReceivedBatch, WaitsAreCountedWhileTheStoreWorksAndSpentOnesAreGivenUp) {
  const std::vector<ReceivedContent> contents{batch_text(1000, "a"), batch_text(1001, "b"), batch_text(1002, "c")};
  const std::vector<std::uint8_t> group(32, 0x77), contact(16, 0xa1);
  ReceivedEnvelopes kept{*store};
  ASSERT_TRUE(run(kept.keep({KeptEnvelope{StoreIdentity::Aci, &no_changes, key_no(1), &contents[0], group},
                             KeptEnvelope{StoreIdentity::Aci, &no_changes, key_no(2), &contents[1], contact},
                             KeptEnvelope{StoreIdentity::Aci, &no_changes, key_no(3), &contents[2], group}},
                            now)));
  auto start = run(kept.pending_start());
  ASSERT_TRUE(start) << start.error().text();
  EXPECT_EQ(start->thread_last, (std::map<std::vector<std::uint8_t>, std::int64_t>{{group, 3}, {contact, 2}}));
  EXPECT_EQ(start->unknown_last, 0);
  EXPECT_FALSE(start->cursor.done);

  using std::chrono::seconds;
  const GiveUpRule rule{3, seconds(10)};
  const auto settle = [&](std::vector<Uuid> waited, seconds online, std::vector<Uuid> waited_for_message = {}) {
    Settlement settlement;
    settlement.waited = std::move(waited);
    settlement.waited_for_message = std::move(waited_for_message);
    settlement.online = online;
    auto given_up = run(kept.settle(std::move(settlement), rule));
    EXPECT_TRUE(given_up) << given_up.error().text();
    return given_up ? *given_up : std::vector<Uuid>{};
  };
  const auto pending = [&] { return count("SELECT COUNT(*) FROM received_envelopes WHERE handled = FALSE"); };

  // (1 waits for the message it names, 2 for a check: their tries count alike.)
  struct Step {
    std::vector<Uuid> waited;
    std::vector<Uuid> waited_for_message;
    seconds online;
    std::vector<Uuid> given_up;
  };
  const Step steps[] = {
      {{key_no(2)}, {}, seconds(100), {}},                    // 2 begins to wait at 100 s
      {{key_no(2)}, {key_no(1)}, seconds(101), {}},           // 1 begins at 101 s
      {{key_no(2)}, {key_no(1)}, seconds(102), {}},           // 2's third try, 2 s
      {{key_no(2)}, {key_no(1)}, seconds(110), {key_no(2)}},  // 2: four tries, 10 s; 1: three, 9 s
      {{}, {key_no(1)}, seconds(111), {key_no(1)}},           // 1: four tries, 10 s
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(settle(steps[i].waited, steps[i].online, steps[i].waited_for_message), steps[i].given_up) << i;
  }
  EXPECT_EQ(pending(), 1);
  EXPECT_EQ(*run(kept.online_time()), seconds(111));
  settle({}, seconds(50));  // an older stream's time never goes back
  EXPECT_EQ(*run(kept.online_time()), seconds(111));

  on_store("PRAGMA query_only = ON");
  Settlement failing;
  failing.waited = {key_no(3)};
  failing.online = seconds(200);
  auto refused = run(kept.settle(std::move(failing), rule));
  on_store("PRAGMA query_only = OFF");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().blame, ClientStoreError::Blame::Store);
  EXPECT_EQ(count("SELECT waits FROM received_envelopes WHERE ts = 1002"), 0);
  EXPECT_EQ(*run(kept.online_time()), seconds(111));
}

// Past the contents one sender may keep waiting for the message they name, the oldest are given
// up: only that sender's, and only those whose latest wait was for their message (those waiting
// for a check, and those not yet dealt with, are left as they are).
TEST_F(ReceivedBatch, PastTheContentsASenderMayKeepWaitingTheOldestAreGivenUp) {
  const std::vector<ReceivedContent> contents{batch_text(1000, "a1", 0xa1), batch_text(1001, "b1", 0xb1),
                                              batch_text(1002, "a2", 0xa1), batch_text(1003, "a3", 0xa1),
                                              batch_text(1004, "a4", 0xa1), batch_text(1005, "b2", 0xb1),
                                              batch_text(1006, "a5", 0xa1)};
  std::vector<KeptEnvelope> batch;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    batch.push_back(
        KeptEnvelope{StoreIdentity::Aci, &no_changes, key_no(static_cast<std::uint8_t>(i + 1)), &contents[i], {}});
  }
  ReceivedEnvelopes kept{*store};
  ASSERT_TRUE(run(kept.keep(batch, now)));
  const auto settle = [&](std::vector<Uuid> waited, std::vector<Uuid> waited_for_message) {
    Settlement settlement;
    settlement.waited = std::move(waited);
    settlement.waited_for_message = std::move(waited_for_message);
    ASSERT_TRUE(run(kept.settle(std::move(settlement), GiveUpRule{5, std::chrono::hours(1)})));
  };
  // a1, b1, a2, a3 and b2 waited for their message, then a3 for a check; a4 waited for a check, and
  // a5 is not dealt with yet.
  settle({}, {key_no(1), key_no(2), key_no(3), key_no(4), key_no(6)});
  settle({key_no(4), key_no(5)}, {});

  const auto a = ServiceId::aci(key_no(0xa1)).text();
  auto given_up = run(kept.give_up_waiting_past(a, 1));
  ASSERT_TRUE(given_up) << given_up.error().text();
  EXPECT_EQ(*given_up, (std::vector<Uuid>{key_no(1)}));
  EXPECT_EQ(count("SELECT count(*) FROM received_envelopes WHERE handled = FALSE"), 6);
  EXPECT_EQ(count("SELECT count(*) FROM received_envelopes WHERE handled = FALSE AND ts = 1000"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM received_envelopes WHERE content_body IS NULL"), 1);
  auto again = run(kept.give_up_waiting_past(a, 1));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

}  // namespace
}  // namespace quarnet
