// Pre-key generation: the id rule, what a batch holds and stores, signatures, and a store that fails.

#include <gtest/gtest.h>

#include "service/account/pre_keys.hpp"
#include "service/account/tests/test_support.hpp"

namespace brenik {
namespace {

namespace signal = platform::signal;
using account_testing::run;

// The rule the table pins down: start and index are added in 32 bits, the sum is taken modulo
// 16777214, and 1 is added. Ids therefore run from 1 to 16777214 and never reach 0. For start
// 16777213 and index 1 the sum is 16777214, the remainder 0 and the id 1.
TEST(PreKeyId, WrapsAsDocumented) {
  struct Case {
    std::uint32_t start, index, id;
  };
  const Case cases[] = {
      {1, 0, 2},                // an empty table gives 2 first
      {101, 0, 102},            // stored up to 100: the batch begins at 102
      {16777213, 0, 16777214},  // wrap inside a batch
      {16777213, 1, 1},
      {16777213, 2, 2},
      {16777214, 0, 1},  // start values at the top
      {16777215, 0, 2},
      {16777214 - 100, 100, 1},  // the last-resort key after 100 Kyber keys at the top
      {UINT32_MAX, 1, 1},        // the sum wraps in 32 bits: 0 mod M + 1
      {UINT32_MAX, 0, UINT32_MAX % 16777214 + 1},
  };
  for (const auto& c : cases) EXPECT_EQ(pre_key_id(c.start, c.index), c.id) << c.start << "+" << c.index;
}

// Adds nothing to StoreTest; each test under this name starts with its own empty database and both
// identity handles.
class PreKeyGeneration : public account_testing::StoreTest {};

TEST_F(PreKeyGeneration, FullBatchIsStoredWithTheDocumentedIdsAndValidSignatures) {
  auto identity = signal::IdentityKeyPair::generate();
  auto batch = run(generate_pre_keys(*aci, identity, 100, 100, true));
  ASSERT_TRUE(batch) << batch.error().text();
  ASSERT_EQ(batch->one_time_pre_keys.size(), 100u);
  ASSERT_EQ(batch->one_time_kyber_pre_keys.size(), 100u);
  for (std::uint32_t i = 0; i < 100; ++i) {
    // An empty table gives start 1, and the rule adds 1 again, so index 0 becomes id 2 and index
    // 99 becomes id 101.
    EXPECT_EQ(batch->one_time_pre_keys[i].id(), i + 2);
    EXPECT_EQ(batch->one_time_kyber_pre_keys[i].id(), i + 2);
  }
  // Signed keys take the store's next id as it is, without the added 1, so the first one is 1
  // where the other kinds begin at 2.
  EXPECT_EQ(batch->signed_pre_key.id(), 1u);
  ASSERT_TRUE(batch->last_resort_kyber_pre_key);
  // The last-resort key takes the index after the one-time Kyber keys: start 1 plus index 100
  // gives 101, and the rule makes it 102.
  EXPECT_EQ(batch->last_resort_kyber_pre_key->id(), 102u);

  // Signatures by the identity key over the serialized public keys.
  const auto& identity_key = identity.public_key();
  auto signed_key = batch->signed_pre_key.public_key();
  ASSERT_TRUE(signed_key);
  EXPECT_EQ(batch->signed_pre_key.signature().size(), 64u);
  EXPECT_TRUE(identity_key.verify_signature(signed_key->serialize(), batch->signed_pre_key.signature()));
  // One key of each Kyber kind is enough here; both are the same record type and must carry a
  // signature by the identity key.
  for (const auto* record : {&batch->one_time_kyber_pre_keys[0], &*batch->last_resort_kyber_pre_key}) {
    auto key = record->public_key();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->serialize().size(), 1569u);
    EXPECT_TRUE(identity_key.verify_signature(key->serialize(), record->signature()));
  }
  // The bound holds only for a time in milliseconds; the same moment in seconds would be about a
  // thousand times too small and fail.
  EXPECT_GT(batch->signed_pre_key.timestamp(), 1'600'000'000'000u);

  // Everything is stored for the ACI only, the last-resort key marked.
  EXPECT_EQ(*run(aci->next_pre_key_id()), 102u);
  // The last-resort key counts as a Kyber key too: 100 one-time keys and 1 more.
  EXPECT_EQ(*run(aci->kyber_pre_key_count()), 101u);
  EXPECT_EQ(*run(aci->max_last_resort_kyber_pre_key_id()), 102u);
  EXPECT_EQ(*run(aci->signed_pre_key_count()), 1u);
  // Both handles share one database, so a key saved under the wrong identity would show up here.
  EXPECT_EQ(*run(pni->kyber_pre_key_count()), 0u);
  auto stored = run(aci->get_signed_pre_key(1));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->serialize(), batch->signed_pre_key.serialize());

  // The next batch follows: one-time ids from 103, signed id 2, Kyber from 104.
  auto next = run(generate_pre_keys(*aci, identity, 1, 1, false));
  ASSERT_TRUE(next);
  // The store now gives 102 as its start, one above the highest stored id, and the rule adds 1
  // once more. Id 102 is thus passed over for one-time keys, as 103 is for Kyber keys.
  EXPECT_EQ(next->one_time_pre_keys[0].id(), 103u);
  EXPECT_EQ(next->signed_pre_key.id(), 2u);
  EXPECT_EQ(next->one_time_kyber_pre_keys[0].id(), 104u);
  EXPECT_FALSE(next->last_resort_kyber_pre_key);
  // A batch made without a last-resort key leaves the stored one in place and marked.
  EXPECT_EQ(*run(aci->max_last_resort_kyber_pre_key_id()), 102u);
}

TEST_F(PreKeyGeneration, LinkingBatchHoldsOnlySignedAndLastResortKeys) {
  auto identity = signal::IdentityKeyPair::generate();
  auto batch = run(generate_pre_keys(*pni, identity, 0, 0, true));
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->one_time_pre_keys.empty());
  EXPECT_TRUE(batch->one_time_kyber_pre_keys.empty());
  EXPECT_EQ(batch->signed_pre_key.id(), 1u);
  ASSERT_TRUE(batch->last_resort_kyber_pre_key);
  // With no one-time Kyber keys the last-resort key has index 0, so start 1 gives id 2.
  EXPECT_EQ(batch->last_resort_kyber_pre_key->id(), 2u);
  EXPECT_EQ(*run(pni->kyber_pre_key_count()), 1u);
  EXPECT_EQ(*run(aci->kyber_pre_key_count()), 0u);
}

// A stand-in store that fails a chosen save and counts what it kept.
struct FailingStore {
  template <class T>
  using Task = boost::asio::awaitable<signal::Result<T>>;
  // The signed id starts one above 16777214 on purpose: put through the id rule it would come out
  // as 2, so a reduction could not go unnoticed.
  std::uint32_t pre_key_start = 1, signed_next = 16777215, kyber_start = 1;
  // Zero-based position of the one-time pre-key save that fails. At -1 none fails, because the
  // count it is compared with is never negative.
  int fail_on_pre_key = -1;
  std::vector<std::uint32_t> pre_keys, kyber_keys, signed_keys, last_resort_keys;

  Task<std::uint32_t> next_pre_key_id() { co_return pre_key_start; }
  Task<std::uint32_t> next_signed_pre_key_id() { co_return signed_next; }
  Task<std::uint32_t> next_kyber_pre_key_id() { co_return kyber_start; }
  Task<void> save_pre_key(std::uint32_t id, const signal::PreKeyRecord&) {
    // Checked before the id is recorded, so the list holds only ids whose save succeeded.
    if (int(pre_keys.size()) == fail_on_pre_key)
      co_return std::unexpected(signal::SignalError::invalid_state("sqlite", "disk full"));
    pre_keys.push_back(id);
    co_return signal::Result<void>{};
  }
  Task<void> save_kyber_pre_key(std::uint32_t id, const signal::KyberPreKeyRecord&) {
    kyber_keys.push_back(id);
    co_return signal::Result<void>{};
  }
  Task<void> save_signed_pre_key(std::uint32_t id, const signal::SignedPreKeyRecord&) {
    signed_keys.push_back(id);
    co_return signal::Result<void>{};
  }
  Task<void> save_last_resort_kyber_pre_key(std::uint32_t id, const signal::KyberPreKeyRecord&) {
    last_resort_keys.push_back(id);
    co_return signal::Result<void>{};
  }
};

TEST(PreKeyGenerationStore, SignedIdIsNotReducedAndWrapsFollowTheRule) {
  FailingStore store;
  store.pre_key_start = 16777213;
  store.kyber_start = 16777214 - 3;
  auto identity = signal::IdentityKeyPair::generate();
  auto batch = run(generate_pre_keys(store, identity, 3, 3, true));
  ASSERT_TRUE(batch);
  // The wrap falls inside the batch: 16777213 + 0 gives 16777214, then the sums 16777214 and
  // 16777215 give 1 and 2.
  EXPECT_EQ(store.pre_keys, (std::vector<std::uint32_t>{16777214, 1, 2}));
  EXPECT_EQ(store.kyber_keys, (std::vector<std::uint32_t>{16777212, 16777213, 16777214}));
  // The three Kyber keys use up the top ids, so the last-resort key at index 3 has the sum
  // 16777214 and wraps to 1.
  EXPECT_EQ(store.last_resort_keys, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(store.signed_keys, (std::vector<std::uint32_t>{16777215}));
}

TEST(PreKeyGenerationStore, FailedSaveStopsTheBatchAndKeepsEarlierKeys) {
  FailingStore store;
  // Fifty saves succeed and the fifty-first fails.
  store.fail_on_pre_key = 50;
  auto identity = signal::IdentityKeyPair::generate();
  auto batch = run(generate_pre_keys(store, identity, 100, 100, true));
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().detail, "disk full");
  // Nothing is rolled back: the keys saved before the failure stay in the store although the
  // caller gets no batch.
  EXPECT_EQ(store.pre_keys.size(), 50u);
  // The three empty lists also fix the order of saving: one-time pre-keys come before all other
  // kinds.
  EXPECT_TRUE(store.kyber_keys.empty());
  EXPECT_TRUE(store.signed_keys.empty());
  EXPECT_TRUE(store.last_resort_keys.empty());
}

}  // namespace
}  // namespace brenik
