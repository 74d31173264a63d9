/*
 * Exercises the Kyber-1024 KEM through its public functions: key generation, encapsulation,
 * decapsulation, and the parsing of keys and ciphertexts. Most cases use seeded keys and fixed
 * randomness so that a failure repeats exactly; one uses the random entry points. Expected
 * rejection secrets and embedded hashes are recomputed with the SHA-3 helpers from the key's own
 * bytes. The byte offsets in the cases follow from the layouts of the secret key and the
 * ciphertext, so they change with the parameter set.
 */
#include "platform/base/hex.hpp"
#include "platform/signal/kem/kem.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/signal/kem/sha3.hpp"

namespace platform::signal::kem {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Steps by 31 and wraps at 256, so nearby starts give different arrays: from 200 the bytes run
// 200, 231, 6.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t start) {
  std::array<std::uint8_t, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(start + 31 * i);
  return out;
}

// The expectation only records a failure and doesn't stop, so the dereference relies on seeding
// having succeeded.
KeyPair seeded_pair(std::uint8_t start) {
  auto pair = key_pair_from_seed(filled<key_seed_size>(start));
  EXPECT_TRUE(pair.has_value());
  return *pair;
}

TEST(Kem, EncapsulatedSecretDecapsulatesUnderTheSameKey) {
  for (std::uint8_t start : {0, 1, 99, 200}) {
    const KeyPair pair = seeded_pair(start);
    // The randomness starts at another value than the key seed, so the two inputs aren't the same
    // byte pattern.
    auto sent = encapsulate_with_randomness(pair.public_key, filled<32>(start + 5));
    ASSERT_TRUE(sent.has_value());
    auto received = decapsulate(pair.secret_key, sent->ciphertext);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(*received, sent->shared_secret) << int{start};
  }
}

TEST(Kem, RandomKeysAndEncapsulationsAgreeAndDiffer) {
  auto pair = generate_key_pair();
  ASSERT_TRUE(pair.has_value());
  auto first = encapsulate(pair->public_key);
  auto second = encapsulate(pair->public_key);
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Two encapsulations to one key must draw fresh randomness, so neither the ciphertext nor the
  // secret may repeat.
  EXPECT_NE(first->ciphertext, second->ciphertext);
  EXPECT_NE(first->shared_secret, second->shared_secret);
  EXPECT_EQ(decapsulate(pair->secret_key, first->ciphertext), first->shared_secret);
  EXPECT_EQ(decapsulate(pair->secret_key, second->ciphertext), second->shared_secret);
  // A second generated pair must differ too, which catches a generator that returns a constant.
  EXPECT_NE(generate_key_pair()->public_key, pair->public_key);
}

TEST(Kem, SeededOperationsAreDeterministic) {
  EXPECT_EQ(seeded_pair(4).public_key, seeded_pair(4).public_key);
  // The neighbouring seed shows that the seed is really used; equality alone would also hold for a
  // constant key.
  EXPECT_NE(seeded_pair(4).public_key, seeded_pair(5).public_key);
  const KeyPair pair = seeded_pair(4);
  auto a = encapsulate_with_randomness(pair.public_key, filled<32>(9));
  auto b = encapsulate_with_randomness(pair.public_key, filled<32>(9));
  EXPECT_EQ(a->ciphertext, b->ciphertext);
  EXPECT_EQ(a->shared_secret, b->shared_secret);
}

TEST(Kem, SecretKeyEmbedsThePublicKeyItsHashAndTheRejectionSecret) {
  const auto seed = filled<key_seed_size>(17);
  const KeyPair pair = *key_pair_from_seed(seed);
  const auto sk = pair.secret_key.bytes();
  const auto pk = pair.public_key.bytes();
  // The secret key is laid out as s-hat (4 * 384 = 1536 bytes), the public key (1568), its
  // SHA3-256 hash (from 1536 + 1568 = 3104) and the rejection secret (from 3136), 3168 bytes in
  // all.
  EXPECT_TRUE(std::equal(pk.begin(), pk.end(), sk.begin() + 1536));
  EXPECT_EQ(pair.secret_key.public_key(), pair.public_key);
  std::array<std::uint8_t, 32> hash;
  ASSERT_TRUE(sha3_256({pk}, hash));
  EXPECT_TRUE(std::equal(hash.begin(), hash.end(), sk.begin() + 3104));
  // The rejection secret is the second half of the seed, copied unchanged.
  EXPECT_TRUE(std::equal(seed.begin() + 32, seed.end(), sk.begin() + 3136));
  // The public key depends only on the first half of the seed.
  auto other_seed = seed;
  // Byte 63 lies in that second half, so the change reaches the rejection secret but not the
  // public key.
  other_seed[63] ^= 1;
  EXPECT_EQ(key_pair_from_seed(other_seed)->public_key, pair.public_key);
}

// A tampered ciphertext is not an error: it yields SHAKE256(z || SHA3-256(c)), z being the key's
// rejection secret, so the secret differs from the sender's yet is fixed for that ciphertext.
TEST(Kem, TamperedCiphertextIsImplicitlyRejected) {
  const KeyPair pair = seeded_pair(23);
  const auto sent = *encapsulate_with_randomness(pair.public_key, filled<32>(1));
  // The rejection secret is the last 32 bytes of the secret key.
  const auto z = pair.secret_key.bytes().last<32>();
  struct Case {
    const char* what;
    std::size_t index;
    std::uint8_t flip;
  };
  // The u part takes 4 * 32 * 11 = 1408 bytes and v 32 * 5 = 160, so the cases touch both ends of
  // each part and the inside of u.
  for (const Case& c :
       {Case{"first byte of u", 0, 0x01}, Case{"high bit inside u", 700, 0x80}, Case{"last byte of u", 1407, 0x10},
        Case{"first byte of v", 1408, 0x01}, Case{"last byte of v", 1567, 0x80}}) {
    Ciphertext tampered = sent.ciphertext;
    tampered[c.index] ^= c.flip;
    auto secret = decapsulate(pair.secret_key, tampered);
    ASSERT_TRUE(secret.has_value()) << c.what;
    EXPECT_NE(*secret, sent.shared_secret) << c.what;

    std::array<std::uint8_t, 32> ciphertext_hash;
    // The hash covers the tampered bytes, not the sent ones; this is what ties the rejection
    // secret to the particular ciphertext received.
    ASSERT_TRUE(sha3_256({tampered}, ciphertext_hash));
    SharedSecret expected;
    ASSERT_TRUE(shake256({z, ciphertext_hash}, expected));
    EXPECT_EQ(*secret, expected) << c.what;
  }
}

TEST(Kem, CiphertextForAnotherKeyIsRejected) {
  const KeyPair alice = seeded_pair(30), bob = seeded_pair(31);
  const auto sent = *encapsulate_with_randomness(alice.public_key, filled<32>(2));
  // Decapsulating with the wrong key still returns a value, so the dereference is expected to
  // hold; only the secret differs.
  EXPECT_NE(*decapsulate(bob.secret_key, sent.ciphertext), sent.shared_secret);
}

TEST(Kem, EncodingsHaveFixedLengths) {
  const KeyPair pair = seeded_pair(40);
  // Copied into vectors because the parsing functions are to be tried with lengths known only at
  // run time.
  const Bytes pk(pair.public_key.bytes().begin(), pair.public_key.bytes().end());
  const Bytes sk(pair.secret_key.bytes().begin(), pair.secret_key.bytes().end());

  auto pk_back = PublicKey::from_bytes(pk);
  ASSERT_TRUE(pk_back.has_value());
  EXPECT_EQ(*pk_back, pair.public_key);
  auto sk_back = SecretKey::from_bytes(sk);
  ASSERT_TRUE(sk_back.has_value());
  EXPECT_TRUE(std::ranges::equal(sk_back->bytes(), sk));

  // Public key and ciphertext are both 1568 bytes, so one list serves both: empty, one byte off
  // either way, and the length of a secret key.
  for (std::size_t size : {std::size_t{0}, std::size_t{1567}, std::size_t{1569}, std::size_t{3168}}) {
    EXPECT_EQ(PublicKey::from_bytes(Bytes(size, 1)).error(), KemError::invalid_public_key_length) << size;
    EXPECT_EQ(decapsulate(pair.secret_key, Bytes(size, 1)).error(), KemError::invalid_ciphertext_length) << size;
  }
  // The same idea around 3168, with a public key's length as the likely mix-up.
  for (std::size_t size : {std::size_t{0}, std::size_t{1568}, std::size_t{3167}, std::size_t{3169}}) {
    EXPECT_EQ(SecretKey::from_bytes(Bytes(size, 1)).error(), KemError::invalid_secret_key_length) << size;
  }
  EXPECT_EQ(error_text(KemError::invalid_public_key_length), "invalid KEM public key length: expected 1568 bytes");
}

// 12-bit coefficients at or above q act modulo q (the reference library accepts such public keys
// as well): a key pair whose public key spells a coefficient c as c + q still works.
TEST(Kem, NonCanonicalPublicKeyActsModuloQ) {
  const KeyPair pair = seeded_pair(50);
  Bytes pk(pair.public_key.bytes().begin(), pair.public_key.bytes().end());
  // Even-numbered coefficients sit in the low 12 bits of three-byte groups.
  std::size_t group = 0;
  while ((pk[3 * group] | (pk[3 * group + 1] & 0x0f) << 8) + 3329 >= 4096) ++group;
  // The loop stopped at a coefficient below 767, the only ones for which c + q still fits 12 bits.
  // A coefficient of 5 becomes 3334 = 0xD06, stored as byte 06 and low nibble D.
  const std::uint32_t c = (pk[3 * group] | (pk[3 * group + 1] & 0x0f) << 8) + 3329;
  pk[3 * group] = static_cast<std::uint8_t>(c);
  // The high nibble belongs to the odd-numbered coefficient and has to survive.
  pk[3 * group + 1] = static_cast<std::uint8_t>((pk[3 * group + 1] & 0xf0) | (c >> 8));
  auto odd = PublicKey::from_bytes(pk);
  ASSERT_TRUE(odd.has_value());

  // The secret key must embed the same public key and its hash.
  Bytes sk(pair.secret_key.bytes().begin(), pair.secret_key.bytes().end());
  // The s-hat before offset 1536 stays as it was, since the public key still stands for the same
  // values modulo q.
  std::copy(pk.begin(), pk.end(), sk.begin() + 1536);
  ASSERT_TRUE(sha3_256({pk}, std::span(sk).subspan<3104, 32>()));
  auto odd_secret = SecretKey::from_bytes(sk);
  ASSERT_TRUE(odd_secret.has_value());

  auto sent = encapsulate_with_randomness(*odd, filled<32>(3));
  ASSERT_TRUE(sent.has_value());
  // Equal secrets show that decapsulation accepted the ciphertext; a rejection would have produced
  // a different secret without any error.
  EXPECT_EQ(decapsulate(*odd_secret, sent->ciphertext), sent->shared_secret);
}

// Shortens a key or ciphertext of any length to 64 hex digits, so that an expected value fits on
// one line.
std::string digest_hex(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> digest;
  EXPECT_TRUE(sha3_256({bytes}, digest));
  return platform::base::hex_encode(digest);
}

// Fixed answers of this implementation, whose keys, ciphertexts and secrets the interop case
// checks against the reference library; they catch any change of the algorithm where the
// reference is not at hand. Seed bytes 0..63, encapsulation randomness bytes 64..95.
TEST(Kem, KnownAnswers) {
  std::array<std::uint8_t, key_seed_size> seed;
  std::array<std::uint8_t, encapsulation_randomness_size> randomness;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  // Continues the count where the seed stops, so no byte value occurs in both inputs.
  for (std::size_t i = 0; i < randomness.size(); ++i) randomness[i] = static_cast<std::uint8_t>(64 + i);
  const KeyPair pair = *key_pair_from_seed(seed);
  const Encapsulation sent = *encapsulate_with_randomness(pair.public_key, randomness);
  EXPECT_EQ(digest_hex(pair.public_key.bytes()), "8db2bf117dfa02aaa1994384bbf77a1054cc601b1d3c6fb6b215823f55e6e7bf");
  EXPECT_EQ(digest_hex(pair.secret_key.bytes()), "ff1d79078e2f99bb6d77afff3ad583026d6860c9338a38f69b3293442fd171b3");
  EXPECT_EQ(digest_hex(sent.ciphertext), "03b3120cada88f7882ae7fd1ee1383131765cc14cede25293bf2384d4e200ead");
  EXPECT_EQ(digest_hex(sent.shared_secret), "1f414db986cecc0ca30f0f22d56c0acc6000a99168137e5fb4aee1e52222815f");
  // Also pins the secret returned for a rejected ciphertext, which the agreement checks above
  // would not notice changing.
  Ciphertext tampered = sent.ciphertext;
  tampered[0] ^= 1;
  EXPECT_EQ(digest_hex(*decapsulate(pair.secret_key, tampered)),
            "61d27593d1153eaecc65469afc153aaec71aaf638866ede3c88284aeba164b3c");
}

}  // namespace
}  // namespace platform::signal::kem
