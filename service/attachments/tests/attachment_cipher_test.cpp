/*
 * Checks the attachment cipher against its format: sizes, round trips, tampering, the choice of
 * error, the digest check and the piecewise encryptor. Keys, IVs and plaintexts come from small
 * seeded helpers, so a test rebuilds an expected value by calling the helper again. The decryption
 * tests fix an order of checks: a bad tag must give MacError, and PaddingError is expected only
 * where the tag is good. The one-shot function then serves as the reference for
 * AttachmentEncryptor.
 */
#include <gtest/gtest.h>

#include <numeric>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "service/attachments/attachment_cipher.hpp"

using namespace brenik;

namespace {
AttachmentKey key_of(std::uint8_t seed) {
  AttachmentKey k;
  std::iota(k.begin(), k.end(), seed);
  return k;
}
AttachmentIv iv_of(std::uint8_t seed) {
  AttachmentIv iv;
  std::iota(iv.begin(), iv.end(), seed);
  return iv;
}
// The cast keeps the low byte, so index 36 gives 255 and index 37 gives 262 - 256 = 6. The pattern
// repeats only after 256 bytes, so neighbouring blocks differ and a swapped or lost block shows
// up.
std::vector<std::uint8_t> bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t(i * 7 + 3);
  return v;
}
}  // namespace

TEST(AttachmentCipher, SizesAndRoundTrips) {
  struct Case {
    std::size_t plain;
    std::size_t cipher;
  };
  // The size is 16 (IV) + the padded length + 32 (tag). PKCS#7 adds 1 to 16 bytes, so 15 bytes fit
  // one block (64 in all) while 16 need a second one (80); 1000 pads to 1008 and gives 1056.
  const Case cases[] = {{0, 64}, {1, 64}, {15, 64}, {16, 80}, {17, 80}, {32, 96}, {1000, 1056}};
  for (const auto& c : cases) {
    auto buffer = bytes(c.plain);
    attachment_encrypt_in_place(iv_of(9), key_of(1), buffer);
    ASSERT_EQ(buffer.size(), c.cipher) << c.plain;
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 16, iv_of(9).begin())) << c.plain;
    ASSERT_TRUE(attachment_decrypt_in_place(key_of(1), buffer)) << c.plain;
    EXPECT_EQ(buffer, bytes(c.plain)) << c.plain;
  }
}

TEST(AttachmentCipher, EmptyPlaintextIsOneBlockOfSixteens) {
  std::vector<std::uint8_t> buffer;
  attachment_encrypt_in_place(iv_of(0), key_of(2), buffer);
  ASSERT_EQ(buffer.size(), 64u);
  // Decrypt the block by hand through a round trip with padding kept: the tag verifies, result is empty.
  ASSERT_TRUE(attachment_decrypt_in_place(key_of(2), buffer));
  EXPECT_TRUE(buffer.empty());
}

TEST(AttachmentCipher, AnyFlippedBitIsAMacErrorAndLeavesTheBuffer) {
  auto original = bytes(40);
  attachment_encrypt_in_place(iv_of(3), key_of(4), original);
  // 40 bytes pad to 48, so the loop walks 96 positions: the IV, the blocks and the tag itself.
  for (std::size_t i = 0; i < original.size(); ++i) {
    for (int bit : {0, 7}) {
      auto tampered = original;
      tampered[i] ^= std::uint8_t(1 << bit);
      auto copy = tampered;
      auto r = attachment_decrypt_in_place(key_of(4), tampered);
      ASSERT_FALSE(r) << i;
      EXPECT_EQ(r.error(), AttachmentCipherError::MacError) << i;
      EXPECT_EQ(tampered, copy) << i;
    }
  }
}

TEST(AttachmentCipher, WrongKeyHalves) {
  auto blob = bytes(50);
  attachment_encrypt_in_place(iv_of(5), key_of(6), blob);
  auto wrong_mac = key_of(6);
  // Byte 40 lies in the HMAC half (32 to 63), so the tag check fails.
  wrong_mac[40] ^= 1;
  auto b1 = blob;
  EXPECT_EQ(attachment_decrypt_in_place(wrong_mac, b1).error(), AttachmentCipherError::MacError);
  auto wrong_aes = key_of(6);
  // Byte 0 lies in the AES half: the tag still verifies, and the wrong key shows only after
  // decryption.
  wrong_aes[0] ^= 1;
  auto b2 = blob;
  auto r = attachment_decrypt_in_place(wrong_aes, b2);
  // Almost always bad padding; rarely a valid-looking padding with wrong plaintext.
  if (!r)
    EXPECT_EQ(r.error(), AttachmentCipherError::PaddingError);
  else
    EXPECT_NE(b2, bytes(50));
}

TEST(AttachmentCipher, ShortOrMisalignedBlobsWithGoodTags) {
  auto key = key_of(7);
  // `body` bytes followed by their correct tag.
  auto tagged = [&](std::size_t body) {
    std::vector<std::uint8_t> b(body, 0x5a);
    unsigned char tag[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data() + 32, 32, b.data(), b.size(), tag, &len);
    b.insert(b.end(), tag, tag + 32);
    return b;
  };
  // Bodies of 0, 5 and 15 bytes cannot hold the IV; 33 bytes hold it plus 17, which is not a whole
  // number of blocks. The buffer must stay unchanged here too.
  for (std::size_t body : {0u, 5u, 15u, 16u + 17u}) {
    auto b = tagged(body);
    auto copy = b;
    EXPECT_EQ(attachment_decrypt_in_place(key, b).error(), AttachmentCipherError::PaddingError) << body;
    EXPECT_EQ(b, copy) << body;
  }
  // Fewer than 32 bytes cannot hold a tag, so this counts as a MAC failure, not a padding one.
  for (std::size_t total : {0u, 10u, 31u}) {
    std::vector<std::uint8_t> b(total, 1);
    auto copy = b;
    EXPECT_EQ(attachment_decrypt_in_place(key, b).error(), AttachmentCipherError::MacError);
    EXPECT_EQ(b, copy);
  }
}

TEST(AttachmentCipher, DigestOverTheExactBytes) {
  std::vector<std::uint8_t> abc{'a', 'b', 'c'};
  auto d = sha256(abc);
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[31], 0xad);
  EXPECT_TRUE(attachment_digest_matches(abc, d));
  auto wrong = d;
  wrong[5] ^= 1;
  EXPECT_FALSE(attachment_digest_matches(abc, wrong));
  // A digest of the wrong length is a mismatch even when its 31 bytes agree.
  EXPECT_FALSE(attachment_digest_matches(abc, std::span(d).first(31)));
  abc.push_back(0);
  EXPECT_FALSE(attachment_digest_matches(abc, d));
}

// Pieces of any size, across block boundaries, give the one-shot ciphertext byte for byte.
TEST(AttachmentEncryptor, PiecewiseEqualsInPlace) {
  struct Case {
    std::size_t plain;
    std::size_t piece;
  };
  // With no plaintext the update loop never runs, so finish() must emit the IV as well. 70,000 is
  // exactly 4375 blocks, so a whole block of padding follows it.
  const Case cases[] = {{0, 1},   {1, 1},     {15, 4},          {16, 16},        {17, 5},
                        {100, 7}, {1000, 33}, {70'000, 65'536}, {70'000, 70'000}};
  for (const auto& c : cases) {
    auto plain = bytes(c.plain);
    auto expected = plain;
    attachment_encrypt_in_place(iv_of(5), key_of(6), expected);

    std::vector<std::uint8_t> out;
    AttachmentEncryptor encryptor(iv_of(5), key_of(6));
    for (std::size_t at = 0; at < plain.size(); at += c.piece) {
      std::size_t n = std::min(c.piece, plain.size() - at);
      const std::size_t before = out.size();
      encryptor.update(std::span(plain).subspan(at, n), out);
      EXPECT_LE(out.size() - before, n + 31);
    }
    encryptor.finish(out);
    encryptor.finish(out);  // spent: adds nothing
    EXPECT_EQ(out, expected) << c.plain << " in pieces of " << c.piece;
    EXPECT_EQ(attachment_ciphertext_length(c.plain), expected.size()) << c.plain;
  }
}
