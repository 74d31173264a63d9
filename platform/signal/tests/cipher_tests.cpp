/*
 * Holds the symmetric primitives to published vectors: AES-GCM-SIV with its POLYVAL hash, HKDF,
 * HMAC, and AES in CBC, CTR and GCM modes. Around the vectors stand round trips, altered
 * ciphertexts and inputs of the wrong size, which must come back as errors. Where there are two
 * ways to one result, such as the accelerated and portable products or a MAC computed whole and in
 * pieces, the tests compare them with each other.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/signal/aes.hpp"
#include "platform/signal/aes_gcm_siv.hpp"
#include "platform/signal/hash.hpp"
#include "platform/signal/polyval.hpp"
#include "platform/signal/random.hpp"
#include "platform/signal/tests/test_util.hpp"

namespace platform::signal {
namespace {

using test::from_hex;
using test::to_vec;

// RFC 8452, appendix C.2 (AEAD_AES_256_GCM_SIV).
struct SivVector {
  // All fields are hex text, decoded in the test; an empty string stands for no bytes.
  const char* key;
  const char* nonce;
  const char* aad;
  const char* plaintext;
  // Ciphertext followed by the 16-byte tag, so an 8-byte plaintext gives 24 bytes and an empty one
  // the tag alone.
  const char* result;
};

const SivVector kSivVectors[] = {
    {"0100000000000000000000000000000000000000000000000000000000000000", "030000000000000000000000", "", "",
     "07f5f4169bbf55a8400cd47ea6fd400f"},
    {"0100000000000000000000000000000000000000000000000000000000000000", "030000000000000000000000", "",
     "0100000000000000", "c2ef328e5c71c83b843122130f7364b761e0b97427e3df28"},
    {"0100000000000000000000000000000000000000000000000000000000000000", "030000000000000000000000", "",
     "010000000000000000000000", "9aab2aeb3faa0a34aea8e2b18ca50da9ae6559e48fd10f6e5c9ca17e"},
    {"0100000000000000000000000000000000000000000000000000000000000000", "030000000000000000000000", "",
     "01000000000000000000000000000000", "85a01b63025ba19b7fd3ddfc033b3e76c9eac6fa700942702e90862383c6c366"},
};

TEST(AesGcmSiv, KnownAnswersFromRfc8452) {
  for (const auto& v : kSivVectors) {
    // The vectors share key, nonce and associated data, so the plaintext is what identifies a
    // failing one.
    SCOPED_TRACE(v.plaintext);
    auto siv = Aes256GcmSiv::create(from_hex(v.key));
    ASSERT_TRUE(siv);
    auto sealed = siv->encrypt(from_hex(v.plaintext), from_hex(v.nonce), from_hex(v.aad));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*sealed, from_hex(v.result));
    auto opened = siv->decrypt(*sealed, from_hex(v.nonce), from_hex(v.aad));
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, from_hex(v.plaintext));
  }
}

// RFC 8452 appendix A.
TEST(Polyval, KnownAnswerFromRfc8452) {
  auto h = from_hex("25629347589242761d31f826ba4b757b");
  auto x = from_hex(
      "4f4f95668c83dfb6401762bb2d01a262"
      "d1a24ddd2721d006bbe45f20d3c9f362");
  polyval::Polyval poly(h.data());
  // The input is exactly two 16-byte blocks, so no padding takes part in the result.
  poly.padded(x);
  Bytes out(16);
  poly.result(out.data());
  EXPECT_EQ(out, from_hex("f7a3b47b846119fae5b7866cf5e5b77e"));
}

// The carry-less-multiply form and the portable form agree, whichever one dot() picks here.
TEST(Polyval, AcceleratedAndPortableProductsAgree) {
  for (int i = 0; i < 200; ++i) {
    // One draw supplies both operands: four 8-byte halves, low half first.
    auto r = random_bytes(32);
    polyval::Element a{}, b{};
    std::memcpy(&a.lo, r.data(), 8);
    std::memcpy(&a.hi, r.data() + 8, 8);
    std::memcpy(&b.lo, r.data() + 16, 8);
    std::memcpy(&b.hi, r.data() + 24, 8);
    // The first round sets a to a single bit, a sparse operand that random draws would practically
    // never produce.
    if (i == 0) a = {1, 0};
    ASSERT_EQ(polyval::dot(a, b), polyval::dot_portable(a, b)) << i;
  }
}

TEST(AesGcmSiv, RefusesTamperingAndBadSizes) {
  auto siv = Aes256GcmSiv::create(Bytes(32, 7));
  ASSERT_TRUE(siv);
  Bytes nonce(12, 1), aad = {1, 2, 3};
  Bytes plaintext(100, 0x42);
  auto sealed = siv->encrypt(plaintext, nonce, aad);
  ASSERT_TRUE(sealed);
  // Sealed data is 100 bytes of ciphertext and 16 of tag, so these positions are the first and
  // last ciphertext bytes and the last tag byte.
  for (std::size_t i : {std::size_t{0}, std::size_t{99}, sealed->size() - 1}) {
    Bytes bad = *sealed;
    bad[i] ^= 1;
    EXPECT_FALSE(siv->decrypt(bad, nonce, aad)) << "flipped byte " << i;
  }
  // The associated data is not part of the sealed bytes, but a shortened one must still fail the
  // tag.
  EXPECT_FALSE(siv->decrypt(*sealed, nonce, Bytes{1, 2}));
  // Fifteen bytes cannot even hold a tag. The next two lines try a nonce that is not 12 bytes and
  // a key that is not 32.
  EXPECT_FALSE(siv->decrypt(Bytes(15, 0), nonce, aad));
  EXPECT_FALSE(siv->encrypt(plaintext, Bytes(11, 0), aad));
  EXPECT_FALSE(Aes256GcmSiv::create(Bytes(16, 0)));
}

// RFC 5869 test case 1 (SHA-256).
TEST(Hkdf, KnownAnswerFromRfc5869) {
  auto okm = hkdf_sha256(from_hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                         from_hex("000102030405060708090a0b0c"), from_hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(*okm, from_hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
  // HKDF can give at most 255 hash outputs, 255 * 32 = 8160 bytes; one more is an error, while a
  // length of zero is valid and gives an empty result.
  EXPECT_FALSE(hkdf_sha256(Bytes{1}, {}, {}, 255 * 32 + 1));
  EXPECT_TRUE(hkdf_sha256(Bytes{1}, {}, {}, 0)->empty());
}

// RFC 4231 test case 2.
TEST(Hmac, KnownAnswerFromRfc4231) {
  auto mac = hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"));
  EXPECT_EQ(to_vec(mac), from_hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
  // Splitting the message between updates must not change the MAC.
  HmacSha256 pieces(as_bytes("Jefe"));
  pieces.update(as_bytes("what do ya "));
  pieces.update(as_bytes("want for nothing?"));
  EXPECT_EQ(pieces.finish(), mac);
  // An empty key is a key of zero bytes, not a missing one.
  EXPECT_EQ(to_vec(hmac_sha256({}, {})), from_hex("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"));
  // Test case 6: a key longer than the hash's block is hashed first; and one of exactly a block.
  EXPECT_EQ(to_vec(hmac_sha256(Bytes(131, 0xaa), as_bytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
            from_hex("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"));
  // 64 bytes is the SHA-256 block size, the longest key used without hashing it first.
  EXPECT_EQ(to_vec(hmac_sha256(Bytes(64, 0x0b), as_bytes("Hi There"))),
            from_hex("21cd586aeca0579d99a1c938127c92525a371f807bc5ba6eb78bc825bd4f2be3"));
}

// NIST SP 800-38A F.2.5 (CBC-AES256 encrypt, first block) and F.5.5 (CTR-AES256).
TEST(Aes, KnownAnswersFromSp800_38a) {
  auto key = from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  auto block = from_hex("6bc1bee22e409f96e93d7e117393172a");
  auto cbc = aes256_cbc_encrypt(key, from_hex("000102030405060708090a0b0c0d0e0f"), block);
  ASSERT_TRUE(cbc);
  ASSERT_EQ(cbc->size(), 32u);  // the block and a block of padding
  // The published vector has no padding, so only the first block can be compared with it.
  EXPECT_EQ(Bytes(cbc->begin(), cbc->begin() + 16), from_hex("f58c4c04d6e5f1ba779eabfb5f7bfbd6"));
  auto back = aes256_cbc_decrypt(key, from_hex("000102030405060708090a0b0c0d0e0f"), *cbc);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, block);

  // CTR works as a stream: no padding is added, and 16 bytes in give 16 out.
  auto ctr = aes256_ctr(key, from_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"), block);
  ASSERT_TRUE(ctr);
  EXPECT_EQ(*ctr, from_hex("601ec313775789a5b7a7f504bbf3d228"));
}

TEST(Aes, CbcRefusesBadInput) {
  Bytes key(32, 1), iv(16, 2);
  // CBC ciphertext comes in whole 16-byte blocks, and even an empty message has a padding block,
  // so neither 15 bytes nor none can be valid.
  EXPECT_FALSE(aes256_cbc_decrypt(key, iv, Bytes(15, 0)));
  EXPECT_FALSE(aes256_cbc_decrypt(key, iv, Bytes{}));
  EXPECT_FALSE(aes256_cbc_encrypt(Bytes(16, 1), iv, Bytes{1}));
  // 20 bytes are padded to 32, with the padding in the second block, the one damaged below.
  auto sealed = aes256_cbc_encrypt(key, iv, Bytes(20, 3));
  ASSERT_TRUE(sealed);
  (*sealed)[sealed->size() - 1] ^= 0x55;  // breaks the padding with high probability
  auto opened = aes256_cbc_decrypt(key, iv, *sealed);
  // CBC has no tag, so a garbled last block may by chance end in valid padding. Either a refusal
  // or a result of another length passes.
  EXPECT_TRUE(!opened || opened->size() != 20);
}

TEST(Aes, GcmRoundTripAndTamper) {
  Bytes key(32, 9), nonce(12, 4), aad = {5};
  auto sealed = aes256_gcm_encrypt(key, nonce, as_bytes("attachment"), aad);
  ASSERT_TRUE(sealed);
  // GCM keeps the length of the ten-byte text and appends a 16-byte tag.
  EXPECT_EQ(sealed->size(), 10u + 16u);
  auto opened = aes256_gcm_decrypt(key, nonce, *sealed, aad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, to_vec(as_bytes("attachment")));
  (*sealed)[0] ^= 1;
  // Unlike the CBC case, a changed byte must be refused here, since the tag covers the ciphertext.
  EXPECT_FALSE(aes256_gcm_decrypt(key, nonce, *sealed, aad));
}

}  // namespace
}  // namespace platform::signal
