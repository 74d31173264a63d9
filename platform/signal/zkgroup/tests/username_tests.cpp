// Username parsing, hashes and proofs against the reference's known answers.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/hex.hpp"
#include "platform/signal/zkgroup/username.hpp"

using namespace platform::signal;
using namespace platform::signal::zkgroup;

namespace {
using platform::base::hex_encode;
}  // namespace

// The first two names differ only in case and must share a hash. 4294967296 is 2^32, so that case
// and the 12-digit one fail if the discriminator is cut to 32 bits.
TEST(Username, HashKnownAnswers) {
  struct Case {
    const char* name;
    const char* hash;
  } cases[] = {
      {"He110.01", "40bb2ef5ee0623030702e2fe4968b8ecd7362f429dd9435ae4c4616458394e77"},
      {"he110.01", "40bb2ef5ee0623030702e2fe4968b8ecd7362f429dd9435ae4c4616458394e77"},
      {"usr.999999999", "ee73aba64f73a01d76f60dd228806c6b4941a0db1381d3e85fba4c87160d9215"},
      {"_identifier.42", "58d2b1c0d69a791cc69a31388291c2ee051ad0bbf41a1b292f095844101f9865"},
      {"LOUD.700", "4ee6243df79ec22d8da80aa8b4a834ed56d911a165490fa90199135e7888314e"},
      {"signal.42", "a428177f967ba0b0fcfe0d6daf6fb6e732f3e2a15f0ca17ab2a6a74045911c7c"},
      {"ab.01", "0c498dab9e4af9757a407fad0dc465bd88a904e672814bb8d08cfa5ebd3f0344"},
      {"a.12", "ecbfc4b877fe370d102e3bdf06872640922af923af326f030f618d7aa3f72702"},
      {"abc.4294967296", "d405747879848fda986fcf57ae4ad088bdaba035dafb9c6aace3a084edc8346c"},
      {"ABC_def.123456789012", "ae9ff931e6cdedc02219cd32c23fd22998e1fff31b675f342533213f3eddca6b"},
  };
  for (const auto& c : cases) {
    auto u = Username::parse(c.name);
    ASSERT_TRUE(u.has_value()) << c.name;
    EXPECT_EQ(hex_encode(u->hash()), c.hash) << c.name;
  }
}

// Some inputs break several rules, and the expected reason fixes which check comes first: "abc.00"
// is reported as zero, not as a leading zero. "alice.bob.42" fails on its nickname, so the split
// is at the last dot; splitting at the first would blame the discriminator "bob.42".
// 18446744073709551616 is 2^64, one more than the largest accepted value.
TEST(Username, ParseFailuresInOrder) {
  struct Case {
    const char* name;
    const char* reason;
  } cases[] = {
      {"abc", "Username must contain a '.'"},
      {".12", "Name cannot be empty"},
      {"0ab.12", "Name cannot start with a digit"},
      {"abc.", "Discriminator cannot be empty"},
      {"abc.1a", "Discriminator must only be made up of digits"},
      {"abc.18446744073709551616", "Value is too large to be a username discriminator"},
      {"abc.99999999999999999999", "Value is too large to be a username discriminator"},
      {"abc.00", "Discriminator cannot be zero"},
      {"ab.1", "Discriminator cannot be a single digit"},
      {"Abc.007", "Discriminator cannot have leading zeros unless it would otherwise be a single digit"},
      {"a-b.12", "Nickname contains disallowed character"},
      {"alice.bob.42", "Nickname contains disallowed character"},
      {"caf\xc3\xa9.12", "Nickname contains disallowed character"},
      {"a234567890123456789012345678901234567890123456789.12", "Nickname is too long"},
  };
  for (const auto& c : cases) {
    auto u = Username::parse(c.name);
    ASSERT_FALSE(u.has_value()) << c.name;
    EXPECT_EQ(u.error().reason, c.reason) << c.name;
  }
  // A leading zero is allowed when it pads a single digit to two.
  EXPECT_TRUE(Username::parse("ab.05").has_value());
  // This nickname has 48 characters, the longest accepted; the one refused above as too long has
  // 49.
  EXPECT_TRUE(Username::parse("a23456789012345678901234567890123456789012345678.12").has_value());
  // 2^64 - 1 must come through exactly, without an overflow in the parser.
  EXPECT_EQ(Username::parse("abc.18446744073709551615")->discriminator, UINT64_MAX);
}

TEST(Username, ProofKnownAnswer) {
  auto u = Username::parse("He110.01").value();
  // The proof is randomized, so fixed bytes 0 to 31 are passed in to make it reproducible.
  Bytes randomness(32);
  for (int i = 0; i < 32; ++i) randomness[i] = static_cast<std::uint8_t>(i);
  auto proof = u.proof(randomness);
  EXPECT_EQ(hex_encode(proof),
            "095e14c870a9aed2fe106c571463046dd95c7cb9fe6d8564dd550564c05c6800d32525b3deed9432e0bbd53e1334013fa9ca06461a"
            "aa211e8abe1435d6a8300d3df7bbc3d5dfdad03485a28047812254aaabdde19b00f7d0cc4edf60c74f6d0fb24b2970a2909a010dfc"
            "502051a06790c9c9bf6b4b049f9e8c2944ca4ce80d01");
  auto hash = u.hash();
  EXPECT_TRUE(verify_username_proof(proof, hash));
  // Case does not affect the hash, so only the discriminator differs here, 02 instead of 01. That
  // alone must make the proof fail.
  auto other = Username::parse("he110.02").value().hash();
  EXPECT_FALSE(verify_username_proof(proof, other));
}
