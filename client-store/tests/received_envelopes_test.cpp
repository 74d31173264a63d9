// A batch of received envelopes kept in one transaction: all of it or, for a replay, what came
// before it; a store that fails keeps nothing and says why, in SQLite's own words.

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

ReceivedContent batch_text(std::int64_t millis, std::string body) {
  ReceivedContent content;
  content.metadata.sender = ServiceId::aci(key_no(0xa1));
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

}  // namespace
}  // namespace quarnet
