/*
 * Runs sender-key group encryption between two in-memory stores. Alice creates a chain and a
 * distribution message, bob processes it, and from then on group_encrypt advances alice's stored
 * chain while group_decrypt advances bob's, so a distribution message or a ready-made record must
 * be in place before bob can decrypt. Chain state lives in the stores under the sender's address
 * and distribution id, and tests detect changes by comparing serialised records. Fixed vectors pin
 * the byte format; the other tests cover refusals, skipped keys and the limits on kept state.
 */
#include <gtest/gtest.h>

#include <optional>

#include "platform/base/hex.hpp"
#include "platform/signal/in_memory_stores.hpp"
#include "platform/test_support/run.hpp"
#include "platform/signal/sender_keys.hpp"

namespace platform::signal {
namespace {

using platform::test_support::run;

Bytes unhex(std::string_view text) { return platform::base::hex_decode(text).value(); }

// Written as a UUID this is d1d1d1d1-2222-4333-8444-555555555555, the text the error checks below
// expect. The vectors carry the same id, so it cannot be changed here alone.
const DistributionId kDistribution = {0xd1, 0xd1, 0xd1, 0xd1, 0x22, 0x22, 0x43, 0x33,
                                      0x84, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
const char* kVectorSkdm =
    "330a10d1d1d1d122224333844455555555555510e78a8d09180022200102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d"
    "1e1f202a2105ba193836cff1f4e866c139715d306408d26a76f76d638a39afc1001084d25411";
const char* kVectorReceiverRecord =
    "0a5008e78a8d09122212200102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f201a230a2105ba193836cff1f4e8"
    "66c139715d306408d26a76f76d638a39afc1001084d254112803";
const char* kVectorSenderRecord =
    "0a7208e78a8d09122212200102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f201a450a2105ba193836cff1f4e8"
    "66c139715d306408d26a76f76d638a39afc1001084d25411122098999999999999999999999999999999999999999999999999999999999999"
    "592803";
const char* kVectorSkm1 =
    "330a10d1d1d1d122224333844455555555555510e78a8d09180122108be4fdef6029d09892b9a4e11e7438602317fed9821d93b904eb2c0d"
    "d4c664e71f2b367ca4cbefee7de51a9d4a9a5f3ff4a9456d0a695877ceb0cd8daf1c9e7ad185e178acc995eb1ab44c9dc610d483";

// Both stores file the chain under alice_address, because a sender key belongs to its sender: bob
// looks up what he received by her address, not his own.
class SenderKeysTest : public ::testing::Test {
 protected:
  InMemorySignalProtocolStore alice{IdentityKeyPair::generate(), 1};
  InMemorySignalProtocolStore bob{IdentityKeyPair::generate(), 2};
  ProtocolAddress alice_address{"9d0652a3-dcc3-4d11-975f-74d61598733f", *DeviceId::create(1)};

  // A failed load and an absent record both give nullopt and would compare equal, so a test
  // comparing before and after must first make sure bob holds a record.
  std::optional<Bytes> stored(InMemorySignalProtocolStore& s, const ProtocolAddress& a) {
    auto r = run(s.load_sender_key(a, kDistribution));
    if (!r || !*r) return std::nullopt;
    return (*r)->serialize();
  }
  // Passes the message through its serialised form, as a receiver would get it. ASSERT returns
  // only from this helper, so after a failure the calling test still runs on.
  void share_with_bob() {
    auto skdm = run(create_sender_key_distribution_message(alice_address, kDistribution, alice));
    ASSERT_TRUE(skdm);
    auto parsed = SenderKeyDistributionMessage::deserialize(skdm->serialized());
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(run(process_sender_key_distribution_message(alice_address, *parsed, bob)));
  }
  // Each success uses one iteration of alice's chain, so call order fixes the message numbers,
  // starting at 0 on a new chain. EXPECT is used because ASSERT needs a function returning void.
  Bytes encrypt(std::string_view text) {
    auto m = run(group_encrypt(alice_address, kDistribution, as_bytes(text), alice));
    EXPECT_TRUE(m) << m.error().text();
    return m ? *m : Bytes{};
  }
  Result<Bytes> decrypt(const Bytes& m) { return run(group_decrypt(m, alice_address, bob)); }
};

TEST_F(SenderKeysTest, KnownVectorsOfTheReference) {
  // The distribution message parses, re-serialises identically and gives the reference's record.
  auto skdm = SenderKeyDistributionMessage::deserialize(unhex(kVectorSkdm));
  ASSERT_TRUE(skdm);
  EXPECT_EQ(skdm->chain_id(), 19088743u);
  EXPECT_EQ(skdm->iteration(), 0u);
  auto again = SenderKeyDistributionMessage::create(3, skdm->distribution_id(), skdm->chain_id(), skdm->iteration(),
                                                    skdm->chain_key(), skdm->signing_key());
  EXPECT_EQ(again.serialized(), unhex(kVectorSkdm));
  ASSERT_TRUE(run(process_sender_key_distribution_message(alice_address, *skdm, bob)));
  EXPECT_EQ(stored(bob, alice_address), unhex(kVectorReceiverRecord));
  // The reference's message of iteration 1 decrypts; iteration 0's key is kept as skipped.
  auto plain = decrypt(unhex(kVectorSkm1));
  ASSERT_TRUE(plain) << plain.error().text();
  const std::string text = "hello group";
  EXPECT_EQ(*plain, Bytes(text.begin(), text.end()));
  // The sender's record encrypts to the reference's ciphertexts.
  auto record = SenderKeyRecord::deserialize(unhex(kVectorSenderRecord));
  ASSERT_TRUE(record);
  ASSERT_TRUE(run(alice.store_sender_key(alice_address, kDistribution, *record)));
  // One text gives three ciphertexts because each call steps the chain to another message key, for
  // iterations 0, 1 and 2. The second value also appears inside kVectorSkm1, the message of
  // iteration 1.
  for (const char* expected :
       {"de4ec1c311240d9f02a10762035262bb", "8be4fdef6029d09892b9a4e11e743860", "3c2dc846491dfe430cb60c889b257f3c"}) {
    auto m = SenderKeyMessage::deserialize(encrypt("hello group"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->ciphertext(), unhex(expected));
  }
}

TEST(SenderKeyDistributionMessage, MalformedAreRefused) {
  const Bytes good = unhex(kVectorSkdm);
  struct Case {
    const char* name;
    Bytes serialized;
    std::string error;
  };
  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  // Both edits are needed. With the length left at 32 the field would take in a byte of the next
  // one and break the framing; with 31 the framing holds and only the key's size is wrong.
  Bytes short_chain_key = good;
  short_chain_key.erase(short_chain_key.begin() + 40);  // one byte less inside the chain key
  short_chain_key[27] = 0x1f;                           // and its length says so
  // The version is the high half of byte 0, so 0x22 reads as 2 and 0x43 as 4. Byte 60 is the
  // signing key's tag, and 0x32 turns it into field 6, leaving the expected field absent. The
  // signing key is the last 33 bytes, a type byte and then 32 of key.
  const std::vector<Case> cases = {
      {"empty", {}, "ciphertext serialized bytes were too short <0>"},
      {"old version", with(0, 0x22), "ciphertext version was too old <2>"},
      {"new version", with(0, 0x43), "ciphertext version was unrecognized <4>"},
      {"too short", Bytes(good.begin(), good.begin() + 60), "ciphertext serialized bytes were too short <60>"},
      {"no signing key", with(60, 0x32), "protobuf encoding was invalid"},
      {"short chain key", short_chain_key, "protobuf encoding was invalid"},
      {"signing key type", with(good.size() - 33, 0x06), "bad key type <0x06>"},
  };
  for (const auto& c : cases) {
    auto r = SenderKeyDistributionMessage::deserialize(c.serialized);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
  // The low half of byte 0 is not checked: 0x3f still reads as version 3.
  EXPECT_TRUE(SenderKeyDistributionMessage::deserialize(with(0, 0x3f)));
}

TEST_F(SenderKeysTest, OutOfOrderSkippedAndDuplicates) {
  share_with_bob();
  std::vector<Bytes> sent;
  for (int i = 0; i < 6; ++i) sent.push_back(encrypt("m" + std::to_string(i)));
  // Message 3 stores the keys of 0, 1 and 2 and leaves the chain at 4. Message 5 stores the key of
  // 4 and leaves it at 6. Messages 0 and 1 use stored keys, so those of 2 and 4 remain for the
  // end.
  for (int i : {3, 0, 5, 1}) {
    auto p = decrypt(sent[i]);
    ASSERT_TRUE(p) << i << ": " << p.error().text();
    const std::string text = "m" + std::to_string(i);
    EXPECT_EQ(*p, Bytes(text.begin(), text.end()));
  }
  auto duplicate = decrypt(sent[3]);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().text(), "message with old counter 6 / 3");
  EXPECT_TRUE(decrypt(sent[2]));
  EXPECT_TRUE(decrypt(sent[4]));
}

TEST_F(SenderKeysTest, RefusedMessagesStoreNothing) {
  share_with_bob();
  const Bytes good = encrypt("hello");
  const auto before = stored(bob, alice_address);
  struct Case {
    const char* name;
    std::function<Bytes(Bytes)> change;
    std::string error;
  };
  // The last four changes break the signature too, yet report length, version or protobuf errors,
  // so those checks come first. The signature is the final 64 bytes: size - 70 hits a signed byte
  // ahead of it.
  const std::vector<Case> cases = {
      {"signature",
       [](Bytes m) {
         m.back() ^= 1;
         return m;
       },
       "invalid signature detected"},
      {"ciphertext",
       [](Bytes m) {
         m[m.size() - 70] ^= 1;
         return m;
       },
       "invalid signature detected"},
      {"too short",
       [](Bytes m) {
         m.resize(64);
         return m;
       },
       "ciphertext serialized bytes were too short <64>"},
      {"old version",
       [](Bytes m) {
         m[0] = 0x23;
         return m;
       },
       "ciphertext version was too old <2>"},
      {"new version",
       [](Bytes m) {
         m[0] = 0x43;
         return m;
       },
       "ciphertext version was unrecognized <4>"},
      {"bad protobuf",
       [](Bytes m) {
         m[1] = 0xff;
         return m;
       },
       "protobuf encoding was invalid"},
  };
  for (const auto& c : cases) {
    auto r = decrypt(c.change(good));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    EXPECT_EQ(stored(bob, alice_address), before) << c.name;
  }
  // Signed correctly but with a chain id Bob does not know.
  auto record = *run(alice.load_sender_key(alice_address, kDistribution));
  auto& s = record->states().front();
  // Messages made below are signed with alice's real key, so a wrong signature cannot be what gets
  // them refused.
  auto signing = *PrivateKey::deserialize(s.signing_key->private_key);
  auto unknown = SenderKeyMessage::create(3, kDistribution, s.chain_id ^ 1, 0, Bytes(16, 0), signing);
  auto r = decrypt(unknown.serialized());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "missing sender key state for distribution ID d1d1d1d1-2222-4333-8444-555555555555");
  // A bad padding under a valid signature.
  auto garbage = SenderKeyMessage::create(3, kDistribution, s.chain_id, 7, Bytes(16, 0), signing);
  r = decrypt(garbage.serialized());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid SenderKey message: decryption failed");
  // Too far ahead.
  auto far = SenderKeyMessage::create(3, kDistribution, s.chain_id, 25001, Bytes(16, 0), signing);
  r = decrypt(far.serialized());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid SenderKey message: message from too far into the future");
  EXPECT_EQ(stored(bob, alice_address), before);
  // This message is iteration 0; it decrypts only because no refusal moved bob's chain or used up
  // its key.
  EXPECT_TRUE(decrypt(good));
}

TEST_F(SenderKeysTest, AtMost2000SkippedKeysAreKept) {
  share_with_bob();
  std::vector<Bytes> sent;
  // Makes messages 0 to 2100. Decrypting 2100 first skips 2100 keys, 0 to 2099, of which the
  // newest 2000 stay: 100 to 2099. So 99 is the newest one lost and 100 the oldest still readable.
  for (int i = 0; i <= 2100; ++i) sent.push_back(encrypt("m"));
  ASSERT_TRUE(decrypt(sent[2100]));
  auto r = decrypt(sent[99]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "message with old counter 2101 / 99");
  EXPECT_TRUE(decrypt(sent[100]));
  EXPECT_TRUE(decrypt(sent[2099]));
}

TEST_F(SenderKeysTest, NewDistributionReplacesTheChain) {
  share_with_bob();
  const Bytes old_message = encrypt("old");
  // Alice starts over: a new chain, which Bob learns from her new distribution message.
  ASSERT_TRUE(run(alice.store_sender_key(alice_address, kDistribution, SenderKeyRecord{})));
  // Alice's record is now empty, so this creates a new chain instead of sharing the stored one
  // again.
  share_with_bob();
  const Bytes new_message = encrypt("new");
  EXPECT_TRUE(decrypt(new_message));
  EXPECT_TRUE(decrypt(old_message));  // the older chain is still kept
  // The same distribution message again keeps the chain where it is.
  auto skdm = run(create_sender_key_distribution_message(alice_address, kDistribution, alice));
  // The distribution message was made before this encryption, so it carries iteration 1, where
  // bob's chain also stands. This message is iteration 1 and decrypts; new_message, iteration 0,
  // must stay a duplicate.
  const Bytes later = encrypt("later");
  ASSERT_TRUE(run(process_sender_key_distribution_message(alice_address, *skdm, bob)));
  EXPECT_TRUE(decrypt(later));
  auto again = decrypt(new_message);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, SignalErrorKind::DuplicatedMessage);
}

TEST_F(SenderKeysTest, EncryptWithoutStateAndFiveStatesKept) {
  auto none = run(group_encrypt(alice_address, kDistribution, as_bytes("x"), alice));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "missing sender key state for distribution ID d1d1d1d1-2222-4333-8444-555555555555");
  // Seven chains in a row leave the five newest, newest first.
  for (std::uint32_t chain = 1; chain <= 7; ++chain) {
    // Only the public signing key is passed on, which is why bob's resulting chains can verify and
    // decrypt but not encrypt.
    auto m = SenderKeyDistributionMessage::create(3, kDistribution, chain, 0, Bytes(32, chain),
                                                  KeyPair::generate().public_key);
    ASSERT_TRUE(run(process_sender_key_distribution_message(alice_address, m, bob)));
  }
  auto record = *run(bob.load_sender_key(alice_address, kDistribution));
  std::vector<std::uint32_t> ids;
  for (const auto& s : record->states()) ids.push_back(s.chain_id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{7, 6, 5, 4, 3}));
  // A received chain cannot encrypt.
  auto r = run(group_encrypt(alice_address, kDistribution, as_bytes("x"), bob));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid sender key session with distribution ID d1d1d1d1-2222-4333-8444-555555555555");
}

}  // namespace
}  // namespace platform::signal
