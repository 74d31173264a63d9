/*
 * Checks ML-KEM-768 against fixed answers and against itself, both as one encapsulation and split
 * in two. In the split form, the header and message yield the first ciphertext part and a saved
 * state, from which the second half, given t-hat, completes the ciphertext. The cases compare this
 * path with the whole one, inspect the state's layout, and cover rejected ciphertexts and the
 * checks of t-hat against its header. Inputs are mostly counting bytes, so a failure can be
 * reproduced.
 */
#include "platform/base/hex.hpp"
#include "platform/signal/kem/ml_kem768.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "platform/signal/kem/sha3.hpp"

namespace platform::signal::kem::ml_kem768 {
namespace {

using platform::base::hex_encode;
// Hashes with OpenSSL's SHA-256 directly, so the expected digests don't depend on the SHA-3
// wrapper that the KEM itself uses.
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> digest;
  SHA256(bytes.data(), bytes.size(), digest.data());
  return hex_encode(digest);
}
// Wraps at 256: 64 bytes from 200 run up to 255 and then from 0 to 7.
template <std::size_t N>
std::array<std::uint8_t, N> counting(std::uint8_t start) {
  std::array<std::uint8_t, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(start + i);
  return out;
}

// Known answers for KeyGen_internal(d = 00..1f, z = 20..3f) and Encaps_internal with m = 40..5f,
// computed with an independent FIPS 203 implementation that was itself checked against the
// reference Signal library's ratchet traffic.
TEST(MlKem768, KnownAnswers) {
  auto pair = key_pair_from_seed(counting<64>(0x00));
  ASSERT_TRUE(pair);
  const auto& ek = pair->encapsulation_key;
  const auto t_hat = std::span<const std::uint8_t, encapsulation_key_size>(ek).first<t_hat_size>();
  EXPECT_EQ(sha256_hex(t_hat), "61a9c583b9edb3b603c61b0da52a5014a5dfafe2df6174924882c508e419b532");
  EXPECT_EQ(hex_encode(t_hat.first(32)), "298aa10d423c8dda069d02bc59e6cdf03a096b8b3da4cab9b80ca4a14907672c");
  EXPECT_EQ(sha256_hex(pair->decapsulation_key.bytes),
            "dac268bde6a8dd238e9887117d6b664e7a7a9350ad6b7c08a948e504809572a5");
  // The header is the 32-byte rho followed by SHA3-256 of t-hat and rho, which is why it can stand
  // in for the key until t-hat arrives.
  auto header = header_of(ek);
  ASSERT_TRUE(header);
  EXPECT_EQ(hex_encode(*header),
            "5e43481c3eeb397eb192505229b67a201ea893c3e2cb32da8bc342fa4dea0578"
            "a24e16d8f8f9383a95b77050f4d9fd2f5733eec1d63ef3c23ebf9918173669a7");

  const auto m = counting<32>(0x40);
  auto whole = encapsulate_with_randomness(ek, m);
  ASSERT_TRUE(whole);
  const auto ct = std::span<const std::uint8_t>(whole->ciphertext);
  // The ciphertext is checked in two pieces, split at ct1_size where the u part ends, so a
  // mismatch shows which half went wrong.
  EXPECT_EQ(sha256_hex(ct.first(ct1_size)), "c74ff62fbf0d33c4b45296912986c4d767f1ec60f2730b6caaf0bc8b36fd55d0");
  EXPECT_EQ(hex_encode(ct.first(32)), "695a60d9c79f08343ed9ff5802582063c2ca3a648e543d924affbb39ef4de656");
  EXPECT_EQ(hex_encode(ct.subspan(ct1_size)),
            "d21850752c1099fff98b71bcdaab76f7063323e78faa521cd243f74ddc7f7775aa79960622e13580a6831e69bb7f2321"
            "d141d35da88317719078d4db319f308594c26836503f62362c40005022937c1298a928c040879661349a7b5362d0a75f28"
            "93b97a2600d5337239a70a6b64a457e6dfd5c74d462e7e790bb9ef3cee1461");
  EXPECT_EQ(hex_encode(whole->shared_secret), "9cd945dcdb03d6c7a82aaf7d8bea224a822523600e631c9bb176b4918be4e2d2");
  // The fixed answers cover only the sender's side; this shows that the receiver reaches the same
  // secret.
  EXPECT_EQ(decapsulate(pair->decapsulation_key, whole->ciphertext), whole->shared_secret);
}

TEST(MlKem768, SplitEncapsulationEqualsTheWholeOne) {
  for (std::uint8_t start : {0, 7, 200}) {
    auto pair = key_pair_from_seed(counting<64>(start));
    const auto& ek = pair->encapsulation_key;
    const auto m = counting<32>(static_cast<std::uint8_t>(start + 100));
    auto header = header_of(ek);
    // The first half gets only the header and the message, yet already yields the final shared
    // secret, compared with the whole encapsulation below.
    auto first = encapsulate_first_half(*header, m);
    ASSERT_TRUE(first);
    const auto t_hat = std::span<const std::uint8_t, encapsulation_key_size>(ek).first<t_hat_size>();
    EXPECT_EQ(t_hat_matches_header(t_hat, *header), true);
    const auto ct2 = encapsulate_second_half(first->state, t_hat);
    auto whole = encapsulate_with_randomness(ek, m);
    std::vector<std::uint8_t> joined(first->ct1.begin(), first->ct1.end());
    joined.insert(joined.end(), ct2.begin(), ct2.end());
    EXPECT_EQ(joined, std::vector<std::uint8_t>(whole->ciphertext.begin(), whole->ciphertext.end()));
    EXPECT_EQ(first->shared_secret, whole->shared_secret);
    // The saved state holds r-hat and e2 in centred form, then m.
    for (std::size_t i = 0; i < 3 * 256; ++i) {
      // Reads a little-endian 16-bit value with its sign: bytes 80 F9 give 0xF980, which is -1664.
      // The bounds are (q - 1) / 2 either way, the centred range modulo 3329.
      auto v = static_cast<std::int16_t>(first->state[2 * i] | first->state[2 * i + 1] << 8);
      ASSERT_TRUE(v >= -1664 && v <= 1664) << i;
    }
    for (std::size_t i = 3 * 256; i < 4 * 256; ++i) {
      // The fourth polynomial is e2, whose noise with eta = 2 can't leave [-2, 2], so a wrong
      // order of the polynomials would almost surely show here.
      auto v = static_cast<std::int16_t>(first->state[2 * i] | first->state[2 * i + 1] << 8);
      ASSERT_TRUE(v >= -2 && v <= 2) << i;
    }
    EXPECT_TRUE(std::equal(m.begin(), m.end(), first->state.end() - 32));
    // The same state with its 16-bit values big-endian, as some old records hold it.
    auto swapped = first->state;
    // Swaps only the 4 * 256 * 2 = 2048 bytes of coefficients; the message after them is plain
    // bytes and has no byte order.
    for (std::size_t i = 0; i < 2048; i += 2) std::swap(swapped[i], swapped[i + 1]);
    // The second half has to recognise the byte order by itself, as nothing in the call tells it
    // which one it is given.
    EXPECT_EQ(encapsulate_second_half(swapped, t_hat), ct2);
  }
}

// A ciphertext changed anywhere decapsulates to SHAKE256(z || c), not to the sender's secret
// and not to an error.
TEST(MlKem768, ImplicitRejection) {
  auto pair = key_pair_from_seed(counting<64>(3));
  auto sent = encapsulate(pair->encapsulation_key);
  ASSERT_TRUE(sent);
  // Covers the first and last byte of both ciphertext parts, so that a comparison skipping either
  // end would be caught.
  for (std::size_t at : {std::size_t{0}, ct1_size - 1, ct1_size, ciphertext_size - 1}) {
    Ciphertext tampered = sent->ciphertext;
    tampered[at] ^= 0x01;
    auto got = decapsulate(pair->decapsulation_key, tampered);
    ASSERT_TRUE(got);
    SharedSecret expected;
    // The ciphertext goes into the hash whole, unlike in the Kyber-1024 tests, where its SHA3-256
    // hash is used. The rejection secret is again the key's last 32 bytes.
    ASSERT_TRUE(shake256({std::span(pair->decapsulation_key.bytes).last<32>(), tampered}, expected));
    EXPECT_EQ(*got, expected) << at;
    EXPECT_NE(*got, sent->shared_secret);
  }
  auto other = generate_key_pair();
  // Another key pair also gives a different secret rather than an error.
  EXPECT_NE(decapsulate(other->decapsulation_key, sent->ciphertext), sent->shared_secret);
}

TEST(MlKem768, KeyChecksAgainstTheHeader) {
  auto pair = key_pair_from_seed(counting<64>(9));
  auto header = *header_of(pair->encapsulation_key);
  std::array<std::uint8_t, t_hat_size> t_hat;
  std::copy_n(pair->encapsulation_key.begin(), t_hat_size, t_hat.begin());
  EXPECT_TRUE(t_hat_valid(t_hat));
  auto changed = t_hat;
  // The changed t-hat no longer matches the hash stored in the header.
  changed[100] ^= 0x10;
  EXPECT_EQ(t_hat_matches_header(changed, header), false);
  // A coefficient of 0xFFF is out of range even when the hash is made to match.
  auto out_of_range = t_hat;
  out_of_range[0] = 0xff;
  // The first coefficient is byte 0 plus the low nibble of byte 1, so this makes it 0xFFF = 4095,
  // above q - 1 = 3328, and leaves the second coefficient alone.
  out_of_range[1] |= 0x0f;
  EXPECT_FALSE(t_hat_valid(out_of_range));
  Header forged = header;
  // Keeps rho and recomputes the hash over the altered t-hat, so the hash comparison would succeed
  // and only the range check can refuse it.
  ASSERT_TRUE(sha3_256({out_of_range, std::span(header).first<32>()}, std::span(forged).last<32>()));
  EXPECT_EQ(t_hat_matches_header(out_of_range, forged), false);
}

}  // namespace
}  // namespace platform::signal::kem::ml_kem768
