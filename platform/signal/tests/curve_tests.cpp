/*
 * Pins Curve25519 key agreement, key encoding, signing and the identity keys built on them. Known
 * answers from RFC 7748 fix the exact output of the arithmetic, while the signature tests draw
 * fresh keys on each run and so check how signing and verifying relate, not exact bytes. Decoding
 * and agreement give a result that tests false on failure, and several cases compare its error
 * text or kind, so rewording an error breaks them. Signature cases start from a signature that
 * verifies, then change the message, the key or single bytes and expect a plain false.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/signal/curve.hpp"
#include "platform/signal/identity_key.hpp"
#include "platform/signal/tests/test_util.hpp"

namespace platform::signal {
namespace {

using test::from_hex;
using test::to_vec;

// The hex must decode to no more than 32 bytes, because the copy is bounded by the input and not
// by the array. Shorter input leaves zeros at the end.
KeyBytes key_bytes(std::string_view hex) {
  auto v = from_hex(hex);
  KeyBytes k{};
  std::copy(v.begin(), v.end(), k.begin());
  return k;
}

// RFC 7748 section 5.2.
TEST(X25519, KnownAnswersFromRfc7748) {
  struct {
    const char* scalar;
    const char* u;
    const char* out;
  } vectors[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& v : vectors) {
    auto out = x25519(key_bytes(v.scalar), key_bytes(v.u));
    ASSERT_TRUE(out);
    EXPECT_EQ(to_vec(*out), from_hex(v.out));
  }
}

TEST(X25519, IteratedKnownAnswersFromRfc7748) {
  // Little-endian 9, the base point's u, serves as both the scalar and the coordinate of the first
  // round.
  KeyBytes k = key_bytes("0900000000000000000000000000000000000000000000000000000000000000");
  KeyBytes u = k;
  for (int i = 1; i <= 1000; ++i) {
    auto out = x25519(k, u);
    ASSERT_TRUE(out);
    // The old scalar has to move into u before k takes the output; swapping these two lines would
    // feed the output back as both inputs.
    u = k;
    k = *out;
    if (i == 1) {
      // The value after one round tells a broken single multiplication from an error that shows up
      // only over the long chain.
      EXPECT_EQ(to_vec(k), from_hex("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
    }
  }
  EXPECT_EQ(to_vec(k), from_hex("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
}

// RFC 7748 section 6.1, through the key types.
TEST(X25519, DiffieHellmanFromRfc7748) {
  auto alice = PrivateKey::deserialize(from_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  auto bob = PrivateKey::deserialize(from_hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(to_vec(alice->public_key().key_bytes()),
            from_hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(to_vec(bob->public_key().key_bytes()),
            from_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  auto ab = alice->calculate_agreement(bob->public_key());
  auto ba = bob->calculate_agreement(alice->public_key());
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
  EXPECT_EQ(to_vec(*ab), from_hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
}

TEST(X25519, RefusesLowOrderPeerKey) {
  // A clamped scalar is a multiple of 8, so a low order peer point would lead to the same shared
  // value for any private key. The agreement must therefore fail whichever key is generated here.
  auto zero = PublicKey::from_bytes(KeyBytes{});
  EXPECT_FALSE(PrivateKey::generate().calculate_agreement(zero));
}

TEST(Keys, PublicKeyDecodingErrors) {
  // The type byte is judged before the length: the second input is wrong in both, yet reports its
  // type. The length in the message counts the type byte, so 32 bytes of 0x05 are one short of the
  // 33 needed.
  struct {
    Bytes input;
    const char* error;
  } cases[] = {
      {{}, "no key type identifier"},
      {{0x06, 1, 2}, "bad key type <0x06>"},
      {Bytes(32, 0x05), "bad key length <32> for key with type <Djb>"},
  };
  for (const auto& c : cases) {
    auto key = PublicKey::deserialize(c.input);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text(), c.error);
  }
  auto good = KeyPair::generate().public_key.serialize();
  EXPECT_EQ(good.size(), 33u);
  EXPECT_EQ(good[0], 0x05);
  EXPECT_TRUE(PublicKey::deserialize(good));
}

TEST(Keys, PrivateKeyIsClampedAndExactly32Bytes) {
  // All-ones input shows the bits that clamping clears: 0xff loses its low three bits to give
  // 0xf8, and the last byte loses its top bit to give 0x7f.
  auto key = PrivateKey::deserialize(Bytes(32, 0xff));
  ASSERT_TRUE(key);
  auto bytes = key->serialize();
  EXPECT_EQ(bytes[0], 0xf8);
  EXPECT_EQ(bytes[31], 0x7f);
  // Private keys carry no type byte, so the length reported is that of the raw key.
  EXPECT_EQ(PrivateKey::deserialize(Bytes(31, 1)).error().text(), "bad key length <31> for key with type <Djb>");
  EXPECT_FALSE(PrivateKey::deserialize(Bytes(33, 1)));
}

TEST(Signatures, SignAndVerify) {
  auto pair = KeyPair::generate();
  Bytes message = to_vec(as_bytes("the signed pre-key"));
  auto sig = pair.private_key.calculate_signature(message);
  EXPECT_TRUE(pair.public_key.verify_signature(message, sig));
  // The scalar half is below the group order, slightly above 2^252, which leaves this top bit
  // free. Verification reads it as the sign of the Edwards x, and signing must leave it clear.
  EXPECT_EQ(sig[63] & 0x80, 0);

  Bytes other = message;
  other[0] ^= 1;
  EXPECT_FALSE(pair.public_key.verify_signature(other, sig));
  // First and last bytes of R, then first and last bytes of s.
  for (std::size_t i : {0, 31, 32, 63}) {
    auto bad = sig;
    bad[i] ^= 0x01;
    EXPECT_FALSE(pair.public_key.verify_signature(message, bad)) << "flipped byte " << i;
  }
  EXPECT_FALSE(pair.public_key.verify_signature(message, ByteView(sig.data(), 63)));
  EXPECT_FALSE(KeyPair::generate().public_key.verify_signature(message, sig));
  EXPECT_TRUE(pair.public_key.verify_signature({}, pair.private_key.calculate_signature({})));
}

// Verification maps the Montgomery key to its Edwards form: many keys round-trip, and keys whose
// u is not a canonical field element or has no image (u = p - 1) verify nothing.
TEST(Signatures, VerifyAcrossKeysAndAtTheEdgeOfTheField) {
  const Bytes message = to_vec(as_bytes("m"));
  for (int i = 0; i < 200; ++i) {
    auto pair = KeyPair::generate();
    ASSERT_TRUE(pair.public_key.verify_signature(message, pair.private_key.calculate_signature(message))) << i;
  }
  auto pair = KeyPair::generate();
  const auto sig = pair.private_key.calculate_signature(message);
  // The map y = (u - 1) / (u + 1) divides by zero at p - 1. The other two are second encodings of
  // 0 and 9, which must not pass as aliases of those keys.
  for (std::string_view u : {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",     // p - 1
                             "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",     // p
                             "0900000000000000000000000000000000000000000000000000000000000080"}) {  // 9 + 2^255
    EXPECT_FALSE(PublicKey::from_bytes(key_bytes(u)).verify_signature(message, sig)) << u;
  }
}

// Keys met again reuse their Edwards form: verifying round after round over more keys than are
// remembered, in turns, every key still takes only its own signatures.
TEST(Signatures, KeysVerifiedInTurnsKeepTheirOwnEdwardsForm) {
  const Bytes message = to_vec(as_bytes("turns"));
  std::vector<KeyPair> pairs;
  std::vector<Signature> sigs;
  for (int i = 0; i < 6; ++i) {
    pairs.push_back(KeyPair::generate());
    sigs.push_back(pairs.back().private_key.calculate_signature(message));
  }
  for (int round = 0; round < 3; ++round) {
    for (std::size_t k = 0; k < pairs.size(); ++k) {
      // The offset runs from 1 to 3 over the three rounds, so this never picks the key's own
      // signature: k = 5 in round 2 gives 8 % 6 = 2. With six rounds the offset would reach 6 and
      // wrap back to k.
      const std::size_t other = (k + 1 + round) % pairs.size();
      EXPECT_TRUE(pairs[k].public_key.verify_signature(message, sigs[k])) << round << " " << k;
      EXPECT_FALSE(pairs[k].public_key.verify_signature(message, sigs[other])) << round << " " << k;
    }
  }
}

// Forgeries that hold arithmetically: s + q for s, and R = identity, s = 0 under a key of
// order two (u = 0, so y = -1), which "holds" for every message whose h is even.
TEST(Signatures, NonCanonicalAndSmallOrderForgeriesAreRefused) {
  const auto pair = KeyPair::generate();
  const Bytes message = {1, 2, 3};
  Signature sig = pair.private_key.calculate_signature(message);
  static constexpr std::uint8_t q[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                         0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Byte-wise little-endian addition: 0x20 + 0xed = 0x10d stores 0x0d and carries 1. Since s is
  // below q, the sum stays under 2^254, so nothing carries out of the last byte and the sign bit
  // stays clear.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned v = sig[32 + i] + q[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  EXPECT_FALSE(pair.public_key.verify_signature(message, sig));

  const PublicKey order_two = PublicKey::from_bytes(KeyBytes{});
  Signature forged{};
  forged[0] = 1;  // R = identity, s = 0
  // The parity of h changes with the message, so one message would be refused by luck half the
  // time. Over sixteen, a verifier lacking the check would almost surely accept at least one.
  for (std::uint8_t m = 0; m < 16; ++m) {
    EXPECT_FALSE(order_two.verify_signature(Bytes{m}, forged)) << int(m);
  }
}

TEST(Signatures, SameRandomnessGivesSameSignature) {
  auto key = PrivateKey::generate();
  std::array<std::uint8_t, 64> z{};
  z[0] = 1;
  EXPECT_EQ(key.calculate_signature(as_bytes("m"), z), key.calculate_signature(as_bytes("m"), z));
  // Without explicit randomness each call draws its own, so two signatures of one message differ.
  EXPECT_NE(key.calculate_signature(as_bytes("m")), key.calculate_signature(as_bytes("m")));
}

TEST(IdentityKeys, PairSerialisesAs69ByteProtobuf) {
  auto pair = IdentityKeyPair::generate();
  auto bytes = pair.serialize();
  // Two length-delimited fields: 2 + 33 bytes for the typed public key, then 2 + 32 for the raw
  // private key. The second tag thus sits at offset 35.
  ASSERT_EQ(bytes.size(), 69u);
  EXPECT_EQ(bytes[0], 0x0a);
  EXPECT_EQ(bytes[1], 0x21);
  EXPECT_EQ(bytes[2], 0x05);
  EXPECT_EQ(bytes[35], 0x12);
  EXPECT_EQ(bytes[36], 0x20);
  auto back = IdentityKeyPair::deserialize(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->public_key(), pair.public_key());
  EXPECT_EQ(back->private_key().serialize(), pair.private_key().serialize());

  // Unknown fields are skipped; a malformed field is a protobuf error; bad keys are key errors.
  Bytes with_unknown = bytes;
  // Field 3 as a varint with value 1.
  with_unknown.insert(with_unknown.end(), {0x18, 0x01});
  EXPECT_TRUE(IdentityKeyPair::deserialize(with_unknown));
  // The length promises 33 bytes and one follows; the next input gives field 1 a varint tag with
  // no value.
  EXPECT_EQ(IdentityKeyPair::deserialize(Bytes{0x0a, 0x21, 0x05}).error().text(), "protobuf encoding was invalid");
  EXPECT_EQ(IdentityKeyPair::deserialize(Bytes{0x08}).error().text(), "protobuf encoding was invalid");
  // An empty message is valid protobuf, so the failure comes from decoding the absent public key
  // as empty bytes.
  EXPECT_EQ(IdentityKeyPair::deserialize(Bytes{}).error().text(), "no key type identifier");
  // The first 35 bytes are the whole public key field, so decoding gets as far as the one-byte
  // private key.
  Bytes short_private(bytes.begin(), bytes.begin() + 35);
  short_private.insert(short_private.end(), {0x12, 0x01, 0x00});
  EXPECT_EQ(IdentityKeyPair::deserialize(short_private).error().kind, SignalErrorKind::BadKeyLength);
}

TEST(IdentityKeys, AlternateIdentitySignature) {
  auto pni = IdentityKeyPair::generate();
  auto aci = IdentityKeyPair::generate();
  auto sig = pni.sign_alternate_identity(aci.identity_key());
  EXPECT_TRUE(pni.identity_key().verify_alternate_identity(aci.identity_key(), sig));
  // Signer and subject are not interchangeable: swapping them fails, and so does naming the signer
  // as its own subject.
  EXPECT_FALSE(aci.identity_key().verify_alternate_identity(pni.identity_key(), sig));
  EXPECT_FALSE(pni.identity_key().verify_alternate_identity(pni.identity_key(), sig));
  // It is not a plain signature of the other key: the domain prefix keeps the two apart.
  EXPECT_FALSE(pni.public_key().verify_signature(aci.identity_key().serialize(), sig));
}

}  // namespace
}  // namespace platform::signal
