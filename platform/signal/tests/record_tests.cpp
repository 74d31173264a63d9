/*
 * Pins the stored bytes of pre-key, sender-key and session records and of the wire messages, and
 * the rules for decoding them. Values are encoded, compared with hand-written protobuf bytes where
 * the layout matters, then decoded and compared again. Message tests use random keys, so their
 * expected bytes are put together from the serialised keys, and the MAC or signature is cut off
 * before comparing. The last tests send damaged and deeply nested input through the decoders,
 * which have to return errors for what they cannot read.
 */
#include <gtest/gtest.h>

#include "platform/base/hex.hpp"
#include "platform/signal/pre_key_record.hpp"
#include "platform/signal/protocol_message.hpp"
#include "platform/signal/random.hpp"
#include "platform/signal/sender_key_record.hpp"
#include "platform/signal/sender_keys.hpp"
#include "platform/signal/session_record.hpp"
#include "platform/signal/session_state.hpp"
#include "platform/signal/signed_pre_key_record.hpp"
#include "platform/signal/tests/test_util.hpp"

namespace platform::signal {
namespace {

using test::from_hex;

TEST(SignedPreKeyLayout, DefaultsAreLeftOut) {
  SignedPreKeyRecordStructure empty;
  EXPECT_TRUE(signed_pre_key_record_encode(empty).empty());
  auto decoded = signed_pre_key_record_decode({});
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, empty);

  SignedPreKeyRecordStructure only_time;
  only_time.timestamp = 1;
  // A key byte is the field number times 8 plus the wire type: 0x29 is field 5 with wire type 1, a
  // fixed 64-bit value stored low byte first. The zero id and the empty byte strings add nothing.
  EXPECT_EQ(signed_pre_key_record_encode(only_time), from_hex("290100000000000000"));
}

TEST(SignedPreKeyLayout, RoundTripsEveryField) {
  SignedPreKeyRecordStructure s;
  s.id = 300;
  s.public_key = Bytes(33, 5);
  s.private_key = Bytes(32, 6);
  s.signature = Bytes(64, 7);
  s.timestamp = 0x0102030405060708;
  auto bytes = signed_pre_key_record_encode(s);
  EXPECT_EQ(bytes[0], 0x08);
  EXPECT_EQ(bytes[1], 0xac);  // 300 as a varint
  // 300 is 2 * 128 + 44. The low seven bits go first with the continuation bit set (0x2c | 0x80 =
  // 0xac), then the remaining 2.
  EXPECT_EQ(bytes[2], 0x02);
  auto back = signed_pre_key_record_decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(SignedPreKeyLayout, DecodingRules) {
  // Unknown fields are skipped; a repeated field keeps its last value; a wide id keeps 32 bits.
  auto skipped =
      signed_pre_key_record_decode(from_hex("3801"
                                            "0805"
                                            "1201aa"
                                            "1202bbcc"
                                            "3a00"));
  // Field 7 appears twice, once as a varint (38 01) and once as an empty byte string (3a 00), so
  // skipping has to follow the wire type and not the field number. The second public key replaces
  // the first; the two are not joined.
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->id, 5u);
  EXPECT_EQ(skipped->public_key, (Bytes{0xbb, 0xcc}));
  // The five varint bytes hold 1 + (0x10 << 28), which is 2^32 + 1, so the low 32 bits are 1.
  EXPECT_EQ(signed_pre_key_record_decode(from_hex("0881808080 10"))->id, 1u);

  // A known field with the wrong wire type is an error, unlike an unknown field, which is skipped.
  // The shapes break at different points but have to give one and the same error text.
  const char* invalid[] = {
      "08",                      // a key without its value
      "0a00",                    // id with a length-delimited wire type
      "2801",                    // timestamp as a varint
      "29010203",                // timestamp cut short
      "1205aa",                  // length beyond the input
      "00",                      // field number 0
      "0e",                      // wire type 6
      "8080808080808080808001",  // a key wider than 32 bits
      "0bffff",                  // a group without its end
  };
  for (const char* hex : invalid) {
    auto r = signed_pre_key_record_decode(from_hex(hex));
    ASSERT_FALSE(r) << hex;
    EXPECT_EQ(r.error().text(), "protobuf encoding was invalid");
  }
}

TEST(SignedPreKeyRecords, CarryKeysAndSignature) {
  auto pair = KeyPair::generate();
  auto sig = pair.private_key.calculate_signature(pair.public_key.serialize());
  SignedPreKeyRecord record(7, 1700000000000, pair, sig);
  auto back = SignedPreKeyRecord::deserialize(record.serialize());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id(), 7u);
  EXPECT_EQ(back->timestamp(), 1700000000000u);
  EXPECT_EQ(*back->public_key(), pair.public_key);
  // Verifying with the decoded key over the decoded signature fails if either of them changed on
  // the way.
  EXPECT_TRUE(back->public_key()->verify_signature(pair.public_key.serialize(), back->signature()));
  EXPECT_EQ(back->key_pair()->private_key.serialize(), pair.private_key.serialize());
}

TEST(PreKeyRecords, RoundTripAndEmptyRecord) {
  auto pair = KeyPair::generate();
  PreKeyRecord record(42, pair);
  auto bytes = record.serialize();
  // The id takes a key byte and one varint byte. The public key takes key, length and 33 bytes,
  // the private key the same with 32.
  EXPECT_EQ(bytes.size(), 2u + 35u + 34u);
  auto back = PreKeyRecord::deserialize(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id(), 42u);
  EXPECT_EQ(*back->public_key(), pair.public_key);

  auto empty = PreKeyRecord::deserialize({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->id(), 0u);
  // An empty record decodes, because absent fields read as defaults. The lack of a key shows only
  // when the key is asked for.
  EXPECT_EQ(empty->public_key().error().kind, SignalErrorKind::NoKeyTypeIdentifier);
  EXPECT_FALSE(PreKeyRecord::deserialize(from_hex("08")));
}

TEST(SenderKeyRecords, RoundTripKeepsStateOrder) {
  SenderKeyState first;
  first.chain_id = 9;
  first.chain_key = SenderChainKey{3, Bytes(32, 1)};
  first.signing_key = SenderSigningKey{Bytes(33, 5), Bytes(32, 2)};
  first.message_keys = {{1, Bytes(32, 3)}, {2, Bytes(32, 4)}};
  first.message_version = 3;
  SenderKeyState second;
  second.chain_id = 10;
  // This state has no private signing key and its chain key is never set, so the round trip also
  // covers the parts that may be absent.
  second.signing_key = SenderSigningKey{Bytes(33, 5), {}};
  SenderKeyRecord record({first, second});
  auto back = SenderKeyRecord::deserialize(record.serialize());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, record);
}

TEST(SenderKeyRecords, ZeroAndEmptyFieldsAreLeftOut) {
  SenderKeyState zero;
  // Setting these to empty values makes them present. Embedded messages are written even when they
  // hold nothing, as a key and a zero length, so that decoding can tell a present one from an
  // absent one. The zero chain id is a plain number and is left out.
  zero.chain_key = SenderChainKey{0, {}};
  zero.message_keys = {{0, {}}};
  SenderKeyRecord record({zero});
  // state: chain key (12 00), message key (22 00)
  EXPECT_EQ(record.serialize(), from_hex("0a04"
                                         "1200"
                                         "2200"));
  auto back = SenderKeyRecord::deserialize(record.serialize());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, record);

  EXPECT_TRUE(SenderKeyRecord().serialize().empty());
  EXPECT_TRUE(SenderKeyRecord::deserialize({})->states().empty());
  // The state is two bytes long, and its 0x10 gives field 2 as a varint where the chain key needs
  // a length-delimited value. An error inside a state fails the whole record.
  EXPECT_EQ(SenderKeyRecord::deserialize(from_hex("0a021000")).error().text(), "protobuf encoding was invalid");
  EXPECT_FALSE(SenderKeyRecord::deserialize(from_hex("0a03")));
}

TEST(SessionRecords, ContainerRoundTrip) {
  // The empty entry in the list has to survive as 12 00; leaving it out would change the number of
  // states.
  SessionRecord record(Bytes{1, 2, 3}, {Bytes{4}, Bytes{}});
  auto bytes = record.serialize();
  EXPECT_EQ(bytes, from_hex("0a03010203"
                            "120104"
                            "1200"));
  auto back = SessionRecord::deserialize(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, record);

  auto none = SessionRecord::deserialize({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->current_session());
  // An absent field means no current session, while 0a 00 means a session that is present and
  // empty.
  EXPECT_TRUE(SessionRecord::deserialize(from_hex("0a00"))->current_session().has_value());

  // The length promises five bytes and none follow. Session records report this with their own
  // text, not the general protobuf one.
  auto bad = SessionRecord::deserialize(from_hex("0a05"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid session: failed to decode session record protobuf");
}

// Which fields a session state writes when they hold zero or nothing: a present embedded message
// and a present pre-key id always, other numbers and byte strings only when set.
TEST(SessionStateLayout, PresenceRules) {
  struct Case {
    const char* name;
    SessionState state;
    const char* hex;
  };
  std::vector<Case> cases(7);
  cases[0] = {"empty", {}, ""};
  cases[1].name = "empty sending chain: its chain key is written";
  // emplace() makes the chain present with default contents. Its chain key, field 3, is then
  // written with length 0, which makes the chain two bytes long.
  cases[1].state.sender_chain.emplace();
  cases[1].hex =
      "3202"
      "1a00";
  cases[2].name = "needs refresh";
  cases[2].state.needs_refresh = true;
  cases[2].hex = "6001";
  cases[3].name = "pending pre-key with id 0";
  // The one-time id is optional, so a present 0 is written as 08 00. The other zero or empty
  // members are dropped.
  cases[3].state.pending_pre_key = PendingPreKey{0u, 0, {}, 0};
  cases[3].hex =
      "4a02"
      "0800";
  cases[4].name = "pending pre-key without one-time id";
  // Bytes follow the field numbers, not the order of the members: 0xbb is the third member but
  // field 2, so it comes before the 7 in field 3. The three fields take 3 + 2 + 2 = 7 bytes.
  cases[4].state.pending_pre_key = PendingPreKey{std::nullopt, 7, Bytes{0xbb}, 9};
  cases[4].hex =
      "4a07"
      "1201bb"
      "1807"
      "2009";
  cases[5].name = "empty pending post-quantum pre-key";
  cases[5].state.pending_kyber_pre_key = PendingKyberPreKey{};
  cases[5].hex = "7200";
  // The lengths nest: the skipped key is 2 + 3 = 5 bytes, and the chain is its empty chain key (2)
  // plus that key with its own header (2 + 5), so 9. The scalar fields around it come out in field
  // order: 1, then 7, 10 and 15.
  cases[6].name = "receiving chain with one skipped key";
  cases[6].state.receiver_chains.emplace_back();
  cases[6].state.receiver_chains[0].message_keys.emplace_back(3, Bytes{0xaa});
  cases[6].state.session_version = 4;
  cases[6].state.remote_registration_id = 300;
  cases[6].state.pq_ratchet_state = Bytes{0x01};
  cases[6].hex =
      "0804"
      "3a09"
      "1a00"
      "2205"
      "0803"
      "2a01aa"
      "50ac02"
      "7a0101";
  for (const auto& c : cases) {
    const Bytes encoded = c.state.encode();
    EXPECT_EQ(platform::base::hex_encode(encoded), platform::base::hex_encode(from_hex(c.hex))) << c.name;
    auto back = SessionState::decode(encoded);
    ASSERT_TRUE(back) << c.name;
    // Encoding the decoded state again shows whether presence survived: if an empty but present
    // member were lost in decoding, its bytes would be gone here.
    EXPECT_EQ(back->encode(), encoded) << c.name;
  }
}

// A current state that arrives in pieces joins them, as merging an embedded message does.
TEST(SessionRecords, RepeatedCurrentStateJoins) {
  auto record =
      SessionRecord::deserialize(from_hex("0a01aa"
                                          "1201cc"
                                          "0a01bb"));
  ASSERT_TRUE(record);
  EXPECT_EQ(*record->current_session(), (Bytes{0xaa, 0xbb}));
  // The pieces are joined although another field stood between them, and are written back as one
  // field of two bytes ahead of the list.
  EXPECT_EQ(record->serialize(), from_hex("0a02aabb"
                                          "1201cc"));
}

// Session and sender-key messages write every field they carry, zero included, in field order,
// after their version byte and before their MAC or signature.
TEST(MessageLayout, FieldsAfterTheVersionByte) {
  const auto ratchet = KeyPair::generate().public_key;
  const IdentityKey a(KeyPair::generate().public_key), b(KeyPair::generate().public_key);
  const Bytes key = ratchet.serialize();
  auto message = SignalMessage::create(4, Bytes(32, 9), ratchet, 0, 0, Bytes{0xcc}, a, b, {});
  // The version stands in both halves of the first byte, so 4 gives 0x44 and, further down, 3
  // gives 0x33. After it come field 1 and the length 0x21 of a 33-byte public key.
  Bytes expected = {0x44, 0x0a, 0x21};
  expected.insert(expected.end(), key.begin(), key.end());
  for (std::uint8_t byte : from_hex("1000"
                                    "1800"
                                    "2201cc"))
    expected.push_back(byte);
  const Bytes& serialized = message.serialized();
  // The size has to match before the tail is cut off, since the next check relies on exactly
  // kMacSize bytes following the body.
  ASSERT_EQ(serialized.size(), expected.size() + kMacSize);
  EXPECT_EQ(Bytes(serialized.begin(), serialized.end() - kMacSize), expected);
  auto back = SignalMessage::deserialize(serialized);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->counter(), 0u);
  EXPECT_TRUE(back->pq_ratchet().empty());
  // The post-quantum ratchet's bytes follow the body when there are any.
  auto with_pq = SignalMessage::create(4, Bytes(32, 9), ratchet, 1, 2, Bytes{0xcc}, a, b, Bytes{0xdd});
  // The last four fields take 2 + 2 + 3 + 3 = 10 bytes before the MAC.
  EXPECT_EQ(Bytes(with_pq.serialized().end() - kMacSize - 10, with_pq.serialized().end() - kMacSize),
            from_hex("1001"
                     "1802"
                     "2201cc"
                     "2a01dd"));

  auto pre_key = PreKeySignalMessage::create(4, 0, std::nullopt, 0, std::nullopt, ratchet, a, message);
  // With no one-time pre-key id the body starts at field 2, the ratchet key; no zero is written in
  // place of the id.
  Bytes pre_expected = {0x44, 0x12, 0x21};
  pre_expected.insert(pre_expected.end(), key.begin(), key.end());
  pre_expected.insert(pre_expected.end(), {0x1a, 0x21});
  const Bytes identity = a.serialize();
  pre_expected.insert(pre_expected.end(), identity.begin(), identity.end());
  // The inner message is 43 bytes plus its MAC, so its length fits one varint byte. From 128 bytes
  // on this cast would no longer give the right length.
  pre_expected.insert(pre_expected.end(), {0x22, static_cast<std::uint8_t>(serialized.size())});
  pre_expected.insert(pre_expected.end(), serialized.begin(), serialized.end());
  for (std::uint8_t byte : from_hex("2800"
                                    "3000"))
    pre_expected.push_back(byte);
  EXPECT_EQ(pre_key.serialized(), pre_expected);
  auto with_ids = PreKeySignalMessage::create(4, 5, 0u, 6, KyberPayload{7, Bytes{0xee}}, ratchet, a, message);
  // A one-time id of 0 is present here, so 08 00 follows the version byte.
  EXPECT_EQ(Bytes(with_ids.serialized().begin(), with_ids.serialized().begin() + 3), from_hex("440800"));
  // Both registration and signed pre-key ids, then the two KEM fields: 2 + 2 + 2 + 3 = 9 bytes.
  EXPECT_EQ(Bytes(with_ids.serialized().end() - 9, with_ids.serialized().end()), from_hex("2805"
                                                                                          "3006"
                                                                                          "3807"
                                                                                          "4201ee"));
  auto parsed = PreKeySignalMessage::deserialize(with_ids.serialized());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->pre_key_id(), 0u);
  EXPECT_EQ(parsed->kyber()->pre_key_id, 7u);

  const DistributionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  auto sender_key = SenderKeyMessage::create(3, id, 0, 0, Bytes{0xcc}, KeyPair::generate().private_key);
  // The signature is left out of the comparison because the signing key is random.
  EXPECT_EQ(Bytes(sender_key.serialized().begin(), sender_key.serialized().end() - kSignatureSize),
            from_hex("33"
                     "0a10"
                     "0102030405060708090a0b0c0d0e0f10"
                     "1000"
                     "1800"
                     "2201cc"));
  // This message carries neither MAC nor signature, so it can be compared whole.
  auto distribution = SenderKeyDistributionMessage::create(3, id, 0, 0, Bytes(32, 0xab), ratchet);
  Bytes dist_expected = from_hex(
      "33"
      "0a10"
      "0102030405060708090a0b0c0d0e0f10"
      "1000"
      "1800"
      "2220");
  dist_expected.insert(dist_expected.end(), 32, 0xab);
  dist_expected.insert(dist_expected.end(), {0x2a, 0x21});
  dist_expected.insert(dist_expected.end(), key.begin(), key.end());
  EXPECT_EQ(distribution.serialized(), dist_expected);
  EXPECT_TRUE(SenderKeyDistributionMessage::deserialize(distribution.serialized()));
}

}  // namespace
}  // namespace platform::signal

namespace platform::signal {
namespace {

// Truncations and byte flips of valid records, and random bytes, through every decoder: each
// either decodes or reports an error, and never reads outside its input (ASan watches).
TEST(RecordDecoders, SurviveDamagedInput) {
  auto pair = KeyPair::generate();
  SenderKeyState state;
  state.chain_id = 1;
  state.chain_key = SenderChainKey{5, Bytes(32, 1)};
  state.signing_key = SenderSigningKey{pair.public_key.serialize(), pair.private_key.serialize()};
  state.message_keys = {{1, Bytes(32, 2)}};
  std::vector<Bytes> samples = {
      PreKeyRecord(9, pair).serialize(),
      SignedPreKeyRecord(3, 77, pair, Bytes(64, 4)).serialize(),
      SenderKeyRecord({state}).serialize(),
      SessionRecord(Bytes(40, 3), {Bytes(20, 4)}).serialize(),
  };
  std::vector<Bytes> inputs;
  for (const auto& s : samples) {
    // The cut runs from 0 up to and including the full size, so the empty and the undamaged record
    // are both tried.
    for (std::size_t cut = 0; cut <= s.size(); ++cut) inputs.emplace_back(s.begin(), s.begin() + cut);
    for (std::size_t i = 0; i < s.size(); ++i) {
      // 0x01 flips the lowest bit, which changes a wire type or a value; 0x80 flips the varint
      // continuation bit, so lengths run on or stop early; 0xff inverts the whole byte.
      for (std::uint8_t bits : {0x01, 0x80, 0xff}) {
        Bytes damaged = s;
        damaged[i] ^= bits;
        inputs.push_back(damaged);
      }
    }
  }
  // The lengths go through 0 to 96 again and again.
  for (int i = 0; i < 500; ++i) inputs.push_back(random_bytes(static_cast<std::size_t>(i % 97)));
  // An input goes to all four decoders, whichever record it was made from. The results are
  // dropped, as damaged bytes may still decode.
  for (const auto& in : inputs) {
    (void)PreKeyRecord::deserialize(in);
    (void)signed_pre_key_record_decode(in);
    (void)SenderKeyRecord::deserialize(in);
    (void)SessionRecord::deserialize(in);
  }
  SUCCEED();
}

// Groups are skipped up to 100 levels deep; one more is an error.
TEST(RecordDecoders, GroupNestingLimit) {
  // Makes all the starts first and then all the ends, so depth n gives n nested groups in 2n
  // bytes.
  auto nested = [](int depth) {
    Bytes b;
    for (int i = 0; i < depth; ++i) b.push_back(0x3b);  // field 7, start group
    for (int i = 0; i < depth; ++i) b.push_back(0x3c);  // field 7, end group
    return b;
  };
  EXPECT_TRUE(signed_pre_key_record_decode(nested(100)));
  EXPECT_FALSE(signed_pre_key_record_decode(nested(101)));
  EXPECT_FALSE(signed_pre_key_record_decode(Bytes{0x3c}));  // an end without a start
}

}  // namespace
}  // namespace platform::signal
