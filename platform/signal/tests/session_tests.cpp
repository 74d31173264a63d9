/*
 * Plays both sides of a two-party encrypted session, each Party holding its own identity and
 * in-memory store. One party publishes a bundle, the other processes it and encrypts, and the
 * first incoming message creates the session on the publisher's side; until a reply comes back,
 * the initiator keeps sending pre-key messages. Many tests load a session record, alter its
 * decoded state and store it again to reach rare situations, or compare serialised sessions to
 * show that a refusal changed nothing. The last tests check the record encoding, its size limits
 * and message parsing without any Party.
 */
#include <gtest/gtest.h>

#include <optional>

#include "platform/signal/in_memory_stores.hpp"
#include "platform/signal/ratchet_keys.hpp"
#include "platform/signal/session.hpp"
#include "platform/signal/spqr/ratchet.hpp"
#include "platform/test_support/run.hpp"

namespace platform::signal {
namespace {

using namespace std::chrono_literals;

using platform::test_support::run;

// A fixed time, passed in explicitly, keeps the session-age checks independent of the system
// clock.
const SessionClock::time_point kNow = SessionClock::time_point(1700000000s);

struct Party {
  std::string name;
  // Must stay declared before store: members are initialised in declaration order, and the
  // constructor hands this value to store.
  IdentityKeyPair identity = IdentityKeyPair::generate();
  InMemorySignalProtocolStore store;
  ProtocolAddress address;
  // One counter serves all kinds of pre-key, so ids never repeat within a party. The first bundle
  // with a one-time key uses 1, 2 and 3, the next 4, 5 and 6.
  std::uint32_t next_id = 1;

  Party(std::string n, std::uint32_t registration_id)
      : name(n), store(identity, registration_id), address(n, *DeviceId::create(1)) {}

  // A bundle whose keys this party's stores hold; `last_resort` keeps the Kyber key after use.
  PreKeyBundle bundle(bool one_time, bool last_resort = false) {
    const auto& key = identity.private_key();
    std::optional<PreKeyBundle::OneTimePreKey> pre_key;
    if (one_time) {
      auto pair = KeyPair::generate();
      const auto id = next_id++;
      // The private half has to be in the store before the bundle is used, because the bundle
      // carries the public key and id alone and decryption finds the pair by that id.
      EXPECT_TRUE(run(store.save_pre_key(id, PreKeyRecord(id, pair))));
      pre_key = PreKeyBundle::OneTimePreKey{id, pair.public_key};
    }
    auto signed_pair = KeyPair::generate();
    const auto signed_id = next_id++;
    // The identity key signs the serialised public key and nothing else. The id is not covered,
    // which MissingPreKeysFailTheSetUp relies on.
    auto signed_sig = key.calculate_signature(signed_pair.public_key.serialize());
    EXPECT_TRUE(run(store.save_signed_pre_key(signed_id, SignedPreKeyRecord(signed_id, 1, signed_pair, signed_sig))));
    auto kyber = *KemKeyPair::generate();
    const auto kyber_id = next_id++;
    auto kyber_sig = key.calculate_signature(kyber.public_key().serialize());
    KyberPreKeyRecord kyber_record(kyber_id, 1, kyber, kyber_sig);
    if (last_resort) {
      store.save_last_resort_kyber_pre_key(kyber_id, kyber_record);
    } else {
      EXPECT_TRUE(run(store.save_kyber_pre_key(kyber_id, kyber_record)));
    }
    return PreKeyBundle{
        .registration_id = *run(store.get_local_registration_id()),
        .device_id = 1,
        .pre_key = pre_key,
        .signed_pre_key_id = signed_id,
        .signed_pre_key = signed_pair.public_key,
        .signed_pre_key_signature = Bytes(signed_sig.begin(), signed_sig.end()),
        .identity_key = identity.identity_key(),
        .kyber_pre_key_id = kyber_id,
        .kyber_pre_key = kyber.public_key(),
        .kyber_pre_key_signature = Bytes(kyber_sig.begin(), kyber_sig.end()),
    };
  }

  // The store is passed twice because it serves as both session store and identity store.
  Result<void> process(const PreKeyBundle& b, const Party& peer, SessionClock::time_point now = kNow) {
    return run(process_prekey_bundle(b, peer.address, store, store, now));
  }
  Result<CiphertextMessage> encrypt(const Party& peer, std::string_view text, SessionClock::time_point now = kNow) {
    return run(message_encrypt(as_bytes(text), peer.address, store, store, now));
  }
  // The envelope type picks the parser, as the bytes alone do not say which kind they are. A
  // pre-key message may have to create the session, so it also needs the three pre-key stores; an
  // ordinary one needs only session and identity. Parse errors return before a store is touched.
  Result<Bytes> decrypt(const Party& peer, const CiphertextMessage& m) {
    if (m.type == CiphertextMessageType::PreKey) {
      auto message = PreKeySignalMessage::deserialize(m.serialized);
      if (!message) return std::unexpected(message.error());
      return run(message_decrypt_prekey(*message, peer.address, store, store, store, store, store));
    }
    auto message = SignalMessage::deserialize(m.serialized);
    if (!message) return std::unexpected(message.error());
    return run(message_decrypt_signal(*message, peer.address, store, store));
  }
  // Gives nullopt when no record exists for the peer. A stored but empty record is different and
  // gives the bytes of an empty SessionRecord.
  std::optional<Bytes> session_bytes(const Party& peer) {
    auto record = run(store.load_session(peer.address));
    return *record ? std::optional((*record)->serialize()) : std::nullopt;
  }
};

// Turns a failure into readable text, so that one EXPECT_EQ checks both success and content and
// prints the error when it fails.
std::string text(const Result<Bytes>& r) {
  return r ? std::string(r->begin(), r->end()) : "error: " + r.error().text();
}

class SessionTest : public ::testing::Test {
 protected:
  Party alice{"alice", 111};
  Party bob{"bob", 222};

  // Alice sets up a session from Bob's bundle; Bob decrypts her first message.
  void start(bool one_time = true) {
    // Bob does not answer here, so afterwards alice's session is still unacknowledged and she goes
    // on sending pre-key messages. Tests that need ordinary messages must first let her decrypt a
    // reply. This exchange also uses up counter 0 of her chain.
    ASSERT_TRUE(alice.process(bob.bundle(one_time), bob));
    auto first = alice.encrypt(bob, "hello");
    ASSERT_TRUE(first);
    ASSERT_EQ(text(bob.decrypt(alice, *first)), "hello");
  }
};

TEST_F(SessionTest, ConversationAcknowledgesAndRatchets) {
  ASSERT_TRUE(alice.process(bob.bundle(true), bob));
  auto first = *alice.encrypt(bob, "one");
  auto second = *alice.encrypt(bob, "two");
  EXPECT_EQ(first.type, CiphertextMessageType::PreKey);
  EXPECT_EQ(first.envelope_type(), 3u);
  // Each message sent before a reply carries the full set-up data, so either can create the
  // session. The other then decrypts through that session, although the pre-keys are already used
  // up.
  EXPECT_EQ(text(bob.decrypt(alice, second)), "two");  // out of order, before the first
  EXPECT_EQ(text(bob.decrypt(alice, first)), "one");
  auto reply = *bob.encrypt(alice, "reply");
  EXPECT_EQ(reply.type, CiphertextMessageType::Whisper);
  EXPECT_EQ(reply.envelope_type(), 1u);
  EXPECT_EQ(text(alice.decrypt(bob, reply)), "reply");
  for (int round = 0; round < 3; ++round) {
    // Every round turns the ratchet in both directions. Bob's first message of the round is never
    // delivered, so alice has to step over its key to read the second.
    auto a = *alice.encrypt(bob, "a");
    EXPECT_EQ(a.type, CiphertextMessageType::Whisper);
    EXPECT_EQ(text(bob.decrypt(alice, a)), "a");
    (void)*bob.encrypt(alice, "lost");
    EXPECT_EQ(text(alice.decrypt(bob, *bob.encrypt(alice, "b"))), "b");
  }
  auto record = *run(alice.store.load_session(bob.address));
  EXPECT_EQ(*session_version(*record), 4u);
  EXPECT_EQ(*remote_registration_id(*record), 222u);
  EXPECT_EQ(*local_registration_id(*record), 111u);
}

TEST_F(SessionTest, FirstMessageUsesUpThePreKeys) {
  auto b = bob.bundle(true);
  ASSERT_TRUE(alice.process(b, bob));
  EXPECT_EQ(text(bob.decrypt(alice, *alice.encrypt(bob, "hi"))), "hi");
  // One-time keys, the Kyber one included, are gone after a single use. The signed pre-key stays
  // because other senders may still hold bundles that name it.
  EXPECT_FALSE(run(bob.store.get_pre_key(b.pre_key->id)));
  EXPECT_FALSE(run(bob.store.get_kyber_pre_key(b.kyber_pre_key_id)));
  EXPECT_TRUE(run(bob.store.get_signed_pre_key(b.signed_pre_key_id)));
  EXPECT_EQ(**run(bob.store.get_identity(alice.address)), alice.identity.identity_key());
  EXPECT_EQ(**run(alice.store.get_identity(bob.address)), bob.identity.identity_key());
}

TEST_F(SessionTest, DuplicatesAndFarJumpsAreRefused) {
  start();
  auto m = *alice.encrypt(bob, "x");
  EXPECT_EQ(text(bob.decrypt(alice, m)), "x");
  auto again = bob.decrypt(alice, m);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, SignalErrorKind::DuplicatedMessage);
  // The greeting in start() was counter 0 and this message counter 1, so bob's chain now expects
  // 2.
  EXPECT_EQ(again.error().text(), "message with old counter 2 / 1");

  // A counter beyond the forward-jump bound: the message is refused, the session unchanged.
  auto record = *run(alice.store.load_session(bob.address));
  auto state = **current_session_state(*record);
  // Bob's chain stands at 2, so this counter asks for a jump of kMaxForwardJumps + 8.
  state.sender_chain->index = kMaxForwardJumps + 10;
  record->current_session() = state.encode();
  ASSERT_TRUE(run(alice.store.store_session(bob.address, *record)));
  const auto before = bob.session_bytes(alice);
  auto far = bob.decrypt(alice, *alice.encrypt(bob, "far"));
  ASSERT_FALSE(far);
  // Alice has had no reply yet, so the failure is reported for a PreKey message, and the text does
  // not tell why decryption failed.
  EXPECT_EQ(far.error().text(), "invalid PreKey message: decryption failed");
  EXPECT_EQ(bob.session_bytes(alice), before);
}

TEST_F(SessionTest, SkippedKeysAreKeptWithinBounds) {
  start();
  std::vector<CiphertextMessage> sent;
  for (int i = 0; i < 5; ++i) sent.push_back(*alice.encrypt(bob, "m" + std::to_string(i)));
  EXPECT_EQ(text(bob.decrypt(alice, sent[4])), "m4");
  auto state = **current_session_state(**run(bob.store.load_session(alice.address)));
  ASSERT_EQ(state.receiver_chains.size(), 1u);
  // The greeting was counter 0, so m0 to m4 are counters 1 to 5. Reading 5 with the chain at 1
  // stores the keys of 1, 2, 3 and 4.
  EXPECT_EQ(state.receiver_chains[0].message_keys.size(), 4u);
  for (int i : {2, 0, 3, 1}) EXPECT_EQ(text(bob.decrypt(alice, sent[i])), "m" + std::to_string(i));
  state = **current_session_state(**run(bob.store.load_session(alice.address)));
  EXPECT_TRUE(state.receiver_chains[0].message_keys.empty());

  // Beyond the bound the oldest skipped keys go: their messages then count as duplicates. Alice's
  // chain is moved ahead directly, as if she had sent the messages in between.
  auto skip_ahead = [&](std::uint32_t n) {
    auto record = **run(alice.store.load_session(bob.address));
    auto s = **current_session_state(record);
    // The chain key must be stepped as often as the index is raised; otherwise the key alice uses
    // would not be the one bob derives for that counter.
    for (std::uint32_t i = 0; i < n; ++i) s.sender_chain->chain_key = chain_next_key(s.sender_chain->chain_key);
    s.sender_chain->index += n;
    record.current_session() = s.encode();
    ASSERT_TRUE(run(alice.store.store_session(bob.address, record)));
  };
  // Counters: this message is 6, the kept one 106 and the last one 2057. Bob skips 6 to 2056,
  // which is 2051 keys. For the first to be dropped and 106 to survive, kMaxMessageKeys must lie
  // between 1951 and 2050, so changing that limit means changing the steps of 99 and 1950 too.
  auto oldest = *alice.encrypt(bob, "oldest");
  skip_ahead(99);
  auto kept = *alice.encrypt(bob, "kept");
  skip_ahead(1950);
  EXPECT_EQ(text(bob.decrypt(alice, *alice.encrypt(bob, "last"))), "last");
  state = **current_session_state(**run(bob.store.load_session(alice.address)));
  EXPECT_EQ(state.receiver_chains[0].message_keys.size(), kMaxMessageKeys);
  EXPECT_EQ(bob.decrypt(alice, oldest).error().kind, SignalErrorKind::DuplicatedMessage);
  EXPECT_EQ(text(bob.decrypt(alice, kept)), "kept");
}

// Error paths of decryption: each leaves Bob's stores as they were.
TEST_F(SessionTest, RefusedMessagesStoreNothing) {
  start();
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::string error;
  };
  // The message ends in an 8-byte MAC. Flipping its last byte, or one 12 from the end and so under
  // the MAC, gives the same general error. The version is the high half of byte 0: 0x54 reads as
  // 5, 0x22 as 2. The last case leaves the version byte and MAC in place and spoils all between;
  // its error shows that parsing precedes the MAC check.
  const std::vector<Case> cases = {
      {"bad MAC", [](Bytes& b) { b.back() ^= 1; }, "invalid Whisper message: decryption failed"},
      {"bad ciphertext", [](Bytes& b) { b[b.size() - 12] ^= 1; }, "invalid Whisper message: decryption failed"},
      {"unknown version", [](Bytes& b) { b[0] = 0x54; }, "ciphertext version was unrecognized <5>"},
      {"legacy version", [](Bytes& b) { b[0] = 0x22; }, "ciphertext version was too old <2>"},
      {"too short", [](Bytes& b) { b.resize(5); }, "ciphertext serialized bytes were too short <5>"},
      {"not protobuf", [](Bytes& b) { std::fill(b.begin() + 1, b.end() - 8, 0xff); }, "protobuf encoding was invalid"},
  };
  // Bob's reply acknowledges the session, so Alice's next messages are Signal messages.
  EXPECT_EQ(text(alice.decrypt(bob, *bob.encrypt(alice, "ack"))), "ack");
  auto m = *alice.encrypt(bob, "payload");
  ASSERT_EQ(m.type, CiphertextMessageType::Whisper);
  const auto before = bob.session_bytes(alice);
  for (const auto& c : cases) {
    CiphertextMessage damaged = m;
    c.damage(damaged.serialized);
    auto got = bob.decrypt(alice, damaged);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
    EXPECT_EQ(bob.session_bytes(alice), before) << c.name;
  }
  EXPECT_EQ(text(bob.decrypt(alice, m)), "payload");
}

TEST_F(SessionTest, UntrustedIdentitiesAreRefused) {
  const IdentityKey stranger(KeyPair::generate().public_key);
  // Processing a bundle.
  ASSERT_TRUE(run(alice.store.save_identity(bob.address, stranger)));
  // Alice already has another identity key on file for bob, so the one in his bundle does not
  // match and no session may be created.
  auto refused = alice.process(bob.bundle(true), bob);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "untrusted identity for address bob.1");
  EXPECT_FALSE(alice.session_bytes(bob));

  // Decrypting a pre-key message: nothing stored, pre-keys kept.
  ASSERT_TRUE(run(alice.store.save_identity(bob.address, bob.identity.identity_key())));
  auto b = bob.bundle(true);
  ASSERT_TRUE(alice.process(b, bob));
  auto first = *alice.encrypt(bob, "hi");
  ASSERT_TRUE(run(bob.store.save_identity(alice.address, stranger)));
  // Bob now has a different key on file for alice. The refusal must come before the one-time keys
  // are removed, or a later attempt with the same message could not succeed.
  auto got = bob.decrypt(alice, first);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, SignalErrorKind::UntrustedIdentity);
  EXPECT_FALSE(bob.session_bytes(alice));
  EXPECT_TRUE(run(bob.store.get_pre_key(b.pre_key->id)));
  EXPECT_TRUE(run(bob.store.get_kyber_pre_key(b.kyber_pre_key_id)));

  // Encrypting.
  ASSERT_TRUE(run(alice.store.save_identity(bob.address, stranger)));
  // An existing session is not enough to send: the identity is checked again at each encryption,
  // so a key changed since set-up stops it.
  auto sent = alice.encrypt(bob, "x");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "untrusted identity for address bob.1");
}

TEST_F(SessionTest, MissingPreKeysFailTheSetUp) {
  struct Case {
    const char* name;
    std::function<void(PreKeyBundle&)> change;
  };
  // Ids are not signed, so alice accepts the altered bundle and the failure appears only when bob
  // looks the key up. Three rounds hand out ids 1 to 9, so 999 cannot exist.
  const std::vector<Case> cases = {
      {"one-time pre-key", [](PreKeyBundle& b) { b.pre_key->id = 999; }},
      {"signed pre-key", [](PreKeyBundle& b) { b.signed_pre_key_id = 999; }},
      {"post-quantum pre-key", [](PreKeyBundle& b) { b.kyber_pre_key_id = 999; }},
  };
  for (const auto& c : cases) {
    auto b = bob.bundle(true);
    c.change(b);
    ASSERT_TRUE(alice.process(b, bob)) << c.name;
    auto got = bob.decrypt(alice, *alice.encrypt(bob, "hi"));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, SignalErrorKind::InvalidState) << c.name;
    EXPECT_FALSE(bob.session_bytes(alice)) << c.name;
  }
}

TEST_F(SessionTest, BundleSignaturesAreChecked) {
  // The first round damages the signature of the signed pre-key, the second that of the Kyber key,
  // so neither check can stand in for the other.
  for (int which = 0; which < 2; ++which) {
    auto b = bob.bundle(false);
    (which == 0 ? b.signed_pre_key_signature : b.kyber_pre_key_signature)[3] ^= 1;
    auto got = alice.process(b, bob);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "invalid signature detected");
    EXPECT_FALSE(alice.session_bytes(bob));
  }
}

TEST_F(SessionTest, ReusedLastResortKeyIsRefusedWithNothingStored) {
  // Without a one-time pre-key, nothing the message needs is used up. With one, the second attempt
  // would fail on the missing key and never get to the base-key check.
  auto b = bob.bundle(false, /*last_resort=*/true);
  ASSERT_TRUE(alice.process(b, bob));
  auto first = *alice.encrypt(bob, "hi");
  EXPECT_EQ(text(bob.decrypt(alice, first)), "hi");
  // The same message to a Bob who lost the session: its base key was seen with this key.
  ASSERT_TRUE(run(bob.store.store_session(alice.address, SessionRecord{})));
  auto again = bob.decrypt(alice, first);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "invalid PreKey message: reused base key");
  EXPECT_EQ(bob.session_bytes(alice), SessionRecord{}.serialize());
}

TEST_F(SessionTest, NewSessionReplacesTheOldAndArchivedStatesStillDecrypt) {
  start();
  // Encrypted under the first session and held back until bob has moved to the second.
  auto in_flight = *alice.encrypt(bob, "old");
  ASSERT_TRUE(alice.process(bob.bundle(true), bob));
  auto fresh = *alice.encrypt(bob, "new");
  EXPECT_EQ(fresh.type, CiphertextMessageType::PreKey);
  EXPECT_EQ(text(bob.decrypt(alice, fresh)), "new");
  EXPECT_EQ(text(bob.decrypt(alice, in_flight)), "old");
  auto record = *run(bob.store.load_session(alice.address));
  // Two states in all, one current and one archived: the old session was neither lost nor stored
  // twice.
  EXPECT_EQ(record->previous_sessions().size(), 1u);
  EXPECT_EQ(text(alice.decrypt(bob, *bob.encrypt(alice, "reply"))), "reply");
}

TEST_F(SessionTest, UnacknowledgedSessionsGoStaleAfterThirtyDays) {
  // The set-up time is kept in whole seconds, so the extra 999 ms drop away and the age counts
  // from kNow. That is why the limit still passes at exactly kNow plus the maximum and fails one
  // millisecond later.
  ASSERT_TRUE(alice.process(bob.bundle(true), bob, kNow + 999ms));
  auto record = **run(alice.store.load_session(bob.address));
  EXPECT_TRUE(*has_usable_sender_chain(record, kNow + kMaxUnacknowledgedSessionAge));
  EXPECT_FALSE(*has_usable_sender_chain(record, kNow + kMaxUnacknowledgedSessionAge + 1ms));
  auto stale = alice.encrypt(bob, "late", kNow + kMaxUnacknowledgedSessionAge + 1ms);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), "session with bob.1 not found");
  // Acknowledged sessions do not go stale.
  EXPECT_EQ(text(bob.decrypt(alice, *alice.encrypt(bob, "hi"))), "hi");
  EXPECT_EQ(text(alice.decrypt(bob, *bob.encrypt(alice, "ack"))), "ack");
  record = **run(alice.store.load_session(bob.address));
  // Bob's reply cleared the pending pre-key data, and with it the time the age check works from.
  EXPECT_TRUE(*has_usable_sender_chain(record, kNow + 1000 * kMaxUnacknowledgedSessionAge));
}

// The post-quantum ratchet's state of a party's current session with `peer`.
spqr::State pq_state_of(Party& party, const Party& peer) {
  auto state = **current_session_state(**run(party.store.load_session(peer.address)));
  return *spqr::State::decode(state.pq_ratchet_state);
}

TEST_F(SessionTest, PostQuantumRatchetRunsThroughEpochs) {
  start();
  for (int round = 0; round < 120; ++round) {
    // Bob writes first in each round. His opening message acknowledges alice's session, so all
    // messages in the loop are ordinary ones.
    for (auto [from, to] : {std::pair{&bob, &alice}, std::pair{&alice, &bob}}) {
      auto m = *from->encrypt(*to, "m");
      ASSERT_EQ(m.type, CiphertextMessageType::Whisper);
      const Bytes pq = SignalMessage::deserialize(m.serialized)->pq_ratchet();
      ASSERT_TRUE(!pq.empty() && pq[0] == 1);
      ASSERT_EQ(text(to->decrypt(*from, m)), "m") << round;
    }
  }
  const auto a = pq_state_of(alice, bob), b = pq_state_of(bob, alice);
  // A new epoch needs many messages in both directions, hence 240 of them. The check sets a lower
  // bound and does not fix the exact pace.
  EXPECT_GE(a.v1->epoch, 3u);
  EXPECT_GE(b.v1->epoch, 3u);
  EXPECT_EQ(a.chain->direction, spqr::Direction::A2B);
  EXPECT_EQ(b.chain->direction, spqr::Direction::B2A);
  // Both sides have settled on the protocol version by now, so neither keeps negotiation data.
  EXPECT_FALSE(a.negotiation || b.negotiation);
}

TEST_F(SessionTest, DamagedPostQuantumRatchetBytesAreRefusedAndStoreNothing) {
  start();
  EXPECT_EQ(text(alice.decrypt(bob, *bob.encrypt(alice, "ack"))), "ack");
  auto m = *alice.encrypt(bob, "x");
  const Bytes pq = SignalMessage::deserialize(m.serialized)->pq_ratchet();
  // The ratchet bytes sit unchanged inside the serialised message, so searching for them gives
  // their position without parsing the field layout here.
  auto at = std::search(m.serialized.begin(), m.serialized.end(), pq.begin(), pq.end());
  ASSERT_NE(at, m.serialized.end());
  const auto before = bob.session_bytes(alice);
  // Covers the first, second and last byte of the ratchet data. Only refusal and an unchanged
  // session are asserted, not which check catches the damage.
  for (std::size_t offset : {std::size_t{0}, std::size_t{1}, pq.size() - 1}) {
    CiphertextMessage damaged = m;
    damaged.serialized[static_cast<std::size_t>(at - m.serialized.begin()) + offset] ^= 0x01;
    auto got = bob.decrypt(alice, damaged);
    ASSERT_FALSE(got) << offset;
    EXPECT_EQ(bob.session_bytes(alice), before);
  }
  EXPECT_EQ(text(bob.decrypt(alice, m)), "x");
}

// A record without the ratchet's state is not used to send; a damaged state fails plainly.
TEST_F(SessionTest, RecordsWithoutUsableRatchetStateDoNotSend) {
  start();
  auto record = **run(alice.store.load_session(bob.address));
  auto state = **current_session_state(record);
  state.pq_ratchet_state.clear();
  record.current_session() = state.encode();
  // The query itself succeeds and answers false. Encryption then treats the record as if there
  // were no session, which gives the same error as a stale one.
  EXPECT_FALSE(*has_usable_sender_chain(record, kNow));
  ASSERT_TRUE(run(alice.store.store_session(bob.address, record)));
  EXPECT_EQ(alice.encrypt(bob, "x").error().text(), "session with bob.1 not found");

  // These bytes are not empty, so the record passes as usable and the failure comes later, from
  // the ratchet, as an invalid session. The rest of the state is still intact.
  state.pq_ratchet_state = Bytes{0x1a, 0x02, 0x0a, 0x00};
  record.current_session() = state.encode();
  ASSERT_TRUE(run(alice.store.store_session(bob.address, record)));
  EXPECT_EQ(alice.encrypt(bob, "x").error().kind, SignalErrorKind::InvalidSession);
}

// A session with another device of one's own account allows the unbounded forward jump.
TEST(SessionSelfTest, OwnAccountSessionsHaveTheUnboundedJump) {
  Party alice("alice", 1), other("alice-2", 2);
  ASSERT_TRUE(alice.process(other.bundle(true), other));
  // The negotiation data is readable because no reply has arrived yet.
  EXPECT_EQ(pq_state_of(alice, other).negotiation->params.max_jump, spqr::ChainParams::kDefaultMaxJump);
  Party twin("twin", 4);
  // Equal identity keys on both sides are what mark a session as one's own. bundle() reads this
  // member both to sign and to fill in identity_key, so replacing it before the call is enough.
  twin.identity = alice.identity;  // signs the bundle with Alice's identity key
  auto bundle = twin.bundle(true);
  ASSERT_TRUE(alice.process(bundle, twin));
  EXPECT_EQ(pq_state_of(alice, twin).negotiation->params.max_jump, 0xffffffffu);
}

TEST(SessionRecordTest, QueriesWithoutCurrentState) {
  SessionRecord empty;
  EXPECT_EQ(session_version(empty).error().text(),
            "invalid state for call to session_version to succeed: No current session");
  EXPECT_FALSE(remote_registration_id(empty));
  // Unlike the two queries above, which fail without a current state, this one succeeds with the
  // answer false, so the star is valid here.
  EXPECT_FALSE(*has_usable_sender_chain(empty, kNow));
  SessionState legacy;  // a stored version 0 reads as 2
  SessionRecord record;
  record.current_session() = legacy.encode();
  EXPECT_EQ(*session_version(record), 2u);
}

TEST(SessionRecordTest, StatesRoundTripAndArchivesAreBounded) {
  SessionState s;
  s.session_version = 4;
  s.root_key = Bytes(32, 7);
  s.previous_counter = 3;
  ChainState chain;
  chain.ratchet_key = KeyPair::generate().public_key.serialize();
  chain.index = 9;
  chain.chain_key = Bytes(32, 1);
  chain.message_keys.emplace_back(0, Bytes(32, 2));
  chain.message_keys.emplace_back(5, Bytes(32, 3));
  s.receiver_chains = {chain, chain};
  s.pending_pre_key = PendingPreKey{0u, 5, Bytes(33, 5), 1700000000};
  s.pending_kyber_pre_key = PendingKyberPreKey{9, Bytes(1569, 8)};
  s.pq_ratchet_state = Bytes{1, 2, 3};
  auto back = SessionState::decode(s.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->encode(), s.encode());
  EXPECT_EQ(back->pending_pre_key->pre_key_id, 0u);  // an id of 0 is kept apart from none
  EXPECT_EQ(back->receiver_chains[1].message_keys[1].index, 5u);

  // Both inputs name field 1, the version: 0x08 announces a number that never follows, and 0x0a
  // gives the field the length-delimited type.
  EXPECT_FALSE(SessionState::decode(Bytes{0x08}));        // truncated
  EXPECT_FALSE(SessionState::decode(Bytes{0x0a, 0x00}));  // version as bytes

  SessionRecord record;
  // Each promotion moves the former current state to the front of the archive. With a limit of 40
  // this promotes ids 0 to 44: 44 ends as current, 43 leads the archive, and the oldest four, 0 to
  // 3, are dropped.
  for (std::uint32_t i = 0; i < kMaxArchivedStates + 5; ++i) {
    s.remote_registration_id = i;
    promote_state(record, s);
  }
  EXPECT_EQ(record.previous_sessions().size(), kMaxArchivedStates);
  EXPECT_EQ(*remote_registration_id(record), kMaxArchivedStates + 4);
  EXPECT_EQ(SessionState::decode(record.previous_sessions().front())->remote_registration_id, kMaxArchivedStates + 3);

  // Two chains are already present, so nine would exist without the limit.
  for (int i = 0; i < 7; ++i) s.add_receiver_chain(KeyPair::generate().public_key, Bytes(32, 1));
  EXPECT_EQ(s.receiver_chains.size(), kMaxReceiverChains);
}

// Records written by something that kept more than the ratchet does (another client, an older
// build): what is in use after loading respects the same bounds as what the ratchet writes.
TEST(SessionRecordTest, StoredRecordsBeyondTheBoundsAreTrimmed) {
  // A state with 7 receiving chains holds the newest 5 once loaded, and still 5 after adding one.
  SessionState s;
  s.session_version = 4;
  std::vector<Bytes> ratchet_keys;
  for (int i = 0; i < 7; ++i) {
    ChainState chain;
    chain.ratchet_key = KeyPair::generate().public_key.serialize();
    chain.chain_key = Bytes(32, static_cast<std::uint8_t>(i));
    ratchet_keys.push_back(chain.ratchet_key);
    s.receiver_chains.push_back(chain);
  }
  auto loaded = SessionState::decode(s.encode());
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->receiver_chains.size(), kMaxReceiverChains);
  // Receiving chains are stored oldest first, so trimming takes from the front: of 0 to 6, chains
  // 2 to 6 remain.
  EXPECT_EQ(loaded->receiver_chains.front().ratchet_key, ratchet_keys[2]);
  EXPECT_EQ(loaded->receiver_chains.back().ratchet_key, ratchet_keys[6]);
  loaded->add_receiver_chain(KeyPair::generate().public_key, Bytes(32, 9));
  EXPECT_EQ(loaded->receiver_chains.size(), kMaxReceiverChains);

  // A chain with more skipped keys than kept holds the newest.
  ChainState crowded;
  crowded.ratchet_key = ratchet_keys[0];
  crowded.chain_key = Bytes(32, 1);
  for (std::uint32_t i = 0; i < kMaxMessageKeys + 10; ++i) crowded.message_keys.emplace_back(i, Bytes(32, 2));
  SessionState with_keys;
  with_keys.receiver_chains = {crowded};
  auto keys_loaded = SessionState::decode(with_keys.encode());
  ASSERT_TRUE(keys_loaded);
  ASSERT_EQ(keys_loaded->receiver_chains[0].message_keys.size(), kMaxMessageKeys);
  // Skipped keys are also stored oldest first: with ten too many, indexes 0 to 9 go.
  EXPECT_EQ(keys_loaded->receiver_chains[0].message_keys.front().index, 10u);

  // A record without a current state and 45 archived ones keeps the newest 40, loaded or archived.
  std::vector<Bytes> archived;
  for (std::uint32_t i = 0; i < kMaxArchivedStates + 5; ++i) {
    SessionState old;
    old.remote_registration_id = i;
    archived.push_back(old.encode());
  }
  // Archived states run the other way, newest first, so trimming takes from the back and ids 0 to
  // 39 remain. Building the record directly from the list gets past the limit that promote_state
  // applies.
  SessionRecord stored(std::nullopt, archived);
  auto record = SessionRecord::deserialize(stored.serialize());
  ASSERT_TRUE(record);
  ASSERT_EQ(record->previous_sessions().size(), kMaxArchivedStates);
  EXPECT_EQ(SessionState::decode(record->previous_sessions().front())->remote_registration_id, 0u);
  EXPECT_EQ(SessionState::decode(record->previous_sessions().back())->remote_registration_id, kMaxArchivedStates - 1);
  archive_current_state(stored);  // nothing current: the write still trims
  EXPECT_EQ(stored.previous_sessions().size(), kMaxArchivedStates);
}

TEST(ProtocolMessageTest, ParsingErrors) {
  struct Case {
    Bytes bytes;
    std::string signal_error;
    std::string prekey_error;
  };
  // Three bytes are too few for a SignalMessage, which must have room for its 8-byte MAC, while a
  // PreKeySignalMessage has none and goes on to fail as protobuf. Nine bytes are enough for both
  // to get to the version check. In the last case the eight zeros take the MAC's place, leaving
  // SignalMessage a body of two bytes.
  const std::vector<Case> cases = {
      {{}, "ciphertext serialized bytes were too short <0>", "ciphertext serialized bytes were too short <0>"},
      {{0x44, 1, 2}, "ciphertext serialized bytes were too short <3>", "protobuf encoding was invalid"},
      {Bytes(9, 0x54), "ciphertext version was unrecognized <5>", "ciphertext version was unrecognized <5>"},
      {Bytes(9, 0x24), "ciphertext version was too old <2>", "ciphertext version was too old <2>"},
      {Bytes{0x44, 0x08, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}, "protobuf encoding was invalid",
       "protobuf encoding was invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SignalMessage::deserialize(c.bytes).error().text(), c.signal_error);
    EXPECT_EQ(PreKeySignalMessage::deserialize(c.bytes).error().text(), c.prekey_error);
  }
}

TEST(ProtocolMessageTest, SignalMessageRoundTripAndMac) {
  const IdentityKey a(KeyPair::generate().public_key), b(KeyPair::generate().public_key);
  const Bytes mac_key(32, 9);
  auto ratchet = KeyPair::generate().public_key;
  auto m = SignalMessage::create(4, mac_key, ratchet, 0, 0, Bytes(16, 1), a, b, {});
  EXPECT_EQ(m.serialized()[0], 0x44);
  auto back = SignalMessage::deserialize(m.serialized());
  ASSERT_TRUE(back);
  // A counter of 0 must survive the round trip as a present value, and an empty ratchet field must
  // read back as empty.
  EXPECT_EQ(back->counter(), 0u);
  EXPECT_EQ(back->sender_ratchet_key(), ratchet);
  EXPECT_TRUE(back->pq_ratchet().empty());
  EXPECT_TRUE(back->verify_mac(a, b, mac_key));
  // The MAC covers both identity keys in order, sender first, so swapping them fails even with the
  // right MAC key.
  EXPECT_FALSE(back->verify_mac(b, a, mac_key));
  EXPECT_FALSE(back->verify_mac(a, b, Bytes(32, 8)));
}

TEST(ProtocolMessageTest, PlaintextContent) {
  // The first byte, 0xc0, marks the kind of message and is not part of the body; all that follows
  // is returned as it stands, the final 0x80 included.
  auto ok = PlaintextContent::deserialize(Bytes{0xc0, 0x42, 0x80});
  ASSERT_TRUE(ok);
  EXPECT_EQ(Bytes(ok->body().begin(), ok->body().end()), (Bytes{0x42, 0x80}));
  // The marker alone is a valid message with an empty body, whereas no bytes at all is an error.
  // Any other marker is reported in decimal: 0xc1 is 193.
  EXPECT_TRUE(PlaintextContent::deserialize(Bytes{0xc0})->body().empty());
  EXPECT_EQ(PlaintextContent::deserialize(Bytes{}).error().text(), "ciphertext serialized bytes were too short <0>");
  EXPECT_EQ(PlaintextContent::deserialize(Bytes{0xc1, 1}).error().text(), "unrecognized message version <193>");
}

}  // namespace
}  // namespace platform::signal
