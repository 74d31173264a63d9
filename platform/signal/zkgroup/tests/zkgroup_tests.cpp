// Known answers for the group-credential building blocks: the hash objects, the 16-byte point
// encoding, the system points, group parameters, ciphertexts of service ids, profile keys and
// blobs, and the values derived from profile keys; and that malformed inputs fail cleanly.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/hex.hpp"
#include "platform/signal/random.hpp"
#include "platform/signal/zkgroup/edwards.hpp"
#include "platform/signal/field25519.hpp"
#include "platform/signal/zkgroup/group_params.hpp"
#include "platform/signal/zkgroup/profile_key.hpp"
#include "platform/signal/zkgroup/sho.hpp"

using namespace platform::signal;
using namespace platform::signal::zkgroup;

namespace {

Bytes unhex(std::string_view text) { return platform::base::hex_decode(text).value(); }

using platform::base::hex_encode;

// The text must decode to at most N bytes, since all of them are copied into the array; a shorter
// text leaves zeros at the end.
template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  Bytes b = unhex(text);
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> counting(int start) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(start + i);
  return out;
}

// Fixed ids, keys and randomness for the known answers: 0 to 15, 100 to 115, 0 to 31, 100 to 131
// and 200 to 231. Changing one of them invalidates every expected value derived from it.
const auto T16 = counting<16>(0);
const auto T16_1 = counting<16>(100);
const auto T32 = counting<32>(0);
const auto T32_1 = counting<32>(100);
const auto T32_2 = counting<32>(200);

// Runs the same calls on either hash object. The sizes sit just below, on and just above one and
// two 64-byte SHA-256 blocks, where buffering and padding mistakes would show. The squeezed bytes
// in the loop are dropped, but every call moves the state, so the last 63 bytes depend on all of
// them.
template <typename Sho>
std::string long_sequence() {
  Sho sho(as_bytes(""));
  sho.absorb_and_ratchet(as_bytes("abc"));
  for (int n : {63, 64, 65, 127, 128, 129}) sho.absorb_and_ratchet(Bytes(n, 0));
  for (int n : {63, 64, 65, 127, 128, 129}) sho.squeeze_and_ratchet(n);
  sho.absorb_and_ratchet(as_bytes("def"));
  return hex_encode(sho.squeeze_and_ratchet(63));
}

}  // namespace

TEST(Sho, HmacSha256KnownAnswers) {
  const std::string v64 =
      "392cb9449373037fa0c11aebed69cca3b7d3bc9790878f341729c65d5506442f04986cb5c9098f277c3ea640a4dc6e90372b433a90af9aea"
      "7072eaba3398c4fe";
  ShoHmacSha256 a(as_bytes("asd"));
  a.absorb_and_ratchet(as_bytes("asdasd"));
  EXPECT_EQ(hex_encode(a.squeeze_and_ratchet(64)), v64);
  ShoHmacSha256 b(as_bytes("asd"));
  b.absorb(as_bytes("asd"));
  b.absorb(as_bytes("asd"));  // absorbs in a row concatenate
  // Output blocks depend on the state and a counter, not on the requested length, so 65 bytes are
  // the 64-byte answer plus one more. That byte is the first of a third 32-byte block. No ratchet
  // is called here, because the squeeze does it.
  EXPECT_EQ(hex_encode(b.squeeze_and_ratchet(65)), v64 + "7a");
  EXPECT_EQ(long_sequence<ShoHmacSha256>(),
            "c5c13bcc6596c25fc4514eac9269dd6e3e57ef70f4bfb8d67fd3082ed9732d7790d8d2686f19eb2533a65c94bb8ceda0a068e1b615"
            "c81bb26e411889da9fb7");
}

// Uses the same inputs as the HMAC test. The answers differ because this object builds its
// chaining value and its blocks with plain SHA-256.
TEST(Sho, Sha256KnownAnswers) {
  ShoSha256 a(as_bytes("asd"));
  a.absorb_and_ratchet(as_bytes("asdasd"));
  EXPECT_EQ(hex_encode(a.squeeze_and_ratchet(65)),
            "ebe4ef29e18aa54137edd89c23f8bfeac2731c9f675da20e7c67d5ad68d7ee2d40a45232b599552d46b520082fb2705971f07b3158"
            "b072b63ab0934a05e6af6448");
  EXPECT_EQ(long_sequence<ShoSha256>(),
            "0ddeea973f3210f7725a3cdb2473f873aeab8feb32b80dee67f0cde7954e929a4e787aefee6dbe91d3fff1621aab8d0d29194f8af9"
            "86d6f357add0150df7d9");
}

TEST(Ristretto, LizardAndMapKnownAnswers) {
  struct Case {
    const char* data;
    const char* point;
  } cases[] = {
      {"00000000000000000000000000000000", "f0b7e34484f74cf00f15024b738539738646bbbe1e9bc7509a676815227e774f"},
      {"01010101010101010101010101010101", "cc92e81f585afc5caac88660d8d17e9025a44489a363042123f6af0702156e65"},
      {"000102030405060708090a0b0c0d0e0f", "c830573f8a8e7778671f76cdc796dc0a235cf177f197d9fcba06e84e96247444"},
      {"dddddddddddddddddddddddddddddddd", "ccb60554c081841037f821fa827b6a5bc2531f80e2647f1a858611f4ccfe3056"},
  };
  for (const auto& c : cases) {
    auto data = arr<16>(c.data);
    // Each case is checked in both directions: the encoding against the known point, then the
    // decoding of that point back to the data.
    Point p = lizard_encode(data);
    EXPECT_EQ(hex_encode(p.bytes()), c.point) << c.data;
    auto back = lizard_decode(p);
    ASSERT_TRUE(back.has_value()) << c.data;
    EXPECT_EQ(*back, data);
  }
  // Checks a single Elligator map by itself, without the search for embedded bytes that the cases
  // above go through.
  EXPECT_EQ(hex_encode(Point::map(unhex("b8f98731fd7b597143a006ef0769d329c0f9b939096646c60f7f071aa0668647")).bytes()),
            "b09ded61421d8ca6a85e1a9dd4d8e5a0c3f6e8efa9703fc1402098450bbef656");
}

// Decoding gives nothing when several preimages qualify, so random data also checks that exactly
// one candidate of a point is recognized as carrying the bytes.
TEST(Ristretto, LizardRoundTripsRandomData) {
  for (int i = 0; i < 200; ++i) {
    std::array<std::uint8_t, 16> data{};
    random_fill(data);
    auto back = lizard_decode(lizard_encode(data));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, data);
  }
  // A point that is not an encoding of 16 bytes (the base point, a random point) gives nothing.
  EXPECT_FALSE(lizard_decode(Point::base()).has_value());
}

TEST(Ristretto, FieldConstantsAndParsing) {
  // SQRT_M1 squared is -1; d's constants agree with their definitions.
  EXPECT_EQ(consts::sqrt_m1().square(), -Fe::one());
  // The two constants must differ by exactly a factor of sqrt(-1); a wrong sign or digit in either
  // one breaks the equality.
  EXPECT_EQ(consts::mdouble_invsqrt_a_minus_d() * consts::sqrt_m1(), consts::midouble_invsqrt_a_minus_d());
  // A value >= p reads as its residue.
  std::array<std::uint8_t, 32> p_bytes = arr<32>("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // These bytes are p itself, so the residue is zero. Field parsing reduces where point decoding
  // is strict: the same bytes are refused as a point below, since zero already has the encoding of
  // 32 zero bytes.
  EXPECT_TRUE(Fe::from_bytes(p_bytes).is_zero());
  // Points: the identity decodes; a non-canonical encoding and a short one do not.
  EXPECT_TRUE(Point::decode(Bytes(32, 0)).has_value());
  EXPECT_FALSE(Point::decode(p_bytes).has_value());
  EXPECT_FALSE(Point::decode(Bytes(31, 0)).has_value());
  // A valid encoding with its top bit set names the same point twice: refused.
  Bytes high(Point::base().bytes().begin(), Point::base().bytes().end());
  // Byte 31 is the most significant one, so this sets bit 255, which a canonical encoding leaves
  // clear.
  high[31] |= 0x80;
  EXPECT_FALSE(Point::decode(high).has_value());
  // Scalars: the group order itself is not canonical; one below it is.
  auto order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  EXPECT_FALSE(Scalar::from_canonical(order).has_value());
  // Byte 0 is the least significant, 0xed in the order, so subtracting one needs no borrow and
  // gives the largest canonical scalar.
  order[0] -= 1;
  EXPECT_TRUE(Scalar::from_canonical(order).has_value());
  // Multiplying by zero is the identity, not an error.
  EXPECT_TRUE((Scalar{} * Point::base()).is_identity());
  // Inverse square roots taken together agree with those taken one by one: zero, squares and
  // non-squares.
  Fe xs[8] = {Fe::zero(),           Fe::one(),         -Fe::one(),           consts::sqrt_m1(), consts::d(),
              consts::d().square(), consts::sqrt_id(), Fe::one() + Fe::one()};
  SqrtRatio together[8];
  // Having zero in the same batch as the other values shows that its result does not spill over
  // into theirs.
  invsqrt_many(xs, together, 8);
  for (int k = 0; k < 8; ++k) {
    const SqrtRatio alone = invsqrt(xs[k]);
    // Both parts matter: the root has to agree for non-squares too, not only the flag.
    EXPECT_EQ(together[k].was_square, alone.was_square) << k;
    EXPECT_EQ(together[k].root, alone.root) << k;
  }
}

// Sums and differences left uncarried for a product give the products of carried ones, also for
// the largest limbs a carried value can have (all limbs 2^51 - 1, p - 1, a product's output).
TEST(Ristretto, UncarriedSumsGiveTheSameProducts) {
  // Bit pattern 2^255 - 1, which fills all five 51-bit limbs. It lies above p = 2^255 - 19 and
  // stands for the residue 18, so it tests large limbs and reduction together.
  const Fe all_ones = Fe::from_bytes(arr<32>("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"));
  const Fe values[] = {Fe::zero(),          Fe::one(),   -Fe::one(),        all_ones,
                       all_ones * all_ones, consts::d(), -consts::sqrt_m1()};
  // Tries every ordered pair and triple of the seven values, so each one appears in each position,
  // including as the value subtracted.
  for (const Fe& a : values) {
    for (const Fe& b : values) {
      // Squaring is checked apart from the general product, since a helper's result may go into
      // either one.
      EXPECT_EQ(sum_for_product(a, b).square(), (a + b).square());
      EXPECT_EQ(difference_for_product(a, b).square(), (a - b).square());
      for (const Fe& c : values) {
        // Combines a sum with a difference; the next two lines pair two differences and two sums,
        // so each kind of uncarried factor meets each other kind.
        EXPECT_EQ(sum_for_product(a, b) * difference_for_product(c, a), (a + b) * (c - a));
        EXPECT_EQ(difference_for_product(a, b) * difference_for_product(b, c), (a - b) * (b - c));
        EXPECT_EQ(sum_for_product(a, b) * sum_for_product(b, c), (a + b) * (b + c));
      }
    }
  }
}

// Rebuilds the system points from their labels, so the stored points cannot drift from their
// derivation.
TEST(SystemPoints, DeriveFromTheirLabels) {
  auto two = [](const char* label) {
    // The empty second argument is not redundant: this constructor absorbs and ratchets once more
    // after the label, and even an empty absorb changes the state. With the one-argument
    // constructor the points would differ.
    ShoHmacSha256 sho(as_bytes(label), {});
    Point a = sho.get_point();
    // The second point comes from the state left by the first, so the order of the two calls
    // decides which point is which.
    Point b = sho.get_point();
    return hex_encode(a.bytes()) + hex_encode(b.bytes());
  };
  EXPECT_EQ(two("Signal_ZKGroup_20200424_Constant_UidEncryption_SystemParams_Generate"),
            hex_encode(uid_g_a1().bytes()) + hex_encode(uid_g_a2().bytes()));
  EXPECT_EQ(two("Signal_ZKGroup_20200424_Constant_ProfileKeyEncryption_SystemParams_Generate"),
            hex_encode(profile_key_g_b1().bytes()) + hex_encode(profile_key_g_b2().bytes()));
}

TEST(GroupParams, KnownAnswers) {
  // Everything in the secret parameters is derived from the master key, so 32 fixed bytes are
  // enough to pin the whole serialization.
  auto secret = GroupSecretParams::derive_from_master_key(T32_1);
  EXPECT_EQ(hex_encode(secret.serialize()),
            "006465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f8081828384e256730548f8ba09069b223eccc133f599f982"
            "7edc7084f8921e4a70cd9e"
            "4c94b0466e6fbcace9aae8b5bc1dfd941a7e2478696d32d2d685007276fac9a9ead5be9fd6ed09160b6d6b24bb3e64b2fcb6bba9cb"
            "80d3fa66e5093f3e6e1e11"
            "0c943401f91518e83d37f8fbd271ffaadbd095e347fc40853aa5efde6c745b3f07d8c075c601cb280cc4f2c9c52c075fc5336c63fe"
            "27b935db3bcce18e01c908"
            "338977bfd07545538e47361be67d99ce7019655f23e1814a2a7bd880d8773ad604a0b0dc3d64fec27a274e89c1d1bc33928874c58a"
            "d9ce4e9c923a043fa6967d"
            "0fce1b7ad669a5db8b4addef7862f7ffbaab050226fd7cd776758a17fc95999c56");
  EXPECT_EQ(hex_encode(secret.public_params().serialize()),
            "0084eb261450a8824e84b595641f1b8e110ab63e239a93f5dbd845a2159b270793d8c075c601cb280cc4f2c9c52c075fc5336c63fe"
            "27b935db3bcce18e01c90833ce1b7ad669a5db8b4addef7862f7ffbaab050226fd7cd776758a17fc95999c56");
  EXPECT_EQ(hex_encode(secret.group_id()), "84eb261450a8824e84b595641f1b8e110ab63e239a93f5dbd845a2159b270793");
  // Generating takes its randomness from the caller, so a fixed input gives a fixed master key.
  // The master key is not the input itself, as both answers show.
  EXPECT_EQ(hex_encode(GroupSecretParams::generate(Bytes(32, 0)).master_key()),
            "ba49ecfb3a51e63b3e1df856e081801b1d4ddb597b4db9bd38269539b3787b3d");
  EXPECT_EQ(hex_encode(GroupSecretParams::generate(T32).master_key()),
            "79e55504e8f4a0617532df3edbf954a5c86cd29de2492f8bdebeac54f94d93ca");

  // Round trips, and parses that must fail: length, version byte, a bad point, a bad scalar.
  auto bytes = secret.serialize();
  auto again = GroupSecretParams::deserialize(bytes);
  ASSERT_TRUE(again.has_value());
  // Compares serialized bytes, which covers every field that is written out.
  EXPECT_EQ(again->serialize(), bytes);
  auto pub = secret.public_params().serialize();
  ASSERT_TRUE(GroupPublicParams::deserialize(pub).has_value());
  struct Bad {
    const char* what;
    Bytes input;
    bool secret;
  };
  // Works on a copy, so the valid serializations can be reused for each bad case.
  auto with = [](Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  // Each entry breaks one thing. Offsets 97 + 31 and 161 + 31 are the top bytes of little-endian
  // 32-byte values, and 0xff there exceeds both the group order and the field prime. Writing 0x01
  // at offset 65 makes the first byte of a point odd, and canonical Ristretto255 encodings are
  // even.
  Bad bad[] = {
      {"short secret", Bytes(bytes.begin(), bytes.end() - 1), true},
      {"long secret", concat({bytes, Bytes{0}}), true},
      {"secret version", with(bytes, 0, 1), true},
      {"secret scalar a1 not canonical", with(bytes, 97 + 31, 0xff), true},
      {"secret point A", with(bytes, 161 + 31, 0xff), true},
      {"public version", with(pub, 0, 3), false},
      {"public point B", with(pub, 65, 0x01), false},
      {"short public", Bytes(pub.begin(), pub.end() - 2), false},
  };
  for (const auto& b : bad) {
    // The flag picks the parser that the input was made for, so a refusal is not merely caused by
    // feeding it to the wrong type.
    if (b.secret) {
      EXPECT_FALSE(GroupSecretParams::deserialize(b.input).has_value()) << b.what;
    } else {
      EXPECT_FALSE(GroupPublicParams::deserialize(b.input).has_value()) << b.what;
    }
  }
}

// T16 appears both as an ACI and as a PNI with different ciphertexts, so the kind of id is part of
// what is encrypted. No randomness is passed in, and equal ids in one group give equal
// ciphertexts.
TEST(GroupParams, ServiceIdCiphertexts) {
  auto secret = GroupSecretParams::derive_from_master_key(T32_1);
  struct Case {
    ServiceId id;
    const char* ciphertext;
  } cases[] = {
      {ServiceId::aci(T16),
       "00765de9df4cfa5487f360e29e99343e91811baec331c4680985e608ca5d408e21725c6aa1b61d5a8b48d75f4aaa9a3cbe88d3e0f1a5431"
       "9081f77c72c8f525474"},
      {ServiceId::pni(T16_1),
       "00de749a0fef17b06bbce74ca5d0f7a0c45f443a1901f1e3e016d3548e50a2fa19ce6b27ac467ed9c9f5018b2a4456b6c2b1a91454422fd"
       "d473c9636a8459e1c17"},
      {ServiceId::pni(T16),
       "00eef2a36742f787be75ab50597af45bb7a6c394456e9b6f4c92bba15d6d645c0926933b0c311167164ae2775b5c249e38c8b9ccdb555d3"
       "863730a6e7d81ed3a41"},
  };
  for (const auto& c : cases) {
    auto ct = secret.encrypt_service_id(c.id);
    EXPECT_EQ(hex_encode(ct.serialize()), c.ciphertext);
    // Decrypts the known bytes and not the ciphertext just made, so an error shared by encryption
    // and decryption cannot cancel out.
    auto parsed = UuidCiphertext::deserialize(unhex(c.ciphertext));
    ASSERT_TRUE(parsed.has_value());
    auto id = secret.decrypt_service_id(*parsed);
    ASSERT_TRUE(id.has_value()) << c.ciphertext;
    EXPECT_EQ(*id, c.id);
  }
  // Pins one of the intermediate points, which helps to tell a wrong id encoding from a wrong
  // encryption step.
  EXPECT_EQ(hex_encode(UidStruct::of(ServiceId::pni(T16_1)).m2.bytes()),
            "92a4ed2b2ccc433cfb52ddb8cebc5a00dd101fb175ef5428a2f2b598fb42b40d");

  // The identity ciphertext parses but does not decrypt; another group's ciphertext does not
  // decrypt either; a wrong version, a wrong length and a bad point fail to parse.
  auto identity = UuidCiphertext::deserialize(Bytes(65, 0));
  ASSERT_TRUE(identity.has_value());
  EXPECT_FALSE(secret.decrypt_service_id(*identity).has_value());
  auto other = GroupSecretParams::derive_from_master_key(T32_2);
  // The ciphertext is well-formed and only the group key differs, so decryption itself must notice
  // the mismatch.
  EXPECT_FALSE(other.decrypt_service_id(secret.encrypt_service_id(ServiceId::aci(T16))).has_value());
  Bytes good = unhex(cases[0].ciphertext);
  Bytes wrong_version = good;
  wrong_version[0] = 1;
  Bytes bad_point = good;
  // Byte 64 is the top byte of the second point; 0xff there makes the encoding non-canonical.
  bad_point[64] = 0xff;
  EXPECT_FALSE(UuidCiphertext::deserialize(wrong_version).has_value());
  EXPECT_FALSE(UuidCiphertext::deserialize(Bytes(good.begin(), good.end() - 1)).has_value());
  EXPECT_FALSE(UuidCiphertext::deserialize(bad_point).has_value());
  EXPECT_FALSE(ServiceId::from_fixed_width(Bytes(17, 2)).has_value());
}

TEST(ProfileKeys, KnownAnswers) {
  auto secret = GroupSecretParams::derive_from_master_key(T32_1);
  const ProfileKey key = T32_2;
  // The points are derived from the key and the ACI together, so the known answers hold only for
  // this pair.
  auto s = ProfileKeyStruct::of(key, T16);
  EXPECT_EQ(hex_encode(s.m3.bytes()), "92ef56d4dd38174456925c6d49495d5c53260a2b028d45855b822d7f0ef04453");
  EXPECT_EQ(hex_encode(s.m4.bytes()), "0629b905116e80321c4e12c2f6e10cfdc468735d141d1340933645b3b15f530f");
  auto commitment = ProfileKeyCommitment::of(key, T16);
  EXPECT_EQ(hex_encode(commitment.serialize()),
            "007c0106b479f962a4363b535e57bb4121cfe6dc35e3d12f0cec510d62e28bf33a78a4a600e55744a6a90effaf7950adc065a9eb95"
            "8753bae364382830c2904e0e88ee32b758114a2325cc605d9ff2507f9a2e8d3f28e280eb161b242851b0ce16");
  // Checks the round trip with the type's own equality, since the bytes were already compared
  // above.
  EXPECT_EQ(ProfileKeyCommitment::deserialize(commitment.serialize()).value(), commitment);
  // The version comes back as hex text, so it is compared directly and not passed through
  // hex_encode.
  EXPECT_EQ(profile_key_version(key, T16), "754647b64a6537249571052abbedf61823694333b617eea84b17c9e4eca91cc4");
  // Derived from the profile key alone, without an ACI, and 16 bytes long. Two further keys guard
  // against an answer that fits only one input.
  EXPECT_EQ(hex_encode(derive_access_key(key)), "cb3197c5b4a326e99494c0dec17da8c7");
  EXPECT_EQ(hex_encode(derive_access_key(arr<32>("b9598050555b91b45cd71d821663bb111e23d2f59f5b6b8b2d6299b3fadb96ac"))),
            "24fb96d4a5e333e9d4451205b9e2faed");
  EXPECT_EQ(hex_encode(derive_access_key(arr<32>("261c5feefd684059efd4f51c11d77d51bf253dc4a92f7372ae0ac0402bd35fb8"))),
            "e895c30cf780757d22f7a179708b14a1");

  auto ct = secret.encrypt_profile_key(key, T16);
  EXPECT_EQ(hex_encode(ct.serialize()),
            "007cbf06179c539f35192edea05ccba3810a63a17826a091dd43ec58a3f6983e05f4256adbe8cb2e5271a87532247d654c2df3eb49"
            "5c91249475fe01459e96b247");
  auto back = secret.decrypt_profile_key(ct, T16);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, key);
  // Bound to the ACI: decrypting for another ACI fails.
  EXPECT_FALSE(secret.decrypt_profile_key(ct, T16_1).has_value());
  // Random keys round-trip, including ones with the masked bits set.
  for (int i = 0; i < 20; ++i) {
    // One fixed key could round-trip by luck. Random ones vary the bits that the point encoding
    // does not carry, which decryption has to recover for the key to compare equal.
    ProfileKey k{};
    random_fill(k);
    auto r = secret.decrypt_profile_key(secret.encrypt_profile_key(k, T16), T16);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, k);
  }
}

TEST(Blobs, KnownAnswersAndFailures) {
  auto secret = GroupSecretParams::derive_from_master_key(T32_1);
  auto plain = unhex("0102030405060708111213141516171819");
  // The second argument is the randomness. Fixing it makes the blob reproducible; the 17 bytes of
  // plaintext become 50, a constant overhead of 33.
  auto blob = secret.encrypt_blob(plain, T32_2);
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(hex_encode(*blob),
            "dd4d032ca9bb75a4a78541b90cb4e95743f3b0dabfc7e11101b098e34f6cf6513940a04c1f20a302692afdc7087f10196000");
  EXPECT_EQ(secret.decrypt_blob(*blob).value(), plain);

  // A second group with its own key, used for the padding cases and later to show that a blob does
  // not open under another group.
  auto zero = GroupSecretParams::generate(Bytes(32, 0));
  auto team = as_bytes("secret team");
  EXPECT_EQ(hex_encode(zero.encrypt_blob(team, Bytes(32, 0)).value()),
            "3798afe9c65ffb35a63b2c048b16f19dd50ee9acc33cc925667a9abad4d4c6f86675fa8e32243e0831203700");
  // The last argument adds 8 bytes of padding: the 11-byte text gives 44 bytes without it and 52
  // with it. Decryption strips the padding again, as the comparison below shows.
  auto padded = zero.encrypt_blob(team, Bytes(32, 0), 8).value();
  EXPECT_EQ(hex_encode(padded),
            "880a70e071b33f81e1219842c8514f34901abb734c191292ac325455d898da000484080099c620f86675fa8e32243e0831203700");
  EXPECT_EQ(zero.decrypt_blob(padded).value(), Bytes(team.begin(), team.end()));

  Bytes tampered = *blob;
  // A single flipped bit must make decryption fail, not return altered plaintext.
  tampered[3] ^= 1;
  EXPECT_FALSE(secret.decrypt_blob(tampered).has_value());
  // Twelve bytes are fewer than the 33 bytes of overhead, so this must be refused before any part
  // is read out of range.
  EXPECT_FALSE(secret.decrypt_blob(Bytes(blob->begin(), blob->begin() + 12)).has_value());
  EXPECT_FALSE(zero.decrypt_blob(*blob).has_value());
  // The final reserved byte is not checked.
  Bytes last = *blob;
  // The valid blob ends in 0, so 7 is a real change, yet the plaintext must still come back.
  last.back() = 7;
  EXPECT_EQ(secret.decrypt_blob(last).value(), plain);
}

TEST(Ristretto, MultiscalarSumMatchesSingleProducts) {
  for (int round = 0; round < 20; ++round) {
    std::vector<Scalar> ks;
    std::vector<Point> ps;
    Point expected;
    // Rounds use one to five terms. From three terms on, the third point is the identity, which
    // must add nothing whatever its scalar is. The expected sum is built from single products, so
    // it does not use the code being tested.
    for (int k = 0; k < 1 + round % 5; ++k) {
      Bytes wide(64);
      random_fill(wide);
      ks.push_back(Scalar::from_wide(wide));
      random_fill(wide);
      ps.push_back(k == 2 ? Point{} : Point::from_uniform(wide));
      expected = expected + ks.back() * ps.back();
    }
    EXPECT_EQ(multiscalar_mul_vartime(ks, ps), expected);
    EXPECT_EQ(multiscalar_mul(ks, ps), expected);
  }
  // A sum that cancels is the identity.
  Scalar one = Scalar::from_u64(1);
  // Equal points with opposite scalars cancel. The running sum then reaches the identity through
  // an addition of inverse points, a case that random input practically never hits.
  EXPECT_TRUE(multiscalar_mul_vartime({one, -one}, {Point::base(), Point::base()}).is_identity());
  EXPECT_TRUE(multiscalar_mul({one, -one}, {Point::base(), Point::base()}).is_identity());
  // A lone zero scalar leaves nothing to add, so the result must be the starting identity.
  EXPECT_TRUE(multiscalar_mul({Scalar{}}, {Point::base()}).is_identity());
}

// Scalars whose digits reach the ends of the tables: zero, one, the largest (the order less one),
// runs of the largest and smallest signed digits, and random ones.
std::vector<Scalar> edge_scalars() {
  std::vector<Scalar> out{Scalar{},
                          Scalar::from_u64(1),
                          -Scalar::from_u64(1),
                          Scalar::from_u64(8),
                          Scalar::from_u64(0x8888888888888888u),
                          -Scalar::from_u64(0x8888888888888888u)};
  std::array<std::uint8_t, 32> nines{};
  nines.fill(0x99);
  // The group order's top byte is 0x10, so 0x09 here keeps the value canonical. Leaving 0x99 in
  // place would make from_canonical fail and value() would have nothing to return.
  nines[31] = 0x09;
  out.push_back(Scalar::from_canonical(nines).value());
  for (int i = 0; i < 8; ++i) {
    Bytes wide(64);
    random_fill(wide);
    out.push_back(Scalar::from_wide(wide));
  }
  return out;
}

// Compares the Edwards arithmetic with the products of Scalar and Point, over one random point and
// every edge scalar. Three routes are covered: a precomputed table, a variable base and a one-term
// sum.
TEST(Edwards, ProductsMatchTheLibrarysOwn) {
  Bytes wide(64);
  random_fill(wide);
  const Point p = Point::from_uniform(wide);
  // The table is built once and reused for all scalars, so this also checks that a multiplication
  // leaves it unchanged.
  const edwards::FixedBase table(p);
  const std::vector<Scalar> scalars = edge_scalars();
  std::vector<edwards::Extended> points;
  for (const Scalar& k : scalars) {
    const Point expected = k * p;
    // Results are encoded before comparing: one element has several internal representatives but a
    // single canonical encoding.
    EXPECT_EQ(edwards::encode(table.mul(k)), expected);
    EXPECT_EQ(edwards::encode(edwards::mul(k, edwards::decode(p))), expected);
    EXPECT_EQ(edwards::encode(edwards::multiscalar_mul_vartime({k}, {edwards::decode(p)})), expected);
  }
  // The Elligator maps, and equality whatever the representative.
  for (int round = 0; round < 8; ++round) {
    random_fill(wide);
    // All-zero input is an edge that random bytes would practically never produce. The fill comes
    // first in each round, so later rounds are random again.
    if (round == 0) std::fill(wide.begin(), wide.end(), 0);
    const edwards::Extended mapped = edwards::from_uniform(wide);
    EXPECT_EQ(edwards::encode(mapped), Point::from_uniform(wide));
    // One side comes straight from the map, the other went through an encoding and back, so their
    // coordinates may differ although they are the same element.
    EXPECT_TRUE(edwards::same_element(mapped, edwards::decode(Point::from_uniform(wide))));
    // Adding the random point p gives a different element, which shows that same_element does not
    // simply accept everything.
    EXPECT_FALSE(edwards::same_element(mapped, edwards::decode(Point::from_uniform(wide) + p)));
  }
  // The identity as a base point, and a sum over every edge scalar at once.
  EXPECT_TRUE(edwards::encode(edwards::FixedBase(Point{}).mul(scalars.back())).is_identity());
  std::vector<Point> ps;
  Point expected;
  // All 15 edge scalars go into one sum, each with its own random point. A wrong digit for one
  // scalar cannot be hidden by another, because the points are unrelated.
  for (const Scalar& k : scalars) {
    random_fill(wide);
    ps.push_back(Point::from_uniform(wide));
    expected = expected + k * ps.back();
  }
  EXPECT_EQ(multiscalar_mul(scalars, ps), expected);
  EXPECT_EQ(multiscalar_mul_vartime(scalars, ps), expected);
}
