#include <gtest/gtest.h>

#include "platform/signal/pre_key_record.hpp"
#include "platform/signal/random.hpp"
#include "platform/signal/sender_key_record.hpp"
#include "platform/signal/session_record.hpp"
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
  EXPECT_EQ(bytes[2], 0x02);
  auto back = signed_pre_key_record_decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(SignedPreKeyLayout, DecodingRules) {
  // Unknown fields are skipped; a repeated field keeps its last value; a wide id keeps 32 bits.
  auto skipped = signed_pre_key_record_decode(from_hex("3801" "0805" "1201aa" "1202bbcc" "3a00"));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->id, 5u);
  EXPECT_EQ(skipped->public_key, (Bytes{0xbb, 0xcc}));
  EXPECT_EQ(signed_pre_key_record_decode(from_hex("0881808080 10"))->id, 1u);

  const char* invalid[] = {
      "08",                  // a key without its value
      "0a00",                // id with a length-delimited wire type
      "2801",                // timestamp as a varint
      "29010203",            // timestamp cut short
      "1205aa",              // length beyond the input
      "00",                  // field number 0
      "0e",                  // wire type 6
      "8080808080808080808001",  // a key wider than 32 bits
      "0bffff",              // a group without its end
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
  EXPECT_TRUE(back->public_key()->verify_signature(pair.public_key.serialize(), back->signature()));
  EXPECT_EQ(back->key_pair()->private_key.serialize(), pair.private_key.serialize());
}

TEST(PreKeyRecords, RoundTripAndEmptyRecord) {
  auto pair = KeyPair::generate();
  PreKeyRecord record(42, pair);
  auto bytes = record.serialize();
  EXPECT_EQ(bytes.size(), 2u + 35u + 34u);
  auto back = PreKeyRecord::deserialize(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id(), 42u);
  EXPECT_EQ(*back->public_key(), pair.public_key);

  auto empty = PreKeyRecord::deserialize({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->id(), 0u);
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
  second.signing_key = SenderSigningKey{Bytes(33, 5), {}};
  SenderKeyRecord record({first, second});
  auto back = SenderKeyRecord::deserialize(record.serialize());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, record);
}

TEST(SenderKeyRecords, ZeroAndEmptyFieldsAreLeftOut) {
  SenderKeyState zero;
  zero.chain_key = SenderChainKey{0, {}};
  zero.message_keys = {{0, {}}};
  SenderKeyRecord record({zero});
  // state: chain key (12 00), message key (22 00)
  EXPECT_EQ(record.serialize(), from_hex("0a04" "1200" "2200"));
  auto back = SenderKeyRecord::deserialize(record.serialize());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, record);

  EXPECT_TRUE(SenderKeyRecord().serialize().empty());
  EXPECT_TRUE(SenderKeyRecord::deserialize({})->states().empty());
  EXPECT_EQ(SenderKeyRecord::deserialize(from_hex("0a021000")).error().text(), "protobuf encoding was invalid");
  EXPECT_FALSE(SenderKeyRecord::deserialize(from_hex("0a03")));
}

TEST(SessionRecords, ContainerRoundTrip) {
  SessionRecord record(Bytes{1, 2, 3}, {Bytes{4}, Bytes{}});
  auto bytes = record.serialize();
  EXPECT_EQ(bytes, from_hex("0a03010203" "120104" "1200"));
  auto back = SessionRecord::deserialize(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, record);

  auto none = SessionRecord::deserialize({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->current_session());
  EXPECT_TRUE(SessionRecord::deserialize(from_hex("0a00"))->current_session().has_value());

  auto bad = SessionRecord::deserialize(from_hex("0a05"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid session: failed to decode session record protobuf");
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
    for (std::size_t cut = 0; cut <= s.size(); ++cut) inputs.emplace_back(s.begin(), s.begin() + cut);
    for (std::size_t i = 0; i < s.size(); ++i) {
      for (std::uint8_t bits : {0x01, 0x80, 0xff}) {
        Bytes damaged = s;
        damaged[i] ^= bits;
        inputs.push_back(damaged);
      }
    }
  }
  for (int i = 0; i < 500; ++i) inputs.push_back(random_bytes(static_cast<std::size_t>(i % 97)));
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
