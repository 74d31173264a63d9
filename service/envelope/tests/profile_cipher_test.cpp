/*
 * Seals profile fields with AES-256-GCM and checks how they are opened, singly through
 * profile_cipher_field and as a whole profile through profile_cipher_decrypt. A field is a 12-byte
 * nonce followed by the ciphertext and its tag, and its plaintext is filled up with zeros. Opening
 * removes the trailing zeros; the profile step then checks the text as UTF-8 and splits the name
 * at zero bytes. One field that fails makes the whole profile fail.
 */
#include "service/envelope/profile_cipher.hpp"

#include <gtest/gtest.h>

#include "platform/signal/aes.hpp"

namespace brenik {
namespace {

using Bytes = std::vector<std::uint8_t>;

const ProfileKeyBytes kKey = [] {
  ProfileKeyBytes k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}();

// Builds a field in the layout the cipher expects, nonce first. The constant nonce makes the
// result the same on each run.
Bytes seal(const Bytes& plain, const ProfileKeyBytes& key = kKey) {
  Bytes nonce(12, 0x42);
  auto sealed = *platform::signal::aes256_gcm_encrypt(key, nonce, plain, {});
  nonce.insert(nonce.end(), sealed.begin(), sealed.end());
  return nonce;
}
// Appends `zeros` zero bytes as padding. Text with a zero byte inside needs a string_view of
// explicit length, since a bare literal would end at that byte.
Bytes text(std::string_view s, std::size_t zeros = 0) {
  Bytes b(s.begin(), s.end());
  b.resize(b.size() + zeros, 0);
  return b;
}

TEST(ProfileCipher, FieldsOpenWithoutTheirPadding) {
  EXPECT_EQ(*profile_cipher_field(kKey, seal(text("Ada", 50))), text("Ada"));
  // Only zeros at the end are padding; the one between a and b stays.
  EXPECT_EQ(*profile_cipher_field(kKey, seal(text(std::string_view("a\0b", 3), 3))), text(std::string_view("a\0b", 3)));
  auto empty = seal({});
  // 12 bytes of nonce and 16 of tag around no ciphertext, the shortest field that can open.
  ASSERT_EQ(empty.size(), 28u);
  EXPECT_EQ(*profile_cipher_field(kKey, empty), Bytes{});
  EXPECT_EQ(*profile_cipher_field(kKey, seal(Bytes(20, 0))), Bytes{});
}

TEST(ProfileCipher, FieldsThatDoNotOpenAreEncryptionErrors) {
  auto other = kKey;
  other[0] ^= 1;
  auto damaged = seal(text("x"));
  // With one byte of ciphertext at index 12, index 13 is the first byte of the tag.
  damaged[13] ^= 1;
  // 27 bytes is one short of nonce plus tag, and 12 is a nonce alone; short fields give the same
  // error as a wrong key or a damaged tag.
  for (const Bytes& field : {Bytes(27, 1), Bytes(12, 1), Bytes{}, seal(text("x"), other), damaged}) {
    auto r = profile_cipher_field(kKey, field);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Encryption error");
  }
}

TEST(ProfileCipher, NameSplitsIntoGivenAndFamilyName) {
  struct Case {
    Bytes plain;
    std::string given;
    std::optional<std::string> family;
  };
  // Padding is removed before the split, so Ada with 30 zeros has no family name, while two zeros
  // before Byron give one that is present but empty.
  const std::vector<Case> cases = {
      {text("Ada", 30), "Ada", std::nullopt},
      {text(std::string_view("Ada\0Lovelace", 12), 20), "Ada", "Lovelace"},
      {text(std::string_view("\0Lovelace", 9), 5), "", "Lovelace"},
      {Bytes(40, 0), "", std::nullopt},
      {text(std::string_view("Ada\0\0Byron", 10)), "Ada", ""},
      {Bytes{'A', 0, 'B', 0, 0xff, 0xfe}, "A", "B"},  // the third part is not checked
  };
  for (const auto& c : cases) {
    SignalServiceProfile p;
    p.name = seal(c.plain);
    auto r = profile_cipher_decrypt(p, kKey);
    ASSERT_TRUE(r) << r.error().text();
    // A name of nothing but padding is still present, with an empty given name.
    ASSERT_TRUE(r->name);
    EXPECT_EQ(r->name->given_name, c.given);
    EXPECT_EQ(r->name->family_name, c.family);
  }
}

TEST(ProfileCipher, WholeProfile) {
  SignalServiceProfile p;
  p.name = seal(text("Ada", 10));
  p.about = seal(text("counting \xe2\x88\x91", 100));
  p.about_emoji = seal(text("\xf0\x9f\xa7\xae", 28));
  // The avatar and the access flag are not encrypted and come through unchanged.
  p.avatar = "profiles/abc";
  p.unrestricted_unidentified_access = true;
  p.identity_key = Bytes{5, 1};
  auto r = profile_cipher_decrypt(p, kKey);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->about, "counting \xe2\x88\x91");
  EXPECT_EQ(r->about_emoji, "\xf0\x9f\xa7\xae");
  EXPECT_EQ(r->avatar, "profiles/abc");
  EXPECT_TRUE(r->unrestricted_unidentified_access);

  SignalServiceProfile bare;
  bare.avatar = "a";
  auto b = profile_cipher_decrypt(bare, kKey);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (DecryptedProfile{std::nullopt, std::nullopt, std::nullopt, "a", false}));
}

TEST(ProfileCipher, FirstFailureIsTheResult) {
  auto other = kKey;
  other[5] ^= 0x10;
  SignalServiceProfile p;
  p.name = seal(text("Ada"));
  // The name opens with kKey, so the error comes from the second field.
  p.about = seal(text("x"), other);
  EXPECT_EQ(profile_cipher_decrypt(p, kKey).error().text(), "Encryption error");

  struct Case {
    Bytes plain;
    std::string text;
  };
  // 0xff can't start a sequence and 0x28 can't continue one, so both are invalid; 0xe2 0x88 is a
  // good start cut off by the end, hence incomplete. The index counts the valid bytes before it.
  for (const auto& c :
       {Case{Bytes{'a', 'b', 0xff}, "UTF-8 decode error invalid utf-8 sequence of 1 bytes from index 2"},
        Case{Bytes{'a', 0xe2, 0x28}, "UTF-8 decode error invalid utf-8 sequence of 1 bytes from index 1"},
        Case{Bytes{'a', 'b', 'c', 0xe2, 0x88}, "UTF-8 decode error incomplete utf-8 byte sequence from index 3"}}) {
    SignalServiceProfile q;
    q.about = seal(c.plain);
    auto r = profile_cipher_decrypt(q, kKey);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

}  // namespace
}  // namespace brenik
