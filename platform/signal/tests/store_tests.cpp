/*
 * Exercises the in-memory store through its public calls, each driven to completion before the
 * next starts. Identities turn out to be shared between the devices of one name, while sessions
 * and sender keys are not. A session that was never stored comes back as an empty success, but a
 * pre-key that was never stored is an error. Within a test the calls build on each other, so their
 * order matters.
 */
#include <gtest/gtest.h>

#include <optional>

#include "platform/signal/in_memory_stores.hpp"
#include "platform/test_support/run.hpp"

namespace platform::signal {
namespace {

// Runs one store coroutine to completion on a private io_context.
using platform::test_support::run;

class StoreTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so nothing stored in one test is visible in
  // another.
  InMemorySignalProtocolStore store{IdentityKeyPair::generate(), 1234};
  // Both addresses use the same name and differ only in device id, which lets the tests tell
  // per-name storage from per-device storage.
  ProtocolAddress alice_1{"aci-alice", *DeviceId::create(1)};
  ProtocolAddress alice_2{"aci-alice", *DeviceId::create(2)};

  KyberPreKeyRecord kyber_record(std::uint32_t id) {
    SignedPreKeyRecordStructure s;
    s.id = id;
    s.public_key = Bytes(1569, 8);
    return KyberPreKeyRecord(s);
  }
};

TEST_F(StoreTest, IdentitiesAreSharedByDevicesAndReportChanges) {
  EXPECT_EQ(*run(store.get_local_registration_id()), 1234u);
  auto key1 = IdentityKey(KeyPair::generate().public_key);
  auto key2 = IdentityKey(KeyPair::generate().public_key);
  // With nothing saved yet, a first key is accepted.
  EXPECT_TRUE(*run(store.is_trusted_identity(alice_1, key1, Direction::Sending)));
  EXPECT_EQ(*run(store.save_identity(alice_1, key1)), IdentityChange::New);
  // Saving the same key again still reports Replaced, so that result means an entry was already
  // there, not that the key differs.
  EXPECT_EQ(*run(store.save_identity(alice_1, key1)), IdentityChange::Replaced);
  EXPECT_EQ(**run(store.get_identity(alice_2)), key1);
  // key1 was saved through device 1, yet it decides the answer for device 2.
  EXPECT_FALSE(*run(store.is_trusted_identity(alice_2, key2, Direction::Receiving)));
  EXPECT_EQ(*run(store.save_identity(alice_2, key2)), IdentityChange::Replaced);
  EXPECT_EQ(**run(store.get_identity(alice_1)), key2);
}

TEST_F(StoreTest, SessionsAndSenderKeysArePerDevice) {
  // The dereference unwraps the result, so this checks that the call succeeded and found no
  // session.
  EXPECT_FALSE(*run(store.load_session(alice_1)));
  SessionRecord record(Bytes{1, 2}, {});
  ASSERT_TRUE(run(store.store_session(alice_1, record)));
  EXPECT_EQ(**run(store.load_session(alice_1)), record);
  EXPECT_FALSE(*run(store.load_session(alice_2)));

  DistributionId group{};
  group[0] = 1;
  EXPECT_FALSE(*run(store.load_sender_key(alice_1, group)));
  SenderKeyState state;
  state.chain_id = 4;
  SenderKeyRecord keys({state});
  ASSERT_TRUE(run(store.store_sender_key(alice_1, group, keys)));
  EXPECT_EQ(**run(store.load_sender_key(alice_1, group)), keys);
  EXPECT_FALSE(*run(store.load_sender_key(alice_2, group)));
}

TEST_F(StoreTest, MissingPreKeysAreErrors) {
  auto missing = run(store.get_pre_key(5));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, SignalErrorKind::InvalidState);
  ASSERT_TRUE(run(store.save_pre_key(5, PreKeyRecord(5, KeyPair::generate()))));
  EXPECT_EQ(run(store.get_pre_key(5))->id(), 5u);
  ASSERT_TRUE(run(store.remove_pre_key(5)));
  // Removing an id that is already gone must succeed too.
  ASSERT_TRUE(run(store.remove_pre_key(5)));
  EXPECT_FALSE(run(store.get_pre_key(5)));
  EXPECT_FALSE(run(store.get_signed_pre_key(1)));
}

TEST_F(StoreTest, KyberOneTimeKeysGoAndLastResortKeysRefuseReusedBaseKeys) {
  auto base = KeyPair::generate().public_key;
  ASSERT_TRUE(run(store.save_kyber_pre_key(1, kyber_record(1))));
  ASSERT_TRUE(run(store.mark_kyber_pre_key_used(1, 7, base)));
  EXPECT_FALSE(run(store.get_kyber_pre_key(1)));
  // The first use removed the one-time key, so a second use fails.
  EXPECT_FALSE(run(store.mark_kyber_pre_key_used(1, 7, base)));

  store.save_last_resort_kyber_pre_key(2, kyber_record(2));
  ASSERT_TRUE(run(store.mark_kyber_pre_key_used(2, 7, base)));
  auto reused = run(store.mark_kyber_pre_key_used(2, 7, base));
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error(), SignalError::invalid_message("PreKey", "reused base key"));
  // Reuse is judged on the whole combination: changing 7 to 8, or taking a new base key, is
  // accepted again.
  EXPECT_TRUE(run(store.mark_kyber_pre_key_used(2, 8, base)));
  EXPECT_TRUE(run(store.mark_kyber_pre_key_used(2, 7, KeyPair::generate().public_key)));
  EXPECT_TRUE(run(store.get_kyber_pre_key(2)));
}

}  // namespace
}  // namespace platform::signal
