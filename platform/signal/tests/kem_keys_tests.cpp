/*
 * Checks how KEM keys are written and parsed, and that encapsulation and decapsulation are handed
 * to the backend passed in. A fake backend returns keys of the right raw size filled with fixed
 * bytes, so sizes, type byte and error texts can be tested alone. A generated pair's public key
 * encapsulates, and its secret key then has to recover the same secret from the ciphertext. The
 * last test does this with the default backend.
 */
#include <gtest/gtest.h>

#include "platform/signal/kem_keys.hpp"

namespace platform::signal {
namespace {

// A stand-in KEM, so the key types are tested without the algorithm: the "ciphertext" is the
// public key's first 32 bytes, and both sides derive the secret from it.
class FakeKem final : public KemBackend {
 public:
  Result<KemRawKeyPair> generate() const override {
    return KemRawKeyPair{Bytes(kKemPublicKeyRawSize, 0x11), Bytes(kKemSecretKeyRawSize, 0x22)};
  }
  // The key must hold at least 32 bytes, since the copy does no length check.
  Result<KemRawEncapsulation> encapsulate(ByteView public_key) const override {
    Bytes ct(public_key.begin(), public_key.begin() + 32);
    return KemRawEncapsulation{ct, ct};
  }
  Result<Bytes> decapsulate(ByteView, ByteView ciphertext) const override {
    return Bytes(ciphertext.begin(), ciphertext.end());
  }
};

TEST(KemKeys, SerialiseWithTypeByteAndCheckSizes) {
  FakeKem kem;
  auto pair = KemKeyPair::generate(kem);
  ASSERT_TRUE(pair);
  auto pub = pair->public_key().serialize();
  auto sec = pair->secret_key().serialize();
  // One type byte plus 1568 raw bytes; the secret key is likewise 1 + 3168.
  EXPECT_EQ(pub.size(), 1569u);
  EXPECT_EQ(sec.size(), 3169u);
  EXPECT_EQ(pub[0], 0x08);
  EXPECT_EQ(sec[0], 0x08);
  EXPECT_EQ(*KemPublicKey::deserialize(pub), pair->public_key());
  EXPECT_EQ(KemSecretKey::deserialize(sec)->serialize(), sec);

  // The type is checked before the length: three bytes starting with 0x05 give the type error. The
  // reported length includes the type byte, so 1568 is one too short and 1570 one too long.
  struct {
    Bytes input;
    const char* error;
  } bad[] = {
      {{}, "no key type identifier"},
      {Bytes{0x05, 1, 2}, "bad KEM key type <0x05>"},
      {Bytes(1568, 0x08), "bad KEM key length <1568> for key with type <Kyber1024 key>"},
      {Bytes(1570, 0x08), "bad KEM key length <1570> for key with type <Kyber1024 key>"},
  };
  for (const auto& c : bad) EXPECT_EQ(KemPublicKey::deserialize(c.input).error().text(), c.error);
  // Both kinds of key start with 0x08, so only the length tells a public key from a secret one.
  EXPECT_EQ(KemSecretKey::deserialize(pub).error().kind, SignalErrorKind::BadKemKeyLength);
}

TEST(KemKeys, DelegateToTheBackend) {
  FakeKem kem;
  auto pair = KemKeyPair::generate(kem);
  ASSERT_TRUE(pair);
  auto enc = pair->public_key().encapsulate(kem);
  ASSERT_TRUE(enc);
  auto secret = pair->secret_key().decapsulate(enc->ciphertext, kem);
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret, enc->shared_secret);
}

// With the KEM library built in, the default backend round-trips a real encapsulation.
TEST(KemKeys, DefaultBackendAgreesWithItself) {
  auto pair = KemKeyPair::generate();
  // Only Unsupported may lead to the skip; another error fails the test first.
  if (!pair) {
    EXPECT_EQ(pair.error().kind, SignalErrorKind::Unsupported);
    GTEST_SKIP() << "no KEM in this build";
  }
  auto enc = pair->public_key().encapsulate();
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->ciphertext.size(), kKemCiphertextRawSize);
  auto secret = pair->secret_key().decapsulate(enc->ciphertext);
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret, enc->shared_secret);
  EXPECT_FALSE(pair->secret_key().decapsulate(Bytes(10, 0)));
}

}  // namespace
}  // namespace platform::signal
