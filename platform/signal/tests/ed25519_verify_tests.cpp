// Our Ed25519 verification against libsodium 1.0.18's, which it replaced: on crafted edge cases
// and on thousands of random signatures with random damage, both must give the same answer.

#include "platform/signal/ed25519_verify.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <string>
#include <vector>

#include "platform/signal/curve.hpp"
#include "platform/signal/field25519.hpp"
#include "platform/signal/hash.hpp"
#include "platform/signal/tests/test_util.hpp"

namespace platform::signal {
namespace {

using B32 = std::array<std::uint8_t, 32>;
using B64 = std::array<std::uint8_t, 64>;

B32 b32(std::string_view hex) {
  const Bytes v = test::from_hex(hex);
  B32 out{};
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

bool sodium_verify(const B64& sig, ByteView message, const B32& pk) {
  return crypto_sign_ed25519_verify_detached(sig.data(), message.data(), message.size(), pk.data()) == 0;
}

std::string hex(ByteView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// Asserts both verifications agree and returns their answer.
bool same_answer(const B64& sig, ByteView message, const B32& pk, const std::string& what) {
  const bool expected = sodium_verify(sig, message, pk);
  EXPECT_EQ(ed25519_verify(sig, message, pk), expected)
      << what << "\n sig " << hex(sig) << "\n pk  " << hex(pk) << "\n msg " << hex(message);
  return expected;
}

class Random {
 public:
  explicit Random(std::uint64_t seed) : gen_(seed) {}
  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(gen_); }
  template <typename T>
  void fill(T& bytes) {
    for (auto& b : bytes) b = static_cast<std::uint8_t>(gen_());
  }
  Bytes bytes(std::size_t n) {
    Bytes b(n);
    fill(b);
    return b;
  }
  B32 scalar() {
    B64 wide;
    fill(wide);
    B32 s;
    crypto_core_ed25519_scalar_reduce(s.data(), wide.data());
    return s;
  }

 private:
  std::mt19937_64 gen_;
};

struct Signed {
  B32 pk;
  B64 sig;
  Bytes message;
};

Signed sign(Random& rng, std::size_t message_size) {
  B32 seed;
  rng.fill(seed);
  Signed out;
  std::array<std::uint8_t, 64> sk;
  crypto_sign_ed25519_seed_keypair(out.pk.data(), sk.data(), seed.data());
  out.message = rng.bytes(message_size);
  crypto_sign_ed25519_detached(out.sig.data(), nullptr, out.message.data(), out.message.size(), sk.data());
  return out;
}

// y of 0, 1, p - 1, p, p + 1 and of the two pairs of points of order eight: with both sign bits,
// every encoding of a point of small order, and the non-canonical encodings of 0 and 1.
std::vector<B32> small_order_encodings() {
  std::vector<B32> out;
  for (std::string_view y : {"0000000000000000000000000000000000000000000000000000000000000000",
                             "0100000000000000000000000000000000000000000000000000000000000000",
                             "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                             "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                             "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                             "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
                             "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"}) {
    B32 e = b32(y);
    out.push_back(e);
    e[31] |= 0x80;
    out.push_back(e);
  }
  return out;
}

// The two pairs listed as of order eight are: 8 T is the identity and 4 T is not.
TEST(Ed25519Verify, ListedPointsOfOrderEightAreOfOrderEight) {
  const B32 identity = b32("0100000000000000000000000000000000000000000000000000000000000000");
  const auto encodings = small_order_encodings();
  for (std::size_t i = 10; i < 14; ++i) {
    B32 t = encodings[i];
    B32 four{};
    for (int k = 0; k < 3; ++k) {
      ASSERT_EQ(crypto_core_ed25519_add(t.data(), t.data(), t.data()), 0) << i;
      if (k == 1) four = t;
    }
    EXPECT_EQ(t, identity) << i;
    EXPECT_NE(four, identity) << i;
  }
}

TEST(Ed25519Verify, CraftedCasesAgreeWithLibsodium) {
  Random rng(1);
  const Signed good = sign(rng, 40);
  ASSERT_TRUE(same_answer(good.sig, good.message, good.pk, "valid"));
  EXPECT_FALSE(same_answer(good.sig, Bytes{}, good.pk, "empty message"));
  const Signed empty = sign(rng, 0);
  EXPECT_TRUE(same_answer(empty.sig, empty.message, empty.pk, "valid over the empty message"));
  const Signed long_message = sign(rng, 5000);
  EXPECT_TRUE(same_answer(long_message.sig, long_message.message, long_message.pk, "valid over 5000 bytes"));
  Bytes other = good.message;
  other[7] ^= 1;
  EXPECT_FALSE(same_answer(good.sig, other, good.pk, "other message"));

  // S at and above the order: L, L + 1, S + L (which holds arithmetically), bits 253 to 255.
  const B32 order = b32("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  auto with_s = [&](const B32& s) {
    B64 sig = good.sig;
    std::copy(s.begin(), s.end(), sig.begin() + 32);
    return sig;
  };
  auto add_le = [](B32 a, const B32& b) {
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
      const unsigned v = a[i] + b[i] + carry;
      a[i] = static_cast<std::uint8_t>(v);
      carry = v >> 8;
    }
    return a;
  };
  B32 s;
  std::copy(good.sig.begin() + 32, good.sig.end(), s.begin());
  B32 one{};
  one[0] = 1;
  EXPECT_FALSE(same_answer(with_s(order), good.message, good.pk, "S = L"));
  EXPECT_FALSE(same_answer(with_s(add_le(order, one)), good.message, good.pk, "S = L + 1"));
  EXPECT_FALSE(same_answer(with_s(add_le(s, order)), good.message, good.pk, "S + L"));
  for (std::uint8_t top : {0x20, 0x40, 0x80, 0xe0}) {
    B32 high = s;
    high[31] |= top;
    EXPECT_FALSE(same_answer(with_s(high), good.message, good.pk, "S with top bits " + std::to_string(top)));
  }
  EXPECT_FALSE(same_answer(with_s(B32{}), good.message, good.pk, "S = 0"));
  B32 below = order;
  below[0] -= 1;
  EXPECT_FALSE(same_answer(with_s(below), good.message, good.pk, "S = L - 1"));

  // R or A of small order, and the forgery R = identity, S = 0 under a key of small order.
  for (const B32& t : small_order_encodings()) {
    B64 sig = good.sig;
    std::copy(t.begin(), t.end(), sig.begin());
    EXPECT_FALSE(same_answer(sig, good.message, good.pk, "R of small order"));
    EXPECT_FALSE(same_answer(good.sig, good.message, t, "A of small order"));
    B64 forged{};
    forged[0] = 1;
    for (std::uint8_t m = 0; m < 8; ++m) {
      EXPECT_FALSE(same_answer(forged, Bytes{m}, t, "identity forgery"));
      std::copy(t.begin(), t.end(), forged.begin());
      EXPECT_FALSE(same_answer(forged, Bytes{m}, t, "R = A forgery"));
      forged = {};
      forged[0] = 1;
    }
  }

  // A: y >= p (every non-canonical y, both signs), y with no point, the other sign of x.
  for (int low = 0xed; low <= 0xff; ++low) {
    for (std::uint8_t sign_bit : {0x00, 0x80}) {
      B32 pk = b32("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
      pk[0] = static_cast<std::uint8_t>(low);
      pk[31] |= sign_bit;
      EXPECT_FALSE(same_answer(good.sig, good.message, pk, "A not canonical"));
    }
  }
  int off_curve = 0;
  for (std::uint8_t y = 2; y < 40; ++y) {
    for (std::uint8_t sign_bit : {0x00, 0x80}) {
      B32 pk{};
      pk[0] = y;
      pk[31] = sign_bit;
      off_curve += crypto_core_ed25519_is_valid_point(pk.data()) ? 0 : 1;
      EXPECT_FALSE(same_answer(good.sig, good.message, pk, "small y"));
    }
  }
  EXPECT_GT(off_curve, 0);
  B32 flipped = good.pk;
  flipped[31] ^= 0x80;
  EXPECT_FALSE(same_answer(good.sig, good.message, flipped, "A with the other x"));

  // R whose y has no point, or y >= p.
  for (std::uint8_t y = 2; y < 20; ++y) {
    B64 sig = good.sig;
    std::fill(sig.begin(), sig.begin() + 32, 0);
    sig[0] = y;
    EXPECT_FALSE(same_answer(sig, good.message, good.pk, "small R"));
    std::copy_n(b32("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f").begin(), 32, sig.begin());
    sig[0] = static_cast<std::uint8_t>(0xed + y);
    EXPECT_FALSE(same_answer(sig, good.message, good.pk, "R not canonical"));
  }
}

// Signatures that hold or fail by the torsion parts of A and R alone: A = a B + T, R = r B + T',
// S = r + h a. S B - h A = R exactly when T' = -h T, which libsodium's check (no cofactor)
// accepts; about one in eight of them.
TEST(Ed25519Verify, KeysAndNoncesWithTorsionAgreeWithLibsodium) {
  Random rng(2);
  const auto torsion = small_order_encodings();
  // The eight points of small order: the identity, order two, y = 0 both signs, order eight.
  const std::size_t points[] = {2, 4, 0, 1, 10, 11, 12, 13};
  int accepted = 0;
  for (int round = 0; round < 400; ++round) {
    const B32 a = rng.scalar(), r = rng.scalar();
    B32 a_point, r_point, pk, big_r;
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(a_point.data(), a.data()), 0);
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(r_point.data(), r.data()), 0);
    const B32 identity = torsion[2];
    const B32& t_a = round % 4 == 0 ? identity : torsion[points[rng.below(8)]];
    const B32& t_r = torsion[points[rng.below(8)]];
    ASSERT_EQ(crypto_core_ed25519_add(pk.data(), a_point.data(), t_a.data()), 0);
    ASSERT_EQ(crypto_core_ed25519_add(big_r.data(), r_point.data(), t_r.data()), 0);
    const Bytes message = rng.bytes(rng.below(100));
    const B64 digest = sha512({big_r, pk, message});
    B32 h, ha, s;
    crypto_core_ed25519_scalar_reduce(h.data(), digest.data());
    crypto_core_ed25519_scalar_mul(ha.data(), h.data(), a.data());
    crypto_core_ed25519_scalar_add(s.data(), r.data(), ha.data());
    B64 sig;
    std::copy(big_r.begin(), big_r.end(), sig.begin());
    std::copy(s.begin(), s.end(), sig.begin() + 32);
    accepted += same_answer(sig, message, pk, "torsion round " + std::to_string(round)) ? 1 : 0;
  }
  EXPECT_GT(accepted, 20);
  EXPECT_LT(accepted, 380);
}

// Random valid signatures, then random damage: bit flips in R, S, A or the message, S replaced
// by a random scalar, R by random bytes.
TEST(Ed25519Verify, RandomSignaturesWithRandomDamageAgreeWithLibsodium) {
  Random rng(3);
  int accepted = 0, refused = 0;
  for (int round = 0; round < 3000; ++round) {
    Signed v = sign(rng, rng.below(200));
    switch (round % 6) {
      case 0: break;
      case 1: {
        const std::size_t bit = rng.below(512);
        v.sig[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
        break;
      }
      case 2: {
        const std::size_t bit = rng.below(256);
        v.pk[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
        break;
      }
      case 3:
        if (v.message.empty()) {
          v.message.push_back(0);
        } else {
          const std::size_t bit = rng.below(v.message.size() * 8);
          v.message[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
        }
        break;
      case 4: {
        const B32 s = rng.scalar();
        std::copy(s.begin(), s.end(), v.sig.begin() + 32);
        break;
      }
      case 5:
        for (int i = 0; i < 32; ++i) v.sig[i] = static_cast<std::uint8_t>(rng.below(256));
        break;
    }
    (same_answer(v.sig, v.message, v.pk, "round " + std::to_string(round)) ? accepted : refused) += 1;
  }
  EXPECT_GE(accepted, 500);
  EXPECT_GE(refused, 2000);
}

// Through the XEdDSA keys: our verification of a Montgomery key and libsodium's of its Edwards
// form (y = (u - 1) / (u + 1), the signature's top bit as the sign of x), on random keys with
// random damage, keys whose Edwards form is of small order, and signatures with the sign bit set.
TEST(Ed25519Verify, XeddsaVerificationAgreesWithLibsodiumOnTheEdwardsForm) {
  auto oracle = [](const KeyBytes& u, ByteView message, const Signature& signature) {
    const Fe uf = Fe::from_bytes(u);
    B32 pk = ((uf - Fe::one()) * (uf + Fe::one()).invert()).to_bytes();
    pk[31] = static_cast<std::uint8_t>((pk[31] & 0x7f) | (signature[63] & 0x80));
    B64 sig = signature;
    sig[63] &= 0x7f;
    return sodium_verify(sig, message, pk);
  };
  Random rng(4);
  int accepted = 0;
  for (int round = 0; round < 1000; ++round) {
    const KeyPair pair = KeyPair::generate();
    const Bytes message = rng.bytes(rng.below(100));
    Signature sig = pair.private_key.calculate_signature(message);
    if (round % 2 == 1) {
      const std::size_t bit = rng.below(512);
      sig[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
    }
    const bool expected = oracle(pair.public_key.key_bytes(), message, sig);
    EXPECT_EQ(pair.public_key.verify_signature(message, sig), expected) << round;
    accepted += expected ? 1 : 0;
  }
  EXPECT_GE(accepted, 500);

  // u = 0 (y = -1), u = 1 (y = 0), and the u of the points of order eight, u = (1 + y) / (1 - y);
  // with R the identity, A or random, S zero or random, either sign bit.
  std::vector<KeyBytes> keys = {KeyBytes{}, b32("0100000000000000000000000000000000000000000000000000000000000000")};
  for (std::string_view y : {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
                             "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"}) {
    const Fe yf = Fe::from_bytes(b32(y));
    keys.push_back(((Fe::one() + yf) * (Fe::one() - yf).invert()).to_bytes());
  }
  for (const KeyBytes& u : keys) {
    const PublicKey key = PublicKey::from_bytes(u);
    for (int round = 0; round < 16; ++round) {
      Signature sig{};
      if (round % 4 == 0) sig[0] = 1;
      if (round % 4 == 1) std::copy(u.begin(), u.end(), sig.begin());
      if (round % 4 >= 2) rng.fill(sig);
      if (round % 4 == 3) std::fill(sig.begin() + 32, sig.end(), 0);
      sig[63] = static_cast<std::uint8_t>((sig[63] & 0x0f) | (round % 8 >= 4 ? 0x80 : 0));
      const Bytes message = {static_cast<std::uint8_t>(round)};
      EXPECT_EQ(key.verify_signature(message, sig), oracle(u, message, sig)) << hex(u) << " " << round;
    }
  }
}

// The signature's top bit picks the sign of x for the key's Edwards form, and the forms of a key
// are remembered between verifications: signatures under A (sign bit 1) and under -A (sign bit
// 0) of the same Montgomery key, verified in turns, each hold only with their own bit.
TEST(Ed25519Verify, BothSignsOfOneKeyInTurns) {
  Random rng(5);
  // a B with x negative, and -a B with x positive.
  B32 a = rng.scalar(), minus_a, negative_point, positive_point;
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(negative_point.data(), a.data()), 0);
  if ((negative_point[31] & 0x80) == 0) {
    crypto_core_ed25519_scalar_negate(minus_a.data(), a.data());
    a = minus_a;
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(negative_point.data(), a.data()), 0);
  }
  crypto_core_ed25519_scalar_negate(minus_a.data(), a.data());
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(positive_point.data(), minus_a.data()), 0);
  ASSERT_EQ(negative_point[31] & 0x80, 0x80);
  ASSERT_EQ(positive_point[31] & 0x80, 0);
  const Fe y = Fe::from_bytes(positive_point);
  const PublicKey key = PublicKey::from_bytes(((Fe::one() + y) * (Fe::one() - y).invert()).to_bytes());

  auto sign_with = [&](const B32& scalar, const B32& point, ByteView message) {
    const B32 r = rng.scalar();
    B32 big_r;
    crypto_scalarmult_ed25519_base_noclamp(big_r.data(), r.data());
    const auto digest = sha512({big_r, point, message});
    B32 h, ha, s;
    crypto_core_ed25519_scalar_reduce(h.data(), digest.data());
    crypto_core_ed25519_scalar_mul(ha.data(), h.data(), scalar.data());
    crypto_core_ed25519_scalar_add(s.data(), r.data(), ha.data());
    Signature sig;
    std::copy(big_r.begin(), big_r.end(), sig.begin());
    std::copy(s.begin(), s.end(), sig.begin() + 32);
    sig[63] = static_cast<std::uint8_t>(sig[63] | (point[31] & 0x80));
    return sig;
  };
  const Bytes message = {4, 5, 6};
  const Signature positive = sign_with(minus_a, positive_point, message);
  const Signature negative = sign_with(a, negative_point, message);
  Signature positive_flipped = positive, negative_flipped = negative;
  positive_flipped[63] ^= 0x80;
  negative_flipped[63] ^= 0x80;
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(key.verify_signature(message, positive)) << round;
    EXPECT_TRUE(key.verify_signature(message, negative)) << round;
    EXPECT_FALSE(key.verify_signature(message, positive_flipped)) << round;
    EXPECT_FALSE(key.verify_signature(message, negative_flipped)) << round;
  }
}

}  // namespace
}  // namespace platform::signal
